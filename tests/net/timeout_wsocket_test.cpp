#include "net/timeout_wsocket.h"

#include "net/support/loop_test.h"
#include "net/support/loopback_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

TEST(TCustomTimeoutWSocket, SamplingIntervalIsAtLeastOneSecondOrOff)
{
    struct Case
    {
        std::uint32_t set;
        std::uint32_t stored;
    };
    const Case cases[] = {{300, 1000}, {1, 1000}, {0, 0}, {1500, 1500}};
    TWSocket socket;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        socket.SetTimeoutSampling(c.set);
        EXPECT_EQ(socket.TimeoutSampling(), c.stored);
    }
}

TEST(TCustomThrottledWSocket, AllowanceFollowsLimitAndSampling)
{
    struct Case
    {
        const char* name;
        std::uint32_t limit;
        std::uint32_t sampling;
        std::uint32_t storedSampling;
        std::uint32_t allowance;
    };
    const Case cases[] = {
        {"10000 B/s over a second", 10000, 1000, 1000, 10000},
        {"sampling below 500 ms is raised", 10000, 200, 500, 5000},
        {"capped at 2147483647", 4000000000u, 1000, 1000, 2147483647u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TWSocket socket;
        socket.SetBandwidthLimit(c.limit);
        socket.SetBandwidthSampling(c.sampling);
        EXPECT_EQ(socket.BandwidthSampling(), c.storedSampling);
        socket.ApplyBandwidthSettings();
        EXPECT_EQ(socket.BandwidthMaxCount(), c.allowance);
        EXPECT_TRUE(socket.BandwidthEnabled());
    }
}

TEST(TCustomThrottledWSocket, NoLimitCreatesNoTimerAndKeepsTheReceiveLoop)
{
    TWSocket socket;
    TLoopbackPair pair = MakeLoopbackPair();
    socket.Dup(pair.Accepted);
    EXPECT_EQ(socket.BandwidthTimer(), nullptr);
    EXPECT_FALSE(socket.BandwidthEnabled());
    EXPECT_FALSE(socket.ComponentOptions().Contains(TWSocketOption::wsoNoReceiveLoop));
}

class ThrottledSocketTest : public LoopTest
{
protected:
    TWSocket Socket;
    TUniqueFd Peer;
    std::string Received;

    void Open(std::uint32_t limit, std::uint32_t sampling)
    {
        Socket.SetBandwidthLimit(limit);
        Socket.SetBandwidthSampling(sampling);
        TLoopbackPair pair = MakeLoopbackPair();
        Peer = std::move(pair.Peer);
        Socket.Dup(pair.Accepted);
    }

    bool ReceiveUntil(std::size_t size, std::chrono::milliseconds timeout = 5s)
    {
        return RunUntil(
            [&] {
                ReadAvailable(Peer.Get(), Received);
                return Received.size() >= size;
            },
            timeout);
    }
};

TEST_F(ThrottledSocketTest, BlockOverTheAllowanceIsCutAndTheOvershootCarriesOver)
{
    Open(10000, 1000);
    ASSERT_TRUE(Socket.BandwidthEnabled());
    EXPECT_TRUE(Socket.ComponentOptions().Contains(TWSocketOption::wsoNoReceiveLoop));

    Socket.SendStr(std::string(9000, 'a'));
    EXPECT_EQ(Socket.BandwidthCount(), 9000u);
    EXPECT_FALSE(Socket.BandwidthPaused());

    // 1000 bytes of allowance are left: the next 1460-byte block is cut to
    // 1001 bytes, which uses the window up and pauses the socket.
    Socket.SendStr(std::string(1460, 'b'));
    EXPECT_EQ(Socket.BandwidthCount(), 10001u);
    EXPECT_TRUE(Socket.BandwidthPaused());
    EXPECT_TRUE(Socket.Paused());
    ASSERT_TRUE(ReceiveUntil(10001));
    EXPECT_EQ(Received.size(), 10001u);
    // A send while paused hands nothing more to the platform.
    Socket.SendStr("c");
    EXPECT_EQ(Socket.BandwidthCount(), 10001u);

    // The tick carries the one byte of overshoot into the new window and
    // resumes; the 459 + 1 bytes still queued follow.
    ASSERT_TRUE(ReceiveUntil(10461));
    EXPECT_FALSE(Socket.BandwidthPaused());
    EXPECT_EQ(Socket.BandwidthCount(), 1u + 459u + 1u);
    EXPECT_EQ(Received, std::string(9000, 'a') + std::string(1460, 'b') + "c");
}

TEST_F(ThrottledSocketTest, GatheredSendsAreCutAndPausedLikeSingleBlocks)
{
    // The same sequence as above with gathered sending on: the window cuts
    // and pauses exactly as it does block by block, and the queued rest
    // follows the resume instead of stalling.
    Open(10000, 1000);
    Socket.SetSendGather(65536);
    std::vector<int> sends;
    Socket.OnSendData = [&](TCustomWSocket&, int bytes) { sends.push_back(bytes); };
    Socket.SendStr(std::string(9000, 'a'));
    EXPECT_EQ(Socket.BandwidthCount(), 9000u);
    EXPECT_EQ(sends, std::vector<int>({1460, 1460, 1460, 1460, 1460, 1460, 240}));
    Socket.SendStr(std::string(1460, 'b'));
    EXPECT_EQ(Socket.BandwidthCount(), 10001u);
    EXPECT_TRUE(Socket.BandwidthPaused());
    Socket.SendStr("c");
    ASSERT_TRUE(ReceiveUntil(10461));
    EXPECT_FALSE(Socket.BandwidthPaused());
    EXPECT_EQ(Received, std::string(9000, 'a') + std::string(1460, 'b') + "c");
}

TEST_F(ThrottledSocketTest, TransferTakesAtLeastTheTimeItsLimitImplies)
{
    // 20000 B/s in windows of 500 ms: 10000 bytes per window. 50000 bytes
    // need five windows, so the last bytes leave after the fourth tick, and
    // ticks come no earlier than one interval after the previous one.
    const std::string payload(50000, 'z');
    const auto start = std::chrono::steady_clock::now();
    Open(20000, 500);
    Socket.SendStr(payload);
    ASSERT_TRUE(ReceiveUntil(payload.size(), 10s));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 2000ms);
    EXPECT_EQ(Received, payload);
}

TEST_F(ThrottledSocketTest, ReceivedBytesCountAgainstTheAllowance)
{
    std::string read;
    Socket.OnDataAvailable = [&](TCustomWSocket& sender, std::uint16_t) {
        char buffer[4096];
        const int n = sender.Receive(buffer, sizeof(buffer));
        if (n > 0)
            read.append(buffer, static_cast<std::size_t>(n));
    };
    Open(10000, 500); // 5000 bytes per window
    WriteAll(Peer.Get(), std::string(12000, 'r'));

    ASSERT_TRUE(RunUntil([&] { return read.size() >= 5001; }));
    EXPECT_EQ(read.size(), 5001u); // cut one byte past the allowance, then paused
    EXPECT_TRUE(Socket.BandwidthPaused());
    ASSERT_TRUE(RunUntil([&] { return read.size() == 12000; }, 5s));
}

TEST(TCustomTimeoutWSocket, IdleTimeoutFiresOnceAndStopsSampling)
{
    TWSocket socket;
    std::vector<TTimeoutReason> reasons;
    socket.SetTimeoutIdle(100);
    socket.SetTimeoutSampling(1000);
    socket.OnTimeout = [&](TCustomTimeoutWSocket&, TTimeoutReason reason) {
        reasons.push_back(reason);
    };
    TLoopbackPair pair = MakeLoopbackPair();
    socket.Dup(pair.Accepted);
    ASSERT_NE(socket.TimeoutTimer(), nullptr);
    EXPECT_TRUE(socket.TimeoutTimer()->Enabled());

    ASSERT_TRUE(RunLoopUntil([&] { return !reasons.empty(); }, 5s));
    EXPECT_THAT(reasons, ElementsAre(TTimeoutReason::torIdle));
    // Nothing can tick again this session; the socket stays open.
    EXPECT_FALSE(socket.TimeoutTimer()->Enabled());
    EXPECT_EQ(socket.State(), TSocketState::wsConnected);
}

TEST(TCustomTimeoutWSocket, NoIdleTimeoutMeansNoSampling)
{
    TWSocket socket;
    TLoopbackPair pair = MakeLoopbackPair();
    socket.Dup(pair.Accepted);
    EXPECT_EQ(socket.TimeoutTimer(), nullptr);
}

} // namespace
