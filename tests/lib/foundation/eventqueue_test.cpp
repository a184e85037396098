/*
 * Exercises EventQueue and CumulativeEventQueue with the test thread as producer and the queue's
 * own thread as the one that runs the handler. Events go in through the constructor, put, load or
 * resume, and what the handler recorded is compared after stop and join. Where timing matters, a
 * Gate holds the queue thread inside a handler call, so the test can pause, empty or stop the
 * queue at a known point. Results read while the thread still runs are polled with wait_until.
 */
#include "foundation/eventqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "support/testing.h"

namespace corvane::foundation {
namespace {

using corvane::testing::wait_until;

// A handler that records events and can be held inside a call until released.
struct Gate {
    // Guards open and handled; entered is atomic and stays outside it.
    std::mutex mutex;
    std::condition_variable cond;
    bool open = true;
    std::vector<int> handled;
    std::atomic<int> entered{0};

    void handle(int e) {
        // Counted before the wait, so a test can tell that the thread is inside the handler while
        // the gate is still shut; handled grows later, once the gate opens.
        entered.fetch_add(1);
        std::unique_lock lock(mutex);
        cond.wait(lock, [&] { return open; });
        handled.push_back(e);
    }
    void close() {
        std::lock_guard lock(mutex);
        open = false;
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cond.notify_all();
    }
    std::vector<int> seen() {
        std::lock_guard lock(mutex);
        return handled;
    }
};

TEST(EventQueue, HandlesInOrderAndAStopFinishesWhatWasQueuedBefore) {
    Gate gate;
    EventQueue<int> q([&](int& e) { gate.handle(e); }, "", {1, 2});
    EXPECT_EQ(q.name(), "EventQueue");
    q.put(3);
    q.start();
    // The stop takes its place behind 1, 2 and 3, so all three are handled before the thread ends.
    q.stop();
    q.put(4);  // after the stop: queued, never handled
    q.join();
    EXPECT_EQ(gate.seen(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(q.get_unhandled(), (std::vector<int>{4}));
}

TEST(EventQueue, PausesNestAndUnpauseWithoutPauseDoesNothing) {
    Gate gate;
    EventQueue<int> q([&](int& e) { gate.handle(e); }, "pauser");
    // If this call were counted, one unpause further down would already cancel both pauses and
    // event 2 would arrive too early.
    q.unpause();  // nothing to undo
    q.start();
    gate.close();
    q.put(1);
    // Without this wait the pauses could fall while the thread is already waiting for its next
    // event, and event 2 would then slip through.
    ASSERT_TRUE(wait_until([&] { return gate.entered.load() == 1; }));
    // Paused while the thread is inside the handler: the pause holds before the next event.
    q.pause();
    q.pause();
    q.put(2);
    gate.release();
    ASSERT_TRUE(wait_until([&] { return gate.seen().size() == 1; }));
    q.unpause();
    // Gives a wrongly released event 2 time to show up before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(gate.seen().size(), 1u) << "one pause is still in force";
    q.unpause();
    ASSERT_TRUE(wait_until([&] { return gate.seen().size() == 2; }));
    q.stop();
    q.join();
}

TEST(EventQueue, AnEventAwaitedWhenAPauseBeginsIsStillHandled) {
    Gate gate;
    EventQueue<int> q([&](int& e) { gate.handle(e); });
    q.start();
    q.put(1);
    ASSERT_TRUE(wait_until([&] { return gate.seen().size() == 1; }));
    q.pause();  // the thread already waits for its next event
    q.put(2);
    EXPECT_TRUE(wait_until([&] { return gate.seen().size() == 2; }));
    q.put(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Event 2 used up the wait that was under way; event 3 meets the pause and stays queued.
    EXPECT_EQ(gate.seen().size(), 2u);
    q.unpause();
    EXPECT_TRUE(wait_until([&] { return gate.seen().size() == 3; }));
    q.stop();
    q.join();
}

TEST(EventQueue, ForcedStopLeavesTheEventsNotYetTaken) {
    Gate gate;
    gate.close();
    EventQueue<int> q([&](int& e) { gate.handle(e); });
    q.start();
    q.load({1, 2, 3});
    ASSERT_TRUE(wait_until([&] { return gate.entered.load() == 1; }));
    // The list of unhandled events is refused while the thread runs, which is why the other tests
    // join first.
    EXPECT_THROW(q.get_unhandled(), RuntimeError);
    // Must come before the release, or the thread could go on to take event 2.
    q.stop(true);
    gate.release();
    q.join();
    EXPECT_EQ(gate.seen(), (std::vector<int>{1}));
    EXPECT_EQ(q.get_unhandled(), (std::vector<int>{2, 3}));
}

TEST(EventQueue, IgnoredEventsAreDroppedUntilResumeAcceptsAgain) {
    Gate gate;
    EventQueue<int> q([&](int& e) { gate.handle(e); });
    q.ignore_events();
    q.put(1);
    q.load({2, 3});
    q.pause();
    // Ends both the ignoring and the pause and queues 4; events 1, 2 and 3 were dropped on arrival
    // and do not come back.
    q.resume({4});
    q.put(5);
    q.start();
    q.stop();
    q.join();
    EXPECT_EQ(gate.seen(), (std::vector<int>{4, 5}));
}

TEST(EventQueue, AFailingHandlerIsLoggedAndTheQueueGoesOn) {
    corvane::testing::LogCapture capture;
    std::vector<int> seen;
    EventQueue<int> q([&](int& e) {
        if (e == 1) throw ValueError("bad event");
        seen.push_back(e);
    });
    q.start();
    q.load({1, 2});
    q.stop();
    q.join();
    // Read without a lock, which is sound because join has ended the thread that wrote it.
    EXPECT_EQ(seen, (std::vector<int>{2}));
    EXPECT_EQ(capture.lines().at(0), "ERROR    [main] Unhandled exception during event handling");
    EXPECT_THROW(EventQueue<int>(nullptr), TypeError);
}

TEST(EventQueue, EmptyDropsWhatIsQueued) {
    Gate gate;
    gate.close();
    EventQueue<int> q([&](int& e) { gate.handle(e); });
    q.start();
    q.load({1, 2, 3});
    ASSERT_TRUE(wait_until([&] { return gate.entered.load() == 1; }));
    // Event 1 is already with the handler, so this removes just 2 and 3; 9 is put afterwards and
    // is handled.
    q.empty();
    gate.release();
    q.put(9);
    q.stop();
    q.join();
    EXPECT_EQ(gate.seen(), (std::vector<int>{1, 9}));
}

struct Event {
    int id;
    bool high_priority = false;
    friend bool operator==(const Event&, const Event&) = default;
};

TEST(CumulativeEventQueue, BatchesKeepWhatTheHandlerLeavesAndHighPriorityGoesAlone) {
    std::mutex m;
    std::vector<std::vector<int>> batches;
    CumulativeEventQueue<Event> q([&](std::vector<Event>& events) -> std::optional<std::vector<Event>> {
        std::vector<int> ids;
        for (auto& e : events) ids.push_back(e.id);
        std::lock_guard lock(m);
        batches.push_back(ids);
        // Returned events open the next batch: ids 2 and 4 are kept, 6 is added, and the next
        // process() delivers {2, 4, 6}. Returning nullopt keeps nothing.
        if (events.size() == 5) return std::vector<Event>{events[1], events[3]};  // leave two for later
        return std::nullopt;
    });
    EXPECT_EQ(q.name(), "CumulativeEventQueue");
    q.start();
    for (int i = 1; i <= 5; ++i) q.put(Event{i});
    // Handled on arrival without waiting for process(), so {99} is recorded ahead of the five
    // events put before it.
    q.put(Event{99, true});
    q.process();
    q.put(Event{6});
    q.process();
    q.stop();
    q.join();
    EXPECT_EQ(batches, (std::vector<std::vector<int>>{{99}, {1, 2, 3, 4, 5}, {2, 4, 6}}));
}

TEST(CumulativeEventQueue, AFailedBatchIsLostAndLogged) {
    corvane::testing::LogCapture capture;
    std::vector<int> seen;
    CumulativeEventQueue<Event> q([&](std::vector<Event>& events) -> std::optional<std::vector<Event>> {
        // The throw loses the whole batch {1, 2}: event 2 is neither handled nor reported as
        // unhandled.
        if (events.front().id == 1) throw RuntimeError("batch failed");
        for (auto& e : events) seen.push_back(e.id);
        return std::nullopt;
    });
    q.start();
    q.put(Event{1});
    q.put(Event{2});
    q.process();
    q.put(Event{3});
    q.process();
    // No process() follows, so the stop leaves this event among the unhandled ones.
    q.put(Event{4});
    q.stop();
    q.join();
    EXPECT_EQ(seen, (std::vector<int>{3}));
    EXPECT_EQ(q.get_unhandled(), (std::vector<Event>{Event{4}}));
    EXPECT_EQ(capture.lines().at(0), "ERROR    [main] Unhandled exception during event handling");
}

}  // namespace
}  // namespace corvane::foundation
