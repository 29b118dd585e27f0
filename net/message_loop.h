#pragma once
// The per-thread message loop that every event-driven component runs on.
//
// A loop owns the queue of messages posted to the hidden windows of its
// thread, an epoll instance for descriptor readiness and the window timers.
// Any thread may post to a window; a post from another thread wakes the
// loop. Messages posted to one window are handled in posting order, one at a
// time, in the window's thread. Readiness callbacks of watched descriptors
// are queued behind the messages that were already waiting, so both kinds of
// work keep their arrival order as far as the kernel reports it.
//
// The loop exposes one descriptor (Fd) that is readable whenever it has work,
// so a GUI toolkit can watch it and call ProcessPending, and it offers the
// blocking GetMessage/DispatchMessage pair for a plain headless loop.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

using TWndHandle = std::uintptr_t; // hidden window handle; 0 = none

struct TMessage
{
    std::uint32_t Msg = 0;
    std::uintptr_t WParam = 0;
    std::intptr_t LParam = 0;
    std::intptr_t Result = 0;
};

constexpr std::uint32_t WM_TIMER = 0x0113;
constexpr std::uint32_t WM_QUIT = 0x0012;
constexpr std::uint32_t WM_USER = 0x0400; // 1024

// Who receives messages posted to a hidden window (the TOrvoWndHandler implements it).
class TMessageTarget
{
public:
    virtual void HandleMessage(TMessage& msg) = 0;

protected:
    ~TMessageTarget() = default;
};

class TMessageLoopImpl;

// One per thread, created on first use by that thread.
class TMessageLoop
{
public:
    static TMessageLoop& ForCurrentThread();

    TMessageLoop(const TMessageLoop&) = delete;
    TMessageLoop& operator=(const TMessageLoop&) = delete;
    ~TMessageLoop();

    // Hidden windows: a registered handle is routable from any thread.
    TWndHandle CreateWindowHandle(TMessageTarget& target); // never returns 0
    void DestroyWindowHandle(TWndHandle wnd);              // drops its queued messages

    // Thread-safe from any thread; false when the window does not exist (any more).
    static bool PostMessage(TWndHandle wnd, std::uint32_t msg, std::uintptr_t wParam,
                            std::intptr_t lParam);
    // Drop messages still queued for wnd with that number (and, in the second form, that wParam).
    void RemoveMessages(TWndHandle wnd, std::uint32_t msg);
    void RemoveMessages(TWndHandle wnd, std::uint32_t msg, std::uintptr_t wParam);

    // Descriptor readiness (epoll underneath). The callback runs in the loop's thread,
    // from the loop, with the epoll event bits (EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP,
    // EPOLLERR). The loop never calls a callback after UnwatchFd returned, even if the
    // readiness was already collected in the current epoll_wait batch. `events` is passed
    // to epoll as given (the socket layer chooses edge-triggered EPOLLET).
    using TFdCallback = std::function<void(std::uint32_t epollEvents)>;
    void WatchFd(int fd, std::uint32_t events, TFdCallback callback);
    void ModifyFd(int fd, std::uint32_t events);
    void UnwatchFd(int fd);

    // Window timers: WM_TIMER with wParam = id is posted to wnd every intervalMs
    // (at most one WM_TIMER per (wnd,id) waiting in the queue, like the system's).
    [[nodiscard]] bool SetTimer(TWndHandle wnd, std::uintptr_t id, std::uint32_t intervalMs);
    void KillTimer(TWndHandle wnd, std::uintptr_t id);

    // Taking and dispatching messages.
    bool GetMessage(TWndHandle& wnd, TMessage& msg);  // blocking; false on WM_QUIT
    bool PeekMessage(TWndHandle& wnd, TMessage& msg); // non-blocking; false when nothing waits
    void DispatchMessage(TWndHandle wnd, TMessage& msg);
    // Dispatches everything that is ready now without blocking; returns whether anything ran.
    bool ProcessPending();
    int Fd() const; // readable whenever the loop has work (for the Qt window's QSocketNotifier)
    void PostQuit();

    // Whether a WM_QUIT has been taken by ProcessPending since the last call; the
    // GUI uses it to end its own loop when a component asks the thread to quit.
    bool TakeQuitRequest();

    // Number of windows this loop has registered and not destroyed yet.
    std::size_t WindowCount() const;
    // Number of window timers armed on this loop (for tests).
    std::size_t TimerCount() const;

private:
    TMessageLoop();
    friend class TMessageLoopImpl;
    std::unique_ptr<TMessageLoopImpl> FImpl;
};

// The millisecond tick count: CLOCK_MONOTONIC truncated to 32 bits (wraps). Tests may
// replace the source.
std::uint32_t GetTickCount32();
void SetTickSourceForTesting(std::function<std::uint32_t()> source); // empty = the real clock

// One fixed number per name for the whole process, from 0xC000 up.
std::uint32_t RegisterWindowMessage(std::string_view name);

// Process-wide hook that MessagePump of a non-multithreaded component calls; the
// GUI sets it to let its toolkit process events. Empty = process the thread's queue.
void SetMessagePumpHook(std::function<void()> hook);
// Runs the hook when set, else processes what is pending on the calling thread's loop.
void RunMessagePump();
