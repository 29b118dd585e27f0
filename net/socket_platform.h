#pragma once
// The socket platform layer: the small set of socket operations the socket
// core relies on, written over POSIX sockets.
//
// Error codes keep their Winsock numbers wherever the rest of the system can
// see them: every wrapper maps errno once, here, and stores the result as the
// calling thread's last socket error (WSocket_WSAGetLastError). A wrapper
// that fails returns -1 (SOCKET_ERROR or INVALID_SOCKET); EINTR is retried in
// place, never reported.
//
// Network notifications follow the asynchronous-select contract: after
// WSocket_WSAAsyncSelect(handle, wnd, msg, events) the layer posts
// (msg, wParam = handle, lParam = FD_* bits | error << 16) to wnd:
//   FD_READ    when bytes are readable; not again until the owner has called a
//              receive on the handle; after a receive that filled its buffer
//              (bytes may be left) it is posted again.
//   FD_WRITE   once right after a connected handle is registered, afterwards
//              only when a send would have blocked (or took only part of its
//              bytes) and the socket can take data again.
//   FD_ACCEPT  when a connection is pending; again after each accept that
//              leaves another one waiting.
//   FD_CONNECT when an outgoing connection completes or fails.
//   FD_CLOSE   once, when the peer has closed (error 0) or reset (10054).
// Deregistering (events 0) or closing the handle drops the notifications
// still queued for it: Linux hands out the same descriptor number again at
// once, and a stale notification must never reach the socket that owns the
// number next. Registering again reports the readiness that holds then.
//
// Underneath, the handle is watched edge-triggered by the loop's epoll
// instance with per-handle enable flags, so a notification costs no system
// call beyond the receive or send the owner makes anyway: epoll_ctl runs only
// when a handle is registered or deregistered. The registration records live
// per thread; a handle is registered, used and closed in its owner's thread.

#include "net/message_loop.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

using TSocket = int;
inline constexpr TSocket INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

// Winsock error numbers, as shown in LastError, ErrorCode and error texts.
// Every one is WSABASEERR or above; an errno without a Winsock counterpart
// keeps its own, smaller value.
inline constexpr int WSABASEERR = 10000;
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETOOMANYREFS = 10059;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAENOTEMPTY = 10066;
inline constexpr int WSAEUSERS = 10068;
inline constexpr int WSAEDQUOT = 10069;
inline constexpr int WSAESTALE = 10070;
inline constexpr int WSAEREMOTE = 10071;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSATYPE_NOT_FOUND = 10108;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

// Notification bits in the low word of a notification's lParam.
inline constexpr std::uint32_t FD_READ = 0x01;
inline constexpr std::uint32_t FD_WRITE = 0x02;
inline constexpr std::uint32_t FD_OOB = 0x04;
inline constexpr std::uint32_t FD_ACCEPT = 0x08;
inline constexpr std::uint32_t FD_CONNECT = 0x10;
inline constexpr std::uint32_t FD_CLOSE = 0x20;
inline constexpr std::uint32_t FD_ROUTING_INTERFACE_CHANGE = 0x100;
inline constexpr std::uint32_t FD_ADDRESS_LIST_CHANGE = 0x200;

// lParam of a notification: events in the low 16 bits, error in the high 16.
constexpr std::intptr_t WSAMakeSelectReply(std::uint32_t events, std::uint32_t error)
{
    return static_cast<std::intptr_t>((events & 0xFFFFu) | ((error & 0xFFFFu) << 16));
}
constexpr std::uint32_t WSAGetSelectEvent(std::intptr_t lParam)
{
    return static_cast<std::uint32_t>(lParam) & 0xFFFFu;
}
constexpr std::uint32_t WSAGetSelectError(std::intptr_t lParam)
{
    return (static_cast<std::uint32_t>(lParam) >> 16) & 0xFFFFu;
}

// The socket error carried by every socket failure: its code, the text of
// the code, a friendly text, the failing step, and the address, port and
// protocol the socket was set to.
class ESocketException : public std::runtime_error
{
public:
    explicit ESocketException(const std::string& message, int errorCode = 0,
                              std::string_view errorMessage = {}, std::string_view friendlyMsg = {},
                              std::string_view func = {}, std::string_view ip = {},
                              std::string_view port = {}, std::string_view proto = {});

    const std::string& ErrorMessage() const { return FErrorMessage; }
    const std::string& IPStr() const { return FIPStr; }
    const std::string& PortStr() const { return FPortStr; }
    const std::string& ProtoStr() const { return FProtoStr; }
    int ErrorCode() const { return FErrorCode; }
    const std::string& FriendlyMsg() const { return FFriendlyMsg; }
    const std::string& Func() const { return FFunc; }

private:
    std::string FErrorMessage;
    std::string FIPStr;
    std::string FPortStr;
    std::string FProtoStr;
    int FErrorCode = 0;
    std::string FFriendlyMsg;
    std::string FFunc;
};

// --- Errors ---------------------------------------------------------------

// The Winsock number of an errno value; an errno without a Winsock
// counterpart is returned unchanged (its text is then "Not a Winsocket error").
[[nodiscard]] int WSocketErrnoToCode(int err);
// The calling thread's last socket error (a Winsock number).
[[nodiscard]] int WSocket_WSAGetLastError();
void WSocket_WSASetLastError(int code);
// English text of a socket error code.
[[nodiscard]] std::string WSocketErrorDesc(int code);
// WSocketErrorDesc(code) + " (#" + code + ")", the form used in resolution errors.
[[nodiscard]] std::string WSocketErrorMsgFromErrorCode(int code);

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

// Registers the handle for notifications (events != 0; the handle becomes
// non-blocking) or deregisters it (events == 0 or wnd == 0). Registering a
// registered handle replaces its registration.
int WSocket_WSAAsyncSelect(TSocket s, TWndHandle wnd, std::uint32_t msg, std::uint32_t events);
// Called by the owner when it takes a notification message from its queue,
// before acting on it: an FD_READ that has been taken no longer holds back
// the next one.
void WSocket_NoteAsyncSelectTaken(TSocket s, TWndHandle wnd, std::uint32_t msg,
                                  std::uintptr_t lParam);
// Whether the handle is registered in the calling thread.
[[nodiscard]] bool WSocket_IsAsyncSelectRegistered(TSocket s);

// A socket handle owned by exactly one object: closing it (Reset, or the
// destructor) goes through WSocket_CloseSocket, so its registration and its
// queued notifications go with it.
class TSocketHandle
{
public:
    TSocketHandle() = default;
    explicit TSocketHandle(TSocket s) : FSocket(s) {}
    TSocketHandle(TSocketHandle&& other) noexcept : FSocket(other.Release()) {}
    TSocketHandle& operator=(TSocketHandle&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    TSocketHandle(const TSocketHandle&) = delete;
    TSocketHandle& operator=(const TSocketHandle&) = delete;
    ~TSocketHandle() { Reset(); }

    TSocket Get() const { return FSocket; }
    bool Valid() const { return FSocket != INVALID_SOCKET; }
    // Gives the handle up without closing it.
    [[nodiscard]] TSocket Release()
    {
        const TSocket s = FSocket;
        FSocket = INVALID_SOCKET;
        return s;
    }
    // Closes the current handle, if any, and takes s.
    void Reset(TSocket s = INVALID_SOCKET)
    {
        const TSocket old = FSocket;
        FSocket = s;
        if (old != INVALID_SOCKET)
            WSocket_CloseSocket(old);
    }

private:
    TSocket FSocket = INVALID_SOCKET;
};

// --- Addresses ----------------------------------------------------------------

// Whether a text is a dotted IPv4 literal (four decimal parts below 256,
// blanks allowed around each part).
[[nodiscard]] bool WSocketIsIPv4Literal(std::string_view text);
// Whether a text is an IPv6 literal, with or without a "%" zone.
[[nodiscard]] bool WSocketIsIPv6Literal(std::string_view text);

// Four decimal numbers joined by "." (first octet first) from an address in
// network byte order.
[[nodiscard]] std::string WSocketIPv4ToStr(std::uint32_t addrNetworkOrder);
// Compressed lower-case hexadecimal form: the longest run of two or more zero
// groups (the first of equally long runs) becomes "::"; "%" and the scope id
// follow when the scope id is not 0.
[[nodiscard]] std::string WSocketIPv6ToStr(const in6_addr& addr, std::uint32_t scopeId = 0);
// The address text of an AF_INET or AF_INET6 socket address; "" for any
// other family.
[[nodiscard]] std::string WSocketSockAddrToStr(const sockaddr_storage& addr);
// The port (host order) of an AF_INET or AF_INET6 socket address; 0 otherwise.
[[nodiscard]] int WSocketSockAddrPort(const sockaddr_storage& addr);

// --- Resolution of address, port and protocol texts -----------------------------

// Protocol number of a text: blank-trimmed and lower-cased; a leading digit
// means the decimal number; "tcp" 6, "udp" 17, "raw" 255; otherwise the
// protocol database. Throws ESocketException.
[[nodiscard]] int WSocketResolveProto(std::string_view proto);
// Port of a text for a protocol: a leading digit (after leading blanks) means
// the decimal digits up to the first non-digit, otherwise the service
// database. The value is not limited to 16 bits; callers keep its low 16
// bits. Throws ESocketException.
[[nodiscard]] std::uint32_t WSocketResolvePort(std::string_view port, std::string_view proto);
// IPv4 address (network byte order) of a text: a dotted literal is converted
// directly, anything else is looked up by name. Throws ESocketException.
[[nodiscard]] std::uint32_t WSocketResolveHost(std::string_view host);
// Address of a text through the name service. family is AF_INET or AF_INET6
// to accept only that family, AF_UNSPEC for any; preferred (AF_INET,
// AF_INET6 or AF_UNSPEC) picks the first result of that family when there is
// one. The port of the result is 0. Throws ESocketException.
void WSocketResolveHostFamily(std::string_view host, int family, int preferred,
                              sockaddr_storage& result);
