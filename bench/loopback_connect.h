#pragma once
// A blocking client connection to 127.0.0.1, for the benchmarks that drive a
// server from a plain socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>

// A connected descriptor; throws when the connection cannot be made.
inline int ConnectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0)
        throw std::runtime_error("connect failed");
    return fd;
}
