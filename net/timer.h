#pragma once
// Timers whose OnTimer handlers run in the thread of an owning
// TOrvoWndControl, through that owner's hidden window.
//
// TOrvoTimer arms a loop timer on the owner's window; its ticks arrive as
// WM_TIMER carrying the timer's identity. TOrvoThreadTimer has its ticks
// posted by a clock thread (TOrvoClockThread) that serves up to 1000 timers
// at a 100 ms resolution; the thread exists only while timers are armed
// (or, with KeepThreadAlive, sleeps once the last one is killed).
//
// Rules every tick keeps: it runs in the owner's thread; a destroyed timer
// gets none (ticks carry an identity that the routing checks); at most one
// tick of a thread timer waits in the queue; and the next thread-timer tick
// comes no earlier than Interval after the previous one was handled, so a
// slow handler pushes the next tick back instead of piling ticks up.
//
// Assigning Enabled, Interval or OnTimer re-arms the timer at once (setting
// Enabled or Interval to its current value does nothing). The owner must be
// attached to its window when the timer is configured. Handlers may change
// or destroy their timer.

#include "net/component.h"
#include "net/message_loop.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

class TOrvoWndControl;
class TOrvoTimer;
class TOrvoClock;
class TOrvoClockPool;

class EOrvoTimerException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

using TOrvoTimerEvent = std::function<void(TOrvoTimer& sender)>;

// Milliseconds from tick `since` to tick `now` of the 32-bit tick count.
// Unsigned subtraction stays exact across one wrap of the counter.
[[nodiscard]] constexpr std::uint32_t TicksElapsed(std::uint32_t since, std::uint32_t now)
{
    return now - since;
}

// The registered message number of thread-timer ticks
// (wParam = the timer, lParam = its identity).
std::uint32_t ThreadTimerMsg();

// "INFINITE": the clock thread sleeps until it is woken.
constexpr std::uint32_t kClockInfinite = 0xFFFF'FFFF;

class TOrvoTimer : public TComponent
{
public:
    explicit TOrvoTimer(TOrvoWndControl* owner);
    ~TOrvoTimer() override;

    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool value);
    std::uint32_t Interval() const { return FInterval; }
    void SetInterval(std::uint32_t value);
    const TOrvoTimerEvent& OnTimer() const { return FOnTimer; }
    void SetOnTimer(TOrvoTimerEvent handler);

    // Tick count of the last arming.
    std::uint32_t LastEvent() const { return FLastEvent; }
    // The identity its ticks carry; 0 once destruction has begun.
    std::uintptr_t UID() const { return FUID; }
    TOrvoWndControl* OrvoWndControl() const { return FOrvoWndControl; }

    // The timer steps of the window routing: true when msg is a tick message
    // (WM_TIMER or the thread-timer message), delivered to a live timer whose
    // identity matches or dropped.
    static bool RouteTick(TMessage& msg);

protected:
    virtual void UpdateTimer();
    virtual void HandleTimerTick(TMessage& msg);
    void Notification(TComponent& component, TOperation operation) override;

    // The owner's window, attached; EOrvoTimerException "No window available" otherwise.
    void CheckOwnerAttached() const;

    std::uintptr_t FUID = 0;
    std::uint32_t FInterval = 1000;
    bool FEnabled = true;
    TOrvoTimerEvent FOnTimer;
    std::uint32_t FLastEvent = 0;
    TOrvoWndControl* FOrvoWndControl = nullptr;
};

class TOrvoThreadTimer : public TOrvoTimer
{
public:
    explicit TOrvoThreadTimer(TOrvoWndControl* owner);
    ~TOrvoThreadTimer() override;

    bool KeepThreadAlive() const;
    void SetKeepThreadAlive(bool value);
    TOrvoClock& Clock() const { return *FClock; }

protected:
    void UpdateTimer() override;
    void HandleTimerTick(TMessage& msg) override;

private:
    friend class TOrvoClock;
    friend class TOrvoClockThread;

    // Guarded by the clock's timer list.
    bool FMsgQueued = false;
    std::uint32_t FQueuedTicks = 0;
    TWndHandle FCurHandle = 0;
    std::uint32_t FArmedInterval = 0; // Interval as armed; what the clock thread reads

    TOrvoClock* FClock = nullptr;
};

// The worker thread of a clock: wakes every FInterval ms and posts the ticks
// that are due. SetInterval and termination wake it through an auto-reset event.
class TOrvoClockThread
{
public:
    TOrvoClockThread(TOrvoClock& clock, std::uint32_t interval);
    ~TOrvoClockThread(); // terminates and joins
    TOrvoClockThread(const TOrvoClockThread&) = delete;
    TOrvoClockThread& operator=(const TOrvoClockThread&) = delete;

    // At least the pool's resolution; kClockInfinite stays infinite.
    void SetInterval(std::uint32_t value);
    std::uint32_t Interval();
    void Terminate();
    bool Terminated() const { return FTerminated.load(); }

private:
    void Execute();
    void Signal();

    TOrvoClock& FClock;
    std::mutex FWakeLock;
    std::condition_variable FWakeUpEvent;
    bool FSignalled = false;
    std::uint32_t FInterval;
    std::atomic<bool> FTerminated{false};
    std::thread FThread; // last: started once everything above exists
};

class TOrvoClock
{
public:
    explicit TOrvoClock(TOrvoClockPool& pool);
    ~TOrvoClock();
    TOrvoClock(const TOrvoClock&) = delete;
    TOrvoClock& operator=(const TOrvoClock&) = delete;

    void SetTimer(TOrvoThreadTimer& timer);
    void KillTimer(TOrvoThreadTimer& timer);
    // The tick of timer was handled: the next interval counts from now.
    void MessageProcessed(TOrvoThreadTimer& timer);

    bool KeepThreadAlive() const { return FKeepThreadAlive.load(); }
    void SetKeepThreadAlive(bool value) { FKeepThreadAlive.store(value); }
    bool HasThread();
    std::size_t TimerCount();

private:
    friend class TOrvoClockThread;

    std::unique_ptr<TOrvoClockThread> FThread;
    TOrvoClockPool& FClockPool;
    std::vector<TOrvoThreadTimer*> FTimerList;
    std::mutex FTimerListLock; // "holding the list"
    std::mutex FCritSecClock;
    std::atomic<bool> FKeepThreadAlive{false};
};

// The process-wide set of clocks; created on first Acquire, freed when its
// last clock goes.
class TOrvoClockPool
{
public:
    static constexpr int kMaxTimerPerClock = 1000;
    static constexpr std::uint32_t kMinTimerRes = 100;

    // A clock with room for one more timer (counted as used).
    static TOrvoClock& Acquire();
    static void Release(TOrvoClock& clock);
    static std::size_t ClockCountForTesting();

    std::uint32_t MinTimerRes() const { return FMinTimerRes; }

private:
    struct TClockEntry
    {
        std::unique_ptr<TOrvoClock> Clock;
        int Users = 0;
    };
    std::vector<TClockEntry> FClockList;
    int FMaxTimerPerClock = kMaxTimerPerClock;
    std::uint32_t FMinTimerRes = kMinTimerRes;
};
