// Clients that send too slowly, and the room kept for new clients when the
// process runs short of descriptors. The heartbeat runs on a clock the test
// moves, so no deadline is waited out.

#include "integration/support/http_server_fixture.h"
#include "net/message_loop.h"

#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

class HttpSlowClientsTest : public HttpServerTest
{
protected:
    void SetUp() override
    {
        // One clock for the server, its connections and their counters.
        SetTickSourceForTesting([this] { return FNow; });
        HttpServerTest::SetUp();
        WriteFile("a.txt", "alpha");
        StartServer();
    }

    void TearDown() override
    {
        HttpServerTest::TearDown();
        SetTickSourceForTesting({});
    }

    // Moves the clock to ms after the start and lets the heartbeat look.
    void HeartBeatAt(std::uint32_t ms)
    {
        FNow = kStart + ms;
        Server().HeartBeatTick(*Server().HeartBeat());
    }

    // Drives the loop until the server has read total bytes from its one client.
    bool ServerRead(std::int64_t total)
    {
        return RunUntil([&] {
            return Server().ClientCount() == 1 && Server().Client(0)->ReadCount() >= total;
        });
    }

    static constexpr std::uint32_t kStart = 1000000;
    std::uint32_t FNow = kStart;
};

TEST_F(HttpSlowClientsTest, HeadMustBeWholeWithinItsDeadline)
{
    struct Case
    {
        const char* name;
        std::size_t headBytes;  // sent at the start, the head left unfinished
        std::uint32_t keptAtMs; // the last heartbeat that keeps the client
    };
    const Case cases[] = {
        {"a few bytes: 20 s", 30, 20000},
        {"1000 bytes earn 2 s", 1000, 22000},
        {"a large head stops at 40 s", 60000, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FNow = kStart;
        auto client = Connect();
        // The request line is whole, so only the head's own deadline applies
        // (the limit for silence inside a request is 300 s).
        std::string head = "GET /a.txt HTTP/1.1\r\nX: ";
        head.resize(c.headBytes, 'p');
        ASSERT_TRUE(client->Write(head));
        ASSERT_TRUE(ServerRead(static_cast<std::int64_t>(head.size())));
        HeartBeatAt(c.keptAtMs);
        EXPECT_EQ(Server().ClientCount(), 1);
        HeartBeatAt(c.keptAtMs + 1);
        EXPECT_EQ(Server().ClientCount(), 0);
        EXPECT_TRUE(client->WaitClosed());
    }
}

TEST_F(HttpSlowClientsTest, TricklingHeadIsDroppedAlthoughNeverSilent)
{
    auto client = Connect();
    const std::string head = "GET /a.txt HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(40, 's');
    ASSERT_TRUE(RunUntil([this] { return Server().ClientCount() == 1; }));
    // A byte a second: never silent for long, but the head takes too long.
    std::size_t sent = 0;
    while (sent < head.size() && Server().ClientCount() == 1) {
        FNow = kStart + static_cast<std::uint32_t>(sent) * 1000;
        ASSERT_TRUE(client->Write(head.substr(sent, 1)));
        ++sent;
        ASSERT_TRUE(ServerRead(static_cast<std::int64_t>(sent)));
        HeartBeatAt(static_cast<std::uint32_t>(sent - 1) * 1000);
    }
    EXPECT_EQ(Server().ClientCount(), 0);
    EXPECT_EQ(sent, 22u) << "dropped by the first heartbeat past 20 s";
}

TEST_F(HttpSlowClientsTest, HeadDeadlineStartsAgainForEachRequest)
{
    auto client = Connect();
    const THttpAnswer first = Exchange(*client, "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(first.StatusLine(), "HTTP/1.1 200 OK");
    HeartBeatAt(9000);
    ASSERT_TRUE(client->Write("GET /a.txt HTTP/1.1\r\n"));
    ASSERT_TRUE(ServerRead(static_cast<std::int64_t>(32 + 21)));
    HeartBeatAt(9000 + 20000);
    EXPECT_EQ(Server().ClientCount(), 1);
    HeartBeatAt(9000 + 20001);
    EXPECT_EQ(Server().ClientCount(), 0);
}

TEST_F(HttpSlowClientsTest, DroppedBodyMustKeepItsRate)
{
    struct Case
    {
        const char* name;
        std::size_t bodyBytes;
        bool kept;
    };
    const Case cases[] = {
        {"slow", 100, false},
        {"just enough for 21 s", 10500, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FNow = kStart;
        auto client = Connect();
        const std::string head = "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n";
        ASSERT_TRUE(client->Write(head + std::string(c.bodyBytes, 'b')));
        ASSERT_TRUE(ServerRead(static_cast<std::int64_t>(head.size() + c.bodyBytes)));
        // Within its first 20 s a body may be as slow as it likes.
        HeartBeatAt(20000);
        EXPECT_EQ(Server().ClientCount(), 1);
        HeartBeatAt(21000);
        EXPECT_EQ(Server().ClientCount(), c.kept ? 1 : 0);
        if (c.kept)
            Server().Client(0)->Close();
        RunUntil([this] { return Server().ClientCount() == 0; });
    }
}

TEST_F(HttpSlowClientsTest, SlowReaderOfAnAnswerIsNotASlowClient)
{
    // A big answer the client does not read: only the transfer limit applies.
    WriteFile("big.bin", std::string(8 * 1024 * 1024, 'x'));
    auto client = Connect();
    ASSERT_TRUE(client->Write("GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(RunUntil(
        [this] { return Server().ClientCount() == 1 && Server().Client(0)->WriteCount() > 0; }));
    HeartBeatAt(60000);
    EXPECT_EQ(Server().ClientCount(), 1);
}

// A child process opens a flood of connections that never finish their head;
// the server runs with a low descriptor limit. A well-behaved client must
// still be accepted and served.
TEST(HttpServerRoom, FloodOfUnfinishedHeadsLeavesRoomForNewClients)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Room for what the test process already holds plus a few dozen clients.
    const int base = ::dup(0);
    ASSERT_GE(base, 0);
    ::close(base);
    const rlimit low{static_cast<rlim_t>(base + 48), saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    {
        class TRoomTest : public HttpServerTest
        {
        public:
            void TestBody() override {}
            using HttpServerTest::Connect;
            using HttpServerTest::Port;
            using HttpServerTest::RunUntil;
            using HttpServerTest::Server;
            using HttpServerTest::SetUp;
            using HttpServerTest::StartServer;
            using HttpServerTest::TearDown;
            using HttpServerTest::WriteFile;
        } t;
        t.SetUp();
        t.WriteFile("a.txt", "alpha");
        t.Server().SetFdReserve(8);
        t.StartServer();
        const std::uint16_t port = t.Port();

        int ready[2];
        int hold[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC | O_NONBLOCK), 0);
        ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
        constexpr int kFlood = 80;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The flood: plain system calls only, then wait to be released.
            ::close(ready[0]);
            ::close(hold[1]);
            const rlimit roomy{saved.rlim_cur, saved.rlim_max};
            ::setrlimit(RLIMIT_NOFILE, &roomy);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            for (int i = 0; i < kFlood; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                if (fd < 0 ||
                    ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
                    break;
                (void)!::write(fd, "GET / HTTP/1.1\r\n", 16);
            }
            (void)!::write(ready[1], "x", 1);
            char c;
            (void)!::read(hold[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);

        bool floodDone = false;
        EXPECT_TRUE(DrainLoopUntil(
            [&] {
                char c;
                floodDone = floodDone || ::read(ready[0], &c, 1) == 1;
                return floodDone;
            },
            20s, {ready[0]}))
            << "the flood could not connect";
        ::close(ready[0]);

        if (floodDone) {
            // The client connects from another thread: the server can only
            // accept while this thread runs its loop, and a connect that
            // waits behind a full accept queue would otherwise wait forever.
            std::unique_ptr<TRawClient> client;
            std::string connectError;
            std::atomic<bool> connectEnded{false};
            std::thread connector([&] {
                try {
                    client = t.Connect();
                } catch (const std::exception& e) {
                    connectError = e.what();
                }
                connectEnded = true;
            });
            EXPECT_TRUE(DrainLoopUntil([&] { return connectEnded.load(); }, 20s));
            connector.join();
            EXPECT_TRUE(client) << "the client could not connect: " << connectError;
            if (client) {
                EXPECT_TRUE(client->Write("GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
                THttpAnswer answer;
                EXPECT_TRUE(client->ReadAnswer(answer, false, 5s));
                EXPECT_EQ(answer.Body, "alpha");
            }
            EXPECT_LT(t.Server().ClientCount(), kFlood);
        }

        ::kill(child, SIGKILL);
        ::close(hold[1]);
        int status = 0;
        ::waitpid(child, &status, 0);
        t.TearDown();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}
