/*
 * Implements the blocking IPv4 test clients declared in the header, each socket opened
 * close-on-exec and held in a TTestFd so it closes itself. Address builds every sockaddr_in;
 * Connect, SendAll and ReceiveAll make the request path that HttpGet and GetAndKeepOpen put
 * together. Failures come back as an invalid TTestFd, false or a short text instead of exceptions,
 * and RefusesConnections and HttpGet read errno after a failed Connect. Only HttpGet hands its
 * work to WhileQtRuns, so the server in the test thread keeps running while it waits.
 */
#include "app/support/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tamberlux_test {

namespace {

sockaddr_in Address(quint16 port, const char* address)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // htons puts the port in network byte order, as bind and connect expect.
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    return addr;
}

} // namespace

TTestFd ListenOn(quint16 port)
{
    TTestFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = Address(port, "127.0.0.1");
    // On a failed bind or listen an invalid TTestFd is returned and the local fd closes the socket
    // as it leaves scope.
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.Get(), 1) != 0)
        return TTestFd();
    return fd;
}

quint16 PortOf(const TTestFd& fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
    // For a socket bound to port 0, this is the port the kernel chose.
    return ntohs(addr.sin_port);
}

std::vector<quint16> FreePorts(int count)
{
    // Every socket stays open until the loop ends, so each ListenOn(0) gets a port distinct from
    // the earlier ones; all close on return, leaving the ports free but not reserved.
    std::vector<TTestFd> held;
    std::vector<quint16> ports;
    for (int i = 0; i < count; ++i) {
        held.push_back(ListenOn(0));
        ports.push_back(PortOf(held.back()));
    }
    return ports;
}

TTestFd Connect(quint16 port, const char* address)
{
    TTestFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The timeouts bound each single recv and send to kClientTimeoutSec.
    timeval timeout{kClientTimeoutSec, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr = Address(port, address);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return TTestFd();
    return fd;
}

bool SendAll(const TTestFd& fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE; a
        // partial send loops on the remainder.
        const ssize_t n = ::send(fd.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string ReceiveAll(const TTestFd& fd)
{
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd.Get(), buffer, sizeof buffer, 0);
        // Zero means the peer closed; a negative result, such as the receive timeout expiring,
        // also ends the read, keeping what arrived so far.
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

bool RefusesConnections(quint16 port)
{
    TTestFd fd = Connect(port);
    // Only a refused connect counts; a timeout or any other error gives false.
    return fd.Get() < 0 && errno == ECONNREFUSED;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string HttpGet(quint16 port, const std::string& path, const char* address)
{
    // Errors come back as text in place of the answer, so a failing comparison shows why.
    return WhileQtRuns([port, path, address] {
        TTestFd fd = Connect(port, address);
        if (fd.Get() < 0)
            return std::string("connect failed: ") + std::strerror(errno);
        // HTTP/1.0 without keep-alive, so the server closes after the answer and ReceiveAll ends
        // there.
        if (!SendAll(fd, "GET " + path + " HTTP/1.0\r\nHost: test\r\n\r\n"))
            return std::string("send failed");
        return ReceiveAll(fd);
    });
}

TTestFd GetAndKeepOpen(quint16 port, const std::string& path, const std::string& until)
{
    TTestFd fd = Connect(port);
    if (fd.Get() < 0 || !SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
        return TTestFd();
    std::string answer;
    char buffer[4096];
    // Reads only until the text until appears, then leaves the connection open; bytes read beyond
    // it are dropped with answer.
    while (!Contains(answer, until)) {
        const ssize_t n = ::recv(fd.Get(), buffer, sizeof buffer, 0);
        if (n <= 0)
            return TTestFd();
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return fd;
}

THttpAnswer Split(const std::string& answer)
{
    THttpAnswer result;
    // For "HTTP/1.0 200 OK\r\nA: 1\r\n\r\nHi", statusEnd is 15 and headerEnd 21, so Header is "A:
    // 1\r\n\r\n" (from 17, length 21 + 4 - 17 = 8) and Body is "Hi".
    const auto headerEnd = answer.find("\r\n\r\n");
    const auto statusEnd = answer.find("\r\n");
    // Without a blank line the whole text, possibly an error text from HttpGet, lands in
    // StatusLine.
    if (headerEnd == std::string::npos || statusEnd == std::string::npos) {
        result.StatusLine = answer;
        return result;
    }
    result.StatusLine = answer.substr(0, statusEnd);
    result.Header = answer.substr(statusEnd + 2, headerEnd + 4 - (statusEnd + 2));
    result.Body = answer.substr(headerEnd + 4);
    return result;
}

} // namespace tamberlux_test
