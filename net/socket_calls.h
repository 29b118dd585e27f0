#pragma once
// The system-call wrappers of the socket layer: each one retries EINTR in
// place and reports a failure as -1 with the Winsock number of the error as
// the thread's last socket error. The wrappers that receive, send, accept or
// close tell the notification emulation (socket_notify) what happened, so
// that it knows when the next notification is due.

#include "net/socket_errors.h"
#include "net/unique_fd.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

// --- Live sockets -----------------------------------------------------------

// Process-wide count of live socket objects. Nothing has to be loaded on
// Linux; the count is kept because callers observe it.
void WSocketAddLiveSocket();
void WSocketRemoveLiveSocket();
[[nodiscard]] int WSocketLiveCount();

// --- Operations ---------------------------------------------------------------

// Every created or accepted descriptor is close-on-exec. Sends never raise
// SIGPIPE (MSG_NOSIGNAL): a peer that went away shows up as an error code.
[[nodiscard]] TSocket WSocket_Socket(int family, int type, int protocol);
int WSocket_Bind(TSocket s, const sockaddr* addr, socklen_t len);
int WSocket_Listen(TSocket s, int backlog);
// Non-blocking connect; -1 with WSAEINPROGRESS while the connection is under way.
int WSocket_Connect(TSocket s, const sockaddr* addr, socklen_t len);
[[nodiscard]] TSocket WSocket_Accept(TSocket s, sockaddr* addr, socklen_t* len);
int WSocket_Recv(TSocket s, void* buf, int len, int flags);
int WSocket_Send(TSocket s, const void* buf, int len, int flags);
// One send of several pieces, in order (a gathered send); result, errors and
// FD_WRITE arming as WSocket_Send for the pieces' total length. At most
// kMaxSendGatherParts pieces.
inline constexpr int kMaxSendGatherParts = 64;
int WSocket_SendGather(TSocket s, std::span<const std::span<const std::byte>> parts, int flags);
// Zero-copy send of up to count bytes of the open file fd, from offset
// (the descriptor's own position is not used or moved). Returns the bytes
// taken (possibly fewer: the socket's buffer filled up or the file ended),
// 0 when the file holds nothing at offset, -1 on failure. Would-block
// (10035) arms the next FD_WRITE. A file that cannot be sent this way fails
// with 10045 (operation not supported) and nothing is lost; a failed read of
// the file gives its errno value, which has no Winsock number. The process
// must ignore SIGPIPE (IgnoreBrokenPipeSignal): this send raises it on a
// connection the peer closed.
std::int64_t WSocket_SendFile(TSocket s, int fd, std::int64_t offset, std::int64_t count);

// Ignores SIGPIPE for the whole process. A zero-copy send of a file cannot
// ask for no signal the way a plain send does (MSG_NOSIGNAL), and a program
// whose standard output is a closed pipe must not die of its next line: a
// program built on this library calls this once, before its first socket.
// A write to a connection the peer closed then fails with 10058.
void IgnoreBrokenPipeSignal();

int WSocket_Shutdown(TSocket s, int how);
// Deregisters the handle (dropping its queued notifications) and closes it.
int WSocket_CloseSocket(TSocket s);
int WSocket_GetSockName(TSocket s, sockaddr* addr, socklen_t* len);
int WSocket_GetPeerName(TSocket s, sockaddr* addr, socklen_t* len);
int WSocket_SetSockOpt(TSocket s, int level, int name, const void* value, socklen_t len);
int WSocket_GetSockOpt(TSocket s, int level, int name, void* value, socklen_t* len);
// Bytes waiting to be read (FIONREAD).
int WSocket_IoctlFionread(TSocket s, unsigned long& count);
// Waits up to timeoutMs for room to send; true when there is room.
bool WSocket_WaitWritable(TSocket s, int timeoutMs);

// A socket handle owned by exactly one object: closing it (Reset, or the
// destructor) goes through WSocket_CloseSocket, so its registration and its
// queued notifications go with it.
using TSocketHandle = TUniqueHandle<&WSocket_CloseSocket>;
