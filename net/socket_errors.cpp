/*
 * Keeps the calling thread's last socket error, maps errno values to Winsock numbers, supplies
 * English texts for those numbers, and builds ESocketException. The wrappers store a code through
 * WSocketSetLastErrorFromErrno or WSocket_WSASetLastError, and callers read it back with
 * WSocket_WSAGetLastError on the same thread, because the value is thread_local. WSocketErrorDesc
 * looks a code up in a fixed table, and the exception constructor uses it to fill in a missing
 * error text.
 */
#include "net/socket_errors.h"

#include <cerrno>

// Stores every text as given, then fills two defaults: a positive code with no error text takes
// WSocketErrorDesc's text (10061 gives "Connection refused"), and an empty friendly text becomes
// message.
ESocketException::ESocketException(const std::string& message, int errorCode,
                                   std::string_view errorMessage, std::string_view friendlyMsg,
                                   std::string_view func, std::string_view ip,
                                   std::string_view port, std::string_view proto)
    : std::runtime_error(message), FErrorMessage(errorMessage), FIPStr(ip), FPortStr(port),
      FProtoStr(proto), FErrorCode(errorCode), FFriendlyMsg(friendlyMsg), FFunc(func)
{
    // Requiring a code above 0 keeps the text empty for code 0 instead of filling in "No Error".
    if (errorCode > 0 && FErrorMessage.empty())
        FErrorMessage = WSocketErrorDesc(errorCode);
    if (FFriendlyMsg.empty())
        FFriendlyMsg = message;
}

// --- Errors -------------------------------------------------------------------

namespace {

// Each thread sees only the errors of its own calls; a new thread starts at 0.
thread_local int tLastError = 0;


struct ErrorText
{
    int code;
    const char* text;
};

// Searched linearly by WSocketErrorDesc; an errno value passed through unchanged is absent and
// falls back to the generic text.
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

// Several errno values share one code (EACCES and EPERM give 10013, EMFILE and ENFILE 10024,
// ENOBUFS and ENOMEM 10055, EPIPE and ESHUTDOWN 10058), so the mapping cannot be reversed. On
// Linux EWOULDBLOCK equals EAGAIN, so the single EAGAIN case covers both.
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
        // An errno without a counterpart keeps its value, e.g. ENOENT stays 2; such values lie
        // below WSABASEERR and so cannot be mistaken for Winsock numbers.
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

// Example: 11001 gives "Host not found"; 2 matches no entry and gives "Not a Winsocket error".
std::string WSocketErrorDesc(int code)
{
    for (const auto& entry : kErrorTexts)
        if (entry.code == code)
            return entry.text;
    return "Not a Winsocket error";
}

std::string WSocketErrorMsgFromErrorCode(int code)
{
    // Example: 10060 gives "Connection timed out (#10060)".
    return WSocketErrorDesc(code) + " (#" + std::to_string(code) + ")";
}
void WSocketSetLastErrorFromErrno()
{
    // Reads errno at the moment of the call, so it must run right after the failing system call,
    // before anything else can change errno.
    tLastError = WSocketErrnoToCode(errno);
}
