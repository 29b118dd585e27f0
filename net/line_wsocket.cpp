#include "net/line_wsocket.h"

#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>

namespace {

constexpr char kBackspace = 8;
constexpr char kTab = 9;
constexpr int kTabWidth = 8;
// What a receive asks for when the platform reports nothing readable: bytes
// may have arrived since, and a receive that finds none simply fails with
// "would block".
constexpr int kMinReceive = 255;

// Where line-mode receives land before their bytes join a line buffer; one
// per thread, like the sockets that use it.
constexpr std::size_t kReceiveAreaSize = 65536;
thread_local bool tReceiveAreaBusy = false;

std::span<std::byte> ReceiveArea()
{
    thread_local std::unique_ptr<std::byte[]> area;
    if (!area)
        area = std::make_unique_for_overwrite<std::byte[]>(kReceiveAreaSize);
    return {area.get(), kReceiveAreaSize};
}

// Marks the receive area as holding bytes not yet copied out.
class TReceiveAreaScope
{
public:
    TReceiveAreaScope() { tReceiveAreaBusy = true; }
    ~TReceiveAreaScope() { tReceiveAreaBusy = false; }
    TReceiveAreaScope(const TReceiveAreaScope&) = delete;
    TReceiveAreaScope& operator=(const TReceiveAreaScope&) = delete;
};

// Counts one delivery loop for as long as it runs.
class TDeliveryScope
{
public:
    explicit TDeliveryScope(int& depth) : FDepth(depth) { ++FDepth; }
    ~TDeliveryScope() { --FDepth; }
    TDeliveryScope(const TDeliveryScope&) = delete;
    TDeliveryScope& operator=(const TDeliveryScope&) = delete;

private:
    int& FDepth;
};

} // namespace

TCustomLineWSocket::TCustomLineWSocket(TComponent* owner) : TCustomWSocket(owner) {}

TCustomLineWSocket::~TCustomLineWSocket() = default;

void TCustomLineWSocket::SetLineMode(bool value)
{
    if (FLineMode == value)
        return;
    FLineMode = value;
    ++FModeSwitches;
    // Held bytes must now be read in the other mode. Inside a delivery loop
    // the loop itself goes on delivering them; the message covers a switch
    // made anywhere else, and finds nothing to do when the loop emptied the
    // buffer first.
    if ((FRcvdCnt > 0 || FLineLength > 0) && HandleIfAttached() != 0)
        TMessageLoop::PostMessage(HandleIfAttached(), FMsg_WM_TRIGGER_DATA_AVAILABLE, 0, 0);
}

int TCustomLineWSocket::LineBufferedCount() const
{
    return FLineMode ? FLineLength : FRcvdCnt;
}

void TCustomLineWSocket::EnsureBufferSize(int size)
{
    // Grows, never shrinks, while the session lasts. vector::resize grows
    // the capacity geometrically, so a long line arriving in small pieces is
    // not copied over and over.
    if (static_cast<int>(FRcvdBuf.size()) < size)
        FRcvdBuf.resize(static_cast<std::size_t>(size));
}

int TCustomLineWSocket::GetRcvdCount()
{
    if (FLineMode)
        return FLineLength;
    return TCustomWSocket::GetRcvdCount();
}

int TCustomLineWSocket::DoRecv(std::span<std::byte> buffer, int flags)
{
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    const bool peek = (flags & MSG_PEEK) != 0;

    if (FLineMode && FLineLength > 0) {
        const int count = std::min(size, FLineLength);
        std::memcpy(buffer.data(), FRcvdBuf.data(), static_cast<std::size_t>(count));
        if (!peek) {
            // The unread rest of the line moves to the front; the bytes
            // after the line stay where they are until the line is finished.
            std::memmove(FRcvdBuf.data(), FRcvdBuf.data() + count,
                         static_cast<std::size_t>(FLineLength - count));
            FLineLength -= count;
        }
        return count;
    }

    if (!FLineMode && FRcvdCnt > 0) {
        // Only held bytes, even when more were asked for: a reader that
        // holds input back relies on this never reaching the platform.
        const int count = std::min(size, FRcvdCnt);
        std::memcpy(buffer.data(), FRcvdBuf.data(), static_cast<std::size_t>(count));
        if (!peek) {
            // The terminating zero byte moves along with the rest.
            std::memmove(FRcvdBuf.data(), FRcvdBuf.data() + count,
                         static_cast<std::size_t>(FRcvdCnt - count + 1));
            FRcvdCnt -= count;
        }
        return count;
    }

    // In line mode with no line pending this reads straight from the
    // platform, past an unfinished line held in the buffer: handlers in line
    // mode read only when a line has been signalled.
    return TCustomWSocket::DoRecv(buffer, flags);
}

bool TCustomLineWSocket::DeliverPendingLine(std::uint64_t session)
{
    while (FLineMode && FLineLength > 0) {
        const int lengthBefore = FLineLength;
        const std::uint64_t switchesBefore = FModeSwitches;
        const bool handled = TCustomWSocket::TriggerDataAvailable(0);
        if (FSessionSeq != session)
            return false;
        if (!handled) {
            FLineLength = 0;
            break;
        }
        // A handler that neither read nor switched line mode would be
        // called forever; its line is dropped as if nobody had listened.
        if (FLineMode && FLineLength == lengthBefore && FModeSwitches == switchesBefore) {
            FLineLength = 0;
            break;
        }
    }
    return true;
}

bool TCustomLineWSocket::DeliverHeldBytes(std::uint64_t session)
{
    while (!FLineMode && FRcvdCnt > 0) {
        const int countBefore = FRcvdCnt;
        const std::uint64_t switchesBefore = FModeSwitches;
        if (!TCustomWSocket::TriggerDataAvailable(0))
            break;
        if (FSessionSeq != session)
            return false;
        // A handler that did not read leaves the bytes held; they are
        // offered again at the next read notification.
        if (FRcvdCnt == countBefore && FModeSwitches == switchesBefore)
            break;
    }
    return true;
}

bool TCustomLineWSocket::TriggerDataAvailable(std::uint16_t errCode)
{
    if (!FLineMode || FLineEnd.empty())
        return TCustomWSocket::TriggerDataAvailable(errCode);

    // A handler that pumps messages (Flush, a close that must wait) can
    // bring the next read notification in while its line is still being
    // delivered. The buffer belongs to the outer delivery then; the read is
    // done from a message once the outer delivery is over.
    if (FDeliveryDepth > 0) {
        if (!FReadDeferred && HandleIfAttached() != 0) {
            FReadDeferred = true;
            TMessageLoop::PostMessage(HandleIfAttached(), FMsg_WM_TRIGGER_DATA_AVAILABLE, 0, 0);
        }
        return true;
    }

    const std::uint64_t session = FSessionSeq;
    const TDeliveryScope scope(FDeliveryDepth);

    int len = 0;
    if (!tReceiveAreaBusy && FHSocket.Valid()) {
        // Asking the platform how much is readable costs a system call per
        // notification. Receiving into a large shared area instead tells the
        // same: a receive that comes back short drained the socket, and one
        // that fills the area leaves the rest to the read notification that
        // follows. The line buffer then grows by what came, not by the area.
        const TReceiveAreaScope scope;
        // The line buffer's count stays an int, terminating zero included.
        const std::span<std::byte> area = ReceiveArea().first(std::min<std::size_t>(
            kReceiveAreaSize, static_cast<std::size_t>(std::max(1, INT_MAX - FRcvdCnt - 1))));
        len = Receive(area);
        if (FSessionSeq != session)
            return true;
        if (len > 0) {
            EnsureBufferSize(FRcvdCnt + len + 1);
            std::memcpy(FRcvdBuf.data() + FRcvdCnt, area.data(), static_cast<std::size_t>(len));
        }
    } else {
        // A receive from inside another one's handler (the area holds its
        // bytes), or no handle to read from: size the read by the platform's
        // count, whose failure is reported like any other.
        int count = TCustomWSocket::GetRcvdCount();
        if (count < 0)
            return true;
        // One byte more than the platform reports: a receive that comes back
        // short tells the platform the socket is drained, so no extra read
        // notification follows for bytes that were all taken.
        count = count == 0 ? kMinReceive : std::min(count, INT_MAX - FRcvdCnt - 2) + 1;
        EnsureBufferSize(FRcvdCnt + count + 1);
        len = Receive(std::span<std::byte>(reinterpret_cast<std::byte*>(FRcvdBuf.data()) + FRcvdCnt,
                                           static_cast<std::size_t>(count)));
        if (FSessionSeq != session)
            return true;
    }
    if (len <= 0) {
        if (FRcvdCnt <= 0)
            return true;
        len = 0; // nothing new: the held bytes are searched again
    }
    if (len > 0) {
        if (FLineEdit)
            EditLine(len);
        else if (FLineEcho)
            Send(FRcvdBuf.data() + FRcvdCnt, len);
        if (FSessionSeq != session)
            return true;
    }

    // A line end split across two receives starts at most Length(LineEnd) - 1
    // bytes before the new data; earlier bytes were searched already, so a
    // long unfinished line is never scanned twice.
    int searchFrom = std::max(0, FRcvdCnt - static_cast<int>(FLineEnd.size()));
    FRcvdCnt += len;
    FRcvdBuf[static_cast<std::size_t>(FRcvdCnt)] = 0;

    bool found = false;
    // A handler may change LineEnd as well as LineMode; each search uses the
    // line end in force when it starts.
    while (FLineMode && !FLineEnd.empty()) {
        const int endLength = static_cast<int>(FLineEnd.size());
        const char first = FLineEnd.front();
        const char* data = FRcvdBuf.data();
        int lineEnd = -1;
        for (int i = searchFrom; i < FRcvdCnt - endLength + 1; ++i) {
            if (data[i] == first &&
                std::memcmp(data + i, FLineEnd.data(), static_cast<std::size_t>(endLength)) == 0) {
                lineEnd = i;
                break;
            }
        }
        found = lineEnd >= 0;
        if (!found)
            break;

        FLineLength = lineEnd + endLength;
        FLineReceivedFlag = true;
        FLineFound = true;
        if (!DeliverPendingLine(session))
            return true;

        const int following = lineEnd + endLength;
        const int followingCount = FRcvdCnt - following;
        // The line was read: what followed it moves to the front. Line mode
        // went off before the whole line was read: the unread rest is at the
        // front already, and what followed joins it directly behind.
        const int keep = FLineLength;
        std::memmove(FRcvdBuf.data() + keep, FRcvdBuf.data() + following,
                     static_cast<std::size_t>(followingCount));
        FRcvdCnt = keep + followingCount;
        FLineLength = 0;
        FRcvdBuf[static_cast<std::size_t>(FRcvdCnt)] = 0;
        searchFrom = 0;

        if (!DeliverHeldBytes(session))
            return true;
    }

    if (!found && FLineMode && FLineLimit > 0 && FRcvdCnt > FLineLimit) {
        FLineClearData = true;
        TriggerLineLimitExceeded(FRcvdCnt, FLineClearData);
        if (FSessionSeq != session)
            return true;
        if (FLineClearData) {
            FLineLength = 0;
            FRcvdCnt = 0;
            FLineClearData = false;
            FRcvdBuf[0] = 0;
        }
    }
    return true;
}

void TCustomLineWSocket::WMTriggerDataAvailable(TMessage&)
{
    if (FDeliveryDepth > 0)
        return; // the delivery under way goes on with the held bytes
    const std::uint64_t session = FSessionSeq;
    bool readDeferred = std::exchange(FReadDeferred, false);
    int count = 0;
    while (FRcvdCnt > 0 || readDeferred) {
        readDeferred = false;
        ++count;
        FLineFound = false;
        const int countBefore = FRcvdCnt;
        const std::uint64_t switchesBefore = FModeSwitches;
        if (!TriggerDataAvailable(0))
            break;
        if (FSessionSeq != session || FRcvdCnt <= 0)
            break;
        // In line mode an unfinished line stays held; a few passes give
        // bytes that are still arriving their chance, then the next read
        // notification takes over.
        if (FLineMode && count > 3 && !FLineFound)
            break;
        if (!FLineMode && FRcvdCnt == countBefore && FModeSwitches == switchesBefore)
            break;
    }
}

void TCustomLineWSocket::WndProc(TMessage& msg)
{
    if (msg.Msg != 0 && msg.Msg == FMsg_WM_TRIGGER_DATA_AVAILABLE) {
        try {
            WMTriggerDataAvailable(msg);
        } catch (const std::exception& e) {
            HandleBgException(e, "WMTriggerDataAvailable");
        }
        return;
    }
    TCustomWSocket::WndProc(msg);
}

void TCustomLineWSocket::TriggerSessionClosed(std::uint16_t errCode)
{
    const std::uint64_t session = FSessionSeq;
    FLineReceivedFlag = true;
    // A peer that sends a last line without a line end and closes still has
    // that line delivered, before the closed event. Not after Abort, and not
    // when a handler closes the socket in the middle of a delivery: the
    // bytes held then belong to the delivery that was cut short.
    if (!FRcvdBuf.empty() && FLineMode && FRcvdCnt > 0 && !FLineClearData && FDeliveryDepth == 0) {
        const TDeliveryScope scope(FDeliveryDepth);
        FLineLength = FRcvdCnt;
        DeliverPendingLine(session);
    }
    if (FSessionSeq != session)
        return; // a handler's failing send closed the session meanwhile
    FRcvdBuf = std::vector<char>();
    FRcvdCnt = 0;
    FLineLength = 0;
    FLineClearData = false;
    FReadDeferred = false;
    ++FSessionSeq;
    TCustomWSocket::TriggerSessionClosed(errCode);
}

void TCustomLineWSocket::DoAbort(std::uint16_t errCode)
{
    FLineClearData = true;
    TCustomWSocket::DoAbort(errCode);
    // The close that the abort caused is over; the flag must not cost the
    // next session its last line.
    FLineClearData = false;
}

void TCustomLineWSocket::TriggerLineLimitExceeded(int rcvdLength, bool& clearData)
{
    if (OnLineLimitExceeded)
        OnLineLimitExceeded(*this, rcvdLength, clearData);
}

void TCustomLineWSocket::EditLine(int& len)
{
    // The edited text is built in a scratch copy that is made only at the
    // first backspace or tab; until then every byte stays where it is. The
    // echo goes out in one piece once the buffer is consistent again, since
    // a send that fails closes the session and releases the buffer.
    const int start = FRcvdCnt;
    int write = start;
    int low = start;
    std::vector<char> scratch;
    bool useScratch = false;
    std::string echo;
    const auto put = [&](char ch) {
        if (useScratch) {
            if (static_cast<int>(scratch.size()) <= write)
                scratch.resize(static_cast<std::size_t>(write) + 256);
            scratch[static_cast<std::size_t>(write)] = ch;
        } else {
            FRcvdBuf[static_cast<std::size_t>(write)] = ch;
        }
        ++write;
    };
    const auto startScratch = [&] {
        if (useScratch)
            return;
        useScratch = true;
        scratch.assign(FRcvdBuf.begin(), FRcvdBuf.begin() + start + len);
        scratch.resize(static_cast<std::size_t>((start + len + 256) / 256 * 256));
    };

    for (int k = 0; k < len; ++k) {
        const char ch = FRcvdBuf[static_cast<std::size_t>(start + k)];
        if (ch == kBackspace) {
            startScratch();
            if (FLineEcho && write > 0)
                echo += "\b \b";
            if (write > 0) {
                --write;
                low = std::min(low, write);
            }
        } else if (ch == kTab) {
            startScratch();
            do {
                put(' ');
                if (FLineEcho)
                    echo += ' ';
            } while (write % kTabWidth != 0);
        } else {
            if (FLineEcho)
                echo += ch;
            put(ch);
        }
    }

    if (useScratch) {
        EnsureBufferSize(write + 1);
        std::memcpy(FRcvdBuf.data(), scratch.data(), static_cast<std::size_t>(write));
        FRcvdBuf[static_cast<std::size_t>(write)] = 0;
        // The search must start before any position a backspace touched.
        FRcvdCnt = low;
        len = write - low;
    }
    if (!echo.empty())
        SendStr(echo);
}

int TCustomLineWSocket::SendLine(std::string_view str)
{
    if (PutStringInSendBuffer(str) <= 0)
        return 0;
    // With an empty line end the zero-length Send still starts sending what
    // was queued.
    const int result = FLineEnd.empty() ? Send(nullptr, 0) : SendStr(FLineEnd);
    if (result < 0)
        return -1;
    return static_cast<int>(str.size() + FLineEnd.size());
}

int TCustomLineWSocket::SendLine(std::string_view str, int codePage)
{
    const int queued = PutStringInSendBuffer(str, codePage);
    if (queued <= 0)
        return 0;
    const int result = FLineEnd.empty() ? Send(nullptr, 0) : SendStr(FLineEnd);
    if (result < 0)
        return -1;
    return queued + static_cast<int>(FLineEnd.size());
}
