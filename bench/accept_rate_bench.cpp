// Connection rate: 20000 loopback connections opened and closed against a
// listening TWSocketServer whose clients close at once, against a minimal
// blocking accept-and-close loop in the same run. One client thread connects,
// waits for the server's close (end of stream) and closes its end, so every
// connection makes the full round: handshake, accept, client object, close,
// removal. The server side of TWSocketServer runs on this thread's loop, as
// the program's does.
//
// Reported: connections per second for each, and for TWSocketServer the
// ratio to the blocking loop ("vs_blocking").

#include "net/fd_limit.h"
#include "net/wsocket_server.h"

#include "bench/loopback_connect.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>

namespace {

constexpr int kConnections = 20000;

// Connections per second of the last blocking-loop run, for the ratio.
double gBlockingRate = 0;

// The client side: connect, wait for the server's close, close. Returns the
// number of full rounds.
int RunClients(int port, int count)
{
    int done = 0;
    char byte = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = ConnectLoopback(port);
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
        ::close(fd);
        ++done;
    }
    return done;
}

void Report(benchmark::State& state, double seconds, int rounds)
{
    state.SetIterationTime(seconds);
    if (rounds != kConnections)
        state.SkipWithError("not every connection completed");
    state.counters["conn_per_s"] = rounds / seconds;
}

void BM_BlockingAcceptLoop(benchmark::State& state)
{
    for (auto _ : state) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        ::bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        ::listen(listener, TCustomWSocket::kDefaultListenBacklog);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len);

        const auto start = std::chrono::steady_clock::now();
        int rounds = 0;
        std::thread clients([&] { rounds = RunClients(ntohs(sin.sin_port), kConnections); });
        for (int i = 0; i < kConnections; ++i) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
        clients.join();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ::close(listener);
        Report(state, seconds, rounds);
        gBlockingRate = rounds / seconds;
    }
}

void BM_WSocketServerAccept(benchmark::State& state)
{
    for (auto _ : state) {
        TWSocketServer server;
        server.SetAddr("127.0.0.1");
        server.SetPort("0");
        server.SetExclusiveAddr(true);
        server.SetBanner("");
        int served = 0;
        // As the HTTP server does: no linger option, so the close is an
        // orderly one.
        server.OnClientCreate = [](TCustomWSocketServer&, TWSocketClient& client) {
            client.SetLingerOnOff(TSocketLingerOnOff::wsLingerNoSet);
        };
        server.OnClientConnect = [&](TCustomWSocketServer&, TWSocketClient& client, std::uint16_t) {
            ++served;
            client.Close();
        };
        server.MultiListen();
        const int port = std::stoi(server.BindPort());
        const TWndHandle wnd = server.Handle();

        const auto start = std::chrono::steady_clock::now();
        int rounds = 0;
        std::thread clients([&] {
            rounds = RunClients(port, kConnections);
            TMessageLoop::PostMessage(wnd, WM_QUIT, 0, 0);
        });
        TMessageLoop& loop = TMessageLoop::ForCurrentThread();
        TWndHandle target = 0;
        TMessage msg;
        while (loop.GetMessage(target, msg))
            loop.DispatchMessage(target, msg);
        // The last client's end of stream can reach the peer before its
        // removal message is posted.
        while (server.ClientCount() > 0 && loop.GetMessage(target, msg))
            loop.DispatchMessage(target, msg);
        clients.join();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Report(state, seconds, rounds);
        if (served != kConnections || server.ClientCount() != 0)
            state.SkipWithError("server did not take and free every client");
        if (gBlockingRate > 0)
            state.counters["vs_blocking"] = (rounds / seconds) / gBlockingRate;
    }
}

} // namespace

// The blocking loop runs first, so the server's run can state its ratio.
BENCHMARK(BM_BlockingAcceptLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WSocketServerAccept)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
    RaiseOpenFileLimit();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
