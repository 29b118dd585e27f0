/*
 * Tests TOrvoWndControl and its window-handler pool by running a real message loop on the test
 * thread. TTestControl claims extra message numbers after the base's release number and routes
 * messages to those numbers to OnCustom. The fixture drains the loop after each test and checks
 * that no hidden window or handler list is left behind. Numbers come from shared hidden windows
 * that each hold at most WhMaxMsgIDs numbers, so the tests count numbers to predict which window a
 * control lands on. They also check dropped messages, deferred release, background-exception
 * outcomes, moves between threads and the loop helpers.
 */
#include "net/support/loop_test.h"
#include "net/wnd_control.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include <thread>

namespace {

// A component with `extra` numbers of its own besides the base's release
// number; messages to those numbers run OnCustom, wrapped the way every
// layer wraps its handlers.
class TTestControl : public TOrvoWndControl
{
public:
    // extra is the count of numbers claimed beyond the base's; nothing is claimed until the first
    // Handle() call attaches the control.
    explicit TTestControl(TComponent* owner = nullptr, int extra = 0)
        : TOrvoWndControl(owner), FExtra(extra)
    {
    }
    ~TTestControl() override
    {
        // Detaching here, while this class's ReturnMsgIds override is still in place, lets the
        // layer give back its own numbers; the NumbersOfALayerAlreadyDestroyed test turns this off
        // to cover the path where only the base detaches.
        if (ReleaseSlotInDestructor)
            ReleaseWindowSlot();
        // Lets a test observe the moment a released control is actually freed.
        if (Destroyed != nullptr)
            *Destroyed = true;
    }

    bool Post(std::size_t index, std::uintptr_t wParam = 0)
    {
        const TWndHandle wnd = Handle(); // attaches first, which claims the numbers
        // Extra is filled during the attach above, and at() throws std::out_of_range for an index
        // beyond the claimed numbers; the message goes through the shared hidden window and
        // reaches WndProc by its number.
        return TMessageLoop::PostMessage(wnd, Extra.at(index), wParam, 0);
    }

    // Numbers claimed by this layer, in claim order; emptied when they are returned.
    std::vector<std::uint32_t> Extra;
    // Runs for messages whose number is in Extra; anything it throws goes through
    // HandleBgException.
    std::function<void(TMessage& msg)> OnCustom;
    // Counts calls to AbortOnBgException, so tests can see whether the abort path was taken.
    int Aborts = 0;
    bool* Destroyed = nullptr;
    // Cleared to make the destructor skip ReleaseWindowSlot.
    bool ReleaseSlotInDestructor = true;

    using TOrvoWndControl::MsgRelease;

protected:
    // The pool uses this count to find a window with room; with extra 7 it is 1 + 7 = 8, which
    // gives the first test its spacing of WhFirstMsgId + 8 * i.
    int MsgIdsNeeded() override { return TOrvoWndControl::MsgIdsNeeded() + FExtra; }
    void ClaimMsgIds() override
    {
        // Base first, so the release number comes before the extra ones in the window's range.
        TOrvoWndControl::ClaimMsgIds();
        for (int i = 0; i < FExtra; ++i)
            Extra.push_back(WndHandler()->AllocateMsgHandler(*this));
    }
    void ReturnMsgIds() override
    {
        // Each UnregisterMessage call zeroes the number it is given, so the entries are cleared
        // before the vector is emptied, and the layer's numbers go back before the base's.
        for (auto& msg : Extra)
            WndHandler()->UnregisterMessage(msg);
        Extra.clear();
        TOrvoWndControl::ReturnMsgIds();
    }
    void WndProc(TMessage& msg) override
    {
        // Numbers this layer does not own, such as the release message, fall through to the base
        // handler.
        if (std::ranges::find(Extra, msg.Msg) == Extra.end()) {
            TOrvoWndControl::WndProc(msg);
            return;
        }
        // The exception is caught here instead of leaving the window procedure, so each outcome in
        // BackgroundExceptionOutcomes goes through HandleBgException.
        try {
            if (OnCustom)
                OnCustom(msg);
        } catch (const std::exception& e) {
            HandleBgException(e, "TTestControl.WndProc");
        }
    }
    void AbortOnBgException(const std::exception& e) override
    {
        // Incremented on entry; ExceptAbortProc asserts it is still zero, so the proc has to run
        // before this override is reached.
        ++Aborts;
        TOrvoWndControl::AbortOnBgException(e);
    }

private:
    int FExtra;
};

class TOrvoWndControlTest : public LoopTest
{
protected:
    void TearDown() override
    {
        // Runs queued messages first, so deferred frees and window destruction happen before the
        // pool is checked.
        Drain();
        // Every test leaves the pool as it found it: no window, no thread list.
        EXPECT_EQ(TOrvoWndHandlerPool::Instance().ListCount(), 0u);
        EXPECT_EQ(HiddenWindowStateForTesting().WindowCount, 0u);
    }
};

// Runs action and returns the text of an EOrvoException it throws, or a marker when nothing is
// thrown; other exception types propagate to the test.
std::string MessageOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const EOrvoException& e) {
        return e.what();
    }
    return "<no exception>";
}

} // namespace

// Each control needs 8 numbers, so twelve take 96 of a window's 100 and leave 4. The thirteenth
// does not fit and opens a second window whose range again starts at 1025, with its last extra
// number at 1025 + 7 = 1032. Both windows share one handler list tied to this thread.
TEST_F(TOrvoWndControlTest, TwelveComponentsShareAWindowAndTheThirteenthGetsASecond)
{
    std::vector<std::unique_ptr<TTestControl>> controls;
    for (int i = 0; i < 13; ++i) {
        controls.push_back(std::make_unique<TTestControl>(nullptr, 7));
        controls.back()->Handle();
    }
    TOrvoWndHandler* first = controls[0]->WndHandler();
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(controls[i]->WndHandler(), first);
        EXPECT_EQ(controls[i]->MsgRelease(), WhFirstMsgId + 8u * i);
    }
    EXPECT_EQ(first->MsgLeft(), 4);
    TOrvoWndHandler* second = controls[12]->WndHandler();
    EXPECT_NE(second, first);
    EXPECT_NE(second->Handle(), first->Handle());
    EXPECT_EQ(controls[12]->MsgRelease(), 1025u);
    EXPECT_EQ(controls[12]->Extra.back(), 1032u);
    EXPECT_EQ(HiddenWindowStateForTesting().WindowCount, 2u);
    EXPECT_EQ(&first->OwnerList(), &second->OwnerList());
    EXPECT_EQ(first->OwnerList().ThreadID(), CurrentThreadId());

    // A message reaches exactly the component that owns its number.
    std::vector<int> hits(13, 0);
    for (int i = 0; i < 13; ++i)
        controls[i]->OnCustom = [&hits, i](TMessage&) { ++hits[i]; };
    // Control 5's fourth extra number and control 12's first; only those two counters may move.
    ASSERT_TRUE(controls[5]->Post(3));
    ASSERT_TRUE(controls[12]->Post(0));
    Drain();
    EXPECT_EQ(hits, (std::vector<int>{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}));
}

// While keeper holds the window, the returned numbers go to the next control in the same order, so
// a message still queued for them would reach the successor unless giving them back drops it.
TEST_F(TOrvoWndControlTest, GivingNumbersBackDropsTheirQueuedMessages)
{
    TTestControl keeper; // keeps the window alive across the hand-over
    keeper.Handle();
    auto previous = std::make_unique<TTestControl>(nullptr, 7);
    previous->OnCustom = [](TMessage&) { FAIL() << "destroyed component reached"; };
    ASSERT_TRUE(previous->Post(0, 1));
    ASSERT_TRUE(previous->Post(6, 2));
    // Copied before the reset, since ReturnMsgIds zeroes and clears Extra.
    const std::vector<std::uint32_t> numbers = previous->Extra;
    previous.reset();

    TTestControl successor(nullptr, 7);
    successor.Handle();
    EXPECT_EQ(successor.WndHandler(), keeper.WndHandler());
    EXPECT_EQ(successor.Extra, numbers);
    int seen = 0;
    successor.OnCustom = [&](TMessage&) { ++seen; };
    Drain();
    EXPECT_EQ(seen, 0);
}

// Only the base detaches, yet afterwards the window must count just keeper's one number: the three
// extra numbers are released as well, and the message queued to one of them is not delivered.
TEST_F(TOrvoWndControlTest, NumbersOfALayerAlreadyDestroyedAreForgotten)
{
    TTestControl keeper;
    keeper.Handle();
    auto layered = std::make_unique<TTestControl>(nullptr, 3);
    // The layer's destructor does not detach, so by the time the base
    // detaches, the layer's ReturnMsgIds is no longer reachable.
    layered->ReleaseSlotInDestructor = false;
    layered->OnCustom = [](TMessage&) { FAIL() << "destroyed component reached"; };
    ASSERT_TRUE(layered->Post(2));
    layered.reset();

    EXPECT_EQ(keeper.WndHandler()->MsgCount(), 1);
    Drain();
}

TEST_F(TOrvoWndControlTest, LastWindowGoneUnregistersTheClassAndTheNextAttachRegistersItAgain)
{
    // ClassRegistrations is a running total, so the test compares against the value read here
    // rather than an absolute count.
    const std::size_t registrations = HiddenWindowStateForTesting().ClassRegistrations;
    {
        TTestControl control;
        EXPECT_EQ(control.HandleIfAttached(), 0u); // created detached
        EXPECT_EQ(control.ThreadID(), 0u);
        EXPECT_NE(control.Handle(), 0u);
        EXPECT_EQ(control.ThreadID(), CurrentThreadId());
        const auto state = HiddenWindowStateForTesting();
        EXPECT_EQ(state.WindowCount, 1u);
        EXPECT_TRUE(state.ClassRegistered);
        EXPECT_EQ(state.ClassRegistrations, registrations + 1);
    }
    // Destroying the only control destroyed its window, and with no window left the class is
    // unregistered.
    auto state = HiddenWindowStateForTesting();
    EXPECT_EQ(state.WindowCount, 0u);
    EXPECT_FALSE(state.ClassRegistered);

    TTestControl again;
    again.Handle();
    state = HiddenWindowStateForTesting();
    EXPECT_TRUE(state.ClassRegistered);
    EXPECT_EQ(state.ClassRegistrations, registrations + 2);
}

// Release does not free the control inside its handler; the message posted with WParam 2 is queued
// ahead of the release message and is still delivered before the free.
TEST_F(TOrvoWndControlTest, ReleaseFromAHandlerFreesOnlyAfterTheHandlerAndItsMessage)
{
    TTestControl owner;
    TTestControl& child = owner.Own(std::make_unique<TTestControl>(&owner, 1));
    bool destroyed = false;
    child.Destroyed = &destroyed;
    std::vector<std::string> events;
    child.OnCustom = [&](TMessage& msg) {
        if (msg.WParam == 1) {
            child.Post(0, 2); // queued before the release message
            child.Release();
            events.push_back(destroyed ? "freed inside handler" : "alive after Release");
        } else {
            events.push_back("second message");
        }
    };
    ASSERT_TRUE(child.Post(0, 1));
    EXPECT_TRUE(RunUntil([&] { return destroyed; }));
    EXPECT_EQ(events, (std::vector<std::string>{"alive after Release", "second message"}));
    // The freed child has also been removed from its owner's component list.
    EXPECT_EQ(owner.ComponentCount(), 0u);
}

// Releasing a control that has no owner is handled as a background exception and reaches
// AbortOnBgException once; the stack object itself is destroyed normally at the end of the scope.
TEST_F(TOrvoWndControlTest, ReleaseOfAComponentNobodyOwnsTakesTheAbortPath)
{
    TTestControl loose;
    loose.Release();
    Drain();
    EXPECT_EQ(loose.Aborts, 1);
}

TEST_F(TOrvoWndControlTest, BackgroundExceptionOutcomes)
{
    // One row per outcome. The flags choose what the custom handler, OnBgException and
    // ExceptAbortProc do, and the last three fields are the expected aborts, OnBgException calls
    // and reports to the application handler.
    struct Case
    {
        const char* name;
        bool silentAbort; // the handler raises EAbort instead of a runtime error
        bool assignBg;    // OnBgException assigned
        bool clearCanClose;
        bool bgRaises;
        bool abortProcRaises;
        int aborts;
        int bgCalls;
        int reports;
    };
    // Row three: OnBgException clears canClose, so neither the abort proc nor the abort runs and
    // nothing is reported. Row one has no OnBgException, so the exception is aborted on and also
    // reported.
    constexpr Case kCases[] = {
        {"no handler: abort and report", false, false, false, false, false, 1, 0, 1},
        {"handler keeps CanClose", false, true, false, false, false, 1, 1, 0},
        {"handler clears CanClose", false, true, true, false, false, 0, 1, 0},
        // A step of the handling that fails is reported, after the exception
        // that started it.
        {"handler raises itself", false, true, false, true, false, 1, 1, 2},
        {"abort proc raises", false, true, false, false, true, 1, 1, 2},
        {"EAbort is ignored entirely", true, true, false, false, false, 0, 0, 0},
        {"EAbort without handler", true, false, false, false, false, 0, 0, 0},
    };
    int reports = 0;
    std::vector<std::string> reported;
    // Records every report, so the test can check both how many there were and which exception
    // came first.
    SetApplicationExceptionHandler([&](const std::exception& e) {
        ++reports;
        reported.emplace_back(e.what());
    });
    SetReportUnhandledMode(1);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        reports = 0;
        reported.clear();
        // A fresh control per row keeps abort counts and assigned events from carrying over
        // between rows.
        TTestControl control(nullptr, 1);
        control.Handle();
        int bgCalls = 0;
        int abortProcCalls = 0;
        std::string seenMessage;
        control.OnCustom = [&](TMessage&) {
            if (c.silentAbort)
                throw EAbort();
            throw std::runtime_error("handler failed");
        };
        if (c.assignBg) {
            control.OnBgException = [&](TOrvoWndControl& sender, const std::exception& e,
                                        bool& canClose) {
                EXPECT_EQ(&sender, &control);
                EXPECT_TRUE(canClose);
                seenMessage = e.what();
                ++bgCalls;
                if (c.clearCanClose)
                    canClose = false;
                if (c.bgRaises)
                    throw std::runtime_error("handler of the handler failed");
            };
        }
        // Assigned in every row; its call count must equal the abort count, so it runs exactly
        // when the abort path is taken.
        control.ExceptAbortProc = [&](const std::exception&) {
            EXPECT_EQ(control.Aborts, 0); // runs before the abort
            ++abortProcCalls;
            if (c.abortProcRaises)
                throw std::runtime_error("abort proc failed");
        };
        ASSERT_TRUE(control.Post(0));
        // No outcome, including an OnBgException or abort proc that raises, may let an exception
        // escape the loop.
        EXPECT_NO_THROW(Drain());
        EXPECT_EQ(control.Aborts, c.aborts);
        EXPECT_EQ(abortProcCalls, c.aborts);
        EXPECT_EQ(bgCalls, c.bgCalls);
        EXPECT_EQ(reports, c.reports);
        if (c.bgCalls > 0) {
            EXPECT_EQ(seenMessage, "handler failed");
        }
        if (c.reports > 0) {
            EXPECT_EQ(reported.front(), "handler failed");
        }
        if (c.reports == 2) {
            EXPECT_EQ(reported.back(), c.bgRaises ? "handler of the handler failed" : "abort proc failed");
        }
    }
    // The handler captures this test's locals by reference, so it is cleared before they go out of
    // scope.
    SetReportUnhandledMode(0);
    SetApplicationExceptionHandler({});
}

// Both posts use numbers no component owns, one inside the window's range and one below it, so
// both reach the handler's OnMessage. Only the second throws, and that failure goes to the
// handler's own OnBgException rather than to a component's.
TEST_F(TOrvoWndControlTest, UnownedNumbersGoToOnMessageAndRoutingFailuresToTheWindow)
{
    TTestControl control;
    control.Handle();
    TOrvoWndHandler& handler = *control.WndHandler();
    int handled = 0;
    int failures = 0;
    handler.OnMessage = [&](TOrvoWndHandler& sender, TMessage& msg, bool& wasHandled) {
        EXPECT_EQ(&sender, &handler);
        EXPECT_FALSE(wasHandled);
        ++handled;
        if (msg.WParam == 1)
            throw std::runtime_error("OnMessage failed");
        wasHandled = true;
    };
    handler.OnBgException = [&](TOrvoWndHandler&, const std::exception& e, bool&) {
        EXPECT_STREQ(e.what(), "OnMessage failed");
        ++failures;
    };
    ASSERT_TRUE(TMessageLoop::PostMessage(control.Handle(), WhFirstMsgId + 50, 0, 0));
    ASSERT_TRUE(TMessageLoop::PostMessage(control.Handle(), WM_USER - 1, 1, 0));
    Drain();
    EXPECT_EQ(handled, 2);
    EXPECT_EQ(failures, 1);
}

// A handler built directly on a list with thread id 4242 exercises the range rules: its numbers
// run from 1025 to 1124, 100 in all.
TEST_F(TOrvoWndControlTest, NumberRuleViolationsRaise)
{
    TOrvoWndHandlerList list(4242);
    TTestControl dummy; // never attached: only its identity is stored
    {
        TOrvoWndHandler handler(list);
        EXPECT_EQ(handler.Handle(), 0u); // created on first need
        EXPECT_EQ(handler.MsgLow(), 1025u);
        // The first allocation returns MsgLow.
        EXPECT_EQ(handler.AllocateMsgHandler(dummy), 1025u);
        EXPECT_EQ(handler.Handle(), 0u); // attaching creates it, not the allocation

        // 1024 is one below the range and 1125 one above; 1025 was taken by the allocation above.
        EXPECT_EQ(MessageOf([&] { handler.RegisterMessage(1024, dummy); }),
                  "Msg value out of bound");
        EXPECT_EQ(MessageOf([&] { handler.RegisterMessage(1125, dummy); }),
                  "Msg value out of bound");
        EXPECT_EQ(MessageOf([&] { handler.RegisterMessage(1025, dummy); }),
                  "Msg already registered");
        handler.RegisterMessage(1124, dummy);
        // 100 minus the two numbers now in use.
        EXPECT_EQ(handler.MsgLeft(), 98);
        EXPECT_NE(handler.Handle(), 0u); // registering a number does create it

        std::uint32_t notTaken = 1100;
        EXPECT_EQ(MessageOf([&] { handler.UnregisterMessage(notTaken); }), "Msg not registered");
        std::uint32_t outside = 2000;
        EXPECT_EQ(MessageOf([&] { handler.UnregisterMessage(outside); }), "Msg value out of bound");
        std::uint32_t none = 0;
        // Zero means no number and is ignored without an exception.
        handler.UnregisterMessage(none);

        // Fills the rest of the range, so the next allocation has nothing to give.
        while (handler.MsgLeft() > 0)
            handler.AllocateMsgHandler(dummy);
        EXPECT_EQ(MessageOf([&] { handler.AllocateMsgHandler(dummy); }), "No more free message");

        // Giving every number back destroys the window.
        for (std::uint32_t msg = 1025; msg < 1125; ++msg) {
            std::uint32_t number = msg;
            handler.UnregisterMessage(number);
            // UnregisterMessage clears the caller's variable; TTestControl::ReturnMsgIds passes
            // its Extra entries the same way.
            EXPECT_EQ(number, 0u);
        }
        EXPECT_EQ(handler.Handle(), 0u);
    }

    TOrvoWndHandlerPool& pool = TOrvoWndHandlerPool::Instance();
    // Asking for 101 numbers exceeds the 100 a window can hold.
    EXPECT_EQ(MessageOf([&] { pool.GetWndHandler(101, CurrentThreadId()); }),
              "ORVO message IDs out of bounds!");
}

// With at most 10 numbers per window, two controls that need 6 each cannot share one, and each
// window is left with 10 - 6 = 4.
TEST_F(TOrvoWndControlTest, MaxMsgIdsCanOnlyChangeWhileThePoolIsEmpty)
{
    TOrvoWndHandlerPool& pool = TOrvoWndHandlerPool::Instance();
    {
        TTestControl control;
        control.Handle();
        EXPECT_EQ(MessageOf([&] { pool.SetWndHandlerMaxMsgIDs(10); }),
                  "Maximum number of message IDs per handler can only be set when the pool is "
                  "empty");
    }
    // Allowed here because the control above has been destroyed, and with it the pool's only
    // window.
    pool.SetWndHandlerMaxMsgIDs(10);
    {
        TTestControl a(nullptr, 5);
        TTestControl b(nullptr, 5);
        a.Handle();
        b.Handle();
        EXPECT_NE(a.WndHandler(), b.WndHandler());
        EXPECT_EQ(a.WndHandler()->MsgLeft(), 4);
    }
    // Restored for later tests, since the pool is a process-wide singleton.
    pool.SetWndHandlerMaxMsgIDs(kWhDefaultMaxMsgIDs);
    EXPECT_EQ(WhMaxMsgIDs(), 100);
}

// Only a detached control can attach, and only its own thread can detach it. The worker attaches,
// handles one message in its own loop, quits from the handler and detaches again so the main
// thread can destroy the control.
TEST_F(TOrvoWndControlTest, AComponentMovesToAnotherThread)
{
    TTestControl control(nullptr, 1);
    control.Handle();
    EXPECT_EQ(MessageOf([&] { control.ThreadAttach(); }), "Cannot attach when not detached");
    std::string fromOtherThread;
    std::thread([&] { fromOtherThread = MessageOf([&] { control.ThreadDetach(); }); }).join();
    EXPECT_EQ(fromOtherThread, "Cannot detach from another thread");

    control.ThreadDetach();
    EXPECT_EQ(control.HandleIfAttached(), 0u);
    EXPECT_EQ(control.ThreadID(), 0u);

    std::uint32_t handledIn = 0;
    std::uint32_t workerId = 0;
    std::thread worker([&] {
        workerId = CurrentThreadId();
        control.ThreadAttach();
        control.OnCustom = [&](TMessage&) {
            handledIn = CurrentThreadId();
            control.PostQuitMessage();
        };
        control.Post(0);
        // Returns once the handler's PostQuitMessage has been processed.
        control.MessageLoop();
        control.ThreadDetach();
    });
    worker.join();
    EXPECT_EQ(handledIn, workerId);
    EXPECT_NE(handledIn, CurrentThreadId());
    EXPECT_TRUE(control.Terminated());
}

// ProcessMessage returns false on an empty queue and true when it processes the quit message,
// which also sets Terminated; ProcessMessages handles everything that is queued.
TEST_F(TOrvoWndControlTest, LoopHelpers)
{
    TTestControl control(nullptr, 1);
    int custom = 0;
    control.OnCustom = [&](TMessage&) { ++custom; };
    control.Handle();
    EXPECT_FALSE(control.ProcessMessage());

    control.Post(0);
    control.Post(0);
    control.ProcessMessages();
    EXPECT_EQ(custom, 2);

    control.Post(0);
    ASSERT_TRUE(control.PostQuitMessage());
    control.MessageLoop();
    EXPECT_EQ(custom, 3);
    EXPECT_TRUE(control.Terminated());

    // Terminated stays set after MessageLoop, so it is reset before the single-step check.
    control.SetTerminated(false);
    ASSERT_TRUE(control.PostQuitMessage());
    EXPECT_TRUE(control.ProcessMessage());
    EXPECT_TRUE(control.Terminated());

    // The pump: OnMessagePump first, then the thread's own queue when
    // multithreaded, else the process-wide pump.
    int pumpEvents = 0;
    control.OnMessagePump = [&](TOrvoWndControl& sender) {
        EXPECT_EQ(&sender, &control);
        ++pumpEvents;
    };
    control.Post(0);
    // With OnMessagePump assigned, only the event runs: the posted message stays queued and custom
    // remains 3 until the multithreaded pump below processes it.
    control.MessagePump();
    EXPECT_EQ(pumpEvents, 1);
    EXPECT_EQ(custom, 3);
    control.OnMessagePump = {};
    control.SetMultiThreaded(true);
    control.MessagePump();
    EXPECT_EQ(custom, 4);

    control.SetMultiThreaded(false);
    int hookCalls = 0;
    // Neither the event nor multithreading is set, so the process-wide hook is what runs.
    SetMessagePumpHook([&] { ++hookCalls; });
    control.MessagePump();
    SetMessagePumpHook({});
    EXPECT_EQ(hookCalls, 1);
}
