/*
 * Checks in tables that errno values map to the expected Winsock numbers and that Winsock numbers
 * map to their description texts.
 */
#include "net/socket_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

TEST(WSocketPlatform, ErrnoMapsToWinsockNumbers)
{
    struct Case
    {
        int err;
        int code;
    };
    // Several errno values collapse onto one number: EACCES and EPERM, EMFILE and ENFILE, ENOBUFS
    // and ENOMEM, EPIPE and ESHUTDOWN, while 0 stays 0.
    constexpr Case kCases[] = {
        {0, 0},
        {EINTR, 10004},
        {EBADF, 10009},
        {EACCES, 10013},
        {EPERM, 10013},
        {EFAULT, 10014},
        {EINVAL, 10022},
        {EMFILE, 10024},
        {ENFILE, 10024},
        {EAGAIN, 10035},
        {EINPROGRESS, 10036},
        {EALREADY, 10037},
        {ENOTSOCK, 10038},
        {EMSGSIZE, 10040},
        {ENOPROTOOPT, 10042},
        {EPROTONOSUPPORT, 10043},
        {EOPNOTSUPP, 10045},
        {EAFNOSUPPORT, 10047},
        {EADDRINUSE, 10048},
        {EADDRNOTAVAIL, 10049},
        {ENETDOWN, 10050},
        {ENETUNREACH, 10051},
        {ECONNABORTED, 10053},
        {ECONNRESET, 10054},
        {ENOBUFS, 10055},
        {ENOMEM, 10055},
        {EISCONN, 10056},
        {ENOTCONN, 10057},
        {EPIPE, 10058},
        {ESHUTDOWN, 10058},
        {ETIMEDOUT, 10060},
        {ECONNREFUSED, 10061},
        {ENAMETOOLONG, 10063},
        {EHOSTUNREACH, 10065},
    };
    for (const auto& c : kCases) {
        // SCOPED_TRACE names the errno of a failing row, since every row runs the same check.
        SCOPED_TRACE(c.err);
        EXPECT_EQ(WSocketErrnoToCode(c.err), c.code);
    }
}

TEST(WSocketPlatform, ErrorDescriptions)
{
    struct Case
    {
        int code;
        const char* text;
    };
    // Codes with no text of their own, such as 10000 and 42, all get the same fallback text.
    constexpr Case kCases[] = {
        {0, "No Error"},
        {10035, "Operation would block"},
        {10048, "Address already in use"},
        {10054, "Connection reset by peer"},
        {10058, "Can't send after socket shutdown"},
        {10059, "Too many references: can't splice"},
        {10092, "WinSock DLL cannot support this application"},
        {10108, "Service not found"},
        {11004, "No Data"},
        {10000, "Not a Winsocket error"},
        {42, "Not a Winsocket error"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(WSocketErrorDesc(c.code), c.text);
    }
    // The full message is the description followed by the number in the form (#n).
    EXPECT_EQ(WSocketErrorMsgFromErrorCode(10061), "Connection refused (#10061)");
}
