/*
 * Exercises worker threads that are addressed by name: queued calls run in order on one thread, a
 * failing call does not end that thread, and stopping lets queued work finish. Results come back
 * through promises, atomics or a polled condition, because a call from another thread is only
 * queued. The lambdas refer to locals of the test, so a test has to wait for its calls before it
 * returns. Each test uses thread names of its own, which keeps the queues apart in the shared
 * manager.
 */
#include "threading/threadmanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>
#include <set>
#include <thread>

#include "support/testing.h"

namespace corvane::threading {
namespace {

using corvane::testing::wait_until;

TEST(ThreadManager, CallsRunOneAtATimeInArrivalOrderOnTheirThread) {
    std::mutex m;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    std::atomic<int> running{0}, overlap{0};
    for (int i = 0; i < 50; ++i) {
        call_in_thread("test-order", [&, i] {
            // fetch_add returns the earlier value: 0 means no other call is inside, while 1 means
            // one is still between its add and its subtract, which counts as an overlap.
            if (running.fetch_add(1) != 0) overlap.fetch_add(1);
            {
                std::lock_guard lock(m);
                order.push_back(i);
                threads.insert(std::this_thread::get_id());
            }
            running.fetch_sub(1);
        });
    }
    // The predicate takes the lock for each check and lets it go in between, so the queued calls
    // can still append.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(m);
        return order.size() == 50;
    }));
    std::vector<int> expected(50);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(ThreadManager, ANestedCallRunsAtOnceUnlessScheduled) {
    std::promise<std::vector<std::string>> result;
    auto nested = run_in_thread<>("test-nested", std::function<void()>([] {}));
    call_in_thread("test-nested", [&] {
        std::vector<std::string> steps;
        call_in_thread("test-nested", [&] { steps.push_back("nested"); });
        steps.push_back("after nested");
        // steps is captured by value, with two entries in it, because the outer call's own vector
        // is gone when the scheduled call runs.
        schedule_in_thread("test-nested", [&, steps]() mutable {
            steps.push_back("scheduled");
            result.set_value(steps);
        });
        EXPECT_TRUE(in_thread("test-nested"));
    });
    auto steps = result.get_future().get();
    EXPECT_EQ(steps, (std::vector<std::string>{"nested", "after nested", "scheduled"}));
    EXPECT_FALSE(in_thread("test-nested"));
}

TEST(ThreadManager, AFailingCallIsLoggedAndTheNextStillRuns) {
    corvane::testing::LogCapture capture;
    std::promise<void> next;
    call_in_thread("test-fail", [] { throw std::runtime_error("boom"); }, "save_settings");
    call_in_thread("test-fail", [&] { next.set_value(); });
    next.get_future().get();
    auto lines = capture.lines();
    ASSERT_GE(lines.size(), 1u);
    // The third argument of the failing call is the name quoted in the message. Lines after this
    // one are allowed.
    EXPECT_EQ(lines[0], "ERROR    [corvane] Exception occurred while calling 'save_settings' in the 'test-fail' thread");
}

TEST(ThreadManager, StopDrainsQueuesAndJoinsThenANewThreadServesLaterCalls) {
    ThreadManager& manager = ThreadManager::instance();
    std::atomic<int> done{0};
    auto first_thread = manager.get_thread("test-stop");
    for (int i = 0; i < 20; ++i) {
        call_in_thread("test-stop", [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            done.fetch_add(1);
        });
    }
    // The queued calls sleep 1 ms each, so a stop that dropped its queue would most likely leave
    // done below 20.
    manager.stop();
    EXPECT_EQ(done.load(), 20) << "stop returns after the queued calls ran";
    EXPECT_FALSE(first_thread->running());
    std::promise<void> again;
    call_in_thread("test-stop", [&] { again.set_value(); });
    again.get_future().get();
    EXPECT_NE(manager.get_thread("test-stop"), first_thread) << "a new thread of the same name";
}

TEST(ThreadManager, StopThreadRefusesTheInternalThreadAndUnknownNames) {
    ThreadManager& manager = ThreadManager::instance();
    try {
        manager.stop_thread("thread-ops");
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Won't stop internal 'thread-ops' thread");
    }
    EXPECT_THROW(manager.stop_thread("never-made"), KeyError);
    std::atomic<bool> ran{false};
    call_in_thread("test-stop-one", [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ran = true;
    });
    manager.stop_thread("test-stop-one");  // does not wait
    // Waiting also keeps the local flag alive until the call has written to it.
    EXPECT_TRUE(wait_until([&] { return ran.load(); })) << "its queued call still runs";
}

}  // namespace
}  // namespace corvane::threading
