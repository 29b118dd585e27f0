/*
 * Gives each TOrvoWndControl a message number on a hidden window shared within its thread, and
 * routes window messages back to the component that owns the number. TOrvoWndHandlerPool keeps one
 * TOrvoWndHandlerList per thread id, and each list holds TOrvoWndHandler records whose FMsgMap
 * maps the numbers from FMsgLow upward to components. AttachMsgWindow picks a record with enough
 * free numbers, creates its window and claims the numbers; DetachMsgWindow returns them and frees
 * the record once it holds none. HandleWindowMessage dispatches to the owner's WndProc, or else to
 * OnMessage and timer routing, and records retired during dispatch are freed afterwards.
 */
#include "net/wnd_control.h"

#include "net/timer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <utility>

namespace {

constexpr const char* kTextFinalized = "Unit is already finalized, check your threads!!!";
constexpr const char* kTextIdsOutOfBounds = "ORVO message IDs out of bounds!";
constexpr const char* kTextMsgLowNotDefined = "MsgLow not defined";
constexpr const char* kTextNoMoreFreeMessage = "No more free message";
constexpr const char* kTextOutOfBound = "Msg value out of bound";
constexpr const char* kTextAlreadyRegistered = "Msg already registered";
constexpr const char* kTextNotRegistered = "Msg not registered";
constexpr const char* kTextPoolNotEmpty =
    "Maximum number of message IDs per handler can only be set when the pool is empty";
constexpr const char* kTextCannotAttach = "Cannot attach when not detached";
constexpr const char* kTextCannotDetach = "Cannot detach from another thread";
constexpr const char* kTextCannotRelease = "Cannot release a component that its owner does not own";
constexpr const char* kSourceWndProc = "TOrvoWndControl.WndProc";

// The size of the FMsgMap of each new record. SetWndHandlerMaxMsgIDs changes it only while the
// pool has no lists, so records created after the change use the new value.
std::atomic<TWhMaxMsgIDs> gWhMaxMsgIDs{kWhDefaultMaxMsgIDs};

// Hidden windows and the window class: nothing to register on Linux, but the
// count of windows and the class's registered state stay observable.
std::mutex gClassLock;
// Counts live hidden windows. The class counts as registered while this is non-zero, and
// gClassRegistrations counts each change to registered.
std::size_t gWindowCount = 0;
bool gClassRegistered = false;
std::size_t gClassRegistrations = 0;

// The pool is created on first use and kept past finalisation while threads
// still hold windows; the last detach after finalisation frees it.
std::mutex gPoolCreateLock;
// Published with release ordering once it is built, so Instance can read it on its fast path
// without the lock.
std::atomic<TOrvoWndHandlerPool*> gPool{nullptr};
std::atomic<bool> gFinalized{false};

struct TPoolFinalizer
{
    constexpr TPoolFinalizer() = default;
    // Runs at static destruction. It marks finalisation so that later attaches throw, and it frees
    // the pool only when no thread list remains; otherwise the last DetachMsgWindow frees it.
    ~TPoolFinalizer()
    {
        gFinalized.store(true);
        TOrvoWndHandlerPool* pool = gPool.load();
        if (pool != nullptr && pool->ListCount() == 0)
            std::unique_ptr<TOrvoWndHandlerPool>(gPool.exchange(nullptr)).reset();
    }
};
TPoolFinalizer gPoolFinalizer;

// Window records that were freed while a message of theirs was being routed
// stay alive until the outermost routing on this thread has returned.
thread_local int tRoutingDepth = 0;
// Records freed while tRoutingDepth > 0 are parked here and released when the depth returns to 0.
// A handler that detaches its own component therefore does not free the record whose
// HandleWindowMessage is still on the stack.
thread_local std::vector<std::unique_ptr<TOrvoWndHandler>> tRetiredHandlers;

// Lock and UnLock are the pool's public face; this keeps them balanced.
class TPoolLock
{
public:
    explicit TPoolLock(TOrvoWndHandlerPool& pool) : FPool(pool) { FPool.Lock(); }
    ~TPoolLock() { FPool.UnLock(); }
    TPoolLock(const TPoolLock&) = delete;
    TPoolLock& operator=(const TPoolLock&) = delete;

private:
    TOrvoWndHandlerPool& FPool;
};
} // namespace

TWhMaxMsgIDs WhMaxMsgIDs()
{
    return gWhMaxMsgIDs.load();
}

std::uint32_t CurrentThreadId()
{
    // The kernel thread id is read once per thread and cached; ThreadID and the per-thread lists
    // compare against it.
    thread_local const auto id = static_cast<std::uint32_t>(::gettid());
    return id;
}

TOrvoHiddenWindowState HiddenWindowStateForTesting()
{
    std::scoped_lock lock(gClassLock);
    return TOrvoHiddenWindowState{gWindowCount, gClassRegistered, gClassRegistrations};
}

// ---------------------------------------------------------------------------
// TOrvoWndHandler

TOrvoWndHandler::TOrvoWndHandler(TOrvoWndHandlerList& ownerList)
    : FMsgMap(WhMaxMsgIDs(), nullptr), FOwnerList(&ownerList)
{
}

TOrvoWndHandler::~TOrvoWndHandler()
{
    if (FHandle != 0)
        DestroyMsgWindow();
}

// Does nothing if the record already has a window. The window belongs to the calling thread's
// loop, and FLoop is kept so that the window is destroyed and its queue cleaned through that same
// loop.
void TOrvoWndHandler::CreateMsgWindow()
{
    std::scoped_lock lock(gClassLock);
    if (FHandle != 0)
        return;
    if (!gClassRegistered) {
        gClassRegistered = true;
        ++gClassRegistrations;
    }
    FLoop = &TMessageLoop::ForCurrentThread();
    FHandle = FLoop->CreateWindowHandle(*this);
    ++gWindowCount;
}

void TOrvoWndHandler::DestroyMsgWindow()
{
    // Every slot and the count are cleared even when there is no window. When the last window
    // closes, the class is marked unregistered.
    std::ranges::fill(FMsgMap, nullptr);
    FMsgCnt = 0;
    if (FHandle == 0)
        return;
    FLoop->DestroyWindowHandle(std::exchange(FHandle, 0));
    std::scoped_lock lock(gClassLock);
    if (--gWindowCount == 0)
        gClassRegistered = false;
}

// Hands out the lowest free number. For example, with slots 0 and 1 taken it returns FMsgLow + 2.
// Unlike RegisterMessage it creates no window; AttachMsgWindow creates one first.
std::uint32_t TOrvoWndHandler::AllocateMsgHandler(TOrvoWndControl& obj)
{
    if (FMsgLow < WM_USER)
        throw EOrvoException(kTextMsgLowNotDefined);
    if (FMsgCnt >= static_cast<int>(FMsgMap.size()))
        throw EOrvoException(kTextNoMoreFreeMessage);
    auto it = std::ranges::find(FMsgMap, nullptr);
    if (it == FMsgMap.end())
        throw EOrvoException(kTextNoMoreFreeMessage);
    *it = &obj;
    ++FMsgCnt;
    return FMsgLow + static_cast<std::uint32_t>(it - FMsgMap.begin());
}

// The number must satisfy FMsgLow <= msg < FMsgLow + map size. The first registration on a record
// without a window creates one.
void TOrvoWndHandler::RegisterMessage(std::uint32_t msg, TOrvoWndControl& obj)
{
    if (FMsgLow < WM_USER)
        throw EOrvoException(kTextMsgLowNotDefined);
    if (msg < FMsgLow || msg >= FMsgLow + FMsgMap.size())
        throw EOrvoException(kTextOutOfBound);
    TOrvoWndControl*& slot = FMsgMap[msg - FMsgLow];
    if (slot != nullptr)
        throw EOrvoException(kTextAlreadyRegistered);
    slot = &obj;
    ++FMsgCnt;
    if (FHandle == 0)
        CreateMsgWindow();
}

// The caller's variable is zeroed on success, so calling again with it returns at the 0 check. The
// window is destroyed once the record's last number comes back.
void TOrvoWndHandler::UnregisterMessage(std::uint32_t& msg)
{
    if (msg == 0)
        return;
    if (FMsgLow < WM_USER)
        throw EOrvoException(kTextMsgLowNotDefined);
    if (msg < FMsgLow || msg >= FMsgLow + FMsgMap.size())
        throw EOrvoException(kTextOutOfBound);
    TOrvoWndControl*& slot = FMsgMap[msg - FMsgLow];
    if (slot == nullptr)
        throw EOrvoException(kTextNotRegistered);
    slot = nullptr;
    --FMsgCnt;
    // A late message for this number must not reach the next component that
    // is given the same number on this window.
    if (FHandle != 0)
        FLoop->RemoveMessages(FHandle, msg);
    msg = 0;
    if (FMsgCnt == 0)
        DestroyMsgWindow();
}

// Returns every number that still names obj. The loop stops once DestroyMsgWindow has run, since
// that cleared the whole map.
void TOrvoWndHandler::ForgetComponent(TOrvoWndControl& obj)
{
    for (std::size_t i = 0; i < FMsgMap.size(); ++i) {
        if (FMsgMap[i] != &obj)
            continue;
        auto msg = FMsgLow + static_cast<std::uint32_t>(i);
        UnregisterMessage(msg);
        if (FHandle == 0)
            break; // that was the window's last number
    }
}

void TOrvoWndHandler::HandleWindowMessage(TMessage& msg)
{
    // The depth count makes nested dispatch, such as a handler that pumps messages, wait for the
    // outermost return before retired records are freed.
    ++tRoutingDepth;
    try {
        // Unsigned, so a message below FMsgLow wraps to a large index; the explicit lower test
        // also rules it out.
        const std::uint32_t index = msg.Msg - FMsgLow;
        if (msg.Msg >= FMsgLow && index < FMsgMap.size() && FMsgMap[index] != nullptr) {
            FMsgMap[index]->WndProc(msg);
        } else {
            bool handled = false;
            if (OnMessage)
                OnMessage(*this, msg, handled);
            if (!handled && !TOrvoTimer::RouteTick(msg))
                msg.Result = 0; // the default window procedure has nothing to do
        }
    } catch (const std::exception& e) {
        // The record may have been retired by the handler; it is still alive
        // (freed below, once the outermost routing returns).
        if (OnBgException) {
            // A std::exception from any handler stops here: it goes to OnBgException or is
            // reported and does not reach the loop.
            bool canClose = true;
            try {
                OnBgException(*this, e, canClose);
            } catch (const std::exception& inner) {
                // The exception handler failed itself: both are reported.
                ReportUnhandled(e);
                ReportUnhandled(inner);
            }
        } else {
            ReportUnhandled(e);
        }
    } catch (...) {
        // Any other exception propagates, but the depth is unwound first so that the outermost
        // level still drains the retired list.
        if (--tRoutingDepth == 0)
            tRetiredHandlers.clear();
        throw;
    }
    if (--tRoutingDepth == 0)
        tRetiredHandlers.clear(); // may free this record: nothing may follow
}

// ---------------------------------------------------------------------------
// TOrvoWndHandlerPool

TOrvoWndHandlerPool& TOrvoWndHandlerPool::Instance()
{
    // The fast path runs without the lock. Creation is serialised on gPoolCreateLock and checked
    // again, so two first callers build only one pool.
    if (TOrvoWndHandlerPool* pool = gPool.load(std::memory_order_acquire))
        return *pool;
    std::scoped_lock lock(gPoolCreateLock);
    if (gPool.load() == nullptr)
        gPool.store(std::make_unique<TOrvoWndHandlerPool>().release(), std::memory_order_release);
    return *gPool.load();
}

TOrvoWndHandler& TOrvoWndHandlerPool::GetWndHandler(int handlerCount, std::uint32_t threadId)
{
    // Rejects a request for more numbers than a record can hold. Otherwise it finds or creates the
    // list for threadId and returns the first record with at least handlerCount free numbers, or a
    // new record.
    std::scoped_lock lock(FCritSect);
    if (WhMaxMsgIDs() < handlerCount)
        throw EOrvoException(kTextIdsOutOfBounds);
    TOrvoWndHandlerList* list = FindList(threadId);
    if (list == nullptr) {
        FList.push_back(std::make_unique<TOrvoWndHandlerList>(threadId));
        list = FList.back().get();
    }
    for (auto& handler : list->FItems) {
        if (handler->MsgLeft() >= handlerCount)
            return *handler;
    }
    list->FItems.push_back(std::make_unique<TOrvoWndHandler>(*list));
    return *list->FItems.back();
}

TOrvoWndHandlerList* TOrvoWndHandlerPool::FindList(std::uint32_t threadId)
{
    std::scoped_lock lock(FCritSect);
    // From the last entry: the thread that attached most recently is the likeliest.
    for (auto it = FList.rbegin(); it != FList.rend(); ++it) {
        if ((*it)->ThreadID() == threadId)
            return it->get();
    }
    return nullptr;
}

// The record is moved out of its list. During routing on this thread it is parked in
// tRetiredHandlers; otherwise it is freed when doomed leaves scope. A list left empty is erased,
// and the caller's pointer is nulled.
void TOrvoWndHandlerPool::FreeWndHandler(TOrvoWndHandler*& wndHandler)
{
    std::scoped_lock lock(FCritSect);
    if (wndHandler == nullptr)
        return;
    TOrvoWndHandlerList& list = wndHandler->OwnerList();
    auto it = std::ranges::find_if(list.FItems,
                                   [&](const auto& item) { return item.get() == wndHandler; });
    if (it != list.FItems.end()) {
        std::unique_ptr<TOrvoWndHandler> doomed = std::move(*it);
        list.FItems.erase(it);
        if (tRoutingDepth > 0)
            tRetiredHandlers.push_back(std::move(doomed));
    }
    if (list.FItems.empty())
        std::erase_if(FList, [&](const auto& item) { return item.get() == &list; });
    wndHandler = nullptr;
}

void TOrvoWndHandlerPool::SetWndHandlerMaxMsgIDs(TWhMaxMsgIDs value)
{
    std::scoped_lock lock(FCritSect);
    if (!FList.empty())
        throw EOrvoException(kTextPoolNotEmpty);
    gWhMaxMsgIDs.store(value);
}

std::size_t TOrvoWndHandlerPool::ListCount()
{
    std::scoped_lock lock(FCritSect);
    return FList.size();
}

// ---------------------------------------------------------------------------
// TOrvoWndControl

TOrvoWndControl::TOrvoWndControl(TComponent* owner) : TComponent(owner)
{
    // Ensures the pool exists from the first control on.
    TOrvoWndHandlerPool::Instance();
}

TOrvoWndControl::~TOrvoWndControl()
{
    // Owned timers kill their ticks on this component's window, so they go
    // while it is still attached.
    DestroyComponents();
    // FDisposed lets this run once even if the slot was released earlier.
    ReleaseWindowSlot();
}

void TOrvoWndControl::ReleaseWindowSlot()
{
    if (FDisposed)
        return;
    FDisposed = true;
    DetachMsgWindow();
}

TWndHandle TOrvoWndControl::Handle()
{
    // Attaching on first use binds the control to the calling thread.
    if (FHandle == 0)
        AttachMsgWindow();
    return FHandle;
}

void TOrvoWndControl::AttachMsgWindow()
{
    if (FHandle != 0)
        return;
    // Refused after static finalisation. FThreadId is set before the record is chosen, so the
    // record lands in this thread's list.
    if (gFinalized.load())
        throw EOrvoException(kTextFinalized);
    TOrvoWndHandlerPool& pool = TOrvoWndHandlerPool::Instance();
    FThreadId = CurrentThreadId();
    TPoolLock lock(pool);
    try {
        if (FWndHandler == nullptr)
            FWndHandler = &pool.GetWndHandler(MsgIdsNeeded(), FThreadId);
        FWndHandler->CreateMsgWindow();
        FHandle = FWndHandler->Handle();
        ClaimMsgIds();
    } catch (...) {
        // A failed attach leaves nothing behind: no number, no empty window.
        if (FWndHandler != nullptr) {
            FWndHandler->ForgetComponent(*this);
            // The record and its window go only if no other component still uses them.
            if (FWndHandler->MsgCount() == 0) {
                FWndHandler->DestroyMsgWindow();
                pool.FreeWndHandler(FWndHandler);
            }
        }
        FHandle = 0;
        FWndHandler = nullptr;
        FThreadId = 0;
        throw;
    }
}

// Returning the numbers and freeing the record happen under the pool lock in an inner scope,
// because the pool may be freed below and TPoolLock unlocks it on leaving scope.
void TOrvoWndControl::DetachMsgWindow()
{
    if (FHandle == 0)
        return;
    {
        TOrvoWndHandlerPool& pool = TOrvoWndHandlerPool::Instance();
        TPoolLock lock(pool);
        ReturnMsgIds();
        // Numbers of layers that were already gone when the detach ran (a
        // destructor chain reaching this base before detaching) are given
        // back here, so no slot keeps naming a destroyed component.
        FWndHandler->ForgetComponent(*this);
        if (FWndHandler->MsgCount() == 0)
            pool.FreeWndHandler(FWndHandler);
        FHandle = 0;
        FWndHandler = nullptr;
        FThreadId = 0;
    }
    // After finalisation, the detach that leaves the pool without lists frees it, as
    // TPoolFinalizer would have.
    if (gFinalized.load()) {
        TOrvoWndHandlerPool* pool = gPool.load();
        if (pool != nullptr && pool->ListCount() == 0)
            std::unique_ptr<TOrvoWndHandlerPool>(gPool.exchange(nullptr)).reset();
    }
}

int TOrvoWndControl::MsgIdsNeeded()
{
    // The only number this class claims is FMsgRelease.
    return 1;
}

void TOrvoWndControl::ClaimMsgIds()
{
    FMsgRelease = FWndHandler->AllocateMsgHandler(*this);
}

void TOrvoWndControl::ReturnMsgIds()
{
    FWndHandler->UnregisterMessage(FMsgRelease);
}

void TOrvoWndControl::WndProc(TMessage& msg)
{
    try {
        // Only FMsgRelease is handled here. A std::exception from it goes to HandleBgException
        // instead of reaching routing.
        if (msg.Msg == FMsgRelease)
            HandleReleaseMessage(msg);
        else
            msg.Result = 0;
    } catch (const std::exception& e) {
        HandleBgException(e, kSourceWndProc);
    }
}

void TOrvoWndControl::HandleReleaseMessage(TMessage&)
{
    // Runs on the control's thread when the posted message is dispatched. If the owner no longer
    // owns the control, it throws, and the exception goes to HandleBgException.
    TComponent* owner = Owner();
    if (owner == nullptr || !owner->Owns(*this))
        throw EOrvoException(kTextCannotRelease);
    owner->FreeComponent(*this);
}

void TOrvoWndControl::Release()
{
    const TWndHandle wnd = Handle(); // attaches first, which claims FMsgRelease
    // Freeing happens when the posted message is dispatched, outside the caller's current call
    // stack.
    TMessageLoop::PostMessage(wnd, FMsgRelease, 0, 0);
}

void TOrvoWndControl::TriggerBgException(const std::exception& e, bool& canClose)
{
    if (OnBgException)
        OnBgException(*this, e, canClose);
}

void TOrvoWndControl::HandleBgException(const std::exception& e, std::string_view /*source*/)
{
    // EAbort is silent. Otherwise OnBgException may clear canClose, and while canClose stays true,
    // ExceptAbortProc and AbortOnBgException run. The original exception is reported if no handler
    // was assigned or any step failed, followed by each failure's message in order.
    if (dynamic_cast<const EAbort*>(&e) != nullptr)
        return;
    bool canClose = true;
    const bool assigned = static_cast<bool>(OnBgException);
    // This is where handler exceptions end: none of the steps below may let
    // one escape again, or it would reach the loop. What fails in them is
    // reported instead, after the exception that started it all.
    std::vector<std::string> failures;
    if (assigned) {
        try {
            TriggerBgException(e, canClose);
        } catch (const std::exception& inner) {
            failures.emplace_back(inner.what());
        }
    }
    if (canClose) {
        try {
            if (ExceptAbortProc)
                ExceptAbortProc(e);
        } catch (const std::exception& inner) {
            failures.emplace_back(inner.what());
        }
        try {
            AbortOnBgException(e);
        } catch (const std::exception& inner) {
            failures.emplace_back(inner.what());
        }
    }
    if (!assigned || !failures.empty())
        ReportUnhandled(e);
    for (const std::string& failure : failures)
        ReportUnhandled(EOrvoException(failure));
}

void TOrvoWndControl::AbortOnBgException(const std::exception&) {}

void TOrvoWndControl::ThreadAttach()
{
    // Throws if the control is already attached.
    if (FHandle != 0)
        throw EOrvoException(kTextCannotAttach);
    AttachMsgWindow();
}

void TOrvoWndControl::ThreadDetach()
{
    // Only the attached thread may detach, since the window belongs to its loop.
    if (CurrentThreadId() != FThreadId)
        throw EOrvoException(kTextCannotDetach);
    DetachMsgWindow();
}

void TOrvoWndControl::MessageLoop()
{
    TMessageLoop& loop = TMessageLoop::ForCurrentThread();
    TWndHandle wnd = 0;
    TMessage msg;
    // Dispatches until Terminated() or until GetMessage returns false, then marks the control
    // terminated.
    while (!Terminated()) {
        if (!loop.GetMessage(wnd, msg))
            break;
        loop.DispatchMessage(wnd, msg);
    }
    FTerminated = true;
}

bool TOrvoWndControl::ProcessMessage()
{
    TMessageLoop& loop = TMessageLoop::ForCurrentThread();
    TWndHandle wnd = 0;
    TMessage msg;
    // Does not block. An empty queue returns false, which ends ProcessMessages, and WM_QUIT is not
    // dispatched but only sets FTerminated.
    if (!loop.PeekMessage(wnd, msg))
        return false;
    if (msg.Msg == WM_QUIT)
        FTerminated = true;
    else
        loop.DispatchMessage(wnd, msg);
    return true;
}

void TOrvoWndControl::ProcessMessages()
{
    while (ProcessMessage()) {
    }
}

void TOrvoWndControl::MessagePump()
{
    // OnMessagePump takes precedence; otherwise a multi-threaded control drains its queue and
    // returns, and a single-threaded one calls RunMessagePump.
    if (OnMessagePump)
        OnMessagePump(*this);
    else if (FMultiThreaded)
        ProcessMessages();
    else
        RunMessagePump();
}

bool TOrvoWndControl::PostQuitMessage()
{
    // Attaches first if needed; the result is whether the post succeeded.
    return TMessageLoop::PostMessage(Handle(), WM_QUIT, 0, 0);
}
