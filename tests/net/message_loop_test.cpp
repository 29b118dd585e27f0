/*
 * Tests the per-thread message loop: messages posted to window handles, their order, removing
 * them, and waking a loop blocked on its descriptor from another thread. It also covers quit
 * requests, handler exceptions, watching descriptors with epoll, timers, registered message
 * numbers, the replaceable tick source, the pump hook and TUniqueFd. TMessageRecorder windows
 * record each message dispatched to them, and Drain, RunUntil and LoopFdReadable drive the loop.
 * Several tests rely on one ordering rule: descriptor readiness and timer ticks are queued behind
 * messages already posted. A handler earlier in the queue can therefore unwatch a descriptor or
 * kill a timer before its callback or tick is delivered.
 */
#include "net/message_loop.h"
#include "net/support/loop_test.h"
#include "net/unique_fd.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Two distinct message numbers above WM_USER, used only inside these tests.
constexpr std::uint32_t kMsgA = WM_USER + 10;
constexpr std::uint32_t kMsgB = WM_USER + 11;

// A non-blocking, close-on-exec pipe whose ends close with the TUniqueFd members; it throws if
// pipe2 fails. Fill writes one byte, which makes the read end readable.
struct TPipe
{
    TUniqueFd Read;
    TUniqueFd Write;
    TPipe()
    {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        Read.Reset(fds[0]);
        Write.Reset(fds[1]);
    }
    void Fill() const { ASSERT_EQ(::write(Write.Get(), "x", 1), 1); }
};

class TMessageLoopTest : public LoopTest
{
};

} // namespace

// Posts alternate between the two windows (even i to first, odd i to second), and the dispatch
// order must follow posting order rather than window. LParam is -i, so first's second message, i =
// 2, carries -2.
TEST_F(TMessageLoopTest, MessagesArriveInPostingOrderAcrossWindows)
{
    TMessageRecorder first;
    TMessageRecorder second;
    std::vector<std::pair<TWndHandle, std::uintptr_t>> order;
    first.OnMessage = [&](TMessage& msg) { order.emplace_back(first.Handle(), msg.WParam); };
    second.OnMessage = [&](TMessage& msg) { order.emplace_back(second.Handle(), msg.WParam); };

    for (std::uintptr_t i = 0; i < 6; ++i)
        ASSERT_TRUE((i % 2 == 0 ? first : second).Post(kMsgA, i, -static_cast<std::intptr_t>(i)));
    Drain();

    ASSERT_EQ(order.size(), 6u);
    for (std::uintptr_t i = 0; i < 6; ++i) {
        EXPECT_EQ(order[i].second, i);
        EXPECT_EQ(order[i].first, (i % 2 == 0 ? first : second).Handle());
    }
    EXPECT_EQ(first.Messages[1].Msg.LParam, -2);
}

// Destroying a window drops its queued message; PostMessage to its old handle, or to handle 0,
// returns false.
TEST_F(TMessageLoopTest, DestroyedWindowDropsItsQueueAndRefusesPosts)
{
    TMessageRecorder keeper;
    TWndHandle gone;
    {
        TMessageRecorder doomed;
        gone = doomed.Handle();
        EXPECT_NE(gone, 0u);
        EXPECT_NE(gone, keeper.Handle());
        ASSERT_TRUE(doomed.Post(kMsgA));
        ASSERT_TRUE(keeper.Post(kMsgB));
    }
    EXPECT_FALSE(TMessageLoop::PostMessage(gone, kMsgA, 0, 0));
    EXPECT_FALSE(TMessageLoop::PostMessage(0, kMsgA, 0, 0));
    Drain();
    ASSERT_EQ(keeper.Messages.size(), 1u);
    EXPECT_EQ(keeper.Messages[0].Msg.Msg, kMsgB);

    // Handles are never reused, so a stale handle cannot reach a new window.
    TMessageRecorder fresh;
    EXPECT_NE(fresh.Handle(), gone);
}

// The WParam filter removes the two kMsgA entries with WParam 1 but keeps the one with 2. Without
// a filter, every kMsgB of the window goes. The other window's matching entry stays.
TEST_F(TMessageLoopTest, RemoveMessagesDropsOnlyMatchingEntries)
{
    TMessageRecorder window;
    TMessageRecorder other;
    ASSERT_TRUE(window.Post(kMsgA, 1));
    ASSERT_TRUE(window.Post(kMsgA, 2));
    ASSERT_TRUE(window.Post(kMsgB, 1));
    ASSERT_TRUE(other.Post(kMsgA, 1));
    ASSERT_TRUE(window.Post(kMsgA, 1));

    Loop().RemoveMessages(window.Handle(), kMsgA, 1);
    Loop().RemoveMessages(window.Handle(), kMsgB);
    Drain();

    ASSERT_EQ(window.Messages.size(), 1u);
    EXPECT_EQ(window.Messages[0].Msg.Msg, kMsgA);
    EXPECT_EQ(window.Messages[0].Msg.WParam, 2u);
    EXPECT_EQ(other.Messages.size(), 1u);
}

TEST_F(TMessageLoopTest, PostFromAnotherThreadWakesABlockedLoop)
{
    TMessageRecorder window;
    ASSERT_FALSE(LoopFdReadable());
    std::atomic<bool> waiting{false};
    // The poster waits for the flag, so its post comes after LoopFdReadable has started or just
    // before; either way the descriptor is readable when poll checks it.
    std::thread poster([&] {
        while (!waiting.load()) {
            std::this_thread::yield();
        }
        EXPECT_TRUE(TMessageLoop::PostMessage(window.Handle(), kMsgA, 42, 0));
    });
    waiting.store(true);
    // Blocks in poll until the other thread's post makes the descriptor readable.
    EXPECT_TRUE(LoopFdReadable(2s));
    poster.join();

    TWndHandle wnd = 0;
    TMessage msg;
    // GetMessage and DispatchMessage are called by hand here to check the handle and WParam that
    // the post carried.
    ASSERT_TRUE(Loop().GetMessage(wnd, msg));
    EXPECT_EQ(wnd, window.Handle());
    EXPECT_EQ(msg.WParam, 42u);
    Loop().DispatchMessage(wnd, msg);
    EXPECT_EQ(window.Messages.size(), 1u);
}

// 4 threads each post 2000 messages, 8000 in all, with the thread index in WParam and a running
// count in LParam, so the order of each thread can be checked.
TEST_F(TMessageLoopTest, ManyPostersLoseNothing)
{
    TMessageRecorder window;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                TMessageLoop::PostMessage(window.Handle(), kMsgA, static_cast<std::uintptr_t>(t),
                                          i);
        });
    }
    EXPECT_TRUE(RunUntil([&] { return window.Messages.size() == kThreads * kPerThread; }));
    for (auto& poster : posters)
        poster.join();
    // Each poster's messages keep their order.
    std::vector<std::intptr_t> next(kThreads, 0);
    for (const auto& recorded : window.Messages)
        EXPECT_EQ(recorded.Msg.LParam, next[recorded.Msg.WParam]++);
}

// A message posted while ProcessPending runs waits for the next call. ProcessPending returns true
// when it handled something and false when the queue was empty.
TEST_F(TMessageLoopTest, ProcessPendingLeavesLaterPostsForTheNextCallButKeepsFdReadable)
{
    TMessageRecorder window;
    window.OnMessage = [&](TMessage& msg) {
        if (msg.Msg == kMsgA)
            window.Post(kMsgB);
    };
    ASSERT_TRUE(window.Post(kMsgA));
    EXPECT_TRUE(Loop().ProcessPending());
    ASSERT_EQ(window.Messages.size(), 1u);
    // A GUI waiting on the descriptor comes back for the message posted meanwhile.
    EXPECT_TRUE(LoopFdReadable());
    EXPECT_TRUE(Loop().ProcessPending());
    ASSERT_EQ(window.Messages.size(), 2u);
    EXPECT_FALSE(Loop().ProcessPending());
    EXPECT_FALSE(LoopFdReadable());
}

TEST_F(TMessageLoopTest, QuitEndsGetMessageAndIsReportedByProcessPending)
{
    TMessageRecorder window;
    Loop().PostQuit();
    TWndHandle wnd = 0;
    TMessage msg;
    // After PostQuit, GetMessage returns false instead of a message.
    EXPECT_FALSE(Loop().GetMessage(wnd, msg));

    // A quit posted to a window counts as well; the batch stops there and
    // what follows stays announced on the descriptor.
    ASSERT_TRUE(window.Post(WM_QUIT));
    ASSERT_TRUE(window.Post(kMsgA));
    EXPECT_TRUE(Loop().ProcessPending());
    EXPECT_TRUE(Loop().TakeQuitRequest());
    EXPECT_FALSE(Loop().TakeQuitRequest());
    EXPECT_TRUE(window.Messages.empty());
    EXPECT_TRUE(LoopFdReadable());
    Drain();
    EXPECT_EQ(window.Messages.size(), 1u);
}

// Both messages are still recorded even though each handler throws, and the int thrown by the
// descriptor callback is swallowed too. With EPOLLET, one written byte gives exactly one callback.
TEST_F(TMessageLoopTest, ExceptionsNeverLeaveTheLoop)
{
    TMessageRecorder window;
    window.OnMessage = [](TMessage&) { throw std::runtime_error("handler failed"); };
    TPipe pipe;
    int fdCalls = 0;
    Loop().WatchFd(pipe.Read.Get(), EPOLLIN | EPOLLET, [&](std::uint32_t) {
        ++fdCalls;
        throw 7; // not even a std::exception
    });
    ASSERT_TRUE(window.Post(kMsgA));
    ASSERT_TRUE(window.Post(kMsgB));
    pipe.Fill();
    EXPECT_NO_THROW(Drain());
    EXPECT_EQ(window.Messages.size(), 2u);
    EXPECT_EQ(fdCalls, 1);
    Loop().UnwatchFd(pipe.Read.Get());
}

// The message is posted before the pipe is filled, and the readiness is delivered after it.
TEST_F(TMessageLoopTest, ReadinessIsQueuedBehindEarlierPosts)
{
    TMessageRecorder window;
    TPipe pipe;
    std::vector<std::string> order;
    window.OnMessage = [&](TMessage&) { order.push_back("message"); };
    Loop().WatchFd(pipe.Read.Get(), EPOLLIN | EPOLLET, [&](std::uint32_t events) {
        EXPECT_TRUE(events & EPOLLIN);
        order.push_back("readable");
    });
    ASSERT_TRUE(window.Post(kMsgA));
    pipe.Fill();
    Drain();
    EXPECT_EQ(order, (std::vector<std::string>{"message", "readable"}));
    Loop().UnwatchFd(pipe.Read.Get());
}

TEST_F(TMessageLoopTest, NoCallbackAfterUnwatchEvenWhenAlreadyCollected)
{
    TMessageRecorder window;
    TPipe pipe;
    int calls = 0;
    Loop().WatchFd(pipe.Read.Get(), EPOLLIN | EPOLLET, [&](std::uint32_t) { ++calls; });
    // The readiness is collected behind this message, whose handler unwatches.
    window.OnMessage = [&](TMessage&) { Loop().UnwatchFd(pipe.Read.Get()); };
    ASSERT_TRUE(window.Post(kMsgA));
    pipe.Fill();
    Drain();
    EXPECT_EQ(window.Messages.size(), 1u);
    EXPECT_EQ(calls, 0);

    // Watching the same number again starts afresh; a callback may unwatch
    // itself and still use what it captured.
    auto counter = std::make_shared<int>(0);
    // This watch has no EPOLLET, so the byte left unread in the pipe makes it fire. The callback
    // unwatches itself, and calls stays at 1 even though the byte is still there. The shared_ptr
    // captured by value keeps the counter alive while the callback runs.
    Loop().WatchFd(pipe.Read.Get(), EPOLLIN, [&, counter](std::uint32_t) {
        Loop().UnwatchFd(pipe.Read.Get());
        ++*counter;
        ++calls;
    });
    EXPECT_TRUE(RunUntil([&] { return calls == 1; }));
    Drain();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(*counter, 1);
}

TEST_F(TMessageLoopTest, ModifyFdChangesTheWatchedEvents)
{
    TPipe pipe;
    std::uint32_t seen = 0;
    int calls = 0;
    // An event mask of 0 gives no callbacks, even though the write end is writable.
    Loop().WatchFd(pipe.Write.Get(), 0, [&](std::uint32_t events) {
        seen = events;
        ++calls;
    });
    Drain();
    EXPECT_EQ(calls, 0);
    // The write end of an empty pipe is writable, so with the new mask one edge-triggered call
    // arrives with EPOLLOUT.
    Loop().ModifyFd(pipe.Write.Get(), EPOLLOUT | EPOLLET);
    EXPECT_TRUE(RunUntil([&] { return calls == 1; }));
    EXPECT_TRUE(seen & EPOLLOUT);
    Loop().UnwatchFd(pipe.Write.Get());
    // Once the descriptor is unwatched, ModifyFd throws std::system_error.
    EXPECT_THROW(Loop().ModifyFd(pipe.Write.Get(), EPOLLOUT), std::system_error);
}

TEST_F(TMessageLoopTest, WindowTimerTicksUntilKilled)
{
    TMessageRecorder window;
    // Timer id 77 fires every 5 ms as WM_TIMER with the id in WParam; TimerCount counts the active
    // timers.
    ASSERT_TRUE(Loop().SetTimer(window.Handle(), 77, 5));
    EXPECT_EQ(Loop().TimerCount(), 1u);
    ASSERT_TRUE(RunUntil([&] { return window.Messages.size() >= 3; }));
    for (const auto& recorded : window.Messages) {
        EXPECT_EQ(recorded.Msg.Msg, WM_TIMER);
        EXPECT_EQ(recorded.Msg.WParam, 77u);
    }
    Loop().KillTimer(window.Handle(), 77);
    EXPECT_EQ(Loop().TimerCount(), 0u);
    // A timer cannot be set for handle 0.
    EXPECT_FALSE(Loop().SetTimer(0, 1, 5));
}

TEST_F(TMessageLoopTest, KilledTimerLosesTheTickThatAlreadyWaits)
{
    TMessageRecorder window;
    TMessageRecorder killer;
    // With a 1 ms period, the readable descriptor shows that the tick is due before the killer
    // message is posted.
    ASSERT_TRUE(Loop().SetTimer(window.Handle(), 5, 1));
    ASSERT_TRUE(LoopFdReadable(2s)); // the timer has expired
    // Queued ahead of the tick, so the tick is collected behind it.
    killer.OnMessage = [&](TMessage&) { Loop().KillTimer(window.Handle(), 5); };
    ASSERT_TRUE(killer.Post(kMsgA));
    Drain();
    EXPECT_EQ(killer.Messages.size(), 1u);
    EXPECT_TRUE(window.Messages.empty());
}

// Destroying a window removes both of its timers, without any KillTimer call.
TEST_F(TMessageLoopTest, DestroyingAWindowKillsItsTimers)
{
    {
        TMessageRecorder window;
        ASSERT_TRUE(Loop().SetTimer(window.Handle(), 1, 1000));
        ASSERT_TRUE(Loop().SetTimer(window.Handle(), 2, 1000));
        EXPECT_EQ(Loop().TimerCount(), 2u);
    }
    EXPECT_EQ(Loop().TimerCount(), 0u);
}

// Registered numbers are at or above 0xC000, differ for different names, and stay the same from
// another thread.
TEST(RegisterWindowMessage, OneFixedNumberPerNameForTheProcess)
{
    const std::uint32_t first = RegisterWindowMessage("TAMBERLUX_TEST_ONE");
    const std::uint32_t second = RegisterWindowMessage("TAMBERLUX_TEST_TWO");
    EXPECT_GE(first, 0xC000u);
    EXPECT_GE(second, 0xC000u);
    EXPECT_NE(first, second);
    std::uint32_t fromThread = 0;
    std::thread([&] { fromThread = RegisterWindowMessage("TAMBERLUX_TEST_ONE"); }).join();
    EXPECT_EQ(fromThread, first);
}

// An empty function restores the real source. The unsigned difference of two real readings stays
// small even if the count wraps between them.
TEST(TickCount, TestsCanReplaceTheSource)
{
    SetTickSourceForTesting([] { return 0xFFFF'FFF0u; });
    EXPECT_EQ(GetTickCount32(), 0xFFFF'FFF0u);
    SetTickSourceForTesting({});
    const std::uint32_t before = GetTickCount32();
    EXPECT_NE(before, 0xFFFF'FFF0u);
    EXPECT_LE(static_cast<std::uint32_t>(GetTickCount32() - before), 1000u);
}

// While a hook is set, RunMessagePump calls the hook instead of dispatching, and the message waits
// until the hook is cleared.
TEST_F(TMessageLoopTest, PumpUsesTheHookWhenOneIsSet)
{
    TMessageRecorder window;
    int hookCalls = 0;
    SetMessagePumpHook([&] { ++hookCalls; });
    ASSERT_TRUE(window.Post(kMsgA));
    RunMessagePump();
    EXPECT_EQ(hookCalls, 1);
    EXPECT_TRUE(window.Messages.empty());

    SetMessagePumpHook({});
    RunMessagePump();
    EXPECT_EQ(window.Messages.size(), 1u);
}

// Each thread gets its own loop with its own descriptor, and repeated calls on one thread return
// the same loop.
TEST(TMessageLoop, EachThreadHasItsOwnLoop)
{
    TMessageLoop* mine = &TMessageLoop::ForCurrentThread();
    TMessageLoop* other = nullptr;
    int otherFd = -1;
    std::thread([&] {
        other = &TMessageLoop::ForCurrentThread();
        otherFd = other->Fd();
    }).join();
    EXPECT_NE(mine, other);
    EXPECT_NE(mine->Fd(), -1);
    EXPECT_NE(otherFd, -1);
    EXPECT_EQ(&TMessageLoop::ForCurrentThread(), mine);
}

// Moving from a TUniqueFd leaves the source invalid. Move-assigning closes the descriptor held
// before (fds[0]), which fcntl then rejects. Release hands the number back, and the caller must
// close it.
TEST(TUniqueFd, ClosesOnceAndMoves)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    TUniqueFd a(fds[0]);
    TUniqueFd b(fds[1]);
    TUniqueFd moved(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(moved.Get(), fds[0]);
    moved = std::move(b);
    EXPECT_EQ(moved.Get(), fds[1]);
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1); // the first one was closed by the assignment
    const int raw = moved.Release();
    EXPECT_FALSE(moved.Valid());
    EXPECT_EQ(::close(raw), 0);
}
