// The data path of the socket: the send chain and its drain into the
// platform (one block per send, or gathered blocks when asked for), file
// regions sent without copying, OnDataSent pacing, and the receive side.

#include "net/wsocket.h"

#include "util/text.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <limits>

namespace {

constexpr const char* kFuncSend = "Send";
constexpr const char* kFuncTryToSend = "TryToSend failed";
constexpr const char* kFuncSendFile = "SendFileData failed";
constexpr const char* kFuncIoctl = "ioctlSocket";
constexpr const char* kSourceASyncReceive = "TCustomWSocket.ASyncReceive";

// Bytes read and thrown away per pass when nobody handles OnDataAvailable.
constexpr int kDiscardSize = 1024;
// Longest wait for room between two flush passes.
constexpr int kFlushWaitMs = 50;
// Receive size used when the platform reports nothing readable.
constexpr int kMinReceiveSize = 255;

// Platform send failures after which the connection is unusable.
bool IsFatalSendError(int code)
{
    switch (code) {
    case WSAEINVAL:
    case WSAENOTSOCK:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAENOTCONN:
    case WSAESHUTDOWN:
        return true;
    default:
        return false;
    }
}

// Holds a flag set for the life of a scope, exceptions included.
class TMoreFollows
{
public:
    TMoreFollows(bool& flag, bool value) : FFlag(flag) { FFlag = value; }
    ~TMoreFollows() { FFlag = false; }
    TMoreFollows(const TMoreFollows&) = delete;
    TMoreFollows& operator=(const TMoreFollows&) = delete;

private:
    bool& FFlag;
};

} // namespace

int TCustomWSocket::BufSize() const
{
    return FBufHandler->BufSize();
}

void TCustomWSocket::SetBufSize(int value)
{
    FBufHandler->SetBufSize(value);
}

int TCustomWSocket::SendBlocksKept() const
{
    return FBufHandler->BlocksKept();
}

void TCustomWSocket::SetSendBlocksKept(int blocks)
{
    FBufHandler->SetBlocksKept(blocks);
}

void TCustomWSocket::ReleaseSpareSendBlocks()
{
    FBufHandler->ReleaseFreeBlocks();
}

TSocketSendFlags TCustomWSocket::SendFlags() const
{
    return FSendFlags == MSG_OOB ? TSocketSendFlags::wsSendUrgent : TSocketSendFlags::wsSendNormal;
}

void TCustomWSocket::SetSendFlags(TSocketSendFlags value)
{
    FSendFlags = value == TSocketSendFlags::wsSendUrgent ? MSG_OOB : 0;
}

// --- Sending ------------------------------------------------------------------------------

void TCustomWSocket::PutDataInSendBuffer(std::span<const std::byte> data)
{
    if (data.empty())
        return;
    std::scoped_lock lock(FBufHandler->CritSect());
    FBufHandler->Write(data);
    FBufferedByteCount += static_cast<std::int64_t>(data.size());
    bAllSent = false;
}

void TCustomWSocket::PutDataInSendBuffer(const void* data, int len)
{
    if (data == nullptr || len <= 0)
        return;
    PutDataInSendBuffer(
        std::span(static_cast<const std::byte*>(data), static_cast<std::size_t>(len)));
}

int TCustomWSocket::PutStringInSendBuffer(std::string_view str)
{
    PutDataInSendBuffer(std::as_bytes(std::span(str)));
    return static_cast<int>(str.size());
}

int TCustomWSocket::PutStringInSendBuffer(std::string_view str, int codePage)
{
    return PutStringInSendBuffer(UnicodeToBytes(str, codePage));
}

int TCustomWSocket::Send(std::span<const std::byte> data)
{
    if (FState != TSocketState::wsConnected && FState != TSocketState::wsSocksConnected) {
        WSocket_WSASetLastError(WSAENOTCONN);
        FLastError = WSAENOTCONN;
        if (!FComponentOptions.Contains(TWSocketOption::wsoNoSendException))
            ReportSocketError(kFuncSend);
        return -1;
    }
    bAllSent = false;
    int result = 0;
    if (!data.empty()) {
        PutDataInSendBuffer(data);
        result =
            static_cast<int>(std::min<std::size_t>(data.size(), std::numeric_limits<int>::max()));
    }
    TryToSend();
    // The chain emptied within this call: OnDataSent comes from a write
    // notification of our own making, never from inside Send, so a handler
    // that sends again from OnDataSent does not re-enter Send.
    if (bAllSent && FHSocket.Valid())
        TMessageLoop::PostMessage(Handle(), FMsg_WM_ASYNCSELECT,
                                  static_cast<std::uintptr_t>(FHSocket.Get()),
                                  WSAMakeSelectReply(FD_WRITE, 0));
    return result;
}

int TCustomWSocket::Send(const void* data, int len)
{
    if (data == nullptr || len <= 0)
        return Send(std::span<const std::byte>{});
    return Send(std::span(static_cast<const std::byte*>(data), static_cast<std::size_t>(len)));
}

int TCustomWSocket::Send(std::byte dataByte)
{
    return Send(std::span(&dataByte, 1));
}

int TCustomWSocket::SendStr(std::string_view str)
{
    if (str.empty())
        return 0;
    return Send(std::as_bytes(std::span(str)));
}

int TCustomWSocket::SendStr(std::string_view str, int codePage)
{
    return SendStr(UnicodeToBytes(str, codePage));
}

void TCustomWSocket::TryToSend()
{
    std::scoped_lock lock(FBufHandler->CritSect());
    if (!FHSocket.Valid() || FBufHandler->IsEmpty()) {
        bAllSent = true;
        return;
    }
    std::array<std::span<const std::byte>, kMaxSendGatherParts> parts;
    while (true) {
        int pieces = 0;
        int count = 0;
        if (FSendGather > 0) {
            pieces = FBufHandler->PeekGather(parts, FSendGather);
            for (int i = 0; i < pieces; ++i)
                count += static_cast<int>(parts[static_cast<std::size_t>(i)].size());
        } else {
            parts[0] = FBufHandler->Peek();
            count = static_cast<int>(parts[0].size());
            pieces = count > 0 ? 1 : 0;
        }
        if (count <= 0) {
            bAllSent = true;
            break;
        }
        // A single piece takes the plain send, the hook every layer knows.
        const int len =
            pieces > 1 ? RawSendGather(std::span(parts.data(), static_cast<std::size_t>(pieces)))
                       : RawSend(parts[0].data(), count);
        if (len > 0) {
            FBufferedByteCount = std::max<std::int64_t>(0, FBufferedByteCount - len);
            FWriteCount += len;
        }
        if (len == 0)
            break;
        if (len < 0) {
            const int code = WSocket_WSAGetLastError();
            if (IsFatalSendError(code)) {
                // The peer is gone: end the session now. OnSessionClosed
                // carries the send error, not the 0 a plain Close would give.
                FCloseInvoked = true;
                Close();
                TriggerSessionClosed(static_cast<std::uint16_t>(code));
            } else if (code != WSAEWOULDBLOCK) {
                ReportSocketError(kFuncTryToSend, code);
            }
            // On would-block the next write notification resumes the drain.
            break;
        }
        if (pieces > 1)
            FBufHandler->RemoveGathered(len);
        else
            FBufHandler->Remove(len);
        if (len < count)
            break;
    }
}

int TCustomWSocket::RawSend(const void* data, int len)
{
    const int result = WSocket_Send(FHSocket.Get(), data, len,
                                    FSendMoreFollows ? FSendFlags | MSG_MORE : FSendFlags);
    if (result > 0) {
        if (FCounter != nullptr)
            FCounter->SetLastSendTick(GetTickCount32());
        TriggerSendData(result);
    }
    return result;
}

int TCustomWSocket::RawSendGather(std::span<const std::span<const std::byte>> parts)
{
    const int result = WSocket_SendGather(FHSocket.Get(), parts,
                                          FSendMoreFollows ? FSendFlags | MSG_MORE : FSendFlags);
    if (result > 0) {
        if (FCounter != nullptr)
            FCounter->SetLastSendTick(GetTickCount32());
        TriggerSendData(result);
    }
    return result;
}

std::int64_t TCustomWSocket::RawSendFile(int fd, std::int64_t offset, std::int64_t count)
{
    const std::int64_t result = WSocket_SendFile(FHSocket.Get(), fd, offset, count);
    if (result > 0) {
        if (FCounter != nullptr)
            FCounter->SetLastSendTick(GetTickCount32());
        TriggerSendData(static_cast<int>(std::min<std::int64_t>(result, INT_MAX)));
    }
    return result;
}

std::int64_t TCustomWSocket::SendFileData(int fd, std::int64_t offset, std::int64_t count,
                                          TFileSendStatus& status)
{
    status = TFileSendStatus::fsFailed;
    if (FState != TSocketState::wsConnected && FState != TSocketState::wsSocksConnected) {
        WSocket_WSASetLastError(WSAENOTCONN);
        FLastError = WSAENOTCONN;
        if (!FComponentOptions.Contains(TWSocketOption::wsoNoSendException))
            ReportSocketError(kFuncSend);
        return -1;
    }
    // Held throughout: bytes that another thread queues meanwhile go after
    // the file bytes, never between the queued bytes and them.
    std::scoped_lock lock(FBufHandler->CritSect());
    bAllSent = false;
    // The queued bytes (a header) go first. Without delay on the socket the
    // platform may hold them back until the file bytes follow, so that both
    // leave together (with Nagle's algorithm on, it coalesces by itself).
    const bool moreFollows = count > 0 && FComponentOptions.Contains(TWSocketOption::wsoTcpNoDelay);
    {
        TMoreFollows more(FSendMoreFollows, moreFollows);
        TryToSend();
    }
    if (!FHSocket.Valid())
        return 0; // a failed send has closed the session
    if (!bAllSent) {
        // The chain waits for the platform's write notification; its
        // OnDataSent brings the caller back.
        status = TFileSendStatus::fsPending;
        return 0;
    }

    std::int64_t sent = 0;
    int errorCode = 0;
    status = TFileSendStatus::fsAllSent;
    // A short count means a full socket or the end of the file; asking
    // again tells which, and only a full socket brings a write
    // notification later.
    while (sent < count) {
        const std::int64_t len = RawSendFile(fd, offset + sent, count - sent);
        if (len > 0) {
            sent += len;
            FWriteCount += len;
            continue;
        }
        if (len == 0)
            status = TFileSendStatus::fsFileEnded;
        else
            errorCode = WSocket_WSAGetLastError();
        break;
    }
    if (errorCode == WSAEWOULDBLOCK) {
        status = TFileSendStatus::fsPending;
        bAllSent = false;
    } else if (errorCode == WSAEOPNOTSUPP) {
        status = TFileSendStatus::fsUnsupported;
    } else if (IsFatalSendError(errorCode)) {
        status = TFileSendStatus::fsFailed;
        FCloseInvoked = true;
        Close();
        TriggerSessionClosed(static_cast<std::uint16_t>(errorCode));
    } else if (errorCode != 0 && errorCode < WSABASEERR) {
        // A plain errno value: reading the file failed, not the socket.
        status = TFileSendStatus::fsFileEnded;
    } else if (errorCode != 0) {
        status = TFileSendStatus::fsFailed;
        ReportSocketError(kFuncSendFile, errorCode);
    }
    // Held-back queued bytes that no file byte followed would wait for the
    // next send; setting the option again pushes them out now.
    if (moreFollows && sent == 0 && FHSocket.Valid() &&
        (status == TFileSendStatus::fsFileEnded || status == TFileSendStatus::fsUnsupported))
        SetTcpNoDelayOption();
    // Everything went at once: as after Send, OnDataSent comes from a write
    // notification of our own making.
    if (status == TFileSendStatus::fsAllSent && FHSocket.Valid())
        TMessageLoop::PostMessage(Handle(), FMsg_WM_ASYNCSELECT,
                                  static_cast<std::uintptr_t>(FHSocket.Get()),
                                  WSAMakeSelectReply(FD_WRITE, 0));
    return sent;
}

void TCustomWSocket::Flush()
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(FFlushTimeout);
    while (FHSocket.Valid() && !bAllSent) {
        TryToSend();
        if (!FHSocket.Valid() || bAllSent)
            break;
        // Wait for room instead of spinning, a little at a time, so that
        // queued messages are still processed between the passes.
        WSocket_WaitWritable(FHSocket.Get(), kFlushWaitMs);
        MessagePump();
        if (FFlushTimeout > 0 && steady_clock::now() >= deadline)
            break;
    }
}

void TCustomWSocket::DeleteBufferedData()
{
    if (FBufHandler == nullptr)
        return;
    std::scoped_lock lock(FBufHandler->CritSect());
    FBufHandler->DeleteAllData();
    FBufferedByteCount = 0;
}

// --- Receiving ----------------------------------------------------------------------------

void TCustomWSocket::ASyncReceive(std::uint16_t errCode, TWSocketOptions options)
{
    try {
        // The readable count after the previous pass. A handler that leaves
        // it where it was read nothing; calling it again would spin.
        unsigned long previous = std::numeric_limits<unsigned long>::max();
        while (true) {
            FLastError = 0;
            if (!TriggerDataAvailable(errCode)) {
                std::byte junk[kDiscardSize];
                if (DoRecv(junk, 0) < 0 && WSocket_WSAGetLastError() == WSAEWOULDBLOCK) {
                    FLastError = 0;
                    break;
                }
            }
            if (options.Contains(TWSocketOption::wsoNoReceiveLoop))
                break;
            if (FLastError != 0) {
                if (FLastError == -1)
                    FLastError = 0;
                break;
            }
            if (!FHSocket.Valid())
                break;
            unsigned long count = 0;
            if (WSocket_IoctlFionread(FHSocket.Get(), count) != 0) {
                FLastError = WSocket_WSAGetLastError();
                break;
            }
            if (count == 0 || count >= previous)
                break;
            previous = count;
        }
    } catch (const std::exception& e) {
        HandleBgException(e, kSourceASyncReceive);
    }
}

int TCustomWSocket::DoRecv(std::span<std::byte> buffer, int flags)
{
    const int size =
        static_cast<int>(std::min<std::size_t>(buffer.size(), std::numeric_limits<int>::max()));
    const int result = WSocket_Recv(FHSocket.Get(), buffer.data(), size, flags);
    FRcvdFlag = result >= size;
    if (result > 0) {
        if ((flags & MSG_PEEK) == 0)
            FReadCount += result;
        if (FCounter != nullptr)
            FCounter->SetLastRecvTick(GetTickCount32());
    }
    return result;
}

int TCustomWSocket::Receive(std::span<std::byte> buffer)
{
    const int result = DoRecv(buffer, 0);
    if (result < 0)
        FLastError = WSocket_WSAGetLastError();
    return result;
}

int TCustomWSocket::Receive(void* buffer, int bufferSize)
{
    if (buffer == nullptr || bufferSize < 0)
        bufferSize = 0;
    return Receive(
        std::span(static_cast<std::byte*>(buffer), static_cast<std::size_t>(bufferSize)));
}

int TCustomWSocket::PeekData(std::span<std::byte> buffer)
{
    const int result = DoRecv(buffer, MSG_PEEK);
    if (result < 0)
        FLastError = WSocket_WSAGetLastError();
    return result;
}

int TCustomWSocket::PeekData(void* buffer, int bufferSize)
{
    if (buffer == nullptr || bufferSize < 0)
        bufferSize = 0;
    return PeekData(
        std::span(static_cast<std::byte*>(buffer), static_cast<std::size_t>(bufferSize)));
}

int TCustomWSocket::GetRcvdCount()
{
    unsigned long count = 0;
    if (WSocket_IoctlFionread(FHSocket.Get(), count) != 0) {
        ReportSocketError(kFuncIoctl);
        return -1;
    }
    return static_cast<int>(std::min<unsigned long>(count, std::numeric_limits<int>::max()));
}

std::string TCustomWSocket::ReceiveStrA()
{
    int count = GetRcvdCount();
    if (count < 0)
        return {};
    if (count == 0)
        count = kMinReceiveSize;
    std::string result(static_cast<std::size_t>(count), '\0');
    const int len = Receive(result.data(), count);
    if (len <= 0)
        return {};
    result.resize(static_cast<std::size_t>(len));
    return result;
}

std::string TCustomWSocket::ReceiveStrW(int codePage)
{
    return BytesToUnicode(ReceiveStrA(), codePage);
}

std::string TCustomWSocket::ReceiveStr()
{
    return ReceiveStrW(kCodePageAnsi);
}
