// THttpConnection: the input side. Feeding the request-head parser line by
// line, draining or handing over request bodies (counted or chunked),
// holding what a client pipelines while an answer is under way and resuming
// it afterwards, the peer's half-close, and the lingering close that reads
// and drops what still arrives so that closing sends no reset.

#include "http/http_connection.h"

#include "http/http_server.h"
#include "net/message_loop.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

namespace {

// Body bytes read per notification when nobody takes them: the platform
// posts another read notification for what is left.
constexpr int kPostReadsPerNotification = 64;
constexpr std::size_t kDiscardBufSize = 8192;

} // namespace

// --- Feeding the request head -------------------------------------------------------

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

// --- Request bodies ------------------------------------------------------------------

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

// --- The peer's close and the lingering close ----------------------------------------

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
    // answer in the peer's buffers. They are read raw: only a raw read
    // tells the end of the stream, which ends the lingering at once.
    SetLineMode(false);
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
        if (count == 0 && FLingering) {
            // The peer has closed too: nothing more can arrive, and the
            // lingering close is complete without waiting for the
            // notification of the end.
            Close();
            return;
        }
        if (count <= 0)
            return;
        FLingerDiscarded += count;
        if (FLingerDiscarded > kLingerMaxBytes) {
            Close();
            return;
        }
    }
}
