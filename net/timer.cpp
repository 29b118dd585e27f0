/*
 * Runs timer handlers on the thread that owns a TOrvoWndControl, in two ways. A TOrvoTimer arms a
 * loop timer on its owner's hidden window, keyed by its own address. A TOrvoThreadTimer is listed
 * instead in a pooled TOrvoClock, whose TOrvoClockThread wakes at the pool resolution and posts a
 * registered message to the owner's window for each timer that is due. Both kinds enter a
 * process-wide live set on construction and leave it on destruction, and RouteTick checks that set
 * and the identity the message carries before calling HandleTimerTick. A thread timer counts as
 * queued from its post until MessageProcessed, so at most one of its ticks waits at a time.
 */
#include "net/timer.h"

#include "net/wnd_control.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

namespace {

// Messages of the EOrvoTimerException instances thrown below.
constexpr const char* kTextOwnerNotAssigned = "Owner not assigned";
constexpr const char* kTextNoWindow = "No window available";
constexpr const char* kTextNoMoreTimers = "No more timers";
constexpr const char* kTextTimerExists = "Timer already exists";

// A thread timer whose window turned out to be gone: it gets no ticks until
// it is armed again.
constexpr TWndHandle kInvalidWnd = ~TWndHandle{0};

// Every timer alive, so that a tick naming a destroyed one is dropped
// without touching it.
struct TLiveTimers
{
    // Guards Timers against concurrent insert, erase and lookup; IsLive takes it for every check.
    std::mutex Lock;
    std::unordered_set<const TOrvoTimer*> Timers;
};

// A function-local static, so it is built on first use with thread-safe initialisation.
TLiveTimers& LiveTimers()
{
    static TLiveTimers live;
    return live;
}

// Live means the address is still in the set and the current UID equals the identity the message
// carried. A thread timer built later at a freed address is in the set but has a new sequence
// number, so an old tick for that address is still dropped.
bool IsLive(const TOrvoTimer* timer, std::uintptr_t uid)
{
    auto& live = LiveTimers();
    std::scoped_lock lock(live.Lock);
    return live.Timers.contains(timer) && timer->UID() == uid;
}

// Pre-incremented below, so the first thread timer gets identity 1 and no thread timer gets 0, the
// UID of a timer being destroyed.
std::atomic<std::uintptr_t> gThreadTimerSequence{0};

struct TClockPoolHolder
{
    std::mutex Lock;
    std::unique_ptr<TOrvoClockPool> Pool;
};

TClockPoolHolder& ClockPoolHolder()
{
    // The message registry is built first, so it outlives the clock threads
    // that post through it.
    ThreadTimerMsg();
    // Acquire, Release and the test count all go through this holder and hold its Lock for all of
    // their work on the pool.
    static TClockPoolHolder holder;
    return holder;
}

// Runs as the argument of the TComponent base initialiser, so a null owner throws before any base
// is built.
TComponent* RequireOwner(TOrvoWndControl* owner)
{
    if (owner == nullptr)
        throw EOrvoTimerException(kTextOwnerNotAssigned);
    return owner;
}

// For a plain timer the loop-timer id, FUID and the pointer are the same value; RouteTick reads
// both the pointer and the identity of a WM_TIMER tick from WParam.
std::uintptr_t LoopTimerId(const TOrvoTimer* timer)
{
    return reinterpret_cast<std::uintptr_t>(timer);
}

} // namespace

// The name is registered on the first call only. ClockPoolHolder calls this before its own static
// is built, so this static is destroyed after the pool holder.
std::uint32_t ThreadTimerMsg()
{
    static const std::uint32_t msg = RegisterWindowMessage("MARLOWEN_ORVO_THREAD_TIMER");
    return msg;
}

// ---------------------------------------------------------------------------
// TOrvoTimer

TOrvoTimer::TOrvoTimer(TOrvoWndControl* owner)
    : TComponent(RequireOwner(owner)), FUID(LoopTimerId(this)), FOrvoWndControl(owner)
{
    // From here on RouteTick may deliver ticks to this object; a TOrvoThreadTimer then replaces
    // FUID with a sequence number in its own constructor.
    auto& live = LiveTimers();
    std::scoped_lock lock(live.Lock);
    live.Timers.insert(this);
}

// The timer leaves the live set first and under its lock, so every IsLive check after this fails
// and a tick routed during or after destruction is dropped.
TOrvoTimer::~TOrvoTimer()
{
    {
        auto& live = LiveTimers();
        std::scoped_lock lock(live.Lock);
        live.Timers.erase(this);
    }
    FUID = 0;
    // The qualified call resolves to the base version here; with FEnabled false it only kills the
    // loop timer and returns.
    if (FOrvoWndControl != nullptr && FOrvoWndControl->ThreadID() != 0) {
        FEnabled = false;
        TOrvoTimer::UpdateTimer();
    }
}

// The timer can be configured only while it has an owner with a non-zero ThreadID. Notification
// clears the owner when it is removed, so every setter throws after that.
void TOrvoTimer::CheckOwnerAttached() const
{
    if (FOrvoWndControl == nullptr || FOrvoWndControl->ThreadID() == 0)
        throw EOrvoTimerException(kTextNoWindow);
}

// An equal value returns before the attach check, so setting the current value never throws, even
// with no window.
void TOrvoTimer::SetEnabled(bool value)
{
    if (value == FEnabled)
        return;
    CheckOwnerAttached();
    FEnabled = value;
    UpdateTimer();
}

void TOrvoTimer::SetInterval(std::uint32_t value)
{
    if (value == FInterval)
        return;
    CheckOwnerAttached();
    FInterval = value;
    UpdateTimer();
}

// This setter has no equality test: every assignment checks the owner and re-arms, which restarts
// the interval from now.
void TOrvoTimer::SetOnTimer(TOrvoTimerEvent handler)
{
    CheckOwnerAttached();
    FOnTimer = std::move(handler);
    UpdateTimer();
}

// The timer is killed first and re-armed only with a non-zero interval, Enabled and a handler, so
// any change restarts the period. With no attached window nothing happens. If the loop refuses,
// Enabled is cleared before the throw, so a later SetEnabled(true) tries again.
void TOrvoTimer::UpdateTimer()
{
    const TWndHandle wnd =
        FOrvoWndControl != nullptr ? FOrvoWndControl->HandleIfAttached() : TWndHandle{0};
    if (wnd == 0)
        return;
    TMessageLoop& loop = TMessageLoop::ForCurrentThread();
    loop.KillTimer(wnd, LoopTimerId(this));
    if (FInterval == 0 || !FEnabled || !FOnTimer)
        return;
    if (!loop.SetTimer(wnd, LoopTimerId(this), FInterval)) {
        FEnabled = false;
        throw EOrvoTimerException(kTextNoMoreTimers);
    }
    // Only a successful arming records LastEvent.
    FLastEvent = GetTickCount32();
}

void TOrvoTimer::HandleTimerTick(TMessage&)
{
    if (!FOnTimer)
        return;
    // A copy runs: the handler may assign OnTimer or destroy the timer.
    TOrvoTimerEvent handler = FOnTimer;
    handler(*this);
}

void TOrvoTimer::Notification(TComponent& component, TOperation operation)
{
    TComponent::Notification(component, operation);
    // The owner goes first (the timer is kept elsewhere): stop ticking on its
    // window while it still has one, and forget it.
    if (operation == TOperation::opRemove && &component == FOrvoWndControl) {
        if (FOrvoWndControl->ThreadID() != 0) {
            FEnabled = false;
            UpdateTimer();
        }
        // From now on the setters throw "No window available" and the destructor skips its kill.
        FOrvoWndControl = nullptr;
    }
}

// Returns true for any tick message, delivered or dropped, so the caller gives a stale tick no
// default handling. For WM_TIMER the identity is WParam, which is a plain timer's address; for the
// thread message it is LParam, the sequence number posted by the clock thread.
bool TOrvoTimer::RouteTick(TMessage& msg)
{
    std::uintptr_t identity;
    if (msg.Msg == WM_TIMER)
        identity = msg.WParam;
    else if (msg.Msg == ThreadTimerMsg())
        identity = static_cast<std::uintptr_t>(msg.LParam);
    else
        return false;
    // Only compared until it is known to be a live timer.
    auto* timer = reinterpret_cast<TOrvoTimer*>(msg.WParam);
    if (IsLive(timer, identity))
        timer->HandleTimerTick(msg);
    return true;
}

// ---------------------------------------------------------------------------
// TOrvoThreadTimer

TOrvoThreadTimer::TOrvoThreadTimer(TOrvoWndControl* owner)
    : TOrvoTimer(owner), FClock(&TOrvoClockPool::Acquire())
{
    // A fresh sequence number replaces the address identity set by the base, so a tick posted for
    // an earlier thread timer at the same address fails the IsLive check.
    FUID = ++gThreadTimerSequence;
}

// The timer is taken off its clock's list, under the lock the clock thread scans with, before the
// clock is given back. Release may destroy the clock and join its thread.
TOrvoThreadTimer::~TOrvoThreadTimer()
{
    FEnabled = false;
    FClock->KillTimer(*this);
    TOrvoClockPool::Release(*FClock);
}

// The setting belongs to the shared clock, so it holds for every timer that clock serves.
bool TOrvoThreadTimer::KeepThreadAlive() const
{
    return FClock->KeepThreadAlive();
}

void TOrvoThreadTimer::SetKeepThreadAlive(bool value)
{
    FClock->SetKeepThreadAlive(value);
}

// The timer is always unlisted first, because SetTimer throws for a timer that is already listed.
// It is then relisted only when enabled, with an interval and a handler; if that fails, the timer
// is left disabled and the exception passes on.
void TOrvoThreadTimer::UpdateTimer()
{
    FClock->KillTimer(*this);
    if (!FEnabled || FInterval == 0 || !FOnTimer)
        return;
    try {
        FClock->SetTimer(*this);
    } catch (...) {
        FEnabled = false;
        throw;
    }
}

void TOrvoThreadTimer::HandleTimerTick(TMessage&)
{
    // FUID and this are captured before the handler runs. If the handler destroys the timer,
    // processed() sees that through IsLive and touches nothing. A tick that arrives while disabled
    // or without a handler still clears the queued flag.
    const std::uintptr_t uid = FUID;
    // The next interval counts from the end of this tick, also when the
    // handler raises, and only if the handler left the timer alive.
    auto processed = [this, uid] {
        if (IsLive(this, uid))
            FClock->MessageProcessed(*this);
    };
    if (FEnabled && FOnTimer) {
        TOrvoTimerEvent handler = FOnTimer;
        try {
            handler(*this);
        } catch (...) {
            processed();
            throw;
        }
    }
    processed();
}

// ---------------------------------------------------------------------------
// TOrvoClockThread

TOrvoClockThread::TOrvoClockThread(TOrvoClock& clock, std::uint32_t interval)
    : FClock(clock), FInterval(interval), FThread([this] { Execute(); })
{
}

// Terminate sets the flag and wakes a sleeping Execute; join then waits for the loop to end, and
// on its way out the loop empties the clock's timer list.
TOrvoClockThread::~TOrvoClockThread()
{
    Terminate();
    if (FThread.joinable())
        FThread.join();
}

// The flag is set under the lock so that a wake-up falling between the waiter's predicate check
// and its wait is not lost. One pending signal is kept until Execute consumes it.
void TOrvoClockThread::Signal()
{
    {
        std::scoped_lock lock(FWakeLock);
        FSignalled = true;
    }
    FWakeUpEvent.notify_one();
}

// For example, SetInterval(30) at resolution 100 stores 100, while kClockInfinite passes through
// unchanged. The signal makes Execute restart its wait with the new value.
void TOrvoClockThread::SetInterval(std::uint32_t value)
{
    {
        std::scoped_lock lock(FWakeLock);
        FInterval =
            value == kClockInfinite ? value : std::max(value, FClock.FClockPool.MinTimerRes());
    }
    Signal();
}

std::uint32_t TOrvoClockThread::Interval()
{
    std::scoped_lock lock(FWakeLock);
    return FInterval;
}

void TOrvoClockThread::Terminate()
{
    FTerminated.store(true);
    Signal();
}

// A signal restarts the round, re-reading FTerminated and the interval; a timeout scans the list.
// For example, at interval 1000, a timer last handled at tick 5000 is posted by the first scan at
// or after tick 6000.
void TOrvoClockThread::Execute()
{
    while (!FTerminated.load()) {
        {
            std::unique_lock lock(FWakeLock);
            bool signalled;
            if (FInterval == kClockInfinite) {
                FWakeUpEvent.wait(lock, [this] { return FSignalled; });
                signalled = true;
            } else {
                signalled = FWakeUpEvent.wait_for(lock, std::chrono::milliseconds(FInterval),
                                                  [this] { return FSignalled; });
            }
            if (signalled) {
                FSignalled = false; // auto-reset
                continue;           // terminated, or a new interval applies
            }
        }
        // One tick count serves the whole scan and is taken before the list lock.
        const std::uint32_t now = GetTickCount32();
        std::scoped_lock list(FClock.FTimerListLock);
        for (TOrvoThreadTimer* timer : FClock.FTimerList) {
            // Checked for each timer, so a Terminate during a long scan stops further posts.
            if (FTerminated.load())
                break;
            if (timer->FCurHandle == kInvalidWnd)
                continue;
            if (timer->FMsgQueued) {
                // A tick still waits: the next interval starts no earlier than now.
                timer->FQueuedTicks = now;
                continue;
            }
            // The difference survives a wrap: queued at 0xFFFFFF00 with now at 0x100 gives 0x200
            // ms.
            const std::uint32_t elapsed = TicksElapsed(timer->FQueuedTicks, now);
            if (elapsed < timer->FArmedInterval)
                continue;
            // After a successful post, later scans only move FQueuedTicks forward until
            // MessageProcessed clears the flag. A failed post marks the window invalid, and that
            // timer gets no ticks until SetTimer reads the handle again.
            if (TMessageLoop::PostMessage(timer->FCurHandle, ThreadTimerMsg(),
                                          reinterpret_cast<std::uintptr_t>(timer),
                                          static_cast<std::intptr_t>(timer->FUID))) {
                timer->FQueuedTicks = now;
                timer->FMsgQueued = true;
            } else {
                timer->FCurHandle = kInvalidWnd;
            }
        }
    }
    // Once the loop ends, the clock's timer list is emptied under its lock.
    std::scoped_lock list(FClock.FTimerListLock);
    FClock.FTimerList.clear();
}

// ---------------------------------------------------------------------------
// TOrvoClock

TOrvoClock::TOrvoClock(TOrvoClockPool& pool) : FClockPool(pool) {}

// This joins the thread before the other members go: FThread is declared first and would otherwise
// be destroyed last, after the list and the locks Execute uses.
TOrvoClock::~TOrvoClock()
{
    FThread.reset();
}

void TOrvoClock::SetTimer(TOrvoThreadTimer& timer)
{
    // FCritSecClock serialises arming, killing and the thread's creation and disposal.
    // FTimerListLock is held only briefly, because the clock thread scans under it.
    std::scoped_lock crit(FCritSecClock);
    if (FThread && FThread->Terminated())
        FThread.reset();
    {
        std::scoped_lock list(FTimerListLock);
        if (std::ranges::find(FTimerList, &timer) != FTimerList.end())
            throw EOrvoTimerException(kTextTimerExists);
    }
    if (!FThread)
        FThread = std::make_unique<TOrvoClockThread>(*this, FClockPool.MinTimerRes());
    {
        std::scoped_lock list(FTimerListLock);
        // The interval counts from now and the tick starts unqueued. The handle and interval are
        // copied into the fields the clock thread reads.
        timer.FQueuedTicks = GetTickCount32();
        timer.FMsgQueued = false;
        TOrvoWndControl* owner = timer.OrvoWndControl();
        timer.FCurHandle = owner != nullptr ? owner->HandleIfAttached() : TWndHandle{0};
        timer.FArmedInterval = timer.Interval();
        FTimerList.push_back(&timer);
    }
    // A thread left sleeping by KillTimer under KeepThreadAlive is woken back to the resolution.
    if (FThread->Interval() == kClockInfinite)
        FThread->SetInterval(FClockPool.MinTimerRes());
}

// Removing a timer that is not listed leaves the list as it was. When the last timer leaves, the
// thread either sleeps at kClockInfinite, with KeepThreadAlive, or is destroyed, which joins it.
void TOrvoClock::KillTimer(TOrvoThreadTimer& timer)
{
    std::scoped_lock crit(FCritSecClock);
    bool empty;
    {
        std::scoped_lock list(FTimerListLock);
        std::erase(FTimerList, &timer);
        empty = FTimerList.empty();
    }
    if (!empty || !FThread)
        return;
    if (FKeepThreadAlive.load())
        FThread->SetInterval(kClockInfinite);
    else
        FThread.reset();
}

// Runs after a tick is handled. For example, if a handler runs for 300 ms on a 1000 ms timer, the
// next post comes no earlier than 1300 ms after the previous one.
void TOrvoClock::MessageProcessed(TOrvoThreadTimer& timer)
{
    std::scoped_lock list(FTimerListLock);
    timer.FMsgQueued = false;
    timer.FQueuedTicks = GetTickCount32();
}

bool TOrvoClock::HasThread()
{
    std::scoped_lock crit(FCritSecClock);
    return FThread != nullptr;
}

std::size_t TOrvoClock::TimerCount()
{
    std::scoped_lock list(FTimerListLock);
    return FTimerList.size();
}

// ---------------------------------------------------------------------------
// TOrvoClockPool

TOrvoClock& TOrvoClockPool::Acquire()
{
    // The first clock with fewer users than FMaxTimerPerClock is reused; otherwise a new clock is
    // appended with one user. For example, with 1000 users on the only clock, the next call
    // creates a second clock.
    auto& holder = ClockPoolHolder();
    std::scoped_lock lock(holder.Lock);
    if (!holder.Pool)
        holder.Pool = std::make_unique<TOrvoClockPool>();
    TOrvoClockPool& pool = *holder.Pool;
    for (auto& entry : pool.FClockList) {
        if (entry.Users < pool.FMaxTimerPerClock) {
            ++entry.Users;
            return *entry.Clock;
        }
    }
    pool.FClockList.push_back(TClockEntry{std::make_unique<TOrvoClock>(pool), 1});
    return *pool.FClockList.back().Clock;
}

// An unknown clock or a missing pool is ignored. Under KeepThreadAlive the last user's count stays
// at 1. A clock that reaches zero users is erased, which destroys it and joins its thread, and the
// pool goes once no clocks remain.
void TOrvoClockPool::Release(TOrvoClock& clock)
{
    auto& holder = ClockPoolHolder();
    std::scoped_lock lock(holder.Lock);
    if (!holder.Pool)
        return;
    auto& list = holder.Pool->FClockList;
    auto it =
        std::ranges::find_if(list, [&](const auto& entry) { return entry.Clock.get() == &clock; });
    if (it == list.end())
        return;
    // A clock that keeps its thread alive is never given up by its last user.
    if (!(clock.KeepThreadAlive() && it->Users == 1))
        --it->Users;
    if (it->Users == 0)
        list.erase(it);
    if (list.empty())
        holder.Pool.reset();
}

std::size_t TOrvoClockPool::ClockCountForTesting()
{
    auto& holder = ClockPoolHolder();
    std::scoped_lock lock(holder.Lock);
    return holder.Pool ? holder.Pool->FClockList.size() : 0;
}
