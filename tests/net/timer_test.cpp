/*
 * Tests timers that deliver ticks on the owner window's thread. TOrvoTimer arms on the calling
 * thread's loop, while TOrvoThreadTimer arms on a clock from TOrvoClockPool whose thread posts
 * ticks back. TFakeTicks replaces the tick source, so tests set the time exactly and can wait for
 * clock-thread passes. TTimerTest gives each test an owner with a window and checks in TearDown
 * that no loop timer is left. The cases cover arming rules, wrap of the 32-bit counter,
 * configuration errors, destruction while ticks are queued, and clock thread lifetime.
 */
#include "net/support/loop_test.h"
#include "net/timer.h"
#include "net/wnd_control.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Replaces the tick count for a test. Reads by the clock thread are counted,
// so a test can wait for a clock pass that saw a value it set.
class TFakeTicks
{
public:
    // FMain is the constructing thread. Only reads from other threads are counted, so the test's
    // own reads, such as stamping LastEvent, do not look like clock passes.
    explicit TFakeTicks(std::uint32_t start) : FNow(start), FMain(std::this_thread::get_id())
    {
        // The lambda captures this, so this object must outlive every read of the tick source.
        SetTickSourceForTesting([this] {
            if (std::this_thread::get_id() != FMain) {
                std::scoped_lock lock(FLock);
                ++FClockReads;
                FRead.notify_all();
            }
            return FNow.load();
        });
    }
    // Replaces the lambda that refers to this object before the object is destroyed.
    ~TFakeTicks() { SetTickSourceForTesting({}); }
    TFakeTicks(const TFakeTicks&) = delete;
    TFakeTicks& operator=(const TFakeTicks&) = delete;

    std::uint32_t Now() const { return FNow.load(); }
    void Set(std::uint32_t now) { FNow.store(now); }
    // fetch_add wraps modulo 2^32, like a real tick counter.
    void Advance(std::uint32_t ms) { FNow.fetch_add(ms); }

    // Waits, without dispatching anything, until a clock pass that read the
    // current value has completed: the pass after it has begun.
    bool WaitForClockPass()
    {
        std::unique_lock lock(FLock);
        // Two more reads are needed. The first may belong to a pass that began before the new
        // value was set; the second begins a pass after one that surely saw it.
        const std::uint64_t target = FClockReads + 2;
        // Gives false if 2 s pass without those reads, for example when no clock thread is
        // running.
        return FRead.wait_for(lock, 2s, [&] { return FClockReads >= target; });
    }

private:
    std::atomic<std::uint32_t> FNow;
    std::thread::id FMain;
    std::mutex FLock;
    std::condition_variable FRead;
    std::uint64_t FClockReads = 0;
};

// Only EOrvoTimerException is caught; any other exception propagates and fails the test.
std::string TimerErrorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const EOrvoTimerException& e) {
        return e.what();
    }
    return "<no exception>";
}

class TTimerTest : public LoopTest
{
protected:
    // Handle() gives the owner its window. The detached control in ConfigurationErrors never calls
    // it, and its timers report No window available.
    TTimerTest() { FOwner.Handle(); }
    void TearDown() override
    {
        // Drain runs pending work before the count, so a timer whose release is still queued does
        // not show as left behind.
        Drain();
        EXPECT_EQ(Loop().TimerCount(), 0u);
    }

    TOrvoWndControl FOwner;
};

} // namespace

TEST(TicksElapsed, CountsExactlyAcrossTheWrap)
{
    struct Case
    {
        const char* name;
        std::uint32_t since;
        std::uint32_t now;
        std::uint32_t elapsed;
    };
    // Example: 0xFFFFFE0C is 500 ticks short of the wrap, so 1000 after the wrap gives 1500. The
    // longest span, from 1 back to 0, is 2^32-1.
    constexpr Case kCases[] = {
        {"no time", 1000, 1000, 0},
        {"plain", 1000, 11000, 10000},
        {"one tick to the wrap", 0xFFFFFFFFu, 0, 1},
        {"ten ticks across the wrap", 0xFFFFFFFBu, 5, 10},
        {"from the wrap", 0, 1, 1},
        {"a whole second across", 0xFFFFFE0Cu, 1000, 1500},
        {"longest span", 1, 0, 0xFFFFFFFFu},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TicksElapsed(c.since, c.now), c.elapsed);
    }
}

TEST_F(TTimerTest, WindowTimerTicksInTheOwnersThreadUntilDisabled)
{
    TOrvoTimer timer(&FOwner);
    EXPECT_EQ(timer.Interval(), 1000u);
    EXPECT_TRUE(timer.Enabled());
    // Not yet armed, because OnTimer is unset; ArmingRules shows that arming needs a nonzero
    // interval, OnTimer and enabled.
    EXPECT_EQ(Loop().TimerCount(), 0u); // nothing to call yet
    int ticks = 0;
    timer.SetInterval(5);
    timer.SetOnTimer([&](TOrvoTimer& sender) {
        EXPECT_EQ(&sender, &timer);
        EXPECT_EQ(CurrentThreadId(), FOwner.ThreadID());
        ++ticks;
    });
    EXPECT_TRUE(RunUntil([&] { return ticks >= 3; }));
    timer.SetEnabled(false);
    EXPECT_EQ(Loop().TimerCount(), 0u);
}

TEST_F(TTimerTest, ArmingRules)
{
    struct Case
    {
        const char* name;
        bool threadTimer;
        std::uint32_t interval;
        bool assignOnTimer;
        bool enabled;
        bool armed;
    };
    constexpr Case kCases[] = {
        {"window: all set", false, 50, true, true, true},
        {"window: interval 0", false, 0, true, true, false},
        {"window: no OnTimer", false, 50, false, true, false},
        {"window: disabled", false, 50, true, false, false},
        {"thread: all set", true, 200, true, true, true},
        {"thread: interval 0", true, 0, true, true, false},
        {"thread: no OnTimer", true, 200, false, true, false},
        {"thread: disabled", true, 200, true, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TOrvoTimer> timer;
        // Declared inside the loop, so each case's timer is destroyed before the next case counts.
        if (c.threadTimer)
            timer = std::make_unique<TOrvoThreadTimer>(&FOwner);
        else
            timer = std::make_unique<TOrvoTimer>(&FOwner);
        timer->SetInterval(c.interval);
        timer->SetEnabled(c.enabled);
        if (c.assignOnTimer)
            timer->SetOnTimer([](TOrvoTimer&) {});
        // Thread timers register with their clock; window timers register with the loop.
        if (c.threadTimer)
            EXPECT_EQ(static_cast<TOrvoThreadTimer&>(*timer).Clock().TimerCount(),
                      c.armed ? 1u : 0u);
        else
            EXPECT_EQ(Loop().TimerCount(), c.armed ? 1u : 0u);
    }
}

TEST_F(TTimerTest, OnlyEffectiveChangesRestartTheInterval)
{
    // Creating the timer stamps LastEvent with the fake tick, 1000.
    TFakeTicks ticks(1000);
    TOrvoTimer timer(&FOwner);
    timer.SetOnTimer([](TOrvoTimer&) {});
    EXPECT_EQ(timer.LastEvent(), 1000u);

    ticks.Set(2000);
    timer.SetEnabled(true);
    // Enabling an enabled timer and setting the unchanged 1000 ms interval are no-ops, so
    // LastEvent stays 1000.
    timer.SetInterval(1000);
    EXPECT_EQ(timer.LastEvent(), 1000u);

    // Assigning OnTimer again counts as a change and restamps at 2000.
    timer.SetOnTimer([](TOrvoTimer&) {});
    EXPECT_EQ(timer.LastEvent(), 2000u);

    ticks.Set(3000);
    // A new interval restamps at 3000; the timer is still armed once on the loop.
    timer.SetInterval(500);
    EXPECT_EQ(timer.LastEvent(), 3000u);
    EXPECT_EQ(Loop().TimerCount(), 1u);
}

TEST_F(TTimerTest, ConfigurationErrors)
{
    // Both timer kinds reject a null owner in the constructor.
    EXPECT_EQ(TimerErrorOf([] { TOrvoTimer timer(nullptr); }), "Owner not assigned");
    EXPECT_EQ(TimerErrorOf([] { TOrvoThreadTimer timer(nullptr); }), "Owner not assigned");

    TOrvoWndControl detached;
    TOrvoTimer timer(&detached);
    TOrvoThreadTimer threadTimer(&detached);
    EXPECT_EQ(TimerErrorOf([&] { timer.SetOnTimer([](TOrvoTimer&) {}); }), "No window available");
    EXPECT_EQ(TimerErrorOf([&] { timer.SetEnabled(false); }), "No window available");
    EXPECT_EQ(TimerErrorOf([&] { threadTimer.SetInterval(5); }), "No window available");
    timer.SetEnabled(true); // no change: nothing is checked
}

TEST_F(TTimerTest, DestroyedWindowTimerGetsNoTickThatWasAlreadyQueued)
{
    auto timer = std::make_unique<TOrvoTimer>(&FOwner);
    int ticks = 0;
    timer->SetInterval(1);
    timer->SetOnTimer([&](TOrvoTimer&) { ++ticks; });
    // With a 1 ms interval the loop's descriptor soon becomes readable; the tick is not dispatched
    // yet.
    ASSERT_TRUE(LoopFdReadable(2s)); // expired: collected with the next batch

    // This message is queued ahead of the tick and destroys the timer.
    TMessageRecorder killer;
    killer.OnMessage = [&](TMessage&) { timer.reset(); };
    // The handler resets the unique_ptr during Drain; ticks staying 0 shows the due tick then
    // found no timer.
    ASSERT_TRUE(killer.Post(WM_USER));
    Drain();
    EXPECT_EQ(killer.Messages.size(), 1u);
    EXPECT_EQ(ticks, 0);
}

TEST_F(TTimerTest, TickForADeadTimerIdentityIsDropped)
{
    // A stale tick naming a timer that no longer exists reaches nobody.
    std::uintptr_t staleIdentity;
    {
        TOrvoTimer timer(&FOwner);
        // UID is the identity that ticks carry in wParam; once the scope ends, no timer holds it.
        staleIdentity = timer.UID();
    }
    // Both tick kinds are posted with the stale identity. The test passes when Drain dispatches
    // them without failing.
    ASSERT_TRUE(TMessageLoop::PostMessage(FOwner.Handle(), WM_TIMER, staleIdentity, 0));
    ASSERT_TRUE(TMessageLoop::PostMessage(FOwner.Handle(), ThreadTimerMsg(), staleIdentity, 7));
    Drain();
}

TEST_F(TTimerTest, HandlerMayDestroyItsOwnTimer)
{
    // Own passes ownership to FOwner and returns a reference to the timer.
    TOrvoTimer& timer = FOwner.Own(std::make_unique<TOrvoTimer>(&FOwner));
    int ticks = 0;
    timer.SetInterval(1);
    timer.SetOnTimer([&](TOrvoTimer& sender) {
        ++ticks;
        // The handler frees its own timer; afterwards both the owner's components and the loop's
        // timers are empty.
        FOwner.FreeComponent(sender);
    });
    EXPECT_TRUE(RunUntil([&] { return ticks == 1; }));
    EXPECT_EQ(FOwner.ComponentCount(), 0u);
    EXPECT_EQ(Loop().TimerCount(), 0u);
}

TEST_F(TTimerTest, OwnerGoingFirstStopsItsTimers)
{
    auto owner = std::make_unique<TOrvoWndControl>();
    owner->Handle();
    // One timer is owned by the control and one is held by the test, and both are armed on the
    // loop.
    owner->Own(std::make_unique<TOrvoTimer>(owner.get())).SetOnTimer([](TOrvoTimer&) {
        FAIL() << "tick after the owner went";
    });
    TOrvoTimer survivor(owner.get()); // kept here, outliving its owner
    survivor.SetOnTimer([](TOrvoTimer&) { FAIL() << "tick after the owner went"; });
    EXPECT_EQ(Loop().TimerCount(), 2u);

    // Destroying the owner disarms both timers, nulls the survivor's control, and makes later
    // changes to it fail.
    owner.reset();
    EXPECT_EQ(Loop().TimerCount(), 0u);
    EXPECT_EQ(survivor.OrvoWndControl(), nullptr);
    EXPECT_EQ(TimerErrorOf([&] { survivor.SetInterval(10); }), "No window available");
}

TEST_F(TTimerTest, ThreadTimerTicksInTheOwnersThread)
{
    TFakeTicks ticks(5000);
    TOrvoThreadTimer timer(&FOwner);
    int count = 0;
    std::uint32_t handledIn = 0;
    timer.SetInterval(200);
    timer.SetOnTimer([&](TOrvoTimer& sender) {
        EXPECT_EQ(&sender, &timer);
        handledIn = CurrentThreadId();
        ++count;
    });
    // Assigning OnTimer armed the timer, which started the clock thread.
    EXPECT_TRUE(timer.Clock().HasThread());
    // After a full clock pass at 5000, Drain shows that no tick was posted before the 200 ms
    // interval elapsed.
    ASSERT_TRUE(ticks.WaitForClockPass());
    Drain();
    EXPECT_EQ(count, 0); // not due yet

    // 5200 is exactly one interval after arming at 5000, which is enough to fire.
    ticks.Advance(200);
    EXPECT_TRUE(RunUntil([&] { return count == 1; }));
    EXPECT_EQ(handledIn, CurrentThreadId());
}

TEST_F(TTimerTest, AtMostOneThreadTimerTickWaits)
{
    TFakeTicks ticks(0);
    TOrvoThreadTimer timer(&FOwner);
    int count = 0;
    timer.SetInterval(100);
    timer.SetOnTimer([&](TOrvoTimer&) { ++count; });
    // Each of the three clock passes sees a tick overdue by seconds, yet only one tick is
    // delivered.
    for (int i = 0; i < 3; ++i) {
        ticks.Advance(1000);
        ASSERT_TRUE(ticks.WaitForClockPass());
    }
    Drain();
    EXPECT_EQ(count, 1);
}

TEST_F(TTimerTest, SlowThreadTimerHandlerPushesTheNextTick)
{
    TFakeTicks ticks(10'000);
    TOrvoThreadTimer timer(&FOwner);
    int count = 0;
    timer.SetInterval(300);
    timer.SetOnTimer([&](TOrvoTimer&) {
        ++count;
        // Advancing inside the handler stands for a slow handler: the clock reads 11,300 when it
        // returns.
        if (count == 1)
            ticks.Advance(1000); // the handler takes a second
    });
    ticks.Set(10'300);
    ASSERT_TRUE(RunUntil([&] { return count == 1; }));
    EXPECT_EQ(ticks.Now(), 11'300u);

    // Due one interval after the handler finished, not after the tick was posted.
    ticks.Set(11'599);
    ASSERT_TRUE(ticks.WaitForClockPass());
    Drain();
    EXPECT_EQ(count, 1);
    // 11,600 is a full 300 ms after the handler finished.
    ticks.Set(11'600);
    EXPECT_TRUE(RunUntil([&] { return count == 2; }));
}

TEST_F(TTimerTest, ThreadTimerKeepsTickingAcrossTheCounterWrap)
{
    // The start is 256 ticks short of the wrap, so 0x10 is 272 ms later and 0x30 is 304 ms later.
    TFakeTicks ticks(0xFFFF'FF00u);
    TOrvoThreadTimer timer(&FOwner);
    int count = 0;
    timer.SetInterval(300);
    timer.SetOnTimer([&](TOrvoTimer&) { ++count; });

    ticks.Set(0x10); // 272 ms later, past the wrap
    ASSERT_TRUE(ticks.WaitForClockPass());
    Drain();
    EXPECT_EQ(count, 0);
    ticks.Set(0x30); // 304 ms later
    EXPECT_TRUE(RunUntil([&] { return count == 1; }));
}

TEST_F(TTimerTest, DestroyedThreadTimerGetsNoQueuedTick)
{
    TFakeTicks ticks(0);
    auto timer = std::make_unique<TOrvoThreadTimer>(&FOwner);
    int count = 0;
    timer->SetInterval(100);
    timer->SetOnTimer([&](TOrvoTimer&) { ++count; });
    ticks.Advance(500);
    // A readable descriptor means the clock thread has posted the tick; the timer is destroyed
    // before Drain dispatches it.
    ASSERT_TRUE(LoopFdReadable(2s)); // the tick has been posted
    timer.reset();
    Drain();
    EXPECT_EQ(count, 0);
}

TEST_F(TTimerTest, RaisingTimerHandlerReachesTheWindowAndTheNextTickStillComes)
{
    TFakeTicks ticks(0);
    TOrvoThreadTimer timer(&FOwner);
    int count = 0;
    int failures = 0;
    // The owner's window handler receives the exception thrown by OnTimer.
    FOwner.WndHandler()->OnBgException = [&](TOrvoWndHandler&, const std::exception& e, bool&) {
        EXPECT_STREQ(e.what(), "tick failed");
        ++failures;
    };
    timer.SetInterval(100);
    timer.SetOnTimer([&](TOrvoTimer&) {
        if (++count == 1)
            throw std::runtime_error("tick failed");
    });
    ticks.Advance(100);
    ASSERT_TRUE(RunUntil([&] { return count == 1; }));
    EXPECT_EQ(failures, 1);
    ticks.Advance(100);
    EXPECT_TRUE(RunUntil([&] { return count == 2; }));
    // Cleared because the lambda refers to this test's locals, while FOwner is destroyed later
    // with the fixture.
    FOwner.WndHandler()->OnBgException = {};
}

TEST_F(TTimerTest, ClockThreadLivesOnlyWhileTimersAreArmed)
{
    // Counting from 0 requires every earlier test to have released its clocks.
    EXPECT_EQ(TOrvoClockPool::ClockCountForTesting(), 0u);
    {
        TOrvoThreadTimer timer(&FOwner);
        // Creating a thread timer takes a clock from the pool, but no thread starts until the
        // timer is armed.
        EXPECT_EQ(TOrvoClockPool::ClockCountForTesting(), 1u);
        EXPECT_FALSE(timer.Clock().HasThread());
        timer.SetOnTimer([](TOrvoTimer&) {});
        EXPECT_TRUE(timer.Clock().HasThread());
        timer.SetEnabled(false);
        EXPECT_FALSE(timer.Clock().HasThread());

        // Kept alive, the thread sleeps when the last timer goes and serves
        // the next arming.
        timer.SetKeepThreadAlive(true);
        timer.SetEnabled(true);
        timer.SetEnabled(false);
        // With keep-alive, disarming the only timer leaves the thread running.
        EXPECT_TRUE(timer.Clock().HasThread());
        timer.SetEnabled(true);
        EXPECT_EQ(timer.Clock().TimerCount(), 1u);
        // Turned off again so that destroying the timer lets the pool release the clock.
        timer.SetKeepThreadAlive(false);
    }
    EXPECT_EQ(TOrvoClockPool::ClockCountForTesting(), 0u);
}

TEST_F(TTimerTest, OneClockServesAThousandTimers)
{
    std::vector<std::unique_ptr<TOrvoThreadTimer>> timers;
    for (int i = 0; i < 1001; ++i)
        timers.push_back(std::make_unique<TOrvoThreadTimer>(&FOwner));
    // Timers 0 and 999 share one clock and timer 1000 gets a second one.
    EXPECT_EQ(TOrvoClockPool::ClockCountForTesting(), 2u);
    EXPECT_EQ(&timers[0]->Clock(), &timers[999]->Clock());
    EXPECT_NE(&timers[0]->Clock(), &timers[1000]->Clock());
    // Destroying every timer releases both clocks.
    timers.clear();
    EXPECT_EQ(TOrvoClockPool::ClockCountForTesting(), 0u);
}
