#include "net/support/loopback_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

sockaddr_in Loopback(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 asks bind for a free port.
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

void Check(bool ok, const char* what)
{
    // errno is read here, right after the call that failed, so it still holds that call's error.
    if (!ok)
        throw std::runtime_error(std::string(what) + " failed: errno " + std::to_string(errno));
}

} // namespace

TUniqueFd ListenLoopback(int& port)
{
    TUniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    Check(listener.Valid(), "socket");
    sockaddr_in addr = Loopback(0);
    Check(::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0,
          "bind");
    Check(::listen(listener.Get(), 16) == 0, "listen");
    socklen_t len = sizeof(addr);
    Check(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0,
          "getsockname");
    // Reads back the port that bind chose, since port 0 was requested.
    port = ntohs(addr.sin_port);
    return listener;
}

TUniqueFd ConnectLoopback(int port, int rcvBuf)
{
    TUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    Check(fd.Valid(), "socket");
    // Applied before connect; a value of 0 or less leaves the system default.
    if (rcvBuf > 0)
        Check(::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof(rcvBuf)) == 0,
              "setsockopt");
    const sockaddr_in addr = Loopback(port);
    Check(::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0,
          "connect");
    return fd;
}

TLoopbackPair MakeLoopbackPair()
{
    int port = 0;
    const TUniqueFd listener = ListenLoopback(port);
    TLoopbackPair pair;
    // The connect completes through the listen backlog before accept4 runs, so this single thread
    // does not block.
    pair.Peer = ConnectLoopback(port);
    // Accepted is a plain int that no TUniqueFd owns. The listener closes on return, but the
    // accepted descriptor stays open.
    pair.Accepted = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    Check(pair.Accepted >= 0, "accept");
    return pair;
}

void WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 also throws. Each positive n shrinks the view until it is empty.
        Check(n > 0, "send");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::size_t WriteSome(int fd, std::string_view bytes)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        // A full send buffer ends the loop and returns the partial count.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        Check(n > 0, "send");
        written += static_cast<std::size_t>(n);
    }
    return written;
}

bool ReadAvailable(int fd, std::string& into)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        // 0 means an orderly end of stream; bytes read before it stay appended.
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        // Any error other than EAGAIN or EWOULDBLOCK, such as a reset, returns false, the same as
        // end of stream.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}
