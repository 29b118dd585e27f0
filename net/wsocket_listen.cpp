// Listening, accepting and adopting a handle, outgoing connections, the
// address queries, the socket options and the address/port/protocol setters.

#include "net/wsocket.h"

#include "net/listening_handle.h"

#include "util/text.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// Labels handed to ReportSocketError or RaiseSocketException, so that a report names the step or
// the rule that failed.
constexpr const char* kPortNotAssigned = "listen: port not assigned";
constexpr const char* kProtoNotAssigned = "listen: protocol not assigned";
constexpr const char* kAddrNotAssigned = "listen: address not assigned";
constexpr const char* kListenPrefix = "listen: ";
constexpr const char* kFuncSocket = "socket";
constexpr const char* kFuncReuseAddr = "setsockopt(SO_REUSEADDR)";
constexpr const char* kFuncExclusiveAddr = "setsockopt(SO_EXCLUSIVEADDRUSE)";
constexpr const char* kFuncBind = "listen: Bind";
constexpr const char* kFuncListen = "Listen";
constexpr const char* kFuncUnexpectedProto = "Listen: unexpected protocol.";
constexpr const char* kFuncGetSndBuf = "getsockopt(SO_SNDBUF)";
constexpr const char* kFuncGetRcvBuf = "getsockopt(SO_RCVBUF)";
constexpr const char* kFuncListenSelect = "WSAASyncSelect";
constexpr const char* kFuncAddrListNotify = "Listen: SetAddressListChangeNotification";
constexpr const char* kFuncRoutingNotify = "Listen: SetRoutingInterfaceChangeNotification";
constexpr const char* kFuncNotListening = "not a listening socket";
constexpr const char* kFuncAccept = "Accept";
constexpr const char* kFuncDup = "Dup";
constexpr const char* kFuncDupClose = "Dup (closesocket)";
constexpr const char* kFuncDupSelect = "WSAAsyncSelect";
constexpr const char* kFuncGetPeerAddr = "GetPeerAddr";
constexpr const char* kFuncGetPeerPort = "GetPeerPort";
constexpr const char* kFuncGetSockName = "GetSockName";
constexpr const char* kFuncLinger = "setsockopt(SO_LINGER)";
constexpr const char* kFuncKeepAlive = "setsockopt(SO_KEEPALIVE)";
constexpr const char* kFuncKeepAliveValues = "WSocket_WSAIoctl(SIO_KEEPALIVE_VALS)";
constexpr const char* kFuncNoDelay = "setsockopt(IPPROTO_TCP, TCP_NODELAY)";
constexpr const char* kFuncSetRcvBuf = "setsockopt(SO_RCVBUF)";
constexpr const char* kFuncSetSndBuf = "setsockopt(SO_SNDBUF)";
constexpr const char* kFuncConnectSelect = "WSAAsyncSelect";
constexpr const char* kFuncConnect = "Connect";
constexpr const char* kAlreadyConnected = "connect: socket is already connected";
constexpr const char* kConnectPortNotAssigned = "Connect: No Port Specified";
constexpr const char* kConnectAddrNotAssigned = "Connect: No IP Address";
constexpr const char* kLingerNotNow = "Cannot set linger option at this time";
constexpr const char* kUnknownFamily = "Unknown socket family";
constexpr const char* kCannotChangeProto = "Cannot change Proto if not closed";
constexpr const char* kCannotChangePort = "Cannot change Port if not closed";
constexpr const char* kCannotChangeAddr = "Cannot change Addr if not closed";
constexpr const char* kCannotChangeLocalAddr = "Cannot change LocalAddr if not closed";
constexpr const char* kCannotChangeLocalAddr6 = "Cannot change LocalAddr6 if not closed";
constexpr const char* kCannotChangeLocalPort = "Cannot change LocalPort if not closed";
constexpr const char* kCannotChangeFamily =
    "Cannot change SocketFamily when not closed or in DNS lookup";
constexpr const char* kAnotherServer = "Another server is already listening on ";
constexpr const char* kError = "error";

// Maps the chosen family to the address family that WSocketResolveHostFamily should prefer. Both
// IPv4 choices prefer AF_INET, both IPv6 choices prefer AF_INET6, and sfAny prefers neither.
int FamilyPreference(TSocketFamily family)
{
    switch (family) {
    case TSocketFamily::sfAnyIPv4:
    case TSocketFamily::sfIPv4:
        return AF_INET;
    case TSocketFamily::sfAnyIPv6:
    case TSocketFamily::sfIPv6:
        return AF_INET6;
    case TSocketFamily::sfAny:
        return AF_UNSPEC;
    }
    // Reached only when the value matches none of the named cases.
    return AF_UNSPEC;
}

// Only in these states does the handle carry a local address. GetXAddr, GetXPort and
// CurrentSocketFamily check this before they ask the system.
bool StateHasLocalAddress(TSocketState state)
{
    return state == TSocketState::wsBound || state == TSocketState::wsConnected ||
           state == TSocketState::wsListening;
}

// The labels a socket's own Listen gives its failed steps.
std::string_view ListenStepFunc(TListenStep step)
{
    // Turns the step that OpenListeningHandle or RegisterListeningHandle reports as failed into
    // the label used in the socket error; an unknown step gives an empty label.
    switch (step) {
    case TListenStep::lsSocket:
        return kFuncSocket;
    case TListenStep::lsReuseAddr:
        return kFuncReuseAddr;
    case TListenStep::lsExclusiveAddr:
        return kFuncExclusiveAddr;
    case TListenStep::lsBind:
        return kFuncBind;
    case TListenStep::lsListen:
        return kFuncListen;
    case TListenStep::lsAsyncSelect:
        return kFuncListenSelect;
    case TListenStep::lsAddressListNotify:
        return kFuncAddrListNotify;
    case TListenStep::lsRoutingNotify:
        return kFuncRoutingNotify;
    }
    return {};
}

// Reads the send and receive buffer sizes the system gave a handle into the
// two fields, the send size first; the label of the call that failed, or
// empty.
std::string_view ReadBufferSizes(TSocket s, int& sndBufSize, int& rcvBufSize)
{
    // One int serves both queries. sizeLen is set again before the second call because getsockopt
    // overwrites it. A field changes only when its own query succeeds, so a failed receive query
    // still leaves the send size stored.
    int size = 0;
    socklen_t sizeLen = sizeof(size);
    if (WSocket_GetSockOpt(s, SOL_SOCKET, SO_SNDBUF, &size, &sizeLen) != 0)
        return kFuncGetSndBuf;
    sndBufSize = size;
    sizeLen = sizeof(size);
    if (WSocket_GetSockOpt(s, SOL_SOCKET, SO_RCVBUF, &size, &sizeLen) != 0)
        return kFuncGetRcvBuf;
    rcvBufSize = size;
    return {};
}

// Stores an address, port or protocol text without its blanks. An empty
// text clears the assigned flag and keeps the old text; a different text is
// stored as assigned and not yet resolved. True when the text was stored.
bool AssignSocketText(std::string_view value, std::string& text, bool& assigned, bool& resolved)
{
    // Example: with "80" assigned, the value " 80 " trims to the same text and returns false, so
    // the resolved flag stays and the cached lookup is reused; "81" is stored and clears the flag,
    // so ResolveForSocket looks it up again. An empty value clears only the assigned flag, so
    // Listen and Connect refuse until a text is given.
    const std::string_view trimmed = TrimBlanks(value);
    if (trimmed.empty()) {
        assigned = false;
        return false;
    }
    // A text equal to the old one, but not yet assigned, falls through and is stored again with
    // its resolved flag cleared.
    if (assigned && trimmed == text)
        return false;
    text = trimmed;
    assigned = true;
    resolved = false;
    return true;
}

// A local address or port text without its blanks; an empty one means any.
std::string TrimmedOr(std::string_view value, std::string_view any)
{
    const std::string_view trimmed = TrimBlanks(value);
    return std::string(trimmed.empty() ? any : trimmed);
}

} // namespace

// --- Resolution ---------------------------------------------------------------------

socklen_t TCustomWSocket::SinLength() const
{
    // Any family other than AF_INET6, AF_UNSPEC included, gets the IPv4 length.
    return Fsin.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Each of protocol, port and address is resolved only while its flag is clear. The address flag is
// set by Listen and Connect, and only once this has returned; an ESocketException from any lookup
// reaches them, and they raise it again under their own prefix.
void TCustomWSocket::ResolveForSocket()
{
    if (!FProtoResolved) {
        // Example: " RAW_icmp " lowers to "raw_icmp", so the type is SOCK_RAW and the protocol is
        // looked up from "icmp". A text that resolves to UDP gives SOCK_DGRAM, and anything else
        // gives SOCK_STREAM.
        const std::string proto = AsciiLower(TrimBlanks(FProtoStr));
        if (proto.starts_with("raw_")) {
            FType = SOCK_RAW;
            FProto = WSocketResolveProto(std::string_view(proto).substr(4));
        } else {
            FProto = WSocketResolveProto(proto);
            FType = FProto == IPPROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
        }
        FProtoResolved = true;
    }
    if (!FPortResolved) {
        // The port lookup is given the protocol text as the user set it, not the lowered copy.
        FPortNum = WSocketResolvePort(FPortStr, FProtoStr);
        FPortResolved = true;
    }
    if (!FAddrResolved)
        Fsin = ResolveSockAddr(FAddrStr, FSocketFamily);
    // Done on every call: a fresh address is written whole, and the port may have changed while
    // the address stayed cached.
    SetSockAddrPort(Fsin, FPortNum);
}

// sfIPv4 builds the IPv4 record directly. The other families restrict the lookup to AF_INET6 only
// for sfIPv6; otherwise either family is accepted, with the preference from FamilyPreference, so
// sfAnyIPv4 can still yield an IPv6 address.
sockaddr_storage TCustomWSocket::ResolveSockAddr(std::string_view addr, TSocketFamily family)
{
    sockaddr_storage address{};
    if (family == TSocketFamily::sfIPv4) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = WSocketResolveHost(addr);
        std::memcpy(&address, &sin, sizeof(sin));
    } else {
        const int only = family == TSocketFamily::sfIPv6 ? AF_INET6 : AF_UNSPEC;
        WSocketResolveHostFamily(addr, only, FamilyPreference(family), address);
    }
    return address;
}

// The port is narrowed to 16 bits and stored in network byte order at the offset both layouts
// share, so the same write serves IPv4 and IPv6.
void TCustomWSocket::SetSockAddrPort(sockaddr_storage& address, std::uint32_t port)
{
    // sin_port and sin6_port share their place in both address layouts.
    static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));
    const std::uint16_t networkPort = htons(static_cast<std::uint16_t>(port));
    std::memcpy(reinterpret_cast<std::byte*>(&address) + offsetof(sockaddr_in, sin_port),
                &networkPort, sizeof(networkPort));
}

// Only address-in-use and access-denied get a text. It uses the address and port as the user wrote
// them, not as resolved. Every other code gets an empty text.
std::string TCustomWSocket::ListenBindFriendlyText(int code, std::string_view addr,
                                                   std::string_view port)
{
    if (code != WSAEADDRINUSE && code != WSAEACCES)
        return {};
    return kAnotherServer + std::string(addr) + ":" + std::string(port);
}

// The address-list and routing-change events are added only when the component options ask for
// them.
std::uint32_t TCustomWSocket::ListenSelectEvents(std::uint32_t baseEvents) const
{
    std::uint32_t events = baseEvents;
    if (FComponentOptions.Contains(TWSocketOption::wsoNotifyAddressListChange))
        events |= FD_ADDRESS_LIST_CHANGE;
    if (FComponentOptions.Contains(TWSocketOption::wsoNotifyRoutingInterfaceChange))
        events |= FD_ROUTING_INTERFACE_CHANGE;
    return events;
}

// --- Listen ---------------------------------------------------------------------------

void TCustomWSocket::Listen()
{
    // The three checks run in this order, and each reports WSAEINVAL under its own label, so a
    // socket missing both port and address reports only the port.
    FLastError = 0;
    if (!FPortAssigned) {
        WSocket_WSASetLastError(WSAEINVAL);
        ReportSocketError(kPortNotAssigned);
        return;
    }
    if (!FProtoAssigned) {
        WSocket_WSASetLastError(WSAEINVAL);
        ReportSocketError(kProtoNotAssigned);
        return;
    }
    if (!FAddrAssigned) {
        WSocket_WSASetLastError(WSAEINVAL);
        ReportSocketError(kAddrNotAssigned);
        return;
    }
    // A failed lookup is raised again with the "listen: " prefix; the return covers a
    // RaiseSocketException that comes back.
    try {
        ResolveForSocket();
    } catch (const ESocketException& e) {
        RaiseSocketException(kListenPrefix + std::string(e.what()));
        return;
    }
    // Set only after a successful lookup, so a failed one is tried again on the next Listen.
    FAddrResolved = true;
    // Accept sizes the peer address record from this: 28 bytes for an IPv6 listener, 16 for IPv4.
    FAddrFormat = Fsin.ss_family;
    DeleteBufferedData();

    // The helpers report through these hooks. Only a failed bind gets the friendly in-use text;
    // every other step reports its label alone.
    const TListenHooks hooks{
        .ReportError =
            [this](TListenStep step, int code) {
                const std::string friendly = step == TListenStep::lsBind
                                                 ? ListenBindFriendlyText(code, FAddrStr, FPortStr)
                                                 : std::string();
                ReportSocketError(ListenStepFunc(step), code, friendly);
            },
        .ChangeState = [this](TSocketState state) { ChangeState(state); },
        .HandleDropped = {},
        .SetAddressListChangeNotification = [this] { return SetAddressListChangeNotification(); },
        .SetRoutingInterfaceChangeNotification =
            [this] { return SetRoutingInterfaceChangeNotification(); },
    };
    const TListenParams params{Fsin, FType, FProto, FListenBacklog, FReuseAddr, FExclusiveAddr};
    // The helper has already reported the failing step, so this only stops.
    if (!OpenListeningHandle(params, FHSocket, hooks))
        return;
    // Datagram and raw sockets have no connections to accept. They pass through listening to
    // connected, fire the session-connected event at once, and later get read and write events
    // instead of accept and close.
    if (FType == SOCK_DGRAM || FType == SOCK_RAW) {
        ChangeState(TSocketState::wsListening);
        ChangeState(TSocketState::wsConnected);
        NotifySessionConnected(0);
    } else if (FType != SOCK_STREAM) {
        ReportSocketError(kFuncUnexpectedProto);
        return;
    }

    // Buffer sizes are read after the handle is open and bound. If that fails the handle stays
    // open, but it is never registered for notifications.
    if (const std::string_view failed =
            ReadBufferSizes(FHSocket.Get(), FSocketSndBufSize, FSocketRcvBufSize);
        !failed.empty()) {
        ReportSocketError(failed);
        return;
    }
    FSelectEvent =
        ListenSelectEvents(FType == SOCK_STREAM ? (FD_ACCEPT | FD_CLOSE) : (FD_READ | FD_WRITE));
    // Registration goes last: events start only for a handle that is fully set up.
    RegisterListeningHandle(FHSocket.Get(), Handle(), FMsg_WM_ASYNCSELECT, FSelectEvent,
                            FComponentOptions, hooks);
}

// --- Accept and Dup --------------------------------------------------------------------

TSocket TCustomWSocket::Accept()
{
    // Unlike the server's override, this reports every failure, the passing ones included.
    if (FState != TSocketState::wsListening) {
        WSocket_WSASetLastError(WSAEINVAL);
        ReportSocketError(kFuncNotListening);
        return INVALID_SOCKET;
    }
    // The peer's address lands in this socket's address record.
    socklen_t len = FAddrFormat == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // Fsin is the buffer, so after a success it holds the peer's address, not the bound one.
    FASocket = WSocket_Accept(FHSocket.Get(), reinterpret_cast<sockaddr*>(&Fsin), &len);
    if (FASocket == INVALID_SOCKET)
        ReportSocketError(kFuncAccept);
    return FASocket;
}

// Adopts a handle that is already connected, typically one from Accept, in place of whatever this
// socket held.
void TCustomWSocket::Dup(TSocket newHSocket)
{
    // Descriptor 0 is a valid number on Linux; only negative ones are not.
    if (newHSocket < 0) {
        WSocket_WSASetLastError(WSAEINVAL);
        ReportSocketError(kFuncDup);
        return;
    }
    if (FState != TSocketState::wsClosed) {
        // The old handle is released before it is closed, so FHSocket no longer holds it even when
        // the close fails and the adoption stops.
        if (FHSocket.Valid() && WSocket_CloseSocket(FHSocket.Release()) != 0) {
            ReportSocketError(kFuncDupClose);
            return;
        }
        ChangeState(TSocketState::wsClosed);
    }
    // Bytes a previous session left queued belong to a connection that is
    // gone; they must never reach the new peer.
    DeleteBufferedData();
    FHSocket.Reset(newHSocket);
    FSendShutDown = false;
    // Unknown until read again, because the values belonged to the old handle.
    FSocketSndBufSize = kBufSizeUnknown;
    FSocketRcvBufSize = kBufSizeUnknown;

    // A failed no-delay stops the adoption: the handle is held but never registered, and the state
    // does not become connected. Linger and keep-alive failures are reported but do not stop it.
    if (FComponentOptions.Contains(TWSocketOption::wsoTcpNoDelay) && !SetTcpNoDelayOption())
        return;
    SetLingerOption();
    SetKeepAliveOption();

    FSelectEvent = FD_READ | FD_WRITE | FD_CLOSE;
    // The socket counts as connected only once notifications are registered; a failed registration
    // reports and leaves the state closed.
    if (WSocket_WSAAsyncSelect(FHSocket.Get(), Handle(), FMsg_WM_ASYNCSELECT, FSelectEvent) != 0)
        ReportSocketError(kFuncDupSelect);
    else
        DupConnected();
}

// The byte counters start again from zero, so an object that adopts handle after handle counts
// each session on its own.
void TCustomWSocket::DupConnected()
{
    if (FCounter != nullptr)
        FCounter->SetConnected();
    FReadCount = 0;
    FWriteCount = 0;
    ChangeState(TSocketState::wsConnected);
}

// --- Connect ------------------------------------------------------------------------------

void TCustomWSocket::Connect()
{
    // Only a closed socket connects. A missing port or address raises, where Listen only reports.
    if (FState != TSocketState::wsClosed) {
        WSocket_WSASetLastError(WSAEISCONN);
        ReportSocketError(kAlreadyConnected);
        return;
    }
    if (!FPortAssigned) {
        RaiseSocketException(kConnectPortNotAssigned);
        return;
    }
    if (!FAddrAssigned) {
        RaiseSocketException(kConnectAddrNotAssigned);
        return;
    }
    try {
        ResolveForSocket();
    } catch (const ESocketException& e) {
        RaiseSocketException("connect: " + std::string(e.what()));
        return;
    }
    FAddrResolved = true;
    FAddrFormat = Fsin.ss_family;
    DeleteBufferedData();

    // The handle takes the family of the resolved address, so one socket object can connect over
    // IPv4 or IPv6 depending on the lookup.
    const TSocket s = WSocket_Socket(Fsin.ss_family, FType, FProto);
    if (s == INVALID_SOCKET) {
        ReportSocketError(kFuncSocket);
        return;
    }
    FHSocket.Reset(s);
    ChangeState(TSocketState::wsOpened);

    // FD_CONNECT is added so that the end of the non-blocking connect arrives as a notification.
    FSelectEvent = FD_READ | FD_WRITE | FD_CLOSE | FD_CONNECT;
    if (WSocket_WSAAsyncSelect(FHSocket.Get(), Handle(), FMsg_WM_ASYNCSELECT, FSelectEvent) != 0) {
        ReportSocketError(kFuncConnectSelect);
        return;
    }
    // A non-blocking connect normally returns in-progress or would-block; only other codes count
    // as failures. The state stays connecting until the notification arrives.
    if (WSocket_Connect(FHSocket.Get(), reinterpret_cast<const sockaddr*>(&Fsin), SinLength()) !=
        0) {
        const int code = WSocket_WSAGetLastError();
        if (code != WSAEINPROGRESS && code != WSAEWOULDBLOCK) {
            ReportSocketError(kFuncConnect, code);
            return;
        }
    }
    ChangeState(TSocketState::wsConnecting);
}

// --- Address queries --------------------------------------------------------------------------

int TCustomWSocket::GetPeerName(sockaddr_storage& name, socklen_t& nameLen)
{
    // Fails quietly: the error goes to FLastError without a report. TWSocketClient::Dup relies on
    // this, then falls back to the reporting getters.
    if (FState != TSocketState::wsConnected)
        return -1;
    // The length is always reset to the full record, so whatever the caller passes in is ignored.
    nameLen = sizeof(name);
    if (WSocket_GetPeerName(FHSocket.Get(), reinterpret_cast<sockaddr*>(&name), &nameLen) != 0) {
        FLastError = WSocket_WSAGetLastError();
        return -1;
    }
    return 0;
}

std::string TCustomWSocket::GetPeerAddr()
{
    // A socket that is not connected gives "error" without a report; a failed query is reported
    // and gives the same text.
    if (FState != TSocketState::wsConnected)
        return kError;
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    if (WSocket_GetPeerName(FHSocket.Get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
        ReportSocketError(kFuncGetPeerAddr);
        return kError;
    }
    return WSocketSockAddrToStr(peer);
}

std::string TCustomWSocket::GetPeerPort()
{
    if (FState != TSocketState::wsConnected)
        return kError;
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    if (WSocket_GetPeerName(FHSocket.Get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
        ReportSocketError(kFuncGetPeerPort);
        return kError;
    }
    return std::to_string(WSocketSockAddrPort(peer));
}

int TCustomWSocket::GetSockName(sockaddr_storage& name, socklen_t& nameLen)
{
    // No state check here; the callers make it, and they pass a length of 0 because it is set
    // inside.
    nameLen = sizeof(name);
    if (WSocket_GetSockName(FHSocket.Get(), reinterpret_cast<sockaddr*>(&name), &nameLen) != 0) {
        FLastError = WSocket_WSAGetLastError();
        return -1;
    }
    return 0;
}

std::string TCustomWSocket::GetXAddr()
{
    if (!StateHasLocalAddress(FState))
        return kError;
    sockaddr_storage local{};
    socklen_t len = 0;
    if (GetSockName(local, len) != 0) {
        ReportSocketError(kFuncGetSockName);
        return kError;
    }
    return WSocketSockAddrToStr(local);
}

// After a Listen on port "0" the system has picked the port, and this reads it back; the server's
// Listen stores it as BindPort.
std::string TCustomWSocket::GetXPort()
{
    if (!StateHasLocalAddress(FState))
        return kError;
    sockaddr_storage local{};
    socklen_t len = 0;
    if (GetSockName(local, len) != 0) {
        ReportSocketError(kFuncGetSockName);
        return kError;
    }
    return std::to_string(WSocketSockAddrPort(local));
}

// The first successful query is cached in FCurrentAddrFamily. Until then a socket without a local
// address answers with its configured family.
TSocketFamily TCustomWSocket::CurrentSocketFamily()
{
    if (FCurrentAddrFamily != 0)
        return FCurrentAddrFamily == AF_INET6 ? TSocketFamily::sfIPv6 : TSocketFamily::sfIPv4;
    if (!StateHasLocalAddress(FState))
        return FSocketFamily;
    sockaddr_storage local{};
    socklen_t len = 0;
    if (GetSockName(local, len) != 0) {
        ReportSocketError(kFuncGetSockName);
        return FSocketFamily;
    }
    // A bound handle of any family other than IPv4 or IPv6 raises instead of being cached.
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6) {
        RaiseSocketException(kUnknownFamily);
        return FSocketFamily;
    }
    FCurrentAddrFamily = local.ss_family;
    return local.ss_family == AF_INET6 ? TSocketFamily::sfIPv6 : TSocketFamily::sfIPv4;
}

// --- Options ------------------------------------------------------------------------------------

bool TCustomWSocket::SetLingerOption()
{
    // wsLingerNoSet leaves the system default untouched. Only an attempt to set linger needs an
    // open handle.
    if (FLingerOnOff == TSocketLingerOnOff::wsLingerNoSet)
        return true;
    if (!FHSocket.Valid()) {
        RaiseSocketException(kLingerNotNow);
        return false;
    }
    linger value{};
    value.l_onoff = FLingerOnOff == TSocketLingerOnOff::wsLingerOn ? 1 : 0;
    // Only the low 16 bits of the timeout are kept.
    value.l_linger = FLingerTimeout & 0xFFFF;
    if (WSocket_SetSockOpt(FHSocket.Get(), SOL_SOCKET, SO_LINGER, &value, sizeof(value)) != 0) {
        ReportSocketError(kFuncLinger);
        return false;
    }
    return true;
}

bool TCustomWSocket::SetKeepAliveOption()
{
    // wsKeepAliveOff sets nothing, so the system default stays in force.
    if (FKeepAliveOnOff == TSocketKeepAliveOnOff::wsKeepAliveOff)
        return true;
    const int on = 1;
    if (FKeepAliveOnOff == TSocketKeepAliveOnOff::wsKeepAliveOnSystem) {
        if (WSocket_SetSockOpt(FHSocket.Get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
            ReportSocketError(kFuncKeepAlive);
            return false;
        }
        return true;
    }
    // Custom values are in milliseconds; the platform counts whole seconds.
    const int idle = static_cast<int>(std::max<std::uint32_t>(1, FKeepAliveTime / 1000));
    const int interval = static_cast<int>(std::max<std::uint32_t>(1, FKeepAliveInterval / 1000));
    // The three calls stop at the first failure, and any of them reports under the one label.
    if (WSocket_SetSockOpt(FHSocket.Get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
        WSocket_SetSockOpt(FHSocket.Get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
        WSocket_SetSockOpt(FHSocket.Get(), IPPROTO_TCP, TCP_KEEPINTVL, &interval,
                           sizeof(interval)) != 0) {
        ReportSocketError(kFuncKeepAliveValues);
        return false;
    }
    return true;
}

bool TCustomWSocket::SetTcpNoDelayOption()
{
    // Follows the option, so the same call turns no-delay on or off.
    const int value = FComponentOptions.Contains(TWSocketOption::wsoTcpNoDelay) ? 1 : 0;
    if (WSocket_SetSockOpt(FHSocket.Get(), IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) != 0) {
        ReportSocketError(kFuncNoDelay);
        return false;
    }
    return true;
}

void TCustomWSocket::SetSocketRcvBufSize(int value)
{
    // The size is stored only when the system accepts it, and it is the value asked for, which may
    // differ from what the system reports back.
    if (WSocket_SetSockOpt(FHSocket.Get(), SOL_SOCKET, SO_RCVBUF, &value, sizeof(value)) != 0) {
        ReportSocketError(kFuncSetRcvBuf);
        return;
    }
    FSocketRcvBufSize = value;
}

void TCustomWSocket::SetSocketSndBufSize(int value)
{
    if (WSocket_SetSockOpt(FHSocket.Get(), SOL_SOCKET, SO_SNDBUF, &value, sizeof(value)) != 0) {
        ReportSocketError(kFuncSetSndBuf);
        return;
    }
    FSocketSndBufSize = value;
}

bool TCustomWSocket::SetAddressListChangeNotification()
{
    // Without a handle there is nothing to register, so this succeeds; with one, the notification
    // is reported as unsupported.
    if (!FHSocket.Valid())
        return true;
    WSocket_WSASetLastError(WSAEOPNOTSUPP);
    return false;
}

bool TCustomWSocket::SetRoutingInterfaceChangeNotification()
{
    WSocket_WSASetLastError(WSAEOPNOTSUPP);
    return false;
}

// --- Setters ------------------------------------------------------------------------------------

void TCustomWSocket::SetAddr(std::string_view value)
{
    // Address, port and protocol can change only while the socket is closed.
    if (FState != TSocketState::wsClosed) {
        RaiseSocketException(kCannotChangeAddr);
        return;
    }
    // An empty or unchanged text returns before the family logic, so the family stays as it was.
    if (!AssignSocketText(value, FAddrStr, FAddrAssigned, FAddrResolved))
        return;
    // The family follows the text: a literal forces its own, a name gives
    // back the family the user chose.
    if (WSocketIsIPv4Literal(FAddrStr))
        FSocketFamily = TSocketFamily::sfIPv4;
    else if (WSocketIsIPv6Literal(FAddrStr))
        FSocketFamily = TSocketFamily::sfIPv6;
    else
        FSocketFamily = FOldSocketFamily;
}

void TCustomWSocket::SetPort(std::string_view value)
{
    if (FState != TSocketState::wsClosed)
        RaiseSocketException(kCannotChangePort);
    else
        AssignSocketText(value, FPortStr, FPortAssigned, FPortResolved);
}

void TCustomWSocket::SetProto(std::string_view value)
{
    if (FState != TSocketState::wsClosed)
        RaiseSocketException(kCannotChangeProto);
    else
        AssignSocketText(value, FProtoStr, FProtoAssigned, FProtoResolved);
}

// Both are set, so a later name address (not a literal) gives this family back.
void TCustomWSocket::SetSocketFamily(TSocketFamily value)
{
    if (FState != TSocketState::wsClosed) {
        RaiseSocketException(kCannotChangeFamily);
        return;
    }
    FSocketFamily = value;
    FOldSocketFamily = value;
}

void TCustomWSocket::SetLocalAddr(std::string_view value)
{
    if (FState != TSocketState::wsClosed)
        RaiseSocketException(kCannotChangeLocalAddr);
    else
        FLocalAddr = TrimmedOr(value, "0.0.0.0");
}

// A blank text means any IPv6 address, "::".
void TCustomWSocket::SetLocalAddr6(std::string_view value)
{
    if (FState != TSocketState::wsClosed)
        RaiseSocketException(kCannotChangeLocalAddr6);
    else
        FLocalAddr6 = TrimmedOr(value, "::");
}

// A blank text means any port, "0". The resolved flag is cleared on every call, so the port is
// looked up again.
void TCustomWSocket::SetLocalPort(std::string_view value)
{
    if (FState != TSocketState::wsClosed) {
        RaiseSocketException(kCannotChangeLocalPort);
        return;
    }
    FLocalPortStr = TrimmedOr(value, "0");
    FLocalPortResolved = false;
}
