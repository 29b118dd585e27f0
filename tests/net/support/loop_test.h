#pragma once
// Test support for everything that runs on the message loop.
//
// LoopTest gives a test the calling thread's loop and RunUntil, which drives
// that loop until a condition holds or a time limit passes. RunUntil blocks
// on the loop's descriptor between rounds, so a test waits for events
// instead of sleeping; it wakes at least every 20 ms to re-check conditions
// that another thread changes without posting anything.
//
// TMessageRecorder is a bare hidden window that records what it receives,
// for tests of the loop itself.

#include "net/message_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

// Drives the calling thread's loop until predicate() holds or timeout
// passes; returns predicate(). Each round dispatches one pass of the loop's
// ready work, so a test can see the states a socket passes through.
bool RunLoopUntil(const std::function<bool()>& predicate,
                  std::chrono::milliseconds timeout = std::chrono::seconds(2));

// Like RunLoopUntil, but each round dispatches all the ready work, including
// what handlers post meanwhile, before predicate() is asked again; between
// rounds it also wakes when one of the extra descriptors is readable or
// writable, for a test that drives a plain socket of its own.
bool DrainLoopUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
                    const std::vector<int>& readFds = {}, const std::vector<int>& writeFds = {});

// Whether the loop's descriptor is readable within timeout (0 = right now).
bool LoopFdReadable(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

class LoopTest : public ::testing::Test
{
protected:
    static TMessageLoop& Loop() { return TMessageLoop::ForCurrentThread(); }

    static bool RunUntil(const std::function<bool()>& predicate,
                         std::chrono::milliseconds timeout = std::chrono::seconds(2))
    {
        return RunLoopUntil(predicate, timeout);
    }

    // Dispatches everything that is ready, including what handlers post
    // meanwhile; never blocks.
    static void Drain();
};

struct TRecordedMessage
{
    TWndHandle Wnd = 0;
    TMessage Msg;
};

class TMessageRecorder : public TMessageTarget
{
public:
    TMessageRecorder() : FHandle(TMessageLoop::ForCurrentThread().CreateWindowHandle(*this)) {}
    ~TMessageRecorder() { TMessageLoop::ForCurrentThread().DestroyWindowHandle(FHandle); }
    TMessageRecorder(const TMessageRecorder&) = delete;
    TMessageRecorder& operator=(const TMessageRecorder&) = delete;

    TWndHandle Handle() const { return FHandle; }
    bool Post(std::uint32_t msg, std::uintptr_t wParam = 0, std::intptr_t lParam = 0) const
    {
        return TMessageLoop::PostMessage(FHandle, msg, wParam, lParam);
    }

    // Runs after the message is recorded.
    std::function<void(TMessage& msg)> OnMessage;
    std::vector<TRecordedMessage> Messages;

    void HandleMessage(TMessage& msg) override
    {
        Messages.push_back({FHandle, msg});
        if (OnMessage)
            OnMessage(msg);
    }

private:
    TWndHandle FHandle;
};
