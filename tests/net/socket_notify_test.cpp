#include "net/socket_notify.h"

#include "net/socket_calls.h"
#include "net/support/loop_test.h"
#include "net/support/loopback_peer.h"
#include "net/support/temp_file.h"
#include "net/unique_fd.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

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
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
}

// Records the notifications of one window the way a socket takes them.
class NotificationLog
{
public:
    NotificationLog()
    {
        FRecorder.OnMessage = [this](TMessage& msg) {
            WSocket_NoteAsyncSelectTaken(static_cast<TSocket>(msg.WParam), FRecorder.Handle(),
                                         msg.Msg, static_cast<std::uintptr_t>(msg.LParam));
        };
    }
    TWndHandle Handle() const { return FRecorder.Handle(); }

    // Messages carrying the bit (for the given handle).
    int Count(std::uint32_t bit, int handle = -1) const
    {
        int n = 0;
        for (const auto& m : FRecorder.Messages)
            if ((WSAGetSelectEvent(m.Msg.LParam) & bit) != 0 &&
                (handle < 0 || static_cast<int>(m.Msg.WParam) == handle))
                ++n;
        return n;
    }
    std::uint32_t LastError(std::uint32_t bit) const
    {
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
        if (sndBuf > 0)
            ::setsockopt(pair.first.Get(), SOL_SOCKET, SO_SNDBUF, &sndBuf, sizeof(sndBuf));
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
    EXPECT_EQ(WSocket_Recv(sock.Get(), buf, 4, 0), 4);
    ASSERT_TRUE(RunUntil([&] { return log.Count(FD_READ) == 2; }));
    // A receive that drains the socket re-enables without posting.
    EXPECT_EQ(WSocket_Recv(sock.Get(), buf, sizeof(buf), 0), 16);
    Drain();
    EXPECT_EQ(log.Count(FD_READ), 2);
    // A new arrival is reported again.
    ASSERT_EQ(::send(peer.Get(), "x", 1, 0), 1);
    ASSERT_TRUE(RunUntil([&] { return log.Count(FD_READ) == 3; }));
    EXPECT_EQ(log.Count(FD_WRITE), 1);
    EXPECT_EQ(log.Count(FD_CLOSE), 0);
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
    while ((result = WSocket_Send(sock.Get(), chunk.data(), static_cast<int>(chunk.size()), 0)) > 0)
        sent += static_cast<std::size_t>(result);
    ASSERT_EQ(WSocket_WSAGetLastError(), WSAEWOULDBLOCK);
    Drain();
    EXPECT_EQ(log.Count(FD_WRITE), 1);

    // The peer drains: the socket can take data again, reported once.
    std::string received;
    ASSERT_TRUE(RunUntil([&] {
        ReadAvailable(peer.Get(), received);
        return received.size() == sent && log.Count(FD_WRITE) == 2;
    }));
    Drain();
    EXPECT_EQ(log.Count(FD_WRITE), 2);
    WSocket_CloseSocket(sock.Release());
}

TEST_F(AsyncSelectTest, ZeroCopySendArmsWriteOnlyWhenTheSocketIsFull)
{
    NotificationLog log;
    auto [sock, peer] = RegisteredPair(log, 4096);

    const std::string content = FilePattern(1 << 20);
    const TUniqueFd file = TempFileWith(content);
    const auto size = static_cast<std::int64_t>(content.size());
    std::int64_t offset = 0;
    std::int64_t result = 0;
    while ((result = WSocket_SendFile(sock.Get(), file.Get(), offset, size - offset)) > 0)
        offset += result;
    ASSERT_EQ(result, SOCKET_ERROR);
    ASSERT_EQ(WSocket_WSAGetLastError(), WSAEWOULDBLOCK);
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
    while (received.size() < content.size() && std::chrono::steady_clock::now() < deadline) {
        while (offset < size &&
               (result = WSocket_SendFile(sock.Get(), file.Get(), offset, size - offset)) > 0)
            offset += result;
        pollfd readable{peer.Get(), POLLIN, 0};
        ::poll(&readable, 1, 100);
        ReadAvailable(peer.Get(), received);
    }
    EXPECT_EQ(offset, size);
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
    EXPECT_EQ(log.Size(), 0u);

    TUniqueFd c1 = ConnectLoopback(port);
    TUniqueFd c2 = ConnectLoopback(port);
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
    EXPECT_EQ(WSocket_WSAGetLastError(), WSAEWOULDBLOCK);

    TUniqueFd c3 = ConnectLoopback(port);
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
    constexpr Case kCases[] = {
        {"peer closed", false, 0},
        {"peer reset", true, WSAECONNRESET},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        NotificationLog log;
        auto [sock, peer] = TcpPair();
        ASSERT_EQ(WSocket_WSAAsyncSelect(sock.Get(), log.Handle(), kSelectMsg,
                                         FD_READ | FD_WRITE | FD_CLOSE),
                  0);
        ASSERT_TRUE(RunUntil([&] { return log.Count(FD_WRITE) == 1; }));
        if (c.reset)
            ResetOnClose(peer.Get());
        peer.Reset();
        ASSERT_TRUE(RunUntil([&] { return log.Count(FD_CLOSE) == 1; }));
        Drain();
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
    ASSERT_EQ(WSocket_CloseSocket(first.Release()), 0);

    // Linux hands out the lowest free number again: put the end of a new
    // connection on it.
    auto [a, b] = TcpPair();
    TUniqueFd& second = b.Get() == number ? b : a;
    if (second.Get() != number) {
        ASSERT_EQ(::dup2(second.Get(), number), number);
        second.Reset(number);
    }
    const int reused = number;
    ASSERT_EQ(
        WSocket_WSAAsyncSelect(reused, log.Handle(), kSelectMsg, FD_READ | FD_WRITE | FD_CLOSE), 0);
    ASSERT_TRUE(RunUntil([&] { return log.Count(FD_WRITE) == 2; }));
    Drain();
    EXPECT_EQ(log.Count(FD_CLOSE), 0);
    EXPECT_FALSE(WSocket_IsAsyncSelectRegistered(-1));
    EXPECT_TRUE(WSocket_IsAsyncSelectRegistered(reused));
    WSocket_CloseSocket(second.Release());
    EXPECT_FALSE(WSocket_IsAsyncSelectRegistered(reused));
}

TEST_F(AsyncSelectTest, DataAndCloseTogetherComeInOneNotification)
{
    NotificationLog log;
    auto [sock, peer] = TcpPair();
    ASSERT_EQ(::send(peer.Get(), "bye", 3, 0), 3);
    peer.Reset();
    // Registered after the peer is gone: what holds is reported at once,
    // read before close in the same message.
    ASSERT_EQ(
        WSocket_WSAAsyncSelect(sock.Get(), log.Handle(), kSelectMsg, FD_READ | FD_WRITE | FD_CLOSE),
        0);
    ASSERT_TRUE(RunUntil([&] { return log.Count(FD_CLOSE) == 1; }));
    EXPECT_EQ(log.Size(), 1u);
    EXPECT_EQ(log.Count(FD_READ), 1);
    WSocket_CloseSocket(sock.Release());
}

TEST_F(AsyncSelectTest, RegistrationLeavesEveryHandleNonBlocking)
{
    const auto nonBlocking = [](int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; };
    NotificationLog log;
    int port = 0;
    TUniqueFd listener = ListenLoopback(port);
    TUniqueFd c1 = ConnectLoopback(port);
    TUniqueFd c2 = ConnectLoopback(port);

    // Accepted and registered at once: non-blocking, and notified.
    TSocketHandle accepted(WSocket_Accept(listener.Get(), nullptr, nullptr));
    ASSERT_TRUE(accepted.Valid());
    ASSERT_EQ(WSocket_WSAAsyncSelect(accepted.Get(), log.Handle(), kSelectMsg,
                                     FD_READ | FD_WRITE | FD_CLOSE),
              0);
    EXPECT_TRUE(nonBlocking(accepted.Get()));
    ASSERT_TRUE(RunUntil([&] { return log.Count(FD_WRITE) == 1; }));

    // An accepted handle closed before its registration: a blocking socket
    // that gets its number is still switched when it is registered.
    TSocketHandle closedEarly(WSocket_Accept(listener.Get(), nullptr, nullptr));
    ASSERT_TRUE(closedEarly.Valid());
    const int number = closedEarly.Get();
    closedEarly.Reset();
    TUniqueFd blocking(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(blocking.Valid());
    if (blocking.Get() != number) {
        ASSERT_EQ(::dup2(blocking.Get(), number), number);
        blocking.Reset(number);
    }
    ASSERT_FALSE(nonBlocking(blocking.Get()));
    ASSERT_EQ(WSocket_WSAAsyncSelect(blocking.Get(), log.Handle(), kSelectMsg, FD_READ | FD_CLOSE),
              0);
    EXPECT_TRUE(nonBlocking(blocking.Get()));
    WSocket_CloseSocket(blocking.Release());
    WSocket_CloseSocket(accepted.Release());
}
