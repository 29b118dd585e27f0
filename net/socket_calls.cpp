/*
 * Wraps the Linux socket calls so that a failure returns -1 and leaves a Winsock error number as
 * the calling thread's last socket error. Connect, accept, receive, the sends and the writability
 * wait retry EINTR in place; bind, listen, shutdown, close and the name and option calls make one
 * attempt. Accept, receive, the sends, FIONREAD and close report their outcome to the
 * socket_notify functions, which decide when the next notification is due. Sends that would block
 * or fall short arm FD_WRITE through FinishSend. A mutex-guarded counter of live socket objects is
 * kept apart from all the calls.
 */
#include "net/socket_calls.h"

#include "net/socket_notify.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <mutex>

// --- Live sockets ----------------------------------------------------------------

namespace {
// Guards gLiveSockets; the three functions below hold it for every read and change, so the count
// stays consistent across threads.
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
    // A remove without a matching add is ignored, so the count never goes below 0.
    if (gLiveSockets > 0)
        --gLiveSockets;
}

int WSocketLiveCount()
{
    std::scoped_lock lock(gLiveSocketLock);
    return gLiveSockets;
}
namespace {

// The end of a plain or gathered send of `wanted` bytes. A send that would
// block, or that took only part of its bytes because the socket buffer filled
// up, arms the next FD_WRITE. Linux often takes part of a block where other
// platforms refuse the whole of it; either way the owner waits for the write
// notification.
int FinishSend(TSocket s, ssize_t result, std::size_t wanted)
{
    // errno is copied before WSocketNoteSendBlocked runs, so the code mapped below is the send's
    // own even if that call changes errno.
    const int savedErrno = errno;
    // Example: wanted 1000 and result 600 arms FD_WRITE and returns 600; -1 with EAGAIN arms it
    // and sets 10035; -1 with ECONNRESET arms nothing and sets 10054.
    const bool blocked =
        result < 0 ? savedErrno == EAGAIN : static_cast<std::size_t>(result) < wanted;
    if (blocked)
        WSocketNoteSendBlocked(s);
    if (result < 0) {
        WSocket_WSASetLastError(WSocketErrnoToCode(savedErrno));
        return SOCKET_ERROR;
    }
    return static_cast<int>(result);
}

} // namespace

// --- Operations -------------------------------------------------------------------------

TSocket WSocket_Socket(int family, int type, int protocol)
{
    // SOCK_CLOEXEC is or'ed into the type, so the descriptor is close-on-exec from creation with
    // no separate fcntl step.
    const int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (s < 0) {
        WSocketSetLastErrorFromErrno();
        return INVALID_SOCKET;
    }
    return s;
}

int WSocket_Bind(TSocket s, const sockaddr* addr, socklen_t len)
{
    if (::bind(s, addr, len) != 0) {
        WSocketSetLastErrorFromErrno();
        return SOCKET_ERROR;
    }
    return 0;
}

int WSocket_Listen(TSocket s, int backlog)
{
    if (::listen(s, backlog) != 0) {
        WSocketSetLastErrorFromErrno();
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
        WSocketSetLastErrorFromErrno();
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
        WSocketSetLastErrorFromErrno();
    else
        WSocketNoteAcceptedNonBlocking(result);

    // Runs after the last error is stored, for both outcomes; the bool tells the notification side
    // whether a connection was taken.
    WSocketNoteAccept(s, result >= 0);
    return result < 0 ? INVALID_SOCKET : result;
}

int WSocket_Recv(TSocket s, void* buf, int len, int flags)
{
    ssize_t result;
    do
        result = ::recv(s, buf, static_cast<std::size_t>(std::max(len, 0)), flags);
    while (result < 0 && errno == EINTR);
    if (result < 0)
        WSocketSetLastErrorFromErrno();
    // Called for every result, including -1 and 0 (peer closed), with the requested length and
    // flags, so the notification side can judge whether data remains.
    WSocketNoteReceive(s, static_cast<int>(result), len, flags);
    return static_cast<int>(result);
}

int WSocket_Send(TSocket s, const void* buf, int len, int flags)
{
    ssize_t result;
    do
        result = ::send(s, buf, static_cast<std::size_t>(std::max(len, 0)), flags | MSG_NOSIGNAL);
    while (result < 0 && errno == EINTR);
    return FinishSend(s, result, static_cast<std::size_t>(std::max(len, 0)));
}

void IgnoreBrokenPipeSignal()
{
    // Zero-initialised, so sa_flags is 0.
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
    // Only the first 64 pieces are handed to sendmsg; total covers just those, so FinishSend's
    // short-send test compares against what was actually offered.
    const std::size_t count = std::min<std::size_t>(parts.size(), iov.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // iovec holds a non-const pointer, hence the const_cast; sendmsg only reads the buffers.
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
    return FinishSend(s, result, total);
}

std::int64_t WSocket_SendFile(TSocket s, int fd, std::int64_t offset, std::int64_t count)
{
    // The kernel moves at most this much per call anyway.
    constexpr std::int64_t kMaxPerCall = INT_MAX & ~std::int64_t{4095};
    // sendfile reads from and advances only this local copy, so fd's own file position is
    // untouched; the caller advances its offset by the result.
    off_t position = static_cast<off_t>(offset);
    const std::size_t want =
        static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, kMaxPerCall));
    ssize_t result;
    do
        result = ::sendfile(s, fd, &position, want);
    while (result < 0 && errno == EINTR);
    // 0 means nothing was at offset, or want was 0.
    if (result >= 0)
        return result;
    const int savedErrno = errno;
    switch (savedErrno) {
    case EAGAIN:
        // Only the socket can refuse this way: the file is read without
        // O_NONBLOCK. A short count is not armed here: the caller asks again
        // and learns whether the buffer filled up (EAGAIN) or the file ended.
        WSocketNoteSendBlocked(s);
        WSocket_WSASetLastError(WSAEWOULDBLOCK);
        break;
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
    case ESPIPE:
        // The file (its file system) offers no zero-copy path.
        WSocket_WSASetLastError(WSAEOPNOTSUPP);
        break;
    default:
        WSocket_WSASetLastError(WSocketErrnoToCode(savedErrno));
        break;
    }
    return SOCKET_ERROR;
}

int WSocket_Shutdown(TSocket s, int how)
{
    if (::shutdown(s, how) != 0) {
        WSocketSetLastErrorFromErrno();
        return SOCKET_ERROR;
    }
    return 0;
}

int WSocket_CloseSocket(TSocket s)
{
    // A negative handle fails with 10038 without touching the registry or calling close.
    if (s < 0) {
        WSocket_WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    // Deregistered while the number still belongs to this socket; after close the same number can
    // be handed to a new descriptor.
    WSocketDeregister(s);
    // close() releases the descriptor even when it reports EINTR; retrying
    // could close a number another thread has been given meanwhile.
    if (::close(s) != 0 && errno != EINTR) {
        WSocketSetLastErrorFromErrno();
        return SOCKET_ERROR;
    }
    return 0;
}

int WSocket_GetSockName(TSocket s, sockaddr* addr, socklen_t* len)
{
    if (::getsockname(s, addr, len) != 0) {
        WSocketSetLastErrorFromErrno();
        return SOCKET_ERROR;
    }
    return 0;
}

int WSocket_GetPeerName(TSocket s, sockaddr* addr, socklen_t* len)
{
    if (::getpeername(s, addr, len) != 0) {
        WSocketSetLastErrorFromErrno();
        return SOCKET_ERROR;
    }
    return 0;
}

int WSocket_SetSockOpt(TSocket s, int level, int name, const void* value, socklen_t len)
{
    if (::setsockopt(s, level, name, value, len) != 0) {
        WSocketSetLastErrorFromErrno();
        return SOCKET_ERROR;
    }
    return 0;
}

int WSocket_GetSockOpt(TSocket s, int level, int name, void* value, socklen_t* len)
{
    if (::getsockopt(s, level, name, value, len) != 0) {
        WSocketSetLastErrorFromErrno();
        return SOCKET_ERROR;
    }
    return 0;
}

int WSocket_IoctlFionread(TSocket s, unsigned long& count)
{
    int value = 0;
    if (::ioctl(s, FIONREAD, &value) != 0) {
        WSocketSetLastErrorFromErrno();
        count = 0;
        return SOCKET_ERROR;
    }
    // A negative count from the ioctl becomes 0 before the unsigned conversion.
    count = static_cast<unsigned long>(std::max(value, 0));
    WSocketNoteReadable(s, count);
    return 0;
}

bool WSocket_WaitWritable(TSocket s, int timeoutMs)
{
    pollfd p{s, POLLOUT, 0};
    int result;
    do
        result = ::poll(&p, 1, timeoutMs);
    while (result < 0 && errno == EINTR);
    // True only when POLLOUT is reported; a timeout (0), a poll failure, or POLLERR/POLLHUP
    // without POLLOUT give false. A negative timeoutMs waits without limit.
    return result == 1 && (p.revents & POLLOUT) != 0;
}
