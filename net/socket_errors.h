#pragma once
// Socket error numbers and texts, and the exception every socket failure
// raises.
//
// Error codes keep their Winsock numbers wherever the rest of the system can
// see them: every system-call wrapper maps errno once and stores the result
// as the calling thread's last socket error (WSocket_WSAGetLastError). A
// wrapper that fails returns -1 (SOCKET_ERROR or INVALID_SOCKET); EINTR is
// retried in place, never reported.

#include <cstdint>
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
// Stores the Winsock number of the current errno as the thread's last error.
void WSocketSetLastErrorFromErrno();
