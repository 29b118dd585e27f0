// THttpConnection: construction, the request intake (lines, header fields,
// the keep-alive decision, request bodies), the end of an answer, and the
// closing steps.

#include "http/http_connection.h"

#include "http/http_request_head.h"
#include "http/http_server.h"
#include "util/buffered_file_stream.h"
#include "util/punycode.h"
#include "util/text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

namespace {

// wParam of the connection's own message: the request-done message, or a
// request to read what the platform holds (after holding input or when the
// lingering close starts, no read notification comes by itself).
constexpr std::uintptr_t kMsgRequestDone = 0;
constexpr std::uintptr_t kMsgKickRead = 1;

constexpr std::size_t kMaxAbsoluteUriPath = 999;
constexpr std::size_t kMaxHostPort = 100;
// Body bytes read per notification when nobody takes them: the platform
// posts another read notification for what is left.
constexpr int kPostReadsPerNotification = 64;
constexpr std::size_t kDiscardBufSize = 8192;
// A head buffer larger than this is released after its answer.
constexpr std::size_t kKeptHeadCapacity = 4096;

constexpr const char* kSourceRequestDone = "Unknown";

enum class THeaderField {
    ContentType,
    ContentLength,
    Accept,
    Referer,
    AcceptLanguage,
    AcceptEncoding,
    UserAgent,
    Authorization,
    Cookie,
    Host,
    Connection,
    Range,
    Upgrade,
    IfModifiedSince,
    IfRange,
    IfMatch,
    IfNoneMatch
};

struct THeaderFieldName
{
    std::string_view Name; // with its colon; compared ignoring ASCII case
    THeaderField Field;
};

// In the order the names are tried; the first match decides.
constexpr THeaderFieldName kHeaderFields[] = {
    {"content-type:", THeaderField::ContentType},
    {"content-length:", THeaderField::ContentLength},
    {"Accept:", THeaderField::Accept},
    {"Referer:", THeaderField::Referer},
    {"Accept-Language:", THeaderField::AcceptLanguage},
    {"Accept-Encoding:", THeaderField::AcceptEncoding},
    {"User-Agent:", THeaderField::UserAgent},
    {"Authorization:", THeaderField::Authorization},
    {"Cookie:", THeaderField::Cookie},
    {"Host:", THeaderField::Host},
    {"Connection:", THeaderField::Connection},
    {"Range:", THeaderField::Range},
    {"Upgrade:", THeaderField::Upgrade},
    {"If-Modified-Since:", THeaderField::IfModifiedSince},
    {"If-Range:", THeaderField::IfRange},
    {"If-Match:", THeaderField::IfMatch},
    {"If-None-Match:", THeaderField::IfNoneMatch},
};

} // namespace

// --- Construction -------------------------------------------------------------------

THttpConnection::THttpConnection(TComponent* owner) : TWSocketClient(owner)
{
    // The socket attached before this class existed; attach again so that
    // this class's ClaimMsgIds takes the request-done number too.
    DeallocateSocketWindow();
    AllocateSocketWindow();

    SetLineMode(true);
    SetLineEdit(false);
    SetLineEnd("\n");
    FState = THttpConnectionState::hcRequest;
    OnDataAvailable = [this](TCustomWSocket& sender, std::uint16_t errCode) {
        HandleIncomingData(sender, errCode);
    };
    OnDataSent = [this](TCustomWSocket& sender, std::uint16_t errCode) {
        HandleDataSent(sender, errCode);
    };
    // One data notification per read event: a burst of pipelined lines is
    // delivered line by line from the line buffer, and a held request keeps
    // the platform's bytes where they are.
    SetComponentOptions(TWSocketOptions{TWSocketOption::wsoNoReceiveLoop});
}

THttpConnection::~THttpConnection()
{
    // The request-done number goes back while this class's ReturnMsgIds is
    // still the one that runs.
    ReleaseWindowSlot();
}

void THttpConnection::SetSndBlkSize(int value)
{
    FSndBlkSize = value;
    if (!FDocBuf.empty())
        FDocBuf.resize(static_cast<std::size_t>(std::max(value, 0)));
}

// --- Window --------------------------------------------------------------------------

int THttpConnection::MsgIdsNeeded()
{
    return TWSocketClient::MsgIdsNeeded() + 1;
}

void THttpConnection::ClaimMsgIds()
{
    TWSocketClient::ClaimMsgIds();
    FMsg_WM_HTTP_DONE = WndHandler()->AllocateMsgHandler(*this);
}

void THttpConnection::ReturnMsgIds()
{
    if (TOrvoWndHandler* handler = WndHandler(); handler != nullptr)
        handler->UnregisterMessage(FMsg_WM_HTTP_DONE);
    TWSocketClient::ReturnMsgIds();
}

void THttpConnection::WndProc(TMessage& msg)
{
    if (msg.Msg != 0 && msg.Msg == FMsg_WM_HTTP_DONE) {
        try {
            if (msg.WParam == kMsgKickRead)
                KickRead();
            else
                HandleRequestDoneMessage(msg);
        } catch (const std::exception& e) {
            HandleBgException(e, kSourceRequestDone);
        }
        return;
    }
    TWSocketClient::WndProc(msg);
}

void THttpConnection::HandleRequestDoneMessage(TMessage&)
{
    TriggerHttpRequestDone();
    ResumeHeldInput();
    FinishPeerClose();
}

void THttpConnection::Do_FD_CLOSE(std::uint16_t errCode)
{
    // A peer that half-closed after writing its requests still gets every
    // answer: what it sent before the close is read and served first, and
    // the close completes once nothing is left to answer.
    if (errCode == 0 && !FShutDownFlag && !FLingering && State() == TSocketState::wsConnected) {
        FPeerClosed = true;
        for (int i = 0; i < kPostReadsPerNotification && !FAnswerPending && !FHolding &&
                        State() == TSocketState::wsConnected;
             ++i) {
            const std::int64_t before = ReadCount() + static_cast<std::int64_t>(HeldInputSize());
            KickRead();
            if (ReadCount() + static_cast<std::int64_t>(HeldInputSize()) == before)
                break;
        }
        if (FAnswerPending || FHolding || FLingering)
            return;
    }
    TWSocketClient::Do_FD_CLOSE(errCode);
}

void THttpConnection::FinishPeerClose()
{
    if (!FPeerClosed || FAnswerPending || FHolding || FLingering ||
        State() != TSocketState::wsConnected)
        return;
    Do_FD_CLOSE(0);
}

// --- Request intake ------------------------------------------------------------------

void THttpConnection::HandleIncomingData(TCustomWSocket&, std::uint16_t errCode)
{
    // A connection that is closing reads only to drop: what the client still
    // sends must not stay unread when the socket closes.
    if (FShutDownFlag || FLingering) {
        DiscardInput();
        return;
    }
    // While an answer is under way, what the line layer still keeps joins
    // the held bytes; the network is not read.
    if (FHolding) {
        CaptureLineBuffer();
        return;
    }

    if (FState == THttpConnectionState::hcPostedData) {
        if (FAcceptPostedData && OnPostedData) {
            OnPostedData(*this, errCode);
            return;
        }
        if (FRequestChunked) {
            DrainChunkedBody();
            return;
        }
        // The dropped bytes only pass through: a buffer on the stack costs an
        // idle connection nothing.
        std::array<std::byte, kPostRcvBufSize> postRcvBuf;
        for (int i = 0; i < kPostReadsPerNotification; ++i) {
            if (Receive(std::span<std::byte>(postRcvBuf)) <= 0 ||
                FState != THttpConnectionState::hcPostedData)
                break;
        }
        return;
    }

    // A request that arrives while the previous answer is still under way
    // waits: answers leave in request order, and a document answer's blocks
    // must not interleave with the next answer.
    if (FAnswerPending && LineMode()) {
        HoldInput();
        return;
    }

    // The line goes straight to the end of the head being collected: no
    // string per line.
    const std::size_t before = FHeadBuf.size();
    int lineLength = GetRcvdCount();
    if (lineLength < 0)
        return;
    if (lineLength == 0)
        lineLength = kPostRcvBufSize;
    FHeadBuf.resize(before + static_cast<std::size_t>(lineLength));
    const int got =
        Receive(std::span<std::byte>(reinterpret_cast<std::byte*>(FHeadBuf.data() + before),
                                     static_cast<std::size_t>(lineLength)));
    FHeadBuf.resize(before + static_cast<std::size_t>(std::max(got, 0)));
    if (got <= 0)
        return;
    ProcessRequestLine(std::string_view(FHeadBuf).substr(before));
}

void THttpConnection::ProcessRequestLine(std::string_view rawLine)
{
    const bool emptyLine = rawLine == "\n" || rawLine == "\r\n";

    if (FState == THttpConnectionState::hcSendData || FState == THttpConnectionState::hcRequest) {
        // Empty lines between requests are skipped.
        if (emptyLine) {
            FHeadBuf.clear();
            return;
        }
        // This line is the first of a new head.
        FHeadBuf.erase(0, static_cast<std::size_t>(rawLine.data() - FHeadBuf.data()));
        StartRequest();
        FState = THttpConnectionState::hcHeader;
    } else if (FState != THttpConnectionState::hcHeader) {
        return;
    }

    FHeaderBlockSize = FHeadBuf.size();
    if (FHeaderBlockSize > kMaxHeaderBlockSize) {
        RejectOversizedHeader();
        return;
    }
    // The head goes on until its empty line.
    if (!emptyLine)
        return;

    const TParseResult parsed = ParseRequestHead(FHeadBuf, FHead);
    ApplyRequestLine();
    if (parsed.Status != TParseStatus::Complete) {
        RejectRequestHead(parsed.Status == TParseStatus::Error ? parsed.ErrorStatus : 400);
        return;
    }
    for (const std::string_view field : FHead.Fields) {
        ProcessHeaderField(field);
        FRequestHeader.emplace_back(field);
    }
    FRequestHasContentLength = FHead.Framing == TBodyFraming::ContentLength;
    FRequestContentLength = FHead.ContentLength;
    FRequestChunked = FHead.Framing == TBodyFraming::Chunked;
    FHeadArmed = false;

    // A body announced by any request is read (and, unless a handler takes
    // it, dropped) before the next request line: taking it for request lines
    // would let the body smuggle a request in.
    if (FRequestContentLength > 0 || FRequestChunked) {
        FState = THttpConnectionState::hcPostedData;
        FPostCounter = FRequestContentLength;
        FChunkedBody = TChunkedBodyState{};
        FBodyStartTick = CurrentTick();
        FBodyReceived = 0;
        SetLineMode(false);
    } else {
        FState = THttpConnectionState::hcSendData;
        FPostCounter = 0;
    }
    FAnswerPending = true;
    FAnswerSent = false;
    DispatchRequest();
}

void THttpConnection::StartRequest()
{
    FRequestContentType.clear();
    FRequestContentLength = 0;
    FRequestChunked = false;
    FRequestAccept.clear();
    FRequestReferer.clear();
    FRequestAcceptLanguage.clear();
    FRequestAcceptEncoding.clear();
    FRequestUserAgent.clear();
    FRequestAuth.clear();
    FRequestCookies.clear();
    FRequestHost.clear();
    FRequestHostName.clear();
    FRequestHostPort.clear();
    FRequestConnection.clear();
    FRequestUpgrade.clear();
    FRequestIfModSince = 0;
    FRequestStartTick = CurrentTick();
    FRequestIfRange.clear();
    FRequestIfMatch.clear();
    FRequestIfNoneMatch.clear();
    FEntityTag.clear();
    FDataSent = 0;
    FDocSize = 0;

    FAuthUserName.clear();
    FAuthPassword.clear();
    if (FServer != nullptr) {
        FAuthTypes = FServer->AuthTypes();
        FAuthRealm = FServer->AuthRealm();
        FAuthDigestNonceLifeTimeMin = FServer->AuthDigestNonceLifeTimeMin();
    }
    FAuthDigestServerNonce.clear();
    FAuthDigestStale = false;

    FRequestRangeValues.Clear();
    FRequestHeader.clear();
    FKeepAlive = false;
    FKeepAliveRequested = false;
    FHttpVerNum = 11;
    FAcceptPostedData = false;
    FRequestHasContentLength = false;

    if (FKeepAliveTimeSec != 0)
        --FMaxRequestsKeepAlive;

    FAnswerStatus = 0;
    OnDataSent = [this](TCustomWSocket& sender, std::uint16_t errCode) {
        HandleDataSent(sender, errCode);
    };
}

void THttpConnection::ApplyRequestLine()
{
    FMethod.assign(FHead.Method);
    FReqTarget.assign(FHead.Target);
    FPath = FReqTarget;

    // An absolute URI (http://host:port/path) keeps only its path.
    if (FPath.size() >= 4 && AsciiEqualNoCase(std::string_view(FPath).substr(0, 4), "http")) {
        std::size_t slash = std::string::npos;
        for (int n = 0; n < 3; ++n) {
            slash = FPath.find('/', slash == std::string::npos ? 0 : slash + 1);
            if (slash == std::string::npos)
                break;
        }
        if (slash != std::string::npos)
            FPath = FPath.substr(slash, kMaxAbsoluteUriPath);
    }

    if (const std::size_t query = FPath.find('?'); query != std::string::npos) {
        FParams.assign(FPath, query + 1);
        FPath.resize(query);
    } else {
        FParams.clear();
    }

    // The answer speaks 1.0 or 1.1 and never echoes the client's text.
    FHttpVerNum = FHead.HttpVerNum;
    FVersion = FHttpVerNum == 10 ? "HTTP/1.0" : "HTTP/1.1";
    FKeepAliveRequested = FHead.ConnectionKeepAlive;
    if (FHttpVerNum == 10)
        FKeepAlive = FHead.ConnectionKeepAlive && !FHead.ConnectionClose;
    else
        FKeepAlive = !FHead.ConnectionClose;
    FSendType = FMethod == "HEAD" ? THttpSendType::httpSendHead : THttpSendType::httpSendDoc;
    FRequestProtocol = "http";
}

void THttpConnection::RejectRequestHead(int status)
{
    FKeepAlive = false;
    FHeadArmed = false;
    FState = THttpConnectionState::hcSendData;
    FAnswerPending = true;
    FAnswerSent = false;
    if (status == 501)
        SendNotImplemented();
    else if (status == 505)
        SendVersionNotSupported();
    else
        SendBadRequest();
    CloseAfterAnswer();
}

void THttpConnection::ProcessHeaderField(std::string_view line)
{
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return;
    std::size_t valueStart = colon + 1;
    while (valueStart < line.size() && line[valueStart] == ' ')
        ++valueStart;
    const std::string_view value = line.substr(valueStart);

    const auto match = std::find_if(
        std::begin(kHeaderFields), std::end(kHeaderFields),
        [line](const THeaderFieldName& field) { return AsciiStartsWithNoCase(line, field.Name); });
    if (match == std::end(kHeaderFields))
        return;

    switch (match->Field) {
    case THeaderField::ContentType:
        FRequestContentType = value;
        break;
    case THeaderField::ContentLength:
        // The framing of the message was settled by the head's parser.
        break;
    case THeaderField::Accept:
        FRequestAccept = value;
        break;
    case THeaderField::Referer:
        FRequestReferer = value;
        break;
    case THeaderField::AcceptLanguage:
        FRequestAcceptLanguage = value;
        break;
    case THeaderField::AcceptEncoding:
        FRequestAcceptEncoding = value;
        break;
    case THeaderField::UserAgent:
        FRequestUserAgent = value;
        break;
    case THeaderField::Authorization:
        FRequestAuth = value;
        break;
    case THeaderField::Cookie:
        FRequestCookies = value;
        break;
    case THeaderField::Host: {
        FRequestHost = AsciiLower(value);
        if (const std::size_t portColon = FRequestHost.find(':'); portColon != std::string::npos) {
            FRequestHostName = HostToUnicode(std::string_view(FRequestHost).substr(0, portColon));
            FRequestHostPort = FRequestHost.substr(portColon + 1, kMaxHostPort);
            FRequestHost = FRequestHostName + ":" + FRequestHostPort;
        } else {
            FRequestHostName = HostToUnicode(FRequestHost);
            FRequestHostPort = FServer != nullptr ? FServer->Port() : std::string();
            FRequestHost = FRequestHostName;
        }
        break;
    }
    case THeaderField::Connection:
        // The keep-alive decision was taken from the whole token list.
        FRequestConnection = value;
        break;
    case THeaderField::Range:
        FRequestRangeValues.InitFromString(TrimBlanksAndControls(value));
        break;
    case THeaderField::Upgrade:
        FRequestUpgrade = value;
        break;
    case THeaderField::IfModifiedSince:
        FRequestIfModSince = ParseRfc1123Date(value);
        break;
    case THeaderField::IfRange:
        FRequestIfRange = value;
        break;
    case THeaderField::IfMatch:
        FRequestIfMatch = value;
        break;
    case THeaderField::IfNoneMatch:
        FRequestIfNoneMatch = value;
        break;
    }
}

int THttpConnection::Receive(std::span<std::byte> buffer)
{
    // A closing connection drops what it reads; held bytes are gone then.
    if (FShutDownFlag || FLingering)
        return TWSocketClient::Receive(buffer);

    // Would the inherited receive go to the platform (rather than serve
    // bytes the line layer keeps)? There the held bytes come first, and
    // while holding nothing comes at all.
    const bool reachesPlatform = LineMode() ? LineLength() == 0 : RcvdCnt() == 0;
    if (reachesPlatform && FHolding) {
        SetLastError(WSAEWOULDBLOCK);
        return -1;
    }

    const bool takesBody =
        FState == THttpConnectionState::hcPostedData && !LineMode() && !FRequestChunked;
    if (takesBody) {
        const std::int64_t wanted = std::min<std::int64_t>(std::ssize(buffer), FPostCounter);
        buffer = buffer.first(static_cast<std::size_t>(std::max<std::int64_t>(wanted, 0)));
    }

    int result = 0;
    if (buffer.empty()) {
        result = 0;
    } else if (reachesPlatform && FHeldPos < FHeldInput.size()) {
        const std::size_t count = std::min(buffer.size(), FHeldInput.size() - FHeldPos);
        std::memcpy(buffer.data(), FHeldInput.data() + FHeldPos, count);
        FHeldPos += count;
        if (FHeldPos == FHeldInput.size()) {
            FHeldInput.clear();
            FHeldInput.shrink_to_fit();
            FHeldPos = 0;
        }
        result = static_cast<int>(count);
    } else {
        result = TWSocketClient::Receive(buffer);
    }

    // The first byte of a head starts its deadline (not while an answer is
    // under way: what arrives then waits, and its clock starts afresh).
    if (result > 0 && reachesPlatform && LineMode() &&
        FState != THttpConnectionState::hcPostedData) {
        if (!FHeadArmed) {
            FHeadArmed = true;
            FHeadStartTick = CurrentTick();
            FHeadBytes = 0;
        }
        FHeadBytes += result;
    }
    if (takesBody) {
        if (result > 0) {
            FPostCounter -= result;
            FBodyReceived += result;
        }
        if (FPostCounter <= 0)
            BodyComplete();
    }
    return result;
}

void THttpConnection::DrainChunkedBody()
{
    std::array<std::byte, kPostRcvBufSize> buffer;
    for (int i = 0; i < kPostReadsPerNotification; ++i) {
        const int count = Receive(std::span<std::byte>(buffer));
        if (count <= 0)
            return;
        FBodyReceived += count;
        const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()),
                                     static_cast<std::size_t>(count));
        const TParseResult decoded = DecodeChunkedBody(bytes, FChunkedBody);
        if (decoded.Status == TParseStatus::Error) {
            AbandonBody();
            return;
        }
        if (decoded.Status == TParseStatus::Complete) {
            // What followed the body was read with it: it goes back in front
            // of everything still to come, ahead of what the line layer keeps.
            std::string rest(bytes.substr(decoded.Consumed));
            CaptureLineBuffer();
            rest += FCaptured;
            FCaptured.clear();
            FHeldInput.insert(FHeldPos, rest);
            FRequestChunked = false;
            BodyComplete();
            if (!FHolding && HandleIfAttached() != 0)
                TMessageLoop::PostMessage(HandleIfAttached(), FMsg_WM_HTTP_DONE, kMsgKickRead, 0);
            return;
        }
    }
}

void THttpConnection::AbandonBody()
{
    FKeepAlive = false;
    FRequestChunked = false;
    FPostCounter = 0;
    FState = THttpConnectionState::hcSendData;
    // From now on what arrives is dropped; the close follows the answer.
    FShutDownFlag = true;
    OnDataSent = [this](TCustomWSocket& sender, std::uint16_t errCode) {
        HandleDataSent(sender, errCode);
    };
    if (!FAnswerPending || FAnswerSent) {
        if (State() == TSocketState::wsConnected)
            Send(nullptr, 0);
    }
}

std::uint32_t THttpConnection::CurrentTick() const
{
    return FServer != nullptr ? FServer->TickCount() : GetTickCount32();
}

void THttpConnection::BodyComplete()
{
    FPostCounter = 0;
    FState = THttpConnectionState::hcRequest;
    if (!FAnswerPending) {
        SetLineMode(true);
        return;
    }
    // The answer is still under way: what follows the body waits for it.
    HoldInput();
    // An answer that left while the body was arriving ends now, from the
    // loop, through the next OnDataSent.
    if (FAnswerSent && State() == TSocketState::wsConnected)
        Send(nullptr, 0);
}

void THttpConnection::PostedDataReceived()
{
    FPostCounter = 0;
    FState = THttpConnectionState::hcRequest;
    if (FAnswerPending) {
        HoldInput();
        if (FAnswerSent && State() == TSocketState::wsConnected)
            Send(nullptr, 0);
        return;
    }
    SetLineMode(true);
}

void THttpConnection::TriggerLineLimitExceeded(int rcvdLength, bool& clearData)
{
    const bool readingHeader = FState == THttpConnectionState::hcRequest ||
                               FState == THttpConnectionState::hcHeader ||
                               FState == THttpConnectionState::hcSendData;
    if (!readingHeader || FShutDownFlag || FLingering) {
        TWSocketClient::TriggerLineLimitExceeded(rcvdLength, clearData);
        return;
    }
    // Dropping the unfinished line and reading on would take its tail for a
    // line of its own; the request is refused instead. While an answer is
    // under way the bytes stay held, and the refusal follows that answer.
    if (FAnswerPending) {
        clearData = false;
        HoldInput();
        return;
    }
    clearData = true;
    if (FState != THttpConnectionState::hcHeader) {
        // No request line was read: the refusal speaks HTTP/1.0.
        FMethod.clear();
        FPath.clear();
        FParams.clear();
        FVersion = "HTTP/1.0";
        FHttpVerNum = 10;
        FKeepAliveRequested = false;
        FSendType = THttpSendType::httpSendDoc;
    }
    RejectOversizedHeader();
}

void THttpConnection::RejectOversizedHeader()
{
    // With its request line in, the refusal answers in the request's version.
    if (FState == THttpConnectionState::hcHeader) {
        const std::size_t lineEnd = FHeadBuf.find('\n');
        if (lineEnd != std::string::npos) {
            const std::string requestLine = FHeadBuf.substr(0, lineEnd + 1) + "\n";
            (void)ParseRequestHead(requestLine, FHead);
            ApplyRequestLine();
        }
    }
    FRequestHeader.clear();
    FRequestHeader.shrink_to_fit();
    FKeepAlive = false;
    FState = THttpConnectionState::hcSendData;
    FAnswerPending = true;
    FAnswerSent = false;
    SendBadRequest();
    CloseAfterAnswer();
}

// --- Holding and resuming input -----------------------------------------------------

void THttpConnection::HoldInput()
{
    if (LineMode() && LineLength() > 0)
        FCaptured += ReceiveStr();
    FHolding = true;
    // In raw mode the line layer hands over what it keeps behind the line,
    // to this handler (CaptureLineBuffer); inside a line delivery only the
    // line itself may be read.
    if (LineMode())
        SetLineMode(false);
}

void THttpConnection::CaptureLineBuffer()
{
    if (LineMode())
        return;
    std::array<std::byte, kDiscardBufSize> bytes;
    while (RcvdCnt() > 0) {
        const int count = TWSocketClient::Receive(std::span<std::byte>(bytes));
        if (count <= 0)
            return;
        FCaptured.append(reinterpret_cast<const char*>(bytes.data()),
                         static_cast<std::size_t>(count));
    }
}

void THttpConnection::ResumeHeldInput()
{
    if (!FHolding || FAnswerPending || FShutDownFlag || FLingering)
        return;
    FHolding = false;
    if (!FCaptured.empty()) {
        if (FCaptured.size() <= FHeldPos) {
            FHeldPos -= FCaptured.size();
            std::memcpy(FHeldInput.data() + FHeldPos, FCaptured.data(), FCaptured.size());
        } else {
            FHeldInput.replace(0, FHeldPos, FCaptured);
            FHeldPos = 0;
        }
        FCaptured.clear();
    }
    if (FState != THttpConnectionState::hcPostedData)
        SetLineMode(true);
    // Each pass takes at least a receive's worth of the held bytes; a pass
    // that takes nothing (a handler holding again, a delivery under way)
    // leaves the rest for later.
    while (State() == TSocketState::wsConnected && !FHolding && !FShutDownFlag && !FLingering &&
           HeldInputSize() > 0) {
        const std::size_t before = HeldInputSize();
        TriggerDataAvailable(0);
        if (HeldInputSize() == before)
            return;
    }
    // The network was not read while holding, so no read notification comes
    // by itself: one read now lets them flow again.
    if (!FHolding && !FShutDownFlag && !FLingering)
        KickRead();
}

void THttpConnection::KickRead()
{
    if (State() != TSocketState::wsConnected)
        return;
    TriggerDataAvailable(0);
}

// --- The end of an answer -----------------------------------------------------------

void THttpConnection::HandleDataSent(TCustomWSocket&, std::uint16_t)
{
    if (FLingering)
        return;

    if (FDocStream) {
        if (!SendNextDocumentBlock())
            return;
        if (!FKeepAlive || FState != THttpConnectionState::hcPostedData) {
            CompleteAnswer(!FKeepAlive);
        } else {
            // The body of the request is still arriving: the answer ends
            // once it is in.
            FDocStream.reset();
            FAnswerSent = true;
        }
        return;
    }

    if (FShutDownFlag) {
        if (FAnswerPending) {
            FAnswerPending = false;
            TriggerAfterAnswer();
        }
        StartLingeringClose();
        return;
    }

    if (!FAnswerPending)
        return;
    if (FState == THttpConnectionState::hcPostedData) {
        FAnswerSent = true;
        return;
    }
    // An answer that said the connection ends (a 304 too) really ends it.
    CompleteAnswer(!FKeepAlive);
}

void THttpConnection::CompleteAnswer(bool endsConnection)
{
    FAnswerPending = false;
    FAnswerSent = false;
    // Bytes that came in during the answer wait for it; the next head's
    // deadline starts when they are read again.
    FHeadArmed = false;
    TriggerAfterAnswer();
    FDocStream.reset();
    // The block buffer is only needed while a body is sent: an idle
    // keep-alive connection does not hold it. Nor does it keep a large
    // head's buffer; a usual one stays for the next request.
    FDocBuf = std::vector<std::byte>();
    FHead.Clear();
    if (FHeadBuf.capacity() > kKeptHeadCapacity)
        FHeadBuf = std::string();
    else
        FHeadBuf.clear();
    if (endsConnection)
        StartLingeringClose();
    if (FState == THttpConnectionState::hcPostedData || FState == THttpConnectionState::hcSendData)
        FState = THttpConnectionState::hcRequest;
    if (HandleIfAttached() != 0)
        TMessageLoop::PostMessage(HandleIfAttached(), FMsg_WM_HTTP_DONE, kMsgRequestDone, 0);
}

void THttpConnection::NoAnswer()
{
    if (!FKeepAlive) {
        CloseAfterAnswer();
        return;
    }
    // Nothing is sent; an empty send brings the OnDataSent that returns the
    // connection to waiting for the next request.
    if (State() == TSocketState::wsConnected)
        Send(nullptr, 0);
}

// --- Closing -------------------------------------------------------------------------

void THttpConnection::PrepareGraceFullShutDown()
{
    FKeepAliveTimeSec = 5;
    FShutDownFlag = true;
    OnDataSent = [this](TCustomWSocket& sender, std::uint16_t errCode) {
        HandleDataSent(sender, errCode);
    };
}

void THttpConnection::CloseAfterAnswer()
{
    FShutDownFlag = true;
    OnDataSent = [this](TCustomWSocket& sender, std::uint16_t errCode) {
        HandleDataSent(sender, errCode);
    };
    // A document answer reports its own progress; anything else gets one
    // OnDataSent once the send buffer is empty.
    if (!FDocStream && State() == TSocketState::wsConnected)
        Send(nullptr, 0);
}

void THttpConnection::StartLingeringClose()
{
    if (FLingering)
        return;
    FLingering = true;
    FHolding = false;
    FHeldInput.clear();
    FHeldInput.shrink_to_fit();
    FHeldPos = 0;
    FCaptured.clear();
    FLingerStartTick = CurrentTick();
    if (State() != TSocketState::wsConnected)
        return;
    // The peer is gone already: nothing more can arrive.
    if (FPeerClosed) {
        Close();
        return;
    }
    // The peer sees the end of the answer; its bytes still in flight are read
    // and dropped, so closing later sends no reset that could destroy the
    // answer in the peer's buffers.
    Shutdown(1);
    if (HandleIfAttached() != 0)
        TMessageLoop::PostMessage(HandleIfAttached(), FMsg_WM_HTTP_DONE, kMsgKickRead, 0);
}

void THttpConnection::DiscardInput()
{
    // Inside a line delivery the line layer still owns its buffer layout:
    // switch to raw reading and let it hand the held bytes over.
    if (LineMode()) {
        SetLineMode(false);
        return;
    }
    std::array<std::byte, kDiscardBufSize> junk;
    while (State() == TSocketState::wsConnected) {
        const int count = TWSocketClient::Receive(std::span<std::byte>(junk));
        if (count <= 0)
            return;
        FLingerDiscarded += count;
        if (FLingerDiscarded > kLingerMaxBytes) {
            Close();
            return;
        }
    }
}

// --- Event steps ---------------------------------------------------------------------

void THttpConnection::TriggerGetDocument(THttpGetFlag& flags)
{
    if (OnGetDocument)
        OnGetDocument(*this, flags);
}

void THttpConnection::TriggerHeadDocument(THttpGetFlag& flags)
{
    if (OnHeadDocument)
        OnHeadDocument(*this, flags);
}

void THttpConnection::TriggerPostDocument(THttpGetFlag& flags)
{
    if (OnPostDocument)
        OnPostDocument(*this, flags);
}

void THttpConnection::TriggerOptionsDocument(THttpGetFlag& flags)
{
    if (OnOptionsDocument)
        OnOptionsDocument(*this, flags);
}

void THttpConnection::TriggerPutDocument(THttpGetFlag& flags)
{
    if (OnPutDocument)
        OnPutDocument(*this, flags);
}

void THttpConnection::TriggerDeleteDocument(THttpGetFlag& flags)
{
    if (OnDeleteDocument)
        OnDeleteDocument(*this, flags);
}

void THttpConnection::TriggerTraceDocument(THttpGetFlag& flags)
{
    if (OnTraceDocument)
        OnTraceDocument(*this, flags);
}

void THttpConnection::TriggerPatchDocument(THttpGetFlag& flags)
{
    if (OnPatchDocument)
        OnPatchDocument(*this, flags);
}

void THttpConnection::TriggerConnectDocument(THttpGetFlag& flags)
{
    if (OnConnectDocument)
        OnConnectDocument(*this, flags);
}

void THttpConnection::TriggerHttpRequestDone()
{
    if (OnHttpRequestDone)
        OnHttpRequestDone(*this);
}

void THttpConnection::TriggerBeforeProcessRequest()
{
    if (OnBeforeProcessRequest)
        OnBeforeProcessRequest(*this);
}

void THttpConnection::TriggerFilterDirEntry(THttpDirEntry& dirEntry)
{
    if (OnFilterDirEntry)
        OnFilterDirEntry(*this, dirEntry);
}

void THttpConnection::TriggerBeforeAnswer()
{
    if (OnBeforeAnswer)
        OnBeforeAnswer(*this);
}

void THttpConnection::TriggerAfterAnswer()
{
    if (OnAfterAnswer)
        OnAfterAnswer(*this);
}

void THttpConnection::TriggerContentEncode(std::string& contentEncoding, bool& handled)
{
    if (OnContentEncode)
        OnContentEncode(*this, contentEncoding, handled);
}

void THttpConnection::TriggerContEncoded()
{
    if (OnContEncoded)
        OnContEncoded(*this);
}

void THttpConnection::TriggerUnknownRequestMethod(bool& handled)
{
    if (OnUnknownRequestMethod)
        OnUnknownRequestMethod(*this, handled);
}

void THttpConnection::TriggerMimeContentType(std::string_view fileName, std::string& contentType)
{
    if (OnMimeContentType)
        OnMimeContentType(*this, fileName, contentType);
}

void THttpConnection::TriggerWellKnownDir(std::string_view path, std::string& bodyStr)
{
    if (onWellKnownDir)
        onWellKnownDir(*this, path, bodyStr);
}

void THttpConnection::TriggerAuthGetPassword(std::string& passwdBuf)
{
    if (FServer != nullptr)
        FServer->TriggerAuthGetPassword(*this, passwdBuf);
}

void THttpConnection::TriggerGetRowData(std::string_view tableName, int row, TStringIndex& tagData,
                                        bool& more, void* userData)
{
    if (OnGetRowData)
        OnGetRowData(*this, tableName, row, tagData, more, userData);
}

void THttpConnection::TriggerAuthGetType()
{
    if (FServer != nullptr)
        FServer->TriggerAuthGetType(*this);
}
