/*
 * Exercises the Winsock-style socket layer on Linux from outside: errno translation, error texts,
 * last-error reporting, the zero-copy file send, address formatting, and protocol, port and host
 * resolution. Resolution failures are compared as exception texts through ResolveError. The
 * notification tests give each case a NotificationLog, whose recorder receives posted messages and
 * hands each back to the layer as taken. The AsyncSelectTest loop delivers those messages through
 * RunUntil and Drain. Each notification test registers first and waits for the first FD_WRITE
 * before it counts anything else.
 */
#include "net/socket_platform.h"

#include "net/support/loop_test.h"
#include "net/support/loopback_peer.h"
#include "net/support/temp_file.h"
#include "net/unique_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

TEST(WSocketPlatform, ErrnoMapsToWinsockNumbers)
{
    struct Case
    {
        int err;
        int code;
    };
    // EACCES and EPERM share one number, as do EMFILE and ENFILE, ENOBUFS and ENOMEM, and EPIPE
    // and ESHUTDOWN, while 0 stays 0.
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
    // Rows such as 10000 and 42 have no text of their own, so they fall back to one shared text.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(WSocketErrorDesc(c.code), c.text);
    }
    // The message is the description with the number appended as (#n).
    EXPECT_EQ(WSocketErrorMsgFromErrorCode(10061), "Connection refused (#10061)");
}

TEST(WSocketPlatform, FailedCallsLeaveTheWinsockCodeAsLastError)
{
    // The code is cleared first, so the check below cannot pass on a code left by an earlier call.
    WSocket_WSASetLastError(0);
    char byte = 0;
    // A descriptor of -1 fails with EBADF, which the caller sees only through the last-error slot
    // as WSAEBADF.
    EXPECT_EQ(WSocket_Recv(-1, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSocket_WSAGetLastError(), WSAEBADF);

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    // No SIGPIPE: the failure comes back as a code.
    EXPECT_EQ(WSocket_Send(fds[0], "x", 1, 0), SOCKET_ERROR);
    // The broken pipe after the peer's close comes back as WSAESHUTDOWN, in line with EPIPE and
    // ESHUTDOWN sharing one number in the table.
    EXPECT_EQ(WSocket_WSAGetLastError(), WSAESHUTDOWN);
    EXPECT_EQ(WSocket_CloseSocket(fds[0]), 0);
}

namespace {

// Bytes whose value depends on the offset, so a misplaced slice shows.
std::string FilePattern(std::size_t size)
{
    // Worked: byte 0 is 0, byte 1 is 131, byte 2 is 262 & 0xFF = 6. The i * 131 term repeats every
    // 256 bytes, and the i / 4093 term adds one from byte 4093 on, so a slice shifted by 256 stops
    // matching once it crosses that boundary.
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
    return s;
}

} // namespace

TEST(WSocketPlatform, ZeroCopySendToADeadPeerRaisesNoSignalOnceIgnored)
{
    const TUniqueFd file = TempFileWith("payload");
    IgnoreBrokenPipeSignal();
    struct sigaction current
    {
    };
    // Reading the disposition back shows that IgnoreBrokenPipeSignal set SIGPIPE to SIG_IGN.
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);
    // Reaching the next line at all means no SIGPIPE ended the process.
    EXPECT_EQ(WSocket_SendFile(fds[0], file.Get(), 0, 7), SOCKET_ERROR);
    // A file send to the closed peer reports the same WSAESHUTDOWN that a plain send gets.
    EXPECT_EQ(WSocket_WSAGetLastError(), WSAESHUTDOWN);
    ::close(fds[0]);
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    // An ignored SIGPIPE is discarded rather than held, so the pending set must not contain one.
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(WSocketPlatform, ZeroCopySendTellsFileEndAndUnsupportedSources)
{
    const std::string content = FilePattern(1000);
    const TUniqueFd file = TempFileWith(content);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const TUniqueFd sock(fds[0]);
    const TUniqueFd peer(fds[1]);

    // A region past the end gives what there is, then 0: the file ended.
    EXPECT_EQ(WSocket_SendFile(sock.Get(), file.Get(), 900, 500), 100);
    // Offset 1000 equals the file size, so the call returns 0 with no error; that is how a caller
    // tells the end of the file from a full socket.
    EXPECT_EQ(WSocket_SendFile(sock.Get(), file.Get(), 1000, 500), 0);
    char buf[200];
    // Only the first call's 100 bytes, offsets 900 to 999, arrive, which shows the second call
    // queued nothing.
    ASSERT_EQ(::recv(peer.Get(), buf, sizeof(buf), 0), 100);
    EXPECT_EQ(std::string(buf, 100), content.substr(900));

    // A source that cannot be read at an offset fails without losing bytes.
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const TUniqueFd pipeIn(pipeFds[0]);
    // Both pipe ends stay open during the call, so the failure comes from reading at an offset and
    // not from a closed pipe.
    const TUniqueFd pipeOut(pipeFds[1]);
    EXPECT_EQ(WSocket_SendFile(sock.Get(), pipeIn.Get(), 0, 10), SOCKET_ERROR);
    EXPECT_EQ(WSocket_WSAGetLastError(), WSAEOPNOTSUPP);
}

TEST(WSocketPlatform, AddressTexts)
{
    // The argument is in network byte order, hence htonl, and each octet prints in plain decimal.
    EXPECT_EQ(WSocketIPv4ToStr(htonl(0x7F000001)), "127.0.0.1");
    EXPECT_EQ(WSocketIPv4ToStr(htonl(0xC0A8FF0A)), "192.168.255.10");

    struct Case
    {
        const char* literal;
        std::uint32_t scope;
        const char* text;
    };
    // Hex digits print in lower case and the longest run of two or more zero groups becomes ::,
    // with the first run winning a tie. A lone zero group stays, and runs at either end are
    // allowed. A nonzero scope follows %, and an IPv4-mapped address prints as hex groups.
    constexpr Case kCases[] = {
        {"::", 0, "::"},
        {"::1", 0, "::1"},
        {"fe80::1", 3, "fe80::1%3"},
        {"2001:DB8:0:0:1:0:0:1", 0, "2001:db8::1:0:0:1"},
        {"2001:db8:0:1:1:1:1:1", 0, "2001:db8:0:1:1:1:1:1"}, // one zero group stays
        {"1:0:0:2:0:0:0:3", 0, "1:0:0:2::3"},                // the longest run wins
        {"0:0:1:2:3:4:5:0", 0, "::1:2:3:4:5:0"},
        {"1:2:3:4:5:6:0:0", 0, "1:2:3:4:5:6::"},
        {"::ffff:10.0.0.1", 0, "::ffff:a00:1"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.literal);
        in6_addr addr{};
        // inet_pton must accept every literal, so a mistyped row fails here instead of testing
        // some other address.
        ASSERT_EQ(::inet_pton(AF_INET6, c.literal, &addr), 1);
        EXPECT_EQ(WSocketIPv6ToStr(addr, c.scope), c.text);
    }
}

namespace {

// Returns the what() text of an ESocketException, or (no exception) when call returns normally;
// any other exception propagates and fails the test.
std::string ResolveError(auto&& call)
{
    try {
        call();
    } catch (const ESocketException& e) {
        return e.what();
    }
    return "(no exception)";
}

} // namespace

TEST(WSocketPlatform, ResolvesProtocolTexts)
{
    // The text is trimmed and matched regardless of case, and leading digits are read as a number,
    // so 17abc gives 17.
    EXPECT_EQ(WSocketResolveProto(" TCP "), 6);
    EXPECT_EQ(WSocketResolveProto("udp"), 17);
    EXPECT_EQ(WSocketResolveProto("raw"), 255);
    EXPECT_EQ(WSocketResolveProto("17abc"), 17);
    // A blank text is refused with its own message, while an unknown name reports code 11004 in
    // the (#n) form.
    EXPECT_EQ(ResolveError([] { (void)WSocketResolveProto("  "); }),
              "Winsock Resolve Proto: Invalid Protocol.");
    EXPECT_EQ(ResolveError([] { (void)WSocketResolveProto("nosuchproto"); }),
              "Winsock Resolve Proto: Cannot convert protocol 'nosuchproto' - No Data (#11004)");
}

TEST(WSocketPlatform, ResolvesPortTexts)
{
    EXPECT_EQ(WSocketResolvePort("8080", "tcp"), 8080u);
    // Leading blanks are skipped and digits are read up to the first non-digit, so '  80x' gives
    // 80, and 0 and 65535 are the extremes accepted.
    EXPECT_EQ(WSocketResolvePort("  80x", "tcp"), 80u);
    EXPECT_EQ(WSocketResolvePort("65535", "tcp"), 65535u);
    EXPECT_EQ(WSocketResolvePort("0", "tcp"), 0u);
    // Above 16 bits (also beyond 32 bits, where the digits would wrap) and
    // empty: not a port.
    for (const char* text : {"", "65536", "70000", "4294967297", "99999999999999999999"}) {
        SCOPED_TRACE(text);
        // Worked: 4294967297 taken modulo 2^32 is 1, a valid port, so this row catches a range
        // check done after wrapping.
        EXPECT_EQ(ResolveError([text] { (void)WSocketResolvePort(text, "tcp"); }),
                  "Winsock Resolve Port: Invalid Port.");
    }
    // The protocol is checked as well, so an empty one fails even when the port text is fine.
    EXPECT_EQ(ResolveError([] { (void)WSocketResolvePort("80", ""); }),
              "Winsock Resolve Port: Invalid Proto.");
    EXPECT_EQ(ResolveError([] { (void)WSocketResolvePort("no-such-service", "tcp"); }),
              "Winsock Resolve Port: Cannot convert port 'no-such-service' - No Data (#11004)");
}

TEST(WSocketPlatform, ResolvesIPv4HostTexts)
{
    // Results compare in network byte order; all-ones reads the same in either order.
    EXPECT_EQ(WSocketResolveHost("127.0.0.1"), htonl(0x7F000001));
    // Blanks around the text and around a dotted part are tolerated.
    EXPECT_EQ(WSocketResolveHost(" 10 . 1.2.3 "), htonl(0x0A010203));
    EXPECT_EQ(WSocketResolveHost("255.255.255.255"), 0xFFFFFFFFu);
    // A non-numeric name goes to host lookup, so this row relies on localhost resolving to
    // 127.0.0.1.
    EXPECT_EQ(WSocketResolveHost("localhost"), htonl(0x7F000001));
    struct Case
    {
        const char* text;
        const char* message;
    };
    // A part above 255, three or five parts, and a four-digit part like 0255 all give the invalid
    // IP address message. An empty text gets its own message, and a lookup failure carries code
    // 11001 with its description.
    constexpr Case kCases[] = {
        {"", "Winsock Resolve Host: '' Invalid Hostname."},
        {"256.1.1.1", "Winsock Resolve Host: '256.1.1.1' Invalid IP address."},
        {"1.2.3", "Winsock Resolve Host: '1.2.3' Invalid IP address."},
        {"1.2.3.4.5", "Winsock Resolve Host: '1.2.3.4.5' Invalid IP address."},
        {"255.255.255.0255", "Winsock Resolve Host: '255.255.255.0255' Invalid IP address."},
        {"no-such-host.invalid",
         "Winsock Resolve Host: Cannot convert host address 'no-such-host.invalid' - "
         "Host not found (#11001)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ResolveError([&] { (void)WSocketResolveHost(c.text); }), c.message);
    }
}

TEST(WSocketPlatform, ResolvesByFamily)
{
    sockaddr_storage addr{};
    // With both family arguments AF_UNSPEC, an IPv6 literal comes back as AF_INET6 and prints with
    // no scope.
    WSocketResolveHostFamily("::1", AF_UNSPEC, AF_UNSPEC, addr);
    EXPECT_EQ(addr.ss_family, AF_INET6);
    EXPECT_EQ(WSocketSockAddrToStr(addr), "::1");
    // AF_INET6 as the third argument alone does not stop an IPv4 literal, which still comes back
    // as AF_INET.
    WSocketResolveHostFamily("127.0.0.1", AF_UNSPEC, AF_INET6, addr);
    EXPECT_EQ(addr.ss_family, AF_INET);
    EXPECT_EQ(WSocketSockAddrToStr(addr), "127.0.0.1");
    // With AF_INET6 as the second argument too, the IPv4 literal is refused; only that an
    // ESocketException is thrown is checked.
    EXPECT_NE(
        ResolveError([&] { WSocketResolveHostFamily("127.0.0.1", AF_INET6, AF_INET6, addr); }),
        "(no exception)");
}

// --- The notification contract ------------------------------------------------------

namespace {

// Every registration here uses this one message number, and events are told apart by the bits in
// LParam.
constexpr std::uint32_t kSelectMsg = WM_USER + 77;

// A connected TCP pair: first is the accepted end (the one under test),
// second the peer.
std::pair<TUniqueFd, TUniqueFd> TcpPair()
{
    TLoopbackPair pair = MakeLoopbackPair();
    return {TUniqueFd(pair.Accepted), std::move(pair.Peer)};
}

void ResetOnClose(int fd)
{
    // Linger on with a zero timeout makes the later close abort the connection with a reset
    // instead of an orderly shutdown.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
}

// Records the notifications of one window the way a socket takes them.
class NotificationLog
{
public:
    NotificationLog()
    {
        // Each delivered message goes back to WSocket_NoteAsyncSelectTaken with its socket,
        // window, message number and LParam, so the layer learns which notifications were taken.
        FRecorder.OnMessage = [this](TMessage& msg) {
            WSocket_NoteAsyncSelectTaken(static_cast<TSocket>(msg.WParam), FRecorder.Handle(),
                                         msg.Msg, static_cast<std::uintptr_t>(msg.LParam));
        };
    }
    TWndHandle Handle() const { return FRecorder.Handle(); }

    // Messages carrying the bit (for the given handle).
    int Count(std::uint32_t bit, int handle = -1) const
    {
        // A message that carries several events, such as FD_READ with FD_CLOSE, counts once for
        // each bit asked about.
        int n = 0;
        for (const auto& m : FRecorder.Messages)
            if ((WSAGetSelectEvent(m.Msg.LParam) & bit) != 0 &&
                (handle < 0 || static_cast<int>(m.Msg.WParam) == handle))
                ++n;
        return n;
    }
    std::uint32_t LastError(std::uint32_t bit) const
    {
        // The scan runs from the newest message, so the latest match's error wins; 0xFFFF means no
        // message carried the bit, distinct from 0 and WSAECONNRESET.
        for (auto it = FRecorder.Messages.rbegin(); it != FRecorder.Messages.rend(); ++it)
            if ((WSAGetSelectEvent(it->Msg.LParam) & bit) != 0)
                return WSAGetSelectError(it->Msg.LParam);
        return 0xFFFF;
    }
    std::size_t Size() const { return FRecorder.Messages.size(); }

private:
    TMessageRecorder FRecorder;
};

class AsyncSelectTest : public LoopTest
{
protected:
    // A connected pair whose first end, the one under test, is registered
    // for read, write and close; returns once its first FD_WRITE has come.
    // A small send buffer (sndBuf above 0) fills after a few sends.
    std::pair<TUniqueFd, TUniqueFd> RegisteredPair(NotificationLog& log, int sndBuf = 0)
    {
        auto pair = TcpPair();
        // SO_SNDBUF is set before registration, so the small buffer is in place for the tests that
        // fill it.
        if (sndBuf > 0)
            ::setsockopt(pair.first.Get(), SOL_SOCKET, SO_SNDBUF, &sndBuf, sizeof(sndBuf));
        // This uses EXPECT rather than ASSERT because gtest's fatal assertions cannot be used in a
        // function that returns a value.
        EXPECT_EQ(WSocket_WSAAsyncSelect(pair.first.Get(), log.Handle(), kSelectMsg,
                                         FD_READ | FD_WRITE | FD_CLOSE),
                  0);
        EXPECT_TRUE(RunUntil([&] { return log.Count(FD_WRITE) == 1; }));
        return pair;
    }
};

} // namespace

TEST_F(AsyncSelectTest, WriteOnceAfterRegistrationAndReadUntilReceived)
{
    NotificationLog log;
    auto [sock, peer] = RegisteredPair(log);
    // Draining after the first FD_WRITE shows that registration posts exactly one, and no read.
    Drain();
    EXPECT_EQ(log.Count(FD_WRITE), 1);
    EXPECT_EQ(log.Count(FD_READ), 0);

    ASSERT_EQ(::send(peer.Get(), "0123456789", 10, 0), 10);
    ASSERT_TRUE(RunUntil([&] { return log.Count(FD_READ) == 1; }));
    // More bytes before the owner received anything: no second FD_READ.
    ASSERT_EQ(::send(peer.Get(), "abcdefghij", 10, 0), 10);
    Drain();
    EXPECT_EQ(log.Count(FD_READ), 1);

    // A receive that fills its buffer may leave bytes: FD_READ comes again.
    char buf[64];
    // Worked: 20 bytes are queued, and reading 4 fills the buffer and leaves 16, so another
    // FD_READ follows.
    EXPECT_EQ(WSocket_Recv(sock.Get(), buf, 4, 0), 4);
    ASSERT_TRUE(RunUntil([&] { return log.Count(FD_READ) == 2; }));
    // A receive that drains the socket re-enables without posting.
    EXPECT_EQ(WSocket_Recv(sock.Get(), buf, sizeof(buf), 0), 16);
    Drain();
    EXPECT_EQ(log.Count(FD_READ), 2);
    // A new arrival is reported again.
    ASSERT_EQ(::send(peer.Get(), "x", 1, 0), 1);
    // A third FD_READ shows the draining receive left reads armed, while FD_WRITE stays at 1
    // because no send blocked.
    ASSERT_TRUE(RunUntil([&] { return log.Count(FD_READ) == 3; }));
    EXPECT_EQ(log.Count(FD_WRITE), 1);
    EXPECT_EQ(log.Count(FD_CLOSE), 0);
    // The socket is closed through the layer so its registration goes too, and Release keeps the
    // TUniqueFd from closing the number again.
    WSocket_CloseSocket(sock.Release());
}

TEST_F(AsyncSelectTest, WriteAgainOnlyAfterASendThatWouldBlock)
{
    NotificationLog log;
    auto [sock, peer] = RegisteredPair(log, 4096);

    // Sends that the socket takes whole arm nothing.
    ASSERT_EQ(WSocket_Send(sock.Get(), "abc", 3, 0), 3);
    Drain();
    EXPECT_EQ(log.Count(FD_WRITE), 1);

    std::vector<char> chunk(65536, 'z');
    std::size_t sent = 3;
    int result = 0;
    // The loop sends 64 KiB chunks until a send fails, and sent totals every accepted byte from
    // the first 3 onward so the peer knows when it has all of them.
    while ((result = WSocket_Send(sock.Get(), chunk.data(), static_cast<int>(chunk.size()), 0)) > 0)
        sent += static_cast<std::size_t>(result);
    // The loop ends only on a failed send, and that failure must be would-block.
    ASSERT_EQ(WSocket_WSAGetLastError(), WSAEWOULDBLOCK);
    Drain();
    EXPECT_EQ(log.Count(FD_WRITE), 1);

    // The peer drains: the socket can take data again, reported once.
    std::string received;
    // Both conditions are required, because the notice can arrive before the peer has read
    // everything.
    ASSERT_TRUE(RunUntil([&] {
        ReadAvailable(peer.Get(), received);
        return received.size() == sent && log.Count(FD_WRITE) == 2;
    }));
    Drain();
    // Draining shows the freed space was reported once, not once per read by the peer.
    EXPECT_EQ(log.Count(FD_WRITE), 2);
    WSocket_CloseSocket(sock.Release());
}

TEST_F(AsyncSelectTest, ZeroCopySendArmsWriteOnlyWhenTheSocketIsFull)
{
    NotificationLog log;
    auto [sock, peer] = RegisteredPair(log, 4096);

    // The file is 1 MiB, far beyond a 4096-byte send buffer, so the loop below stops short of the
    // end.
    const std::string content = FilePattern(1 << 20);
    const TUniqueFd file = TempFileWith(content);
    const auto size = static_cast<std::int64_t>(content.size());
    std::int64_t offset = 0;
    std::int64_t result = 0;
    // Each call sends from offset for the remaining length and returns the count sent, and the
    // caller advances offset itself.
    while ((result = WSocket_SendFile(sock.Get(), file.Get(), offset, size - offset)) > 0)
        offset += result;
    ASSERT_EQ(result, SOCKET_ERROR);
    ASSERT_EQ(WSocket_WSAGetLastError(), WSAEWOULDBLOCK);
    // Stopping short shows the loop ended on a full socket, not at the end of the file, which
    // returns 0.
    ASSERT_LT(offset, size);
    Drain();
    EXPECT_EQ(log.Count(FD_WRITE), 1);

    // The peer drains: one write notification, and the rest of the file
    // follows exactly where the last call stopped.
    std::string received;
    ASSERT_TRUE(RunUntil([&] {
        ReadAvailable(peer.Get(), received);
        return log.Count(FD_WRITE) == 2;
    }));
    // Sending and reading in turns finishes without the loop. Between turns
    // the peer waits until bytes arrive: on a busy machine loopback delivery
    // can lag behind the send, so a fixed number of turns is not enough.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The 20-second deadline bounds the loop, so if it runs out the checks below fail instead of
    // the test hanging.
    while (received.size() < content.size() && std::chrono::steady_clock::now() < deadline) {
        while (offset < size &&
               (result = WSocket_SendFile(sock.Get(), file.Get(), offset, size - offset)) > 0)
            offset += result;
        pollfd readable{peer.Get(), POLLIN, 0};
        ::poll(&readable, 1, 100);
        ReadAvailable(peer.Get(), received);
    }
    EXPECT_EQ(offset, size);
    // Exact equality with the pattern shows that no slice was skipped or repeated where sending
    // resumed.
    EXPECT_EQ(received, content);
    WSocket_CloseSocket(sock.Release());
}

TEST_F(AsyncSelectTest, AcceptAgainWhileConnectionsWait)
{
    NotificationLog log;
    int port = 0;
    TUniqueFd listener = ListenLoopback(port);
    ASSERT_EQ(
        WSocket_WSAAsyncSelect(listener.Get(), log.Handle(), kSelectMsg, FD_ACCEPT | FD_CLOSE), 0);
    Drain();
    // Registering a listener with nothing waiting posts nothing, unlike the FD_WRITE a connected
    // socket gets at once.
    EXPECT_EQ(log.Size(), 0u);

    TUniqueFd c1 = ConnectLoopback(port);
    TUniqueFd c2 = ConnectLoopback(port);
    // Two waiting connections still give a single FD_ACCEPT until one of them is accepted.
    ASSERT_TRUE(RunUntil([&] { return log.Count(FD_ACCEPT) == 1; }));
    TUniqueFd a1(WSocket_Accept(listener.Get(), nullptr, nullptr));
    ASSERT_TRUE(a1.Valid());
    // The second connection still waits: FD_ACCEPT again.
    ASSERT_TRUE(RunUntil([&] { return log.Count(FD_ACCEPT) == 2; }));
    TUniqueFd a2(WSocket_Accept(listener.Get(), nullptr, nullptr));
    ASSERT_TRUE(a2.Valid());
    Drain();
    EXPECT_EQ(log.Count(FD_ACCEPT), 2);
    // Nothing waits now: an accept would block, and no notice claims otherwise.
    EXPECT_EQ(WSocket_Accept(listener.Get(), nullptr, nullptr), INVALID_SOCKET);
    // The failed accept returns would-block instead of waiting, so the listener is non-blocking.
    EXPECT_EQ(WSocket_WSAGetLastError(), WSAEWOULDBLOCK);

    TUniqueFd c3 = ConnectLoopback(port);
    // A third FD_ACCEPT shows a new connection is reported again after the accept that found
    // nothing.
    ASSERT_TRUE(RunUntil([&] { return log.Count(FD_ACCEPT) == 3; }));
    WSocket_CloseSocket(listener.Release());
}

TEST_F(AsyncSelectTest, CloseOnceWithTheRightCode)
{
    struct Case
    {
        const char* name;
        bool reset;
        std::uint32_t error;
    };
    // A plain close must report FD_CLOSE with error 0, and a reset must report WSAECONNRESET.
    constexpr Case kCases[] = {
        {"peer closed", false, 0},
        {"peer reset", true, WSAECONNRESET},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A fresh log and pair for each case keep the counts of the first case out of the second.
        NotificationLog log;
        auto [sock, peer] = TcpPair();
        ASSERT_EQ(WSocket_WSAAsyncSelect(sock.Get(), log.Handle(), kSelectMsg,
                                         FD_READ | FD_WRITE | FD_CLOSE),
                  0);
        ASSERT_TRUE(RunUntil([&] { return log.Count(FD_WRITE) == 1; }));
        // ResetOnClose must come before peer.Reset, because the linger setting only affects a
        // close made after it.
        if (c.reset)
            ResetOnClose(peer.Get());
        peer.Reset();
        ASSERT_TRUE(RunUntil([&] { return log.Count(FD_CLOSE) == 1; }));
        Drain();
        // Draining shows FD_CLOSE is posted once even though the socket stays readable at end of
        // stream.
        EXPECT_EQ(log.Count(FD_CLOSE), 1);
        EXPECT_EQ(log.LastError(FD_CLOSE), c.error);
        // No SIGPIPE from a send to the dead connection, only a code.
        if (c.reset) {
            EXPECT_EQ(WSocket_Send(sock.Get(), "x", 1, 0), SOCKET_ERROR);
        }
        WSocket_CloseSocket(sock.Release());
    }
}

TEST_F(AsyncSelectTest, ClosingDropsQueuedNotificationsOfAReusedNumber)
{
    NotificationLog log;
    auto [first, peer1] = TcpPair();
    ASSERT_EQ(WSocket_WSAAsyncSelect(first.Get(), log.Handle(), kSelectMsg,
                                     FD_READ | FD_WRITE | FD_CLOSE),
              0);
    ASSERT_TRUE(RunUntil([&] { return log.Count(FD_WRITE) == 1; }));
    const int number = first.Get();
    // A notification for the handle is still queued when it is closed.
    ASSERT_TRUE(TMessageLoop::PostMessage(log.Handle(), kSelectMsg,
                                          static_cast<std::uintptr_t>(number),
                                          WSAMakeSelectReply(FD_CLOSE, 0)));
    // Closing must remove the registration and drop the queued FD_CLOSE, whose number is about to
    // be reused.
    ASSERT_EQ(WSocket_CloseSocket(first.Release()), 0);

    // Linux hands out the lowest free number again: put the end of a new
    // connection on it.
    auto [a, b] = TcpPair();
    // second is whichever new end already sits on number, otherwise a; if a is not there either,
    // dup2 copies it onto number and second takes over that number.
    TUniqueFd& second = b.Get() == number ? b : a;
    if (second.Get() != number) {
        ASSERT_EQ(::dup2(second.Get(), number), number);
        second.Reset(number);
    }
    const int reused = number;
    ASSERT_EQ(
        WSocket_WSAAsyncSelect(reused, log.Handle(), kSelectMsg, FD_READ | FD_WRITE | FD_CLOSE), 0);
    // A second FD_WRITE, for the new socket, shows delivery works and gives the stale FD_CLOSE
    // time to arrive if it had not been dropped.
    ASSERT_TRUE(RunUntil([&] { return log.Count(FD_WRITE) == 2; }));
    Drain();
    // No FD_CLOSE reached the log, so the queued notice for the closed socket was never taken as
    // one for its successor.
    EXPECT_EQ(log.Count(FD_CLOSE), 0);
    EXPECT_FALSE(WSocket_IsAsyncSelectRegistered(-1));
    EXPECT_TRUE(WSocket_IsAsyncSelectRegistered(reused));
    WSocket_CloseSocket(second.Release());
    // Closing through the layer removes the registration of the reused number.
    EXPECT_FALSE(WSocket_IsAsyncSelectRegistered(reused));
}

TEST_F(AsyncSelectTest, DataAndCloseTogetherComeInOneNotification)
{
    NotificationLog log;
    auto [sock, peer] = TcpPair();
    ASSERT_EQ(::send(peer.Get(), "bye", 3, 0), 3);
    // Closing the peer after its 3 bytes leaves the socket under test holding data and an end of
    // stream before anything is registered.
    peer.Reset();
    // Registered after the peer is gone: what holds is reported at once,
    // read before close in the same message.
    ASSERT_EQ(
        WSocket_WSAAsyncSelect(sock.Get(), log.Handle(), kSelectMsg, FD_READ | FD_WRITE | FD_CLOSE),
        0);
    ASSERT_TRUE(RunUntil([&] { return log.Count(FD_CLOSE) == 1; }));
    // Exactly one message arrives, and it carries FD_READ as well as FD_CLOSE.
    EXPECT_EQ(log.Size(), 1u);
    EXPECT_EQ(log.Count(FD_READ), 1);
    WSocket_CloseSocket(sock.Release());
}
