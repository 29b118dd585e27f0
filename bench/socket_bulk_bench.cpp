// Loopback bulk transfer: 1 GiB through TCustomWSocket::Send, paced by
// OnDataSent with 8192-byte blocks the way the HTTP server queues a document,
// against a plain blocking send loop over loopback in the same run. Both
// sides feed the same receiver: a thread that reads with blocking recv.
//
// The argument of the socket benchmark is the send chain's block size: one
// platform send carries at most one block, so the default of 1460 bytes
// costs about six sends per 8192-byte document block.

#include "net/wsocket.h"

#include "bench/loopback_connect.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr std::int64_t kTotalBytes = std::int64_t{1} << 30;
constexpr int kBlockSize = 8192;

// Reads until `total` bytes arrived or the peer closed; returns the count.
std::int64_t DrainSocket(int fd, std::int64_t total)
{
    std::vector<char> buf(256 * 1024);
    std::int64_t received = 0;
    while (received < total) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        received += n;
    }
    return received;
}

void BM_WSocketSendPacedByDataSent(benchmark::State& state)
{
    const std::vector<std::byte> block(kBlockSize, std::byte{'x'});
    for (auto _ : state) {
        TCustomWSocket server;
        server.SetAddr("127.0.0.1");
        server.SetPort("0");
        server.SetExclusiveAddr(true);
        TSocket accepted = INVALID_SOCKET;
        server.OnSessionAvailable = [&](TCustomWSocket& s, std::uint16_t) {
            accepted = s.Accept();
        };
        server.Listen();
        const int port = std::stoi(server.GetXPort());

        const int client = ConnectLoopback(port);
        TMessageLoop& loop = TMessageLoop::ForCurrentThread();
        TWndHandle wnd = 0;
        TMessage msg;
        while (accepted == INVALID_SOCKET && loop.GetMessage(wnd, msg))
            loop.DispatchMessage(wnd, msg);

        // The OnDataSent that follows the adoption starts the flow; every
        // later one means the previous block has been handed over.
        TCustomWSocket conn;
        conn.SetBufSize(static_cast<int>(state.range(0)));
        std::int64_t queued = 0;
        conn.OnDataSent = [&](TCustomWSocket& s, std::uint16_t) {
            if (queued >= kTotalBytes) {
                loop.PostQuit();
                return;
            }
            queued += s.Send(block);
        };
        const auto start = std::chrono::steady_clock::now();
        std::int64_t received = 0;
        std::thread reader([&] { received = DrainSocket(client, kTotalBytes); });
        conn.Dup(accepted);
        while (loop.GetMessage(wnd, msg))
            loop.DispatchMessage(wnd, msg);
        reader.join();
        const auto elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(elapsed.count());
        ::close(client);
        if (received != kTotalBytes)
            state.SkipWithError("short transfer");
    }
    state.SetBytesProcessed(state.iterations() * kTotalBytes);
}

void BM_PlainBlockingSendRecv(benchmark::State& state)
{
    const std::vector<char> block(kBlockSize, 'x');
    for (auto _ : state) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        ::bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len);
        const int client = ConnectLoopback(ntohs(sin.sin_port));
        const int sender = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);

        const auto start = std::chrono::steady_clock::now();
        std::int64_t received = 0;
        std::thread reader([&] { received = DrainSocket(client, kTotalBytes); });
        for (std::int64_t sent = 0; sent < kTotalBytes;) {
            std::size_t offset = 0;
            while (offset < block.size()) {
                const ssize_t n =
                    ::send(sender, block.data() + offset, block.size() - offset, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                offset += static_cast<std::size_t>(n);
            }
            sent += kBlockSize;
        }
        reader.join();
        const auto elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(elapsed.count());
        ::close(sender);
        ::close(client);
        ::close(listener);
        if (received != kTotalBytes)
            state.SkipWithError("short transfer");
    }
    state.SetBytesProcessed(state.iterations() * kTotalBytes);
}

} // namespace

BENCHMARK(BM_WSocketSendPacedByDataSent)
    ->Arg(TOrvoBuffer::kDefaultBufSize)
    ->Arg(kBlockSize)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_PlainBlockingSendRecv)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
