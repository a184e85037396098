/*
 * Drives timers by hand against a stub hub, so no test waits for real time. with_timer_hub starts
 * a thread, installs a fresh TimerHub there and runs the test body; timers the body makes then
 * report to that hub. Scheduling passes through add_timer, which works out the due time from a
 * fixed clock, and invoking or cancelling a timer leaves a word in events. The hub must be
 * installed before the body touches a timer.
 */
#include "green/timer.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::green {
namespace {

// A hub of the kind that keeps timers itself, reduced to what timers ask of it.
class TimerHub final : public Hub {
public:
    TimerHub() : Hub(getcurrent()) {}
    std::shared_ptr<HubTimer> schedule_call_local(Seconds, std::function<void()>) override { return nullptr; }
    std::shared_ptr<HubTimer> schedule_call_global(Seconds, std::function<void()>) override { return nullptr; }
    std::shared_ptr<Descriptor> add_descriptor(int, Descriptor::Ready, Descriptor::Ready, Descriptor::Lost) override {
        return nullptr;
    }
    void remove_descriptor(const std::shared_ptr<Descriptor>&) override {}
    void exc_descriptor(int) override {}
    void stop() override {}
    void abort() override {}
    bool running() const override { return false; }
    std::size_t get_timers_count() const override { return timers.size(); }
    double add_timer(const std::shared_ptr<Timer>& timer) override {
        // Holding the shared pointer keeps a scheduled timer alive as long as the hub. The clock
        // stands still, so a delay of 2.5 gives exactly 100 + 2.5 = 102.5.
        timers.push_back(timer);
        return clock + timer->seconds().value();
    }
    void timer_finished(Timer&) override { events.push_back("finished"); }
    void timer_canceled(Timer&) override { events.push_back("canceled"); }

    double clock = 100;
    std::vector<std::shared_ptr<Timer>> timers;
    std::vector<std::string> events;
};

// Runs the test in a thread of its own whose hub is a TimerHub.
void with_timer_hub(const std::function<void(TimerHub&)>& body) {
    std::thread([&] {
        auto hub = std::make_shared<TimerHub>();
        // The factory hands out the same hub on each call, so the events the body reads are the
        // ones its timers wrote.
        use_hub([hub] { return hub; });
        body(*hub);
    }).join();
}

TEST(HubTimers, ScheduledTimersRunOnceAndTellTheHub) {
    with_timer_hub([](TimerHub& hub) {
        int calls = 0;
        List seen;
        auto timer = std::make_shared<Timer>(
            2.5, [&](const List& args, const Map&) {
                ++calls;
                seen = args;
            },
            List{Value(1)});
        EXPECT_EQ(timer->schedule(), timer);
        EXPECT_EQ(timer->scheduled_time(), 102.5);
        EXPECT_FALSE(timer->called());
        (*timer)();
        (*timer)();
        EXPECT_EQ(calls, 1) << "a timer invoked twice runs once";
        EXPECT_EQ(seen, (List{Value(1)}));
        // The second invocation ran nothing and reported nothing either.
        EXPECT_EQ(hub.events, (std::vector<std::string>{"finished"}));
        // Scheduling again clears the called mark, which requires that the callback and its
        // arguments outlive the first run.
        timer->schedule();
        (*timer)();
        EXPECT_EQ(calls, 2) << "scheduled again, it runs again";
    });
}

TEST(HubTimers, ACancelledTimerDoesNothingAndDropsItsCallback) {
    with_timer_hub([](TimerHub& hub) {
        bool ran = false;
        auto timer = std::make_shared<Timer>(5, [&](const List&, const Map&) { ran = true; }, List{Value(1)}, Map{}, "f");
        EXPECT_EQ(timer->repr(), "Timer(5, f, *[1], **{})");
        timer->schedule();
        timer->cancel();
        EXPECT_TRUE(timer->cancelled());
        (*timer)();
        EXPECT_FALSE(ran);
        EXPECT_EQ(hub.events, (std::vector<std::string>{"canceled"}));
        // cancel() lets go of the callback and both argument sets, releasing whatever they
        // captured.
        EXPECT_EQ(timer->repr(), "Timer(5, None, *None, **None)");
    });
}

TEST(HubTimers, AFailingCallbackStillReportsFinished) {
    with_timer_hub([](TimerHub& hub) {
        auto timer = std::make_shared<Timer>(0, [](const List&, const Map&) { throw ValueError("timer broke"); });
        // Invoked without schedule(): the exception reaches the caller, yet the hub is told first.
        EXPECT_THROW((*timer)(), ValueError);
        EXPECT_EQ(hub.events, (std::vector<std::string>{"finished"}));
    });
}

TEST(HubTimers, ALocalTimerOfAnEndedGreenThreadIsCancelledAndDoesNotRun) {
    with_timer_hub([](TimerHub&) {
        bool ran = false;
        std::shared_ptr<Timer> timer;
        auto g = Greenlet::create([&] {
            // Created inside g, so the timer is bound to g, which is dead once this function
            // returns.
            timer = std::make_shared<LocalTimer>(1, [&](const List&, const Map&) { ran = true; });
            return Value();
        });
        g->switch_();
        ASSERT_TRUE(g->dead());
        EXPECT_TRUE(timer->cancelled());
        (*timer)();
        EXPECT_FALSE(ran);
        // Invoking it marks it as called although the callback was skipped.
        EXPECT_TRUE(timer->called());
        // A copy made here is bound to this (live) green thread.
        auto copy = timer->copy();
        // The copy can still run because the death of g, unlike cancel(), left the callback in
        // place.
        EXPECT_FALSE(copy->cancelled());
        (*copy)();
        EXPECT_TRUE(ran);
    });
}

}  // namespace
}  // namespace corvane::green
