#pragma once
// Hidden message windows and the event-driven component base.
//
// TOrvoWndControl is the base of every event-driven network component. It
// never blocks: whatever happens to it arrives as a message posted to a
// hidden window of its thread, and its WndProc runs when the loop dispatches
// that message. A component owns private message numbers on that window:
// MsgIdsNeeded says how many, ClaimMsgIds takes them when the component
// attaches (each layer first calls the layer below, then takes its own in a
// fixed order) and ReturnMsgIds gives them back when it detaches. The base
// needs one number, for Release.
//
// TOrvoWndHandler is one hidden window shared by many components of one
// thread: a table of WhMaxMsgIDs component slots for the numbers from
// WhFirstMsgId (1025) up. Every window uses the same range; the numbers are
// private to a window. Routing a message costs one range test and one table
// lookup. The window exists from the first attach that needs it until its
// last number is given back; giving a number back drops that number's
// messages still queued, so a later owner of the number never sees them.
//
// An exception escaping an event handler is caught by the component's WndProc
// and handed to HandleBgException: OnBgException may clear CanClose; when it
// stays set, ExceptAbortProc and AbortOnBgException run (the socket aborts
// itself there). EAbort is silent and ignored. Nothing escapes into the loop.
//
// A handler may free its own component only through Release, which posts a
// message; the component is destroyed when that message is dispatched, after
// the handler and the current message have completed.

#include "net/bg_report.h"
#include "net/component.h"
#include "net/message_loop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class EOrvoException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The silent abort: raised by a handler to leave an operation without any
// report; background-exception handling ignores it entirely.
class EAbort : public std::runtime_error
{
public:
    EAbort() : std::runtime_error("Operation aborted") {}
    using std::runtime_error::runtime_error;
};

class TOrvoWndControl;
class TOrvoWndHandler;
class TOrvoWndHandlerList;

using TOrvoBgExceptionEvent =
    std::function<void(TOrvoWndControl& sender, const std::exception& e, bool& canClose)>;
using TOrvoExceptAbortProc = std::function<void(const std::exception& e)>;
using TOrvoMessagePumpEvent = std::function<void(TOrvoWndControl& sender)>;
// Consulted for messages of a window that no component owns.
using TOrvoMessageEvent =
    std::function<void(TOrvoWndHandler& sender, TMessage& msg, bool& handled)>;
// Exceptions escaping the routing itself (timer handlers, OnMessage).
using TOrvoWndHandlerBgExceptionEvent =
    std::function<void(TOrvoWndHandler& sender, const std::exception& e, bool& canClose)>;

using TWhMaxMsgIDs = std::uint16_t;
constexpr std::uint32_t WhFirstMsgId = WM_USER + 1; // 1025
constexpr TWhMaxMsgIDs kWhDefaultMaxMsgIDs = 100;

// Message numbers per hidden window (process-wide, default 100).
TWhMaxMsgIDs WhMaxMsgIDs();

// The calling thread's id as components record it (never 0).
std::uint32_t CurrentThreadId();

// Hidden windows have no window class to register on Linux; what stays
// observable is the number of hidden windows and the class being registered
// again when a window is created after the last one went away.
struct TOrvoHiddenWindowState
{
    std::size_t WindowCount = 0;
    bool ClassRegistered = false;
    std::size_t ClassRegistrations = 0; // how many times the class was registered so far
};
TOrvoHiddenWindowState HiddenWindowStateForTesting();

class TOrvoWndHandler final : public TMessageTarget
{
public:
    explicit TOrvoWndHandler(TOrvoWndHandlerList& ownerList);
    ~TOrvoWndHandler();
    TOrvoWndHandler(const TOrvoWndHandler&) = delete;
    TOrvoWndHandler& operator=(const TOrvoWndHandler&) = delete;

    TWndHandle Handle() const { return FHandle; }
    std::uint32_t MsgLow() const { return FMsgLow; }
    int MsgLeft() const { return static_cast<int>(FMsgMap.size()) - FMsgCnt; }
    int MsgCount() const { return FMsgCnt; }
    TOrvoWndHandlerList& OwnerList() const { return *FOwnerList; }

    TOrvoMessageEvent OnMessage;
    TOrvoWndHandlerBgExceptionEvent OnBgException;

    // Takes the first free number of this window for obj.
    std::uint32_t AllocateMsgHandler(TOrvoWndControl& obj);
    // Takes a given number for obj.
    void RegisterMessage(std::uint32_t msg, TOrvoWndControl& obj);
    // Frees the number, drops its queued messages and sets msg to 0; destroys
    // the window when that was its last number. 0 does nothing.
    void UnregisterMessage(std::uint32_t& msg);

    // Routes one message: the component owning the number, OnMessage, then
    // the timer ticks; exceptions end in OnBgException or ReportUnhandled.
    void HandleWindowMessage(TMessage& msg);

    void HandleMessage(TMessage& msg) override { HandleWindowMessage(msg); }

private:
    friend class TOrvoWndControl;

    void CreateMsgWindow();
    void DestroyMsgWindow();
    // Clears every slot still naming obj and drops their queued messages.
    void ForgetComponent(TOrvoWndControl& obj);

    TWndHandle FHandle = 0;
    std::vector<TOrvoWndControl*> FMsgMap; // indexed by msg - FMsgLow; null = free
    std::uint32_t FMsgLow = WhFirstMsgId;
    int FMsgCnt = 0;
    TOrvoWndHandlerList* FOwnerList;
    TMessageLoop* FLoop = nullptr; // the loop of the thread the window was created in
};

// The hidden windows of one thread, in creation order.
class TOrvoWndHandlerList
{
public:
    explicit TOrvoWndHandlerList(std::uint32_t threadId) : FThreadID(threadId) {}

    std::uint32_t ThreadID() const { return FThreadID; }
    std::size_t Count() const { return FItems.size(); }
    TOrvoWndHandler& Items(std::size_t index) const { return *FItems.at(index); }

private:
    friend class TOrvoWndHandlerPool;
    std::vector<std::unique_ptr<TOrvoWndHandler>> FItems;
    std::uint32_t FThreadID;
};

// The process-wide set of hidden windows, one list per thread.
class TOrvoWndHandlerPool
{
public:
    // The one pool, created on first use.
    static TOrvoWndHandlerPool& Instance();

    // A window of that thread with at least handlerCount free numbers; a new
    // window record (without its window yet) when none has room.
    TOrvoWndHandler& GetWndHandler(int handlerCount, std::uint32_t threadId);
    // Removes and frees an empty window record (and its thread's list when
    // that becomes empty); sets wndHandler to null.
    void FreeWndHandler(TOrvoWndHandler*& wndHandler);
    void Lock() { FCritSect.lock(); }
    void UnLock() { FCritSect.unlock(); }
    // Allowed only while the pool holds no list.
    void SetWndHandlerMaxMsgIDs(TWhMaxMsgIDs value);

    std::size_t ListCount();
    // The list of a thread, or null.
    TOrvoWndHandlerList* FindList(std::uint32_t threadId);

private:
    std::vector<std::unique_ptr<TOrvoWndHandlerList>> FList;
    std::recursive_mutex FCritSect;
};

class TOrvoWndControl : public TComponent
{
public:
    explicit TOrvoWndControl(TComponent* owner = nullptr);
    ~TOrvoWndControl() override;

    // The hidden window's handle; attaches to a window of the calling thread first.
    TWndHandle Handle();
    // 0 while detached.
    TWndHandle HandleIfAttached() const { return FHandle; }
    TOrvoWndHandler* WndHandler() const { return FWndHandler; }
    std::uint32_t ThreadID() const { return FThreadId; }
    bool Disposed() const { return FDisposed; }

    bool MultiThreaded() const { return FMultiThreaded; }
    virtual void SetMultiThreaded(bool value) { FMultiThreaded = value; }
    virtual bool Terminated() const { return FTerminated; }
    virtual void SetTerminated(bool value) { FTerminated = value; }

    TOrvoMessagePumpEvent OnMessagePump;
    TOrvoBgExceptionEvent OnBgException;
    TOrvoExceptAbortProc ExceptAbortProc;

    // Frees the component from the loop: posts the release message and
    // returns at once.
    virtual void Release();
    // Move the component to another thread: detach in the old thread, attach
    // in the new one.
    virtual void ThreadAttach();
    virtual void ThreadDetach();

    // Runs the calling thread's loop until WM_QUIT or Terminated.
    virtual void MessageLoop();
    // Handles one waiting message; false when none waits.
    virtual bool ProcessMessage();
    virtual void ProcessMessages();
    // What blocking waits (flush, close) call while they wait: OnMessagePump,
    // else this thread's queue when MultiThreaded, else the process-wide pump
    // (the GUI's toolkit when it installed a hook).
    virtual void MessagePump();
    // Posts WM_QUIT to the component's own window.
    bool PostQuitMessage();

    // Where exceptions of the component's handlers go (see the class comment).
    virtual void HandleBgException(const std::exception& e, std::string_view source);

protected:
    // Detaches once, guarded by Disposed. Every layer whose ReturnMsgIds gives
    // numbers back should call it in its destructor, so the most derived one
    // that runs first detaches while all its layers still exist; the base
    // clears whatever numbers are left in any case.
    void ReleaseWindowSlot();

    virtual void WndProc(TMessage& msg);
    virtual void TriggerBgException(const std::exception& e, bool& canClose);
    virtual void HandleReleaseMessage(TMessage& msg);
    virtual void AttachMsgWindow();
    virtual void DetachMsgWindow();
    virtual int MsgIdsNeeded();
    virtual void ClaimMsgIds();
    virtual void ReturnMsgIds();
    virtual void AbortOnBgException(const std::exception& e);

    std::uint32_t MsgRelease() const { return FMsgRelease; }

private:
    friend class TOrvoWndHandler;

    bool FDisposed = false;
    TWndHandle FHandle = 0;
    std::uint32_t FThreadId = 0;
    bool FTerminated = false;
    bool FMultiThreaded = false;
    TOrvoWndHandler* FWndHandler = nullptr;
    std::uint32_t FMsgRelease = 0;
};
