#include "net/socket_platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

ESocketException::ESocketException(const std::string& message, int errorCode,
                                   std::string_view errorMessage, std::string_view friendlyMsg,
                                   std::string_view func, std::string_view ip,
                                   std::string_view port, std::string_view proto)
    : std::runtime_error(message), FErrorMessage(errorMessage), FIPStr(ip), FPortStr(port),
      FProtoStr(proto), FErrorCode(errorCode), FFriendlyMsg(friendlyMsg), FFunc(func)
{
    if (errorCode > 0 && FErrorMessage.empty())
        FErrorMessage = WSocketErrorDesc(errorCode);
    if (FFriendlyMsg.empty())
        FFriendlyMsg = message;
}

// --- Errors -------------------------------------------------------------------

namespace {

thread_local int tLastError = 0;

// Stores the Winsock number of the current errno as the thread's last error.
void SetLastErrorFromErrno()
{
    tLastError = WSocketErrnoToCode(errno);
}

struct ErrorText
{
    int code;
    const char* text;
};

constexpr ErrorText kErrorTexts[] = {
    {0, "No Error"},
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Protocol not available"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Address not available"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Connection aborted"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references: can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disc quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network sub-system is unusable"},
    {10092, "WinSock DLL cannot support this application"},
    {10093, "WinSock not initialized"},
    {10108, "Service not found"},
    {11001, "Host not found"},
    {11002, "Non-authoritative host not found"},
    {11003, "Non-recoverable error"},
    {11004, "No Data"},
};

} // namespace

int WSocketErrnoToCode(int err)
{
    switch (err) {
    case 0:
        return 0;
    case EINTR:
        return WSAEINTR;
    case EBADF:
        return WSAEBADF;
    case EACCES:
    case EPERM:
        return WSAEACCES;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
    case ENFILE:
        return WSAEMFILE;
    case EAGAIN:
        return WSAEWOULDBLOCK;
    case EINPROGRESS:
        return WSAEINPROGRESS;
    case EALREADY:
        return WSAEALREADY;
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTOTYPE:
        return WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
        return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
        return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return WSAENETRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ECONNRESET:
        return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    case EPIPE:
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    case ETOOMANYREFS:
        return WSAETOOMANYREFS;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case ELOOP:
        return WSAELOOP;
    case ENAMETOOLONG:
        return WSAENAMETOOLONG;
    case EHOSTDOWN:
        return WSAEHOSTDOWN;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    case ENOTEMPTY:
        return WSAENOTEMPTY;
    case EUSERS:
        return WSAEUSERS;
    case EDQUOT:
        return WSAEDQUOT;
    case ESTALE:
        return WSAESTALE;
    case EREMOTE:
        return WSAEREMOTE;
    default:
        return err;
    }
}

int WSocket_WSAGetLastError()
{
    return tLastError;
}

void WSocket_WSASetLastError(int code)
{
    tLastError = code;
}

std::string WSocketErrorDesc(int code)
{
    for (const auto& entry : kErrorTexts)
        if (entry.code == code)
            return entry.text;
    return "Not a Winsocket error";
}

std::string WSocketErrorMsgFromErrorCode(int code)
{
    return WSocketErrorDesc(code) + " (#" + std::to_string(code) + ")";
}

// --- Live sockets ----------------------------------------------------------------

namespace {
std::mutex gLiveSocketLock;
int gLiveSockets = 0;
} // namespace

void WSocketAddLiveSocket()
{
    std::scoped_lock lock(gLiveSocketLock);
    ++gLiveSockets;
}

void WSocketRemoveLiveSocket()
{
    std::scoped_lock lock(gLiveSocketLock);
    if (gLiveSockets > 0)
        --gLiveSockets;
}

int WSocketLiveCount()
{
    std::scoped_lock lock(gLiveSocketLock);
    return gLiveSockets;
}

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

void Deregister(TSocket s)
{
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
void NoteReceive(TSocket s, int result, int len, int flags)
{
    TSelectRecord* rec = FindRecord(s);
    if (rec == nullptr || (rec->Events & FD_READ) == 0)
        return;
    const bool peek = (flags & MSG_PEEK) != 0;
    if (!peek) {
        if (result > 0 && rec->Available >= 0)
            rec->Available = std::max(0L, rec->Available - result);
        else if (result < 0 && tLastError == WSAEWOULDBLOCK)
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

} // namespace

int WSocket_WSAAsyncSelect(TSocket s, TWndHandle wnd, std::uint32_t msg, std::uint32_t events)
{
    if (s < 0) {
        tLastError = WSAENOTSOCK;
        return SOCKET_ERROR;
    }
    Deregister(s);
    if (events == 0 || wnd == 0)
        return 0;

    int on = 1;
    if (::ioctl(s, FIONBIO, &on) != 0) {
        SetLastErrorFromErrno();
        return SOCKET_ERROR;
    }
    if (tSelectRecordsGone) {
        tLastError = WSANOTINITIALISED;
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
        tLastError = WSocketErrnoToCode(e.code().value());
        return SOCKET_ERROR;
    } catch (const std::exception&) {
        records[index] = TSelectRecord{};
        tLastError = WSAEINVAL;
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

// --- Operations -------------------------------------------------------------------------

TSocket WSocket_Socket(int family, int type, int protocol)
{
    const int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (s < 0) {
        SetLastErrorFromErrno();
        return INVALID_SOCKET;
    }
    return s;
}

int WSocket_Bind(TSocket s, const sockaddr* addr, socklen_t len)
{
    if (::bind(s, addr, len) != 0) {
        SetLastErrorFromErrno();
        return SOCKET_ERROR;
    }
    return 0;
}

int WSocket_Listen(TSocket s, int backlog)
{
    if (::listen(s, backlog) != 0) {
        SetLastErrorFromErrno();
        return SOCKET_ERROR;
    }
    return 0;
}

int WSocket_Connect(TSocket s, const sockaddr* addr, socklen_t len)
{
    int result;
    do
        result = ::connect(s, addr, len);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        SetLastErrorFromErrno();
        return SOCKET_ERROR;
    }
    return 0;
}

TSocket WSocket_Accept(TSocket s, sockaddr* addr, socklen_t* len)
{
    int result;
    do
        result = ::accept4(s, addr, len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    while (result < 0 && errno == EINTR);
    if (result < 0)
        SetLastErrorFromErrno();

    if (TSelectRecord* rec = FindRecord(s); rec != nullptr && (rec->Events & FD_ACCEPT) != 0) {
        rec->AcceptEnabled = true;
        // Connections that queued up behind the one just taken raised no
        // new edge; a zero-timeout poll tells whether one is waiting, since
        // a notification without a connection would make the owner's accept
        // fail.
        if (result >= 0) {
            pollfd p{s, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
                rec->AcceptEnabled = false;
                Post(*rec, s, FD_ACCEPT, 0);
            }
        }
    }
    return result < 0 ? INVALID_SOCKET : result;
}

int WSocket_Recv(TSocket s, void* buf, int len, int flags)
{
    ssize_t result;
    do
        result = ::recv(s, buf, static_cast<std::size_t>(std::max(len, 0)), flags);
    while (result < 0 && errno == EINTR);
    if (result < 0)
        SetLastErrorFromErrno();
    NoteReceive(s, static_cast<int>(result), len, flags);
    return static_cast<int>(result);
}

int WSocket_Send(TSocket s, const void* buf, int len, int flags)
{
    ssize_t result;
    do
        result = ::send(s, buf, static_cast<std::size_t>(std::max(len, 0)), flags | MSG_NOSIGNAL);
    while (result < 0 && errno == EINTR);
    const int savedErrno = errno;
    // A send that would block, or that took only part of its bytes because
    // the socket buffer filled up, arms the next FD_WRITE. Linux often takes
    // part of a block where other platforms refuse the whole of it; either
    // way the owner waits for the write notification.
    const bool blocked = result < 0 ? savedErrno == EAGAIN : result < len;
    if (blocked)
        if (TSelectRecord* rec = FindRecord(s); rec != nullptr)
            rec->WriteEnabled = true;
    if (result < 0) {
        tLastError = WSocketErrnoToCode(savedErrno);
        return SOCKET_ERROR;
    }
    return static_cast<int>(result);
}

void IgnoreBrokenPipeSignal()
{
    struct sigaction action
    {
    };
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

int WSocket_SendGather(TSocket s, std::span<const std::span<const std::byte>> parts, int flags)
{
    std::array<iovec, kMaxSendGatherParts> iov;
    const std::size_t count = std::min<std::size_t>(parts.size(), iov.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<std::byte*>(parts[i].data());
        iov[i].iov_len = parts[i].size();
        total += parts[i].size();
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    ssize_t result;
    do
        result = ::sendmsg(s, &msg, flags | MSG_NOSIGNAL);
    while (result < 0 && errno == EINTR);
    const int savedErrno = errno;
    // Armed as for a plain send: a partial send means the buffer filled up.
    const bool blocked =
        result < 0 ? savedErrno == EAGAIN : static_cast<std::size_t>(result) < total;
    if (blocked)
        if (TSelectRecord* rec = FindRecord(s); rec != nullptr)
            rec->WriteEnabled = true;
    if (result < 0) {
        tLastError = WSocketErrnoToCode(savedErrno);
        return SOCKET_ERROR;
    }
    return static_cast<int>(result);
}

std::int64_t WSocket_SendFile(TSocket s, int fd, std::int64_t offset, std::int64_t count)
{
    // The kernel moves at most this much per call anyway.
    constexpr std::int64_t kMaxPerCall = INT_MAX & ~std::int64_t{4095};
    off_t position = static_cast<off_t>(offset);
    const std::size_t want =
        static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, kMaxPerCall));
    ssize_t result;
    do
        result = ::sendfile(s, fd, &position, want);
    while (result < 0 && errno == EINTR);
    if (result >= 0)
        return result;
    const int savedErrno = errno;
    switch (savedErrno) {
    case EAGAIN:
        // Only the socket can refuse this way: the file is read without
        // O_NONBLOCK. A short count is not armed here: the caller asks again
        // and learns whether the buffer filled up (EAGAIN) or the file ended.
        if (TSelectRecord* rec = FindRecord(s); rec != nullptr)
            rec->WriteEnabled = true;
        tLastError = WSAEWOULDBLOCK;
        break;
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
    case ESPIPE:
        // The file (its file system) offers no zero-copy path.
        tLastError = WSAEOPNOTSUPP;
        break;
    default:
        tLastError = WSocketErrnoToCode(savedErrno);
        break;
    }
    return SOCKET_ERROR;
}

int WSocket_Shutdown(TSocket s, int how)
{
    if (::shutdown(s, how) != 0) {
        SetLastErrorFromErrno();
        return SOCKET_ERROR;
    }
    return 0;
}

int WSocket_CloseSocket(TSocket s)
{
    if (s < 0) {
        tLastError = WSAENOTSOCK;
        return SOCKET_ERROR;
    }
    Deregister(s);
    // close() releases the descriptor even when it reports EINTR; retrying
    // could close a number another thread has been given meanwhile.
    if (::close(s) != 0 && errno != EINTR) {
        SetLastErrorFromErrno();
        return SOCKET_ERROR;
    }
    return 0;
}

int WSocket_GetSockName(TSocket s, sockaddr* addr, socklen_t* len)
{
    if (::getsockname(s, addr, len) != 0) {
        SetLastErrorFromErrno();
        return SOCKET_ERROR;
    }
    return 0;
}

int WSocket_GetPeerName(TSocket s, sockaddr* addr, socklen_t* len)
{
    if (::getpeername(s, addr, len) != 0) {
        SetLastErrorFromErrno();
        return SOCKET_ERROR;
    }
    return 0;
}

int WSocket_SetSockOpt(TSocket s, int level, int name, const void* value, socklen_t len)
{
    if (::setsockopt(s, level, name, value, len) != 0) {
        SetLastErrorFromErrno();
        return SOCKET_ERROR;
    }
    return 0;
}

int WSocket_GetSockOpt(TSocket s, int level, int name, void* value, socklen_t* len)
{
    if (::getsockopt(s, level, name, value, len) != 0) {
        SetLastErrorFromErrno();
        return SOCKET_ERROR;
    }
    return 0;
}

int WSocket_IoctlFionread(TSocket s, unsigned long& count)
{
    int value = 0;
    if (::ioctl(s, FIONREAD, &value) != 0) {
        SetLastErrorFromErrno();
        count = 0;
        return SOCKET_ERROR;
    }
    count = static_cast<unsigned long>(std::max(value, 0));
    if (TSelectRecord* rec = FindRecord(s); rec != nullptr)
        rec->Available = static_cast<long>(count);
    return 0;
}

bool WSocket_WaitWritable(TSocket s, int timeoutMs)
{
    pollfd p{s, POLLOUT, 0};
    int result;
    do
        result = ::poll(&p, 1, timeoutMs);
    while (result < 0 && errno == EINTR);
    return result == 1 && (p.revents & POLLOUT) != 0;
}

// --- Addresses --------------------------------------------------------------------------

std::string WSocketIPv4ToStr(std::uint32_t addrNetworkOrder)
{
    const std::uint32_t a = ntohl(addrNetworkOrder);
    return std::to_string((a >> 24) & 0xFF) + "." + std::to_string((a >> 16) & 0xFF) + "." +
           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

std::string WSocketIPv6ToStr(const in6_addr& addr, std::uint32_t scopeId)
{
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < groups.size(); ++i)
        groups[i] = (static_cast<unsigned>(addr.s6_addr[2 * i]) << 8) | addr.s6_addr[2 * i + 1];

    // The longest run of zero groups (two or more; the first of equal runs).
    int bestStart = -1;
    int bestLen = 0;
    for (int i = 0; i < 8;) {
        if (groups[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[static_cast<std::size_t>(j)] == 0)
            ++j;
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    if (bestLen < 2)
        bestStart = -1;

    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            text += "::";
            i += bestLen - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':')
            text += ':';
        const unsigned g = groups[static_cast<std::size_t>(i)];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (g >> shift) & 0xF;
            if (nibble != 0 || started || shift == 0) {
                text += kHex[nibble];
                started = true;
            }
        }
    }
    if (scopeId != 0)
        text += "%" + std::to_string(scopeId);
    return text;
}

std::string WSocketSockAddrToStr(const sockaddr_storage& addr)
{
    if (addr.ss_family == AF_INET) {
        sockaddr_in sin{};
        std::memcpy(&sin, &addr, sizeof(sin));
        return WSocketIPv4ToStr(sin.sin_addr.s_addr);
    }
    if (addr.ss_family == AF_INET6) {
        sockaddr_in6 sin6{};
        std::memcpy(&sin6, &addr, sizeof(sin6));
        return WSocketIPv6ToStr(sin6.sin6_addr, sin6.sin6_scope_id);
    }
    return {};
}

int WSocketSockAddrPort(const sockaddr_storage& addr)
{
    if (addr.ss_family == AF_INET) {
        sockaddr_in sin{};
        std::memcpy(&sin, &addr, sizeof(sin));
        return ntohs(sin.sin_port);
    }
    if (addr.ss_family == AF_INET6) {
        sockaddr_in6 sin6{};
        std::memcpy(&sin6, &addr, sizeof(sin6));
        return ntohs(sin6.sin6_port);
    }
    return 0;
}

// --- Resolution ---------------------------------------------------------------------------

namespace {

constexpr const char* kInvalidProtocol = "Winsock Resolve Proto: Invalid Protocol.";
constexpr const char* kInvalidPort = "Winsock Resolve Port: Invalid Port.";
constexpr std::uint32_t kMaxPort = 65535;
constexpr const char* kInvalidPortProto = "Winsock Resolve Port: Invalid Proto.";

std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string LowerAscii(std::string_view text)
{
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return result;
}

// The decimal digits at the start of text, modulo 2^32 like a 32-bit
// counter, which keeps the low 16 bits exact however long the number is.
std::uint32_t LeadingNumber(std::string_view text)
{
    std::uint32_t value = 0;
    for (const char c : text) {
        if (!IsDigit(c))
            break;
        value = value * 10u + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

// A dotted IPv4 literal: four decimal parts below 256, blanks allowed
// around each part. Returns false when the text is not such a literal.
bool ParseDottedIPv4(std::string_view text, std::uint32_t& hostOrder)
{
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t pos = 0;
    while (true) {
        while (pos < text.size() && text[pos] == ' ')
            ++pos;
        std::uint32_t part = 0;
        std::size_t digits = 0;
        while (pos < text.size() && IsDigit(text[pos])) {
            part = part * 10 + static_cast<std::uint32_t>(text[pos] - '0');
            if (part > 255)
                return false;
            ++pos;
            ++digits;
        }
        if (digits == 0)
            return false;
        while (pos < text.size() && text[pos] == ' ')
            ++pos;
        value = (value << 8) | part;
        ++parts;
        if (pos == text.size())
            break;
        if (text[pos] != '.' || parts == 4)
            return false;
        ++pos;
    }
    if (parts != 4)
        return false;
    hostOrder = value;
    return true;
}

bool LooksLikeDottedLiteral(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return IsDigit(c) || c == '.' || c == ' '; });
}

} // namespace

bool WSocketIsIPv4Literal(std::string_view text)
{
    std::uint32_t ignored = 0;
    return ParseDottedIPv4(TrimBlanks(text), ignored);
}

bool WSocketIsIPv6Literal(std::string_view text)
{
    text = TrimBlanks(text);
    if (const auto percent = text.find('%'); percent != std::string_view::npos)
        text = text.substr(0, percent);
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return false;
    const std::string literal(text);
    in6_addr addr{};
    return ::inet_pton(AF_INET6, literal.c_str(), &addr) == 1;
}

namespace {

int AddrInfoErrorCode(int gaiError)
{
    switch (gaiError) {
    case EAI_AGAIN:
        return WSATRY_AGAIN;
    case EAI_FAIL:
        return WSANO_RECOVERY;
    case EAI_NODATA:
        return WSANO_DATA;
    case EAI_FAMILY:
        return WSAEAFNOSUPPORT;
    case EAI_MEMORY:
        return WSAENOBUFS;
    case EAI_SYSTEM:
        return WSocketErrnoToCode(errno);
    default:
        return WSAHOST_NOT_FOUND;
    }
}

std::string HostLookupFailed(std::string_view host, int code)
{
    return "Winsock Resolve Host: Cannot convert host address '" + std::string(host) + "' - " +
           WSocketErrorMsgFromErrorCode(code);
}

std::string InvalidHostname(std::string_view host)
{
    return "Winsock Resolve Host: '" + std::string(host) + "' Invalid Hostname.";
}

} // namespace

int WSocketResolveProto(std::string_view proto)
{
    const std::string text = LowerAscii(TrimBlanks(proto));
    if (text.empty())
        throw ESocketException(kInvalidProtocol);
    if (IsDigit(text.front()))
        return static_cast<int>(LeadingNumber(text));
    if (text == "tcp")
        return IPPROTO_TCP;
    if (text == "udp")
        return IPPROTO_UDP;
    if (text == "raw")
        return IPPROTO_RAW;
    protoent entry{};
    protoent* found = nullptr;
    std::array<char, 1024> buffer{};
    if (::getprotobyname_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        throw ESocketException("Winsock Resolve Proto: Cannot convert protocol '" + text + "' - " +
                               WSocketErrorMsgFromErrorCode(WSANO_DATA));
    return found->p_proto;
}

std::uint32_t WSocketResolvePort(std::string_view port, std::string_view proto)
{
    std::string_view text = port;
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    if (TrimBlanks(text).empty())
        throw ESocketException(kInvalidPort);
    if (TrimBlanks(proto).empty())
        throw ESocketException(kInvalidPortProto);
    if (IsDigit(text.front())) {
        // A number that does not fit 16 bits names no port; taking its low
        // bits would quietly listen somewhere else.
        std::uint32_t value = 0;
        for (const char c : text) {
            if (!IsDigit(c))
                break;
            value = value * 10u + static_cast<std::uint32_t>(c - '0');
            if (value > kMaxPort)
                throw ESocketException(kInvalidPort);
        }
        return value;
    }
    const std::string name(TrimBlanks(text));
    const std::string protoName = LowerAscii(TrimBlanks(proto));
    servent entry{};
    servent* found = nullptr;
    std::array<char, 1024> buffer{};
    if (::getservbyname_r(name.c_str(), protoName.c_str(), &entry, buffer.data(), buffer.size(),
                          &found) != 0 ||
        found == nullptr)
        throw ESocketException("Winsock Resolve Port: Cannot convert port '" + std::string(port) +
                               "' - " + WSocketErrorMsgFromErrorCode(WSANO_DATA));
    return ntohs(static_cast<std::uint16_t>(found->s_port));
}

std::uint32_t WSocketResolveHost(std::string_view host)
{
    const std::string_view text = TrimBlanks(host);
    if (text.empty())
        throw ESocketException(InvalidHostname(host));
    if (LooksLikeDottedLiteral(text)) {
        std::uint32_t hostOrder = 0;
        // All ones is also what a failed conversion used to look like, so it
        // is taken only when written out exactly.
        if (!ParseDottedIPv4(text, hostOrder) ||
            (hostOrder == 0xFFFFFFFFu && text != "255.255.255.255"))
            throw ESocketException("Winsock Resolve Host: '" + std::string(host) +
                                   "' Invalid IP address.");
        return htonl(hostOrder);
    }
    sockaddr_storage result{};
    WSocketResolveHostFamily(text, AF_INET, AF_INET, result);
    sockaddr_in sin{};
    std::memcpy(&sin, &result, sizeof(sin));
    return sin.sin_addr.s_addr;
}

void WSocketResolveHostFamily(std::string_view host, int family, int preferred,
                              sockaddr_storage& result)
{
    const std::string text(TrimBlanks(host));
    if (text.empty())
        throw ESocketException(InvalidHostname(host));
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(text.c_str(), nullptr, &hints, &list);
    if (rc != 0 || list == nullptr)
        throw ESocketException(HostLookupFailed(text, AddrInfoErrorCode(rc)));
    const addrinfo* chosen = nullptr;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        if (chosen == nullptr)
            chosen = ai;
        if (preferred != AF_UNSPEC && ai->ai_family == preferred) {
            chosen = ai;
            break;
        }
    }
    if (chosen == nullptr) {
        ::freeaddrinfo(list);
        throw ESocketException(HostLookupFailed(text, WSANO_DATA));
    }
    result = sockaddr_storage{};
    std::memcpy(&result, chosen->ai_addr,
                std::min<std::size_t>(chosen->ai_addrlen, sizeof(result)));
    ::freeaddrinfo(list);
}
