#pragma once
// Plain-descriptor peers for socket tests over 127.0.0.1.
//
// The socket under test lives on the loop; its peer is an ordinary
// descriptor that the test writes to and reads from directly. Reads never
// block: ReadAvailable takes what is there, so a test drives the loop with
// RunUntil and collects the peer's bytes in the predicate.

#include "net/unique_fd.h"

#include <cstddef>
#include <string>
#include <string_view>

// A connected pair: Peer is the test's end (blocking writes, non-blocking
// reads); Accepted is the other end, ready to be adopted with Dup.
struct TLoopbackPair
{
    TUniqueFd Peer;
    int Accepted = -1;
};
TLoopbackPair MakeLoopbackPair();

// A listening socket on 127.0.0.1 with a port the system picks; `port`
// receives it.
TUniqueFd ListenLoopback(int& port);

// A blocking connect to 127.0.0.1:port; the descriptor reads without
// blocking. A receive buffer size above 0 is set before the connect, where
// it still limits the window the peer is offered.
TUniqueFd ConnectLoopback(int port, int rcvBuf = 0);

// Writes every byte (blocking).
void WriteAll(int fd, std::string_view bytes);

// Writes what the socket takes right now without blocking; returns the
// count written (0 when its buffer is full).
std::size_t WriteSome(int fd, std::string_view bytes);

// What can be read right now, appended to `into`; returns false once the
// peer has closed (end of stream or reset).
bool ReadAvailable(int fd, std::string& into);
