#include "net/fd_limit.h"

#include "net/support/loop_test.h"
#include "net/support/loopback_peer.h"
#include "net/wsocket_server.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Puts the soft descriptor limit back however the test ends.
class TSoftLimitGuard
{
public:
    TSoftLimitGuard() { ::getrlimit(RLIMIT_NOFILE, &FSaved); }
    ~TSoftLimitGuard() { ::setrlimit(RLIMIT_NOFILE, &FSaved); }
    TSoftLimitGuard(const TSoftLimitGuard&) = delete;
    TSoftLimitGuard& operator=(const TSoftLimitGuard&) = delete;

    const rlimit& Saved() const { return FSaved; }
    static bool SetSoft(rlim_t value)
    {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = value;
        return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }

private:
    rlimit FSaved{};
};

// The descriptor numbers open in this process.
std::set<int> OpenDescriptors()
{
    std::set<int> result;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return result;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own)
            result.insert(fd);
    }
    ::closedir(dir);
    return result;
}

// The soft limit that leaves exactly `free` descriptor numbers to open:
// new descriptors take the lowest free numbers below the limit.
rlim_t LimitLeaving(int free)
{
    const std::set<int> open = OpenDescriptors();
    for (rlim_t limit = 1;; ++limit) {
        const auto below =
            static_cast<rlim_t>(std::distance(open.begin(), open.lower_bound(int(limit))));
        if (limit - below == static_cast<rlim_t>(free))
            return limit;
    }
}

TEST(RaiseOpenFileLimit, RaisesTheSoftLimitToTheHardOne)
{
    TSoftLimitGuard guard;
    const rlim_t hard = guard.Saved().rlim_max;
    if (hard != RLIM_INFINITY && hard < 64)
        GTEST_SKIP() << "hard limit too low to lower the soft one";
    ASSERT_TRUE(TSoftLimitGuard::SetSoft(64));
    ASSERT_EQ(OpenFileLimit(), 64u);

    const std::uint64_t raised = RaiseOpenFileLimit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(raised, static_cast<std::uint64_t>(now.rlim_cur));
    if (hard != RLIM_INFINITY)
        EXPECT_EQ(now.rlim_cur, hard);
    else
        EXPECT_GT(now.rlim_cur, 64u);
}

class DescriptorExhaustionTest : public LoopTest
{
};

TEST_F(DescriptorExhaustionTest, ListenerKeepsListeningAndResumesWithoutSpinning)
{
    constexpr int kPeers = 10;
    constexpr int kFreeForServer = 2; // after the peers took theirs

    TWSocketServer server;
    server.SetAddr("127.0.0.1");
    server.SetPort("0");
    server.SetListenBacklog(32);
    server.SetAcceptRetryInterval(50);
    int available = 0; // accept notifications, failed attempts included
    int connected = 0;
    int disconnected = 0;
    server.OnSessionAvailable = [&](TCustomWSocket&, std::uint16_t) { ++available; };
    server.OnClientConnect = [&](TCustomWSocketServer&, TWSocketClient&, std::uint16_t) {
        ++connected;
    };
    server.OnClientDisconnect = [&](TCustomWSocketServer&, TWSocketClient&, std::uint16_t) {
        ++disconnected;
    };
    server.MultiListen();
    bool listenerDied = false;
    server.OnChangeState = [&](TCustomWSocket&, TSocketState, TSocketState) {
        listenerDied = true;
    };
    const int port = std::stoi(server.BindPort());

    // A clock of its own to measure "a while" in ticks rather than sleeps.
    TMessageRecorder clock;
    ASSERT_TRUE(Loop().SetTimer(clock.Handle(), 1, 100));
    const auto ticks = [&] { return static_cast<int>(clock.Messages.size()); };

    // One client served and gone, and one clock tick, while descriptors
    // are plentiful: the sanitizer's type checks need a pipe the first time
    // they meet a class, and that pipe cannot be had once they run out.
    {
        TUniqueFd warmUp = ConnectLoopback(port);
        ASSERT_TRUE(RunUntil([&] { return connected == 1 && ticks() >= 1; }));
        server.DisconnectAll();
        // The client, and its descriptor, go with the server's next message.
        while (TMessageLoop::ForCurrentThread().ProcessPending()) {
        }
        connected = 0;
        disconnected = 0;
    }

    std::optional<TSoftLimitGuard> guard(std::in_place);
    std::vector<TUniqueFd> peers;
    {
        ASSERT_TRUE(TSoftLimitGuard::SetSoft(LimitLeaving(kPeers + kFreeForServer)));
        // The handshakes complete in the backlog; the server has not taken
        // any connection yet.
        for (int i = 0; i < kPeers; ++i)
            peers.push_back(ConnectLoopback(port));
    }

    // The server takes what fits, then accept fails for lack of descriptors.
    ASSERT_TRUE(RunUntil([&] { return connected == kFreeForServer && available > connected; }));

    // For five ticks of the clock (half a second) the pending connections
    // stay pending: the listener retries every 50 ms, it does not spin.
    const int availableBefore = available;
    const int tickBefore = ticks();
    ASSERT_TRUE(RunUntil([&] { return ticks() >= tickBefore + 5; }));
    const int attempts = available - availableBefore;
    RecordProperty("AcceptAttemptsInHalfASecond", attempts);
    EXPECT_GE(attempts, 1);
    EXPECT_LE(attempts, 20);
    EXPECT_EQ(connected, kFreeForServer);
    EXPECT_EQ(server.State(), TSocketState::wsListening);

    // Closing some peers frees descriptors: every pending connection is
    // taken in the end, without anyone poking the listener.
    for (int i = 0; i < kPeers / 2; ++i)
        peers[static_cast<std::size_t>(i)].Reset();
    ASSERT_TRUE(RunUntil([&] { return connected == kPeers; }, 5s));
    EXPECT_EQ(server.State(), TSocketState::wsListening);
    EXPECT_FALSE(listenerDied);

    // With the limit back, a new client is served at once.
    guard.reset();
    TUniqueFd late = ConnectLoopback(port);
    ASSERT_TRUE(RunUntil([&] { return connected == kPeers + 1; }));
    ASSERT_TRUE(RunUntil([&] { return disconnected == kPeers / 2; }));
    Loop().KillTimer(clock.Handle(), 1);
}

} // namespace
