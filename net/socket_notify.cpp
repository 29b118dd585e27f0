#include "net/socket_notify.h"

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

// --- Notifications ------------------------------------------------------------------

namespace {

// One registered handle. The enable flags follow the contract: a bit is
// posted only while enabled and is disabled by posting; the operation that
// re-enables it (receive, send that would block, accept) is the owner's own
// call, so readiness that nobody asked for again costs nothing but the
// ignored epoll wake-up.
struct TSelectRecord
{
    bool Active = false;
    TWndHandle Wnd = 0;
    std::uint32_t Msg = 0;
    std::uint32_t Events = 0;
    bool ReadEnabled = false;
    // An FD_READ is waiting in the queue: a receive made before it is taken
    // must not post a second one, the queued one already asks for a receive.
    bool ReadQueued = false;
    // Bytes known to be readable (from the owner's FIONREAD, less what it
    // received since), or -1 when unknown because new bytes came in. Bytes
    // that arrive later raise an edge of their own, so a known count tells
    // exactly whether a receive left anything behind.
    long Available = -1;
    bool WriteEnabled = false;
    bool AcceptEnabled = false;
    bool ConnectPending = false;
    bool CloseReported = false;
};

// Registration records of the calling thread, indexed by descriptor number.
// Set once the thread's records are gone: a socket that outlives them (one
// destroyed during thread or process exit) finds nothing registered instead
// of touching a destroyed table. A bool has no destructor, so it stays usable.
thread_local bool tSelectRecordsGone = false;

struct TSelectRecordTable
{
    std::vector<TSelectRecord> Items;
    ~TSelectRecordTable() { tSelectRecordsGone = true; }
};

thread_local TSelectRecordTable tSelectTable;

// The handle the last accept on this thread created non-blocking, until the
// next registration or its close through WSocket_CloseSocket (the server
// registers an accepted handle at once, and closes it only that way).
thread_local TSocket tAcceptedNonBlocking = INVALID_SOCKET;

TSelectRecord* FindRecord(TSocket s)
{
    if (tSelectRecordsGone || s < 0 || static_cast<std::size_t>(s) >= tSelectTable.Items.size())
        return nullptr;
    TSelectRecord& rec = tSelectTable.Items[static_cast<std::size_t>(s)];
    return rec.Active ? &rec : nullptr;
}

void Post(const TSelectRecord& rec, TSocket s, std::uint32_t events, int error)
{
    TMessageLoop::PostMessage(rec.Wnd, rec.Msg, static_cast<std::uintptr_t>(s),
                              WSAMakeSelectReply(events, static_cast<std::uint32_t>(error)));
}

// The pending error of a socket as a Winsock number (SO_ERROR clears it).
int PendingSocketError(TSocket s)
{
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return WSocketErrnoToCode(errno);
    return WSocketErrnoToCode(err);
}

void OnSocketReady(TSocket s, std::uint32_t epollEvents)
{
    TSelectRecord* rec = FindRecord(s);
    if (rec == nullptr)
        return;

    const bool failed = (epollEvents & (EPOLLERR | EPOLLHUP)) != 0;
    if (rec->ConnectPending) {
        if ((epollEvents & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0)
            return;
        rec->ConnectPending = false;
        const int error = PendingSocketError(s);
        std::uint32_t bits = FD_CONNECT;
        if (error != 0) {
            // A connection that never came up reports no close.
            rec->CloseReported = true;
            Post(*rec, s, bits, error);
            return;
        }
        if ((rec->Events & FD_WRITE) != 0 && rec->WriteEnabled) {
            rec->WriteEnabled = false;
            bits |= FD_WRITE;
        }
        Post(*rec, s, bits, 0);
    }

    std::uint32_t bits = 0;
    if ((epollEvents & EPOLLIN) != 0) {
        rec->Available = -1;
        if ((rec->Events & FD_ACCEPT) != 0 && rec->AcceptEnabled) {
            rec->AcceptEnabled = false;
            bits |= FD_ACCEPT;
        }
        if ((rec->Events & FD_READ) != 0 && rec->ReadEnabled) {
            rec->ReadEnabled = false;
            rec->ReadQueued = true;
            bits |= FD_READ;
        }
    }
    // A failed connection is reported by FD_CLOSE alone: a write notice
    // would only lead to a send that fails with the same error.
    if ((epollEvents & EPOLLOUT) != 0 && !failed && (rec->Events & FD_WRITE) != 0 &&
        rec->WriteEnabled) {
        rec->WriteEnabled = false;
        bits |= FD_WRITE;
    }
    const bool hangUp = (epollEvents & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    int closeError = 0;
    bool postClose = false;
    if (hangUp && (rec->Events & FD_CLOSE) != 0 && !rec->CloseReported) {
        rec->CloseReported = true;
        postClose = true;
        if ((epollEvents & EPOLLERR) != 0)
            closeError = PendingSocketError(s);
    }
    // Bits with the same error share one message; the owner handles them in
    // its fixed order (read before close), so data that arrived with the
    // close is delivered first.
    if (postClose && closeError == 0) {
        bits |= FD_CLOSE;
        postClose = false;
    }
    if (bits != 0)
        Post(*rec, s, bits, 0);
    if (postClose)
        Post(*rec, s, FD_CLOSE, closeError);
}

} // namespace

int WSocket_WSAAsyncSelect(TSocket s, TWndHandle wnd, std::uint32_t msg, std::uint32_t events)
{
    if (s < 0) {
        WSocket_WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    // The mark serves the registration that follows the accept and no later
    // one, whichever handle that registration is for.
    const bool acceptedNonBlocking = s == tAcceptedNonBlocking;
    tAcceptedNonBlocking = INVALID_SOCKET;
    WSocketDeregister(s);
    if (events == 0 || wnd == 0)
        return 0;

    // Notifications only work for a non-blocking handle: switch it, unless
    // accept made it so a moment ago.
    if (!acceptedNonBlocking) {
        int on = 1;
        if (::ioctl(s, FIONBIO, &on) != 0) {
            WSocketSetLastErrorFromErrno();
            return SOCKET_ERROR;
        }
    }
    if (tSelectRecordsGone) {
        WSocket_WSASetLastError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    auto& records = tSelectTable.Items;
    const auto index = static_cast<std::size_t>(s);
    if (index >= records.size())
        records.resize(std::max<std::size_t>(index + 1, records.size() * 2));
    TSelectRecord& rec = records[index];
    rec = TSelectRecord{};
    rec.Active = true;
    rec.Wnd = wnd;
    rec.Msg = msg;
    rec.Events = events;
    rec.ReadEnabled = true;
    rec.WriteEnabled = true;
    rec.AcceptEnabled = true;
    rec.ConnectPending = (events & FD_CONNECT) != 0;

    std::uint32_t interest = EPOLLET | EPOLLIN | EPOLLRDHUP;
    if ((events & (FD_WRITE | FD_CONNECT)) != 0)
        interest |= EPOLLOUT;
    try {
        TMessageLoop::ForCurrentThread().WatchFd(
            s, interest, [s](std::uint32_t epollEvents) { OnSocketReady(s, epollEvents); });
    } catch (const std::system_error& e) {
        records[index] = TSelectRecord{};
        WSocket_WSASetLastError(WSocketErrnoToCode(e.code().value()));
        return SOCKET_ERROR;
    } catch (const std::exception&) {
        records[index] = TSelectRecord{};
        WSocket_WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    return 0;
}

void WSocket_NoteAsyncSelectTaken(TSocket s, TWndHandle wnd, std::uint32_t msg,
                                  std::uintptr_t lParam)
{
    TSelectRecord* rec = FindRecord(s);
    if (rec == nullptr || rec->Wnd != wnd || rec->Msg != msg)
        return;
    if ((WSAGetSelectEvent(static_cast<std::intptr_t>(lParam)) & FD_READ) != 0)
        rec->ReadQueued = false;
}

bool WSocket_IsAsyncSelectRegistered(TSocket s)
{
    return FindRecord(s) != nullptr;
}

// --- Notes from the system-call wrappers --------------------------------------

void WSocketDeregister(TSocket s)
{
    // Every registration and every close passes here: after either, the
    // handle (or a later one of the same number) is switched as usual.
    if (s == tAcceptedNonBlocking)
        tAcceptedNonBlocking = INVALID_SOCKET;
    TSelectRecord* rec = FindRecord(s);
    if (rec == nullptr)
        return;
    TMessageLoop& loop = TMessageLoop::ForCurrentThread();
    loop.UnwatchFd(s);
    loop.RemoveMessages(rec->Wnd, rec->Msg, static_cast<std::uintptr_t>(s));
    *rec = TSelectRecord{};
}

// After the owner's receive: FD_READ may be posted again, at once when
// bytes are left behind (no new edge would come for them). Whether bytes are
// left is known when the owner asked FIONREAD first (the usual pattern);
// otherwise a receive that filled its buffer counts as leaving some. A
// receive that got less than it asked for drained the socket, and the next
// arrival raises a new edge. A peek leaves every byte in place, so it
// re-enables without posting: posting would make a peeking owner spin.
void WSocketNoteReceive(TSocket s, int result, int len, int flags)
{
    TSelectRecord* rec = FindRecord(s);
    if (rec == nullptr || (rec->Events & FD_READ) == 0)
        return;
    const bool peek = (flags & MSG_PEEK) != 0;
    if (!peek) {
        if (result > 0 && rec->Available >= 0)
            rec->Available = std::max(0L, rec->Available - result);
        else if (result < 0 && WSocket_WSAGetLastError() == WSAEWOULDBLOCK)
            rec->Available = 0;
    }
    if (rec->ReadQueued)
        return;
    rec->ReadEnabled = true;
    const bool bytesLeft =
        !peek && result > 0 && (rec->Available >= 0 ? rec->Available > 0 : result >= len);
    if (bytesLeft) {
        rec->ReadEnabled = false;
        rec->ReadQueued = true;
        Post(*rec, s, FD_READ, 0);
    }
}

void WSocketNoteAcceptedNonBlocking(TSocket s)
{
    tAcceptedNonBlocking = s;
}

void WSocketNoteAccept(TSocket s, bool accepted)
{
    TSelectRecord* rec = FindRecord(s);
    if (rec == nullptr || (rec->Events & FD_ACCEPT) == 0)
        return;
    rec->AcceptEnabled = true;
    // Connections that queued up behind the one just taken raised no new
    // edge; a zero-timeout poll tells whether one is waiting, since a
    // notification without a connection would make the owner's accept fail.
    if (accepted) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
            rec->AcceptEnabled = false;
            Post(*rec, s, FD_ACCEPT, 0);
        }
    }
}

void WSocketNoteSendBlocked(TSocket s)
{
    if (TSelectRecord* rec = FindRecord(s); rec != nullptr)
        rec->WriteEnabled = true;
}

void WSocketNoteReadable(TSocket s, unsigned long count)
{
    if (TSelectRecord* rec = FindRecord(s); rec != nullptr)
        rec->Available = static_cast<long>(count);
}
