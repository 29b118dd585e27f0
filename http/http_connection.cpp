// THttpConnection: construction, the message window, the request head's
// interpretation (request line, header fields, the keep-alive decision), the
// end of an answer, the closing steps and the event steps. The input side
// (feeding the head parser, bodies, holding, lingering) is in
// http_connection_input.cpp.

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

constexpr std::size_t kMaxAbsoluteUriPath = 999;
constexpr std::size_t kMaxHostPort = 100;
// A head buffer larger than this is released after its answer.
constexpr std::size_t kKeptHeadCapacity = 4096;

constexpr const char* kSourceRequestDone = "Unknown";

// What follows a field's colon and the spaces after it.
std::string_view FieldValue(std::string_view field)
{
    std::size_t valueStart = field.find(':') + 1;
    while (valueStart < field.size() && field[valueStart] == ' ')
        ++valueStart;
    return field.substr(valueStart);
}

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

TDateTime THttpConnection::RequestIfModSince() const
{
    // The last If-Modified-Since field counts, as for every single-valued
    // field of the head.
    TDateTime result = 0;
    for (const std::string& field : FRequestHeader) {
        if (AsciiStartsWithNoCase(field, "If-Modified-Since:"))
            result = ParseRfc1123Date(FieldValue(field));
    }
    return result;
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

// --- Request intake ------------------------------------------------------------------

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
    if (line.find(':') == std::string_view::npos)
        return;
    const std::string_view value = FieldValue(line);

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
        // RequestIfModSince parses it when asked: the conditional answers
        // read the stored fields themselves.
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
    // Everything has left: an idle connection keeps no send block either,
    // and the next answer takes one again (one allocation, no system call).
    ReleaseSpareSendBlocks();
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

// --- Event steps ---------------------------------------------------------------------

#define THTTP_CONNECTION_STEP_Step(Step, ConnectionEvent, Params, Args)                            \
    void THttpConnection::Trigger##Step Params                                                     \
    {                                                                                              \
        if (ConnectionEvent)                                                                       \
            ConnectionEvent(*this THTTP_MORE_ARGS Args);                                           \
    }
#define THTTP_CONNECTION_STEP_Inline(Step, ConnectionEvent, Params, Args)
#define THTTP_DEFINE_CONNECTION_STEP(Step, ConnectionEvent, ServerEvent, Kind, Specifier, Params,  \
                                     Args, Before)                                                 \
    THTTP_CONNECTION_STEP_##Kind(Step, ConnectionEvent, Params, Args)
THTTP_RELAYED_EVENTS(THTTP_DEFINE_CONNECTION_STEP)
#undef THTTP_DEFINE_CONNECTION_STEP
#undef THTTP_CONNECTION_STEP_Inline
#undef THTTP_CONNECTION_STEP_Step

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
