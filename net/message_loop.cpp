#include "net/message_loop.h"

#include "net/bg_report.h"
#include "net/unique_fd.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// What a queue entry stands for. Timer entries are the loop's own WM_TIMER
// messages (at most one per timer waits); descriptor entries carry readiness
// collected from epoll and run the watch's callback when their turn comes.
enum class TEntryKind : std::uint8_t { Posted, Timer, Fd };

struct TEntry
{
    TWndHandle Wnd = 0;
    TMessage Msg;
    TEntryKind Kind = TEntryKind::Posted;
    std::uint32_t Serial = 0; // descriptor entries: the watch they were collected for
};

struct TTimerKey
{
    TWndHandle Wnd = 0;
    std::uintptr_t Id = 0;
    auto operator<=>(const TTimerKey&) const = default;
};

struct TWindowTimer
{
    std::uint32_t IntervalMs = 0;
    std::int64_t DueNs = 0;
    bool Queued = false; // a WM_TIMER of this timer waits in the queue
};

struct TWatch
{
    std::uint32_t Serial = 0;
    TMessageLoop::TFdCallback Callback;
};

// epoll data of the loop's own descriptors; watched descriptors carry
// (serial << 32 | fd) with a serial that is never 0, so they never match these.
constexpr std::uint64_t kEventFdTag = 1;
constexpr std::uint64_t kTimerFdTag = 2;
constexpr int kEventsPerWait = 64;
constexpr std::size_t kCollectEvery = 64;

std::int64_t MonotonicNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void ThrowErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

// The loop's state. Everything that another thread may reach (the queue, the
// window table, the window timers) sits under FLock; the epoll watches and the
// dispatch bookkeeping belong to the loop's own thread.
class TMessageLoopImpl
{
public:
    TMessageLoopImpl();
    ~TMessageLoopImpl();

    // Makes Fd() readable unless a wake-up is already pending. Posters call it
    // after queuing; the loop clears the flag before it looks at the queue, so
    // a post is never left without either a pending wake-up or a loop that is
    // about to see it.
    void Wake()
    {
        if (!FWakePending.exchange(true, std::memory_order_acq_rel)) {
            const std::uint64_t one = 1;
            while (::write(FEventFd.Get(), &one, sizeof one) < 0 && errno == EINTR) {
            }
        }
    }

    // Called when processing ends: entries left behind (a batch stopped early,
    // posts of the loop's own thread during dispatch) must keep Fd() readable.
    void WakeIfPending()
    {
        bool pending;
        {
            std::scoped_lock lock(FLock);
            pending = !FQueue.empty();
        }
        if (pending)
            Wake();
    }

    // Queues an entry for a window of this loop; false when it is not (any more) one.
    bool Post(TWndHandle wnd, const TMessage& msg)
    {
        std::scoped_lock lock(FLock);
        if (!FWindows.contains(wnd))
            return false;
        FQueue.push_back(TEntry{wnd, msg, TEntryKind::Posted, 0});
        return true;
    }

    void Collect(int timeoutMs);
    bool PopEntry(TEntry& entry);
    void RunFdEntry(const TEntry& entry);
    void Dispatch(TWndHandle wnd, TMessage& msg);
    bool Take(bool block, TWndHandle& wnd, TMessage& msg);
    void ArmTimerFd(); // FLock held
    void RemoveIf(TWndHandle wnd, std::uint32_t msg, const std::uintptr_t* wParam);
    bool SetTimer(TWndHandle wnd, std::uintptr_t id, std::uint32_t intervalMs);
    void KillTimer(TWndHandle wnd, std::uintptr_t id);
    // Forgets a window with its queued messages and timers; the registry entry is the caller's.
    bool DropWindow(TWndHandle wnd);

    // Balances dispatch depth and drops retired watches once the outermost
    // dispatch has returned, so a callback may unwatch its own descriptor.
    struct TDepthGuard
    {
        explicit TDepthGuard(TMessageLoopImpl& loop) : FLoop(loop) { ++FLoop.FDepth; }
        ~TDepthGuard()
        {
            if (--FLoop.FDepth == 0) {
                FLoop.FRetired.clear();
                // A thread blocked in GetMessage looks at its queue before it
                // waits again, so only loops driven from outside (a GUI
                // watching Fd()) need the wake-up for what is still queued.
                if (!FLoop.FBlockingDriver)
                    FLoop.WakeIfPending();
            }
        }
        TMessageLoopImpl& FLoop;
    };

    TUniqueFd FEpoll;
    TUniqueFd FEventFd;
    TUniqueFd FTimerFd;

    std::mutex FLock;
    std::deque<TEntry> FQueue;
    std::unordered_map<TWndHandle, TMessageTarget*> FWindows;
    std::map<TTimerKey, TWindowTimer> FTimers;
    std::set<std::pair<std::int64_t, TTimerKey>> FTimerOrder;
    std::int64_t FTimerFdDue = -1;
    std::atomic<bool> FWakePending{false};
    // Set while the thread's messages are taken by the blocking GetMessage,
    // cleared by the non-blocking forms that an outside poller drives.
    bool FBlockingDriver = false;

    // Owner thread only.
    std::vector<std::unique_ptr<TWatch>> FWatches; // indexed by descriptor
    std::vector<std::unique_ptr<TWatch>> FRetired;
    std::uint32_t FNextSerial = 1;
    int FDepth = 0;
    std::size_t FBatchLeft = 0;
    std::size_t FSinceCollect = 0;
    bool FQuitTaken = false;
};

namespace {

// Process-wide state: which loop owns which window (for posts from other
// threads), the registered message names, the pump hook and the tick source.
struct TLoopRegistry
{
    std::mutex Lock;
    std::unordered_map<TWndHandle, TMessageLoopImpl*> Windows;
    TWndHandle NextHandle = 1; // handles are never reused

    std::mutex NamesLock;
    std::unordered_map<std::string, std::uint32_t> Names;
    std::uint32_t NextName = 0xC000;

    std::mutex HookLock;
    std::function<void()> PumpHook;

    std::mutex TickLock;
    std::function<std::uint32_t()> TickSource;
    std::atomic<bool> HasTickSource{false};
};

TLoopRegistry& Registry()
{
    static TLoopRegistry registry;
    return registry;
}

thread_local TMessageLoopImpl* tCurrentLoop = nullptr;

} // namespace

TMessageLoopImpl::TMessageLoopImpl()
    : FEpoll(::epoll_create1(EPOLL_CLOEXEC)), FEventFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      FTimerFd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))
{
    if (!FEpoll || !FEventFd || !FTimerFd)
        ThrowErrno("message loop descriptors");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kEventFdTag;
    if (::epoll_ctl(FEpoll.Get(), EPOLL_CTL_ADD, FEventFd.Get(), &ev) < 0)
        ThrowErrno("epoll_ctl(eventfd)");
    ev.data.u64 = kTimerFdTag;
    if (::epoll_ctl(FEpoll.Get(), EPOLL_CTL_ADD, FTimerFd.Get(), &ev) < 0)
        ThrowErrno("epoll_ctl(timerfd)");
    Registry(); // built before any loop, so it outlives them all
}

TMessageLoopImpl::~TMessageLoopImpl()
{
    // The thread ends: its windows stop being reachable before the loop goes.
    auto& registry = Registry();
    std::scoped_lock lock(registry.Lock);
    for (const auto& [wnd, target] : FWindows)
        registry.Windows.erase(wnd);
}

void TMessageLoopImpl::Collect(int timeoutMs)
{
    epoll_event events[kEventsPerWait];
    int count = ::epoll_wait(FEpoll.Get(), events, kEventsPerWait, timeoutMs);
    if (count < 0) {
        if (errno != EINTR)
            ThrowErrno("epoll_wait");
        count = 0;
    }
    bool timerFired = false;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kEventFdTag) {
            // Drain the counter first, then clear the flag: a post racing with
            // us either finds the flag still set and its entry is seen below,
            // or sets it again and writes a fresh wake-up.
            std::uint64_t value;
            while (::read(FEventFd.Get(), &value, sizeof value) < 0 && errno == EINTR) {
            }
            FWakePending.store(false, std::memory_order_release);
        } else if (events[i].data.u64 == kTimerFdTag) {
            std::uint64_t expirations;
            while (::read(FTimerFd.Get(), &expirations, sizeof expirations) < 0 && errno == EINTR) {
            }
            timerFired = true;
        }
    }

    std::scoped_lock lock(FLock);
    for (int i = 0; i < count; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag == kEventFdTag || tag == kTimerFdTag)
            continue;
        TEntry entry;
        entry.Kind = TEntryKind::Fd;
        entry.Serial = static_cast<std::uint32_t>(tag >> 32);
        entry.Msg.WParam = static_cast<std::uint32_t>(tag);
        entry.Msg.LParam = events[i].events;
        FQueue.push_back(entry);
    }

    if (FTimerOrder.empty() || (!timerFired && FTimerOrder.begin()->first > MonotonicNs()))
        return;
    // A timer that is late by several intervals still yields one WM_TIMER, and
    // one whose tick still waits yields none: a busy thread is never flooded.
    const std::int64_t now = MonotonicNs();
    while (!FTimerOrder.empty() && FTimerOrder.begin()->first <= now) {
        const TTimerKey key = FTimerOrder.begin()->second;
        FTimerOrder.erase(FTimerOrder.begin());
        TWindowTimer& timer = FTimers.at(key);
        if (!timer.Queued) {
            timer.Queued = true;
            TEntry entry;
            entry.Wnd = key.Wnd;
            entry.Kind = TEntryKind::Timer;
            entry.Msg.Msg = WM_TIMER;
            entry.Msg.WParam = key.Id;
            FQueue.push_back(entry);
        }
        timer.DueNs = now + std::int64_t{timer.IntervalMs} * 1'000'000;
        FTimerOrder.emplace(timer.DueNs, key);
    }
    ArmTimerFd();
}

void TMessageLoopImpl::ArmTimerFd()
{
    const std::int64_t due = FTimerOrder.empty() ? -1 : FTimerOrder.begin()->first;
    if (due == FTimerFdDue)
        return;
    FTimerFdDue = due;
    itimerspec expiry{};
    if (due > 0) {
        expiry.it_value.tv_sec = due / 1'000'000'000;
        expiry.it_value.tv_nsec = due % 1'000'000'000;
    }
    if (::timerfd_settime(FTimerFd.Get(), TFD_TIMER_ABSTIME, &expiry, nullptr) < 0)
        ThrowErrno("timerfd_settime");
}

bool TMessageLoopImpl::PopEntry(TEntry& entry)
{
    std::scoped_lock lock(FLock);
    if (FQueue.empty())
        return false;
    entry = FQueue.front();
    FQueue.pop_front();
    if (entry.Kind == TEntryKind::Timer) {
        auto it = FTimers.find(TTimerKey{entry.Wnd, entry.Msg.WParam});
        if (it != FTimers.end())
            it->second.Queued = false;
    }
    return true;
}

void TMessageLoopImpl::RunFdEntry(const TEntry& entry)
{
    const auto fd = static_cast<std::size_t>(entry.Msg.WParam);
    // A watch that was removed (or replaced) after its readiness was collected
    // has another serial, or none: the stale readiness is dropped.
    if (fd >= FWatches.size() || !FWatches[fd] || FWatches[fd]->Serial != entry.Serial)
        return;
    TWatch* watch = FWatches[fd].get();
    TDepthGuard guard(*this);
    try {
        watch->Callback(static_cast<std::uint32_t>(entry.Msg.LParam));
    } catch (const std::exception& e) {
        // Nothing may escape into the loop: a failing watch is reported.
        ReportUnhandled(e);
    } catch (...) {
        ReportUnhandledUnknown();
    }
}

void TMessageLoopImpl::Dispatch(TWndHandle wnd, TMessage& msg)
{
    TMessageTarget* target = nullptr;
    {
        std::scoped_lock lock(FLock);
        auto it = FWindows.find(wnd);
        if (it != FWindows.end())
            target = it->second;
    }
    if (target == nullptr)
        return;
    TDepthGuard guard(*this);
    try {
        target->HandleMessage(msg);
    } catch (const std::exception& e) {
        // The window routing turns exceptions into background exceptions;
        // whatever still escapes it must not end the loop, and is reported.
        ReportUnhandled(e);
    } catch (...) {
        ReportUnhandledUnknown();
    }
}

bool TMessageLoopImpl::Take(bool block, TWndHandle& wnd, TMessage& msg)
{
    for (;;) {
        if (FBatchLeft == 0) {
            std::size_t queued;
            {
                std::scoped_lock lock(FLock);
                queued = FQueue.size();
            }
            // Readiness and due timers are collected whenever the queue runs
            // dry, and at the latest every kCollectEvery entries while it does
            // not: they take their turn between posted messages without an
            // epoll call per message.
            if (queued == 0 || FSinceCollect >= kCollectEvery) {
                Collect(block && queued == 0 ? -1 : 0);
                FSinceCollect = 0;
                std::scoped_lock lock(FLock);
                queued = FQueue.size();
            }
            if (queued == 0) {
                if (!block)
                    return false;
                continue;
            }
            FBatchLeft = queued;
        }
        TEntry entry;
        if (!PopEntry(entry)) {
            FBatchLeft = 0;
            continue;
        }
        --FBatchLeft;
        ++FSinceCollect;
        if (entry.Kind == TEntryKind::Fd) {
            RunFdEntry(entry);
            continue;
        }
        wnd = entry.Wnd;
        msg = entry.Msg;
        return true;
    }
}

void TMessageLoopImpl::RemoveIf(TWndHandle wnd, std::uint32_t msg, const std::uintptr_t* wParam)
{
    std::scoped_lock lock(FLock);
    std::erase_if(FQueue, [&](const TEntry& entry) {
        if (entry.Kind == TEntryKind::Fd || entry.Wnd != wnd || entry.Msg.Msg != msg ||
            (wParam != nullptr && entry.Msg.WParam != *wParam))
            return false;
        if (entry.Kind == TEntryKind::Timer) {
            auto it = FTimers.find(TTimerKey{entry.Wnd, entry.Msg.WParam});
            if (it != FTimers.end())
                it->second.Queued = false;
        }
        return true;
    });
}

bool TMessageLoopImpl::DropWindow(TWndHandle wnd)
{
    std::scoped_lock lock(FLock);
    if (FWindows.erase(wnd) == 0)
        return false;
    std::erase_if(FQueue, [wnd](const TEntry& entry) {
        return entry.Kind != TEntryKind::Fd && entry.Wnd == wnd;
    });
    auto it = FTimers.lower_bound(TTimerKey{wnd, 0});
    while (it != FTimers.end() && it->first.Wnd == wnd) {
        FTimerOrder.erase({it->second.DueNs, it->first});
        it = FTimers.erase(it);
    }
    ArmTimerFd();
    return true;
}

namespace {

// The loop that owns wnd, or null. Used when a call names a window of another
// thread; the registry lock keeps that loop alive while it is used.
template <class F> bool WithOwningLoop(TWndHandle wnd, F&& action)
{
    auto& registry = Registry();
    std::scoped_lock lock(registry.Lock);
    auto it = registry.Windows.find(wnd);
    if (it == registry.Windows.end())
        return false;
    action(*it->second);
    return true;
}

bool OwnsWindow(TMessageLoopImpl& loop, TWndHandle wnd)
{
    std::scoped_lock lock(loop.FLock);
    return loop.FWindows.contains(wnd);
}

} // namespace

TMessageLoop::TMessageLoop() : FImpl(std::make_unique<TMessageLoopImpl>())
{
    tCurrentLoop = FImpl.get();
}

TMessageLoop::~TMessageLoop()
{
    tCurrentLoop = nullptr;
}

TMessageLoop& TMessageLoop::ForCurrentThread()
{
    thread_local TMessageLoop loop;
    return loop;
}

TWndHandle TMessageLoop::CreateWindowHandle(TMessageTarget& target)
{
    auto& registry = Registry();
    TWndHandle wnd;
    {
        std::scoped_lock lock(registry.Lock);
        wnd = registry.NextHandle++;
        registry.Windows.emplace(wnd, FImpl.get());
    }
    std::scoped_lock lock(FImpl->FLock);
    FImpl->FWindows.emplace(wnd, &target);
    return wnd;
}

void TMessageLoop::DestroyWindowHandle(TWndHandle wnd)
{
    if (wnd == 0)
        return;
    const bool mine = FImpl->DropWindow(wnd);
    auto& registry = Registry();
    std::scoped_lock lock(registry.Lock);
    auto it = registry.Windows.find(wnd);
    if (it == registry.Windows.end())
        return;
    // A window of another thread (windows normally go away in their own
    // thread): that loop's lock makes this safe.
    if (!mine)
        it->second->DropWindow(wnd);
    registry.Windows.erase(it);
}

bool TMessageLoop::PostMessage(TWndHandle wnd, std::uint32_t msg, std::uintptr_t wParam,
                               std::intptr_t lParam)
{
    if (wnd == 0)
        return false;
    const TMessage message{msg, wParam, lParam, 0};
    // Posts to a window of the calling thread need no registry look-up. While
    // the thread is dispatching, the loop checks its queue again before it
    // blocks or returns, so no wake-up is needed either.
    if (TMessageLoopImpl* own = tCurrentLoop; own != nullptr && own->Post(wnd, message)) {
        if (own->FDepth == 0 && !own->FBlockingDriver)
            own->Wake();
        return true;
    }
    bool posted = false;
    // The registry lock stays held until the wake-up is written, so the
    // target loop cannot be destroyed between the look-up and the write.
    WithOwningLoop(wnd, [&](TMessageLoopImpl& loop) {
        posted = loop.Post(wnd, message);
        if (posted)
            loop.Wake();
    });
    return posted;
}

void TMessageLoop::RemoveMessages(TWndHandle wnd, std::uint32_t msg)
{
    if (OwnsWindow(*FImpl, wnd))
        FImpl->RemoveIf(wnd, msg, nullptr);
    else
        WithOwningLoop(wnd, [&](TMessageLoopImpl& loop) { loop.RemoveIf(wnd, msg, nullptr); });
}

void TMessageLoop::RemoveMessages(TWndHandle wnd, std::uint32_t msg, std::uintptr_t wParam)
{
    if (OwnsWindow(*FImpl, wnd))
        FImpl->RemoveIf(wnd, msg, &wParam);
    else
        WithOwningLoop(wnd, [&](TMessageLoopImpl& loop) { loop.RemoveIf(wnd, msg, &wParam); });
}

void TMessageLoop::WatchFd(int fd, std::uint32_t events, TFdCallback callback)
{
    if (fd < 0)
        throw std::system_error(EBADF, std::generic_category(), "WatchFd");
    auto& watches = FImpl->FWatches;
    const auto index = static_cast<std::size_t>(fd);
    if (index < watches.size() && watches[index])
        throw std::system_error(EEXIST, std::generic_category(), "WatchFd");
    auto watch = std::make_unique<TWatch>();
    watch->Serial = FImpl->FNextSerial++;
    if (FImpl->FNextSerial == 0)
        FImpl->FNextSerial = 1;
    watch->Callback = std::move(callback);
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = (std::uint64_t{watch->Serial} << 32) | static_cast<std::uint32_t>(fd);
    if (::epoll_ctl(FImpl->FEpoll.Get(), EPOLL_CTL_ADD, fd, &ev) < 0)
        ThrowErrno("epoll_ctl(ADD)");
    if (index >= watches.size())
        watches.resize(index + 1);
    watches[index] = std::move(watch);
}

void TMessageLoop::ModifyFd(int fd, std::uint32_t events)
{
    auto& watches = FImpl->FWatches;
    const auto index = static_cast<std::size_t>(fd);
    if (fd < 0 || index >= watches.size() || !watches[index])
        throw std::system_error(ENOENT, std::generic_category(), "ModifyFd");
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = (std::uint64_t{watches[index]->Serial} << 32) | static_cast<std::uint32_t>(fd);
    if (::epoll_ctl(FImpl->FEpoll.Get(), EPOLL_CTL_MOD, fd, &ev) < 0)
        ThrowErrno("epoll_ctl(MOD)");
}

void TMessageLoop::UnwatchFd(int fd)
{
    auto& watches = FImpl->FWatches;
    const auto index = static_cast<std::size_t>(fd);
    if (fd < 0 || index >= watches.size() || !watches[index])
        return;
    // The descriptor may already be closed (EBADF); the watch goes either way.
    ::epoll_ctl(FImpl->FEpoll.Get(), EPOLL_CTL_DEL, fd, nullptr);
    // A callback may unwatch its own descriptor: keep it alive until the
    // dispatch that runs it has returned.
    if (FImpl->FDepth > 0)
        FImpl->FRetired.push_back(std::move(watches[index]));
    watches[index].reset();
}

bool TMessageLoopImpl::SetTimer(TWndHandle wnd, std::uintptr_t id, std::uint32_t intervalMs)
{
    std::scoped_lock lock(FLock);
    if (!FWindows.contains(wnd))
        return false;
    const TTimerKey key{wnd, id};
    TWindowTimer& timer = FTimers[key];
    if (timer.DueNs != 0)
        FTimerOrder.erase({timer.DueNs, key});
    timer.IntervalMs = intervalMs == 0 ? 1 : intervalMs;
    timer.DueNs = MonotonicNs() + std::int64_t{timer.IntervalMs} * 1'000'000;
    FTimerOrder.emplace(timer.DueNs, key);
    ArmTimerFd();
    return true;
}

void TMessageLoopImpl::KillTimer(TWndHandle wnd, std::uintptr_t id)
{
    std::scoped_lock lock(FLock);
    auto it = FTimers.find(TTimerKey{wnd, id});
    if (it == FTimers.end())
        return;
    FTimerOrder.erase({it->second.DueNs, it->first});
    // A killed timer's tick that still waits is dropped as well, so neither a
    // destroyed timer nor a restarted one sees a tick of its old arming.
    if (it->second.Queued) {
        std::erase_if(FQueue, [&](const TEntry& entry) {
            return entry.Kind == TEntryKind::Timer && entry.Wnd == wnd && entry.Msg.WParam == id;
        });
    }
    FTimers.erase(it);
    ArmTimerFd();
}

bool TMessageLoop::SetTimer(TWndHandle wnd, std::uintptr_t id, std::uint32_t intervalMs)
{
    if (FImpl->SetTimer(wnd, id, intervalMs))
        return true;
    bool set = false;
    WithOwningLoop(wnd, [&](TMessageLoopImpl& loop) { set = loop.SetTimer(wnd, id, intervalMs); });
    return set;
}

void TMessageLoop::KillTimer(TWndHandle wnd, std::uintptr_t id)
{
    if (!OwnsWindow(*FImpl, wnd)) {
        WithOwningLoop(wnd, [&](TMessageLoopImpl& loop) { loop.KillTimer(wnd, id); });
        return;
    }
    FImpl->KillTimer(wnd, id);
}

bool TMessageLoop::GetMessage(TWndHandle& wnd, TMessage& msg)
{
    FImpl->FBlockingDriver = true;
    FImpl->Take(true, wnd, msg);
    return msg.Msg != WM_QUIT;
}

bool TMessageLoop::PeekMessage(TWndHandle& wnd, TMessage& msg)
{
    FImpl->FBlockingDriver = false;
    TMessageLoopImpl::TDepthGuard guard(*FImpl);
    return FImpl->Take(false, wnd, msg);
}

void TMessageLoop::DispatchMessage(TWndHandle wnd, TMessage& msg)
{
    FImpl->Dispatch(wnd, msg);
}

bool TMessageLoop::ProcessPending()
{
    auto& impl = *FImpl;
    impl.FBlockingDriver = false;
    TMessageLoopImpl::TDepthGuard guard(impl);
    impl.Collect(0);
    std::size_t count;
    {
        std::scoped_lock lock(impl.FLock);
        count = impl.FQueue.size();
    }
    // Only what is ready now: messages that handlers post meanwhile wait for
    // the next call, so a GUI driving the loop keeps getting its turn.
    bool ran = false;
    TEntry entry;
    while (count > 0 && impl.PopEntry(entry)) {
        --count;
        ran = true;
        if (entry.Kind == TEntryKind::Fd) {
            impl.RunFdEntry(entry);
        } else if (entry.Msg.Msg == WM_QUIT) {
            impl.FQuitTaken = true;
            break;
        } else {
            impl.Dispatch(entry.Wnd, entry.Msg);
        }
    }
    return ran;
}

int TMessageLoop::Fd() const
{
    return FImpl->FEpoll.Get();
}

void TMessageLoop::PostQuit()
{
    {
        std::scoped_lock lock(FImpl->FLock);
        TEntry entry;
        entry.Msg.Msg = WM_QUIT;
        FImpl->FQueue.push_back(entry);
    }
    FImpl->Wake();
}

bool TMessageLoop::TakeQuitRequest()
{
    return std::exchange(FImpl->FQuitTaken, false);
}

std::size_t TMessageLoop::WindowCount() const
{
    std::scoped_lock lock(FImpl->FLock);
    return FImpl->FWindows.size();
}

std::size_t TMessageLoop::TimerCount() const
{
    std::scoped_lock lock(FImpl->FLock);
    return FImpl->FTimers.size();
}

std::uint32_t GetTickCount32()
{
    auto& registry = Registry();
    if (registry.HasTickSource.load(std::memory_order_acquire)) {
        std::scoped_lock lock(registry.TickLock);
        if (registry.TickSource)
            return registry.TickSource();
    }
    return static_cast<std::uint32_t>(MonotonicNs() / 1'000'000);
}

void SetTickSourceForTesting(std::function<std::uint32_t()> source)
{
    auto& registry = Registry();
    std::scoped_lock lock(registry.TickLock);
    registry.HasTickSource.store(static_cast<bool>(source), std::memory_order_release);
    registry.TickSource = std::move(source);
}

std::uint32_t RegisterWindowMessage(std::string_view name)
{
    auto& registry = Registry();
    std::scoped_lock lock(registry.NamesLock);
    auto [it, inserted] = registry.Names.try_emplace(std::string(name), registry.NextName);
    if (inserted)
        ++registry.NextName;
    return it->second;
}

void SetMessagePumpHook(std::function<void()> hook)
{
    auto& registry = Registry();
    std::scoped_lock lock(registry.HookLock);
    registry.PumpHook = std::move(hook);
}

void RunMessagePump()
{
    std::function<void()> hook;
    {
        auto& registry = Registry();
        std::scoped_lock lock(registry.HookLock);
        hook = registry.PumpHook;
    }
    if (hook)
        hook();
    else
        TMessageLoop::ForCurrentThread().ProcessPending();
}
