// Throughput of the message loop: posting and dispatching on one thread (in
// batches and one message at a time), and posting from a second thread to
// a loop that blocks between messages.

#include "net/message_loop.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

// All three benchmarks post this one message number; neither handler below looks at it, so any
// number the loop dispatches would do.
constexpr std::uint32_t kBenchMsg = WM_USER + 1;

// Registers a window handle with the current thread's loop when built and removes it when
// destroyed, so it must be created and destroyed on the thread that runs that loop; copying is
// deleted because two copies would destroy the same handle twice.
class TCounter : public TMessageTarget
{
public:
    TCounter() : FHandle(TMessageLoop::ForCurrentThread().CreateWindowHandle(*this)) {}
    ~TCounter() { TMessageLoop::ForCurrentThread().DestroyWindowHandle(FHandle); }
    TCounter(const TCounter&) = delete;
    TCounter& operator=(const TCounter&) = delete;

    void HandleMessage(TMessage& msg) override
    {
        ++Count;
        // Reading WParam through DoNotOptimize keeps the handler's work from being optimised away.
        benchmark::DoNotOptimize(msg.WParam);
    }
    TWndHandle Handle() const { return FHandle; }

    std::uint64_t Count = 0;

private:
    TWndHandle FHandle;
};

void BM_PostAndDispatchBatch(benchmark::State& state)
{
    TMessageLoop& loop = TMessageLoop::ForCurrentThread();
    TCounter counter;
    const auto batch = static_cast<std::uint64_t>(state.range(0));
    // Each iteration posts the whole batch before dispatching any of it; with Arg(64) and 100
    // iterations, Count must end at 6400.
    for (auto _ : state) {
        for (std::uint64_t i = 0; i < batch; ++i)
            TMessageLoop::PostMessage(counter.Handle(), kBenchMsg, i, 0);
        while (loop.ProcessPending()) {
        }
    }
    if (counter.Count != batch * state.iterations())
        state.SkipWithError("messages lost");
    state.SetItemsProcessed(static_cast<std::int64_t>(counter.Count));
}
BENCHMARK(BM_PostAndDispatchBatch)->Arg(1)->Arg(64)->Arg(1024);

// A handler that posts the next message itself: the common shape of a
// component answering its own notifications.
void BM_SelfPostingChain(benchmark::State& state)
{
    TMessageLoop& loop = TMessageLoop::ForCurrentThread();
    struct TChain : TMessageTarget
    {
        TWndHandle Handle = 0;
        std::uint64_t Left = 0;
        std::uint64_t Count = 0;
        void HandleMessage(TMessage&) override
        {
            ++Count;
            // The message that brings Left to zero posts nothing, so each iteration dispatches
            // exactly kLength messages: the one posted below and 999 posted by the handler.
            if (--Left > 0)
                TMessageLoop::PostMessage(Handle, kBenchMsg, 0, 0);
        }
    } chain;
    chain.Handle = loop.CreateWindowHandle(chain);
    constexpr std::uint64_t kLength = 1000;
    for (auto _ : state) {
        chain.Left = kLength;
        TMessageLoop::PostMessage(chain.Handle, kBenchMsg, 0, 0);
        TWndHandle wnd = 0;
        TMessage msg;
        // Left is tested before GetMessage, so the loop stops right after the last dispatch
        // instead of asking an empty queue for more.
        while (chain.Left > 0 && loop.GetMessage(wnd, msg))
            loop.DispatchMessage(wnd, msg);
    }
    loop.DestroyWindowHandle(chain.Handle);
    state.SetItemsProcessed(static_cast<std::int64_t>(chain.Count));
}
BENCHMARK(BM_SelfPostingChain);

void BM_PostFromSecondThread(benchmark::State& state)
{
    TMessageLoop& loop = TMessageLoop::ForCurrentThread();
    TCounter counter;
    constexpr std::uint64_t kPerRound = 10'000;
    for (auto _ : state) {
        // The counter lives across iterations, so the target is the running total plus this
        // round's 10'000.
        const std::uint64_t target = counter.Count + kPerRound;
        // The poster thread only reads the handle and posts; Count is read and written on this
        // thread alone.
        std::thread poster([&] {
            for (std::uint64_t i = 0; i < kPerRound; ++i)
                TMessageLoop::PostMessage(counter.Handle(), kBenchMsg, i, 0);
        });
        TWndHandle wnd = 0;
        TMessage msg;
        // Testing Count first ends the loop after the 10'000th dispatch; by then every post has
        // happened, so the join does not wait on unsent messages.
        while (counter.Count < target && loop.GetMessage(wnd, msg))
            loop.DispatchMessage(wnd, msg);
        poster.join();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(counter.Count));
}
// Real time is measured because this thread spends most of the round blocked waiting for the
// poster.
BENCHMARK(BM_PostFromSecondThread)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
