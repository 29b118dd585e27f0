#include "net/socket_calls.h"

#include "net/support/temp_file.h"
#include "net/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

TEST(WSocketPlatform, FailedCallsLeaveTheWinsockCodeAsLastError)
{
    WSocket_WSASetLastError(0);
    char byte = 0;
    EXPECT_EQ(WSocket_Recv(-1, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSocket_WSAGetLastError(), WSAEBADF);

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    // No SIGPIPE: the failure comes back as a code.
    EXPECT_EQ(WSocket_Send(fds[0], "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSocket_WSAGetLastError(), WSAESHUTDOWN);
    EXPECT_EQ(WSocket_CloseSocket(fds[0]), 0);
}

TEST(WSocketPlatform, ZeroCopySendToADeadPeerRaisesNoSignalOnceIgnored)
{
    const TUniqueFd file = TempFileWith("payload");
    IgnoreBrokenPipeSignal();
    struct sigaction current
    {
    };
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);
    // Reaching the next line at all means no SIGPIPE ended the process.
    EXPECT_EQ(WSocket_SendFile(fds[0], file.Get(), 0, 7), SOCKET_ERROR);
    EXPECT_EQ(WSocket_WSAGetLastError(), WSAESHUTDOWN);
    ::close(fds[0]);
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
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
    EXPECT_EQ(WSocket_SendFile(sock.Get(), file.Get(), 1000, 500), 0);
    char buf[200];
    ASSERT_EQ(::recv(peer.Get(), buf, sizeof(buf), 0), 100);
    EXPECT_EQ(std::string(buf, 100), content.substr(900));

    // A source that cannot be read at an offset fails without losing bytes.
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const TUniqueFd pipeIn(pipeFds[0]);
    const TUniqueFd pipeOut(pipeFds[1]);
    EXPECT_EQ(WSocket_SendFile(sock.Get(), pipeIn.Get(), 0, 10), SOCKET_ERROR);
    EXPECT_EQ(WSocket_WSAGetLastError(), WSAEOPNOTSUPP);
}
