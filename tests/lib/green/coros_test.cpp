/*
 * Exercises the green-thread primitives that pass values or make threads wait, each case running
 * as one green thread started through run_green. Helpers run only while the case body is
 * suspended, so a body spawns them, calls sleep(0) to let them reach their wait, acts on the
 * primitive, and calls sleep(0) again to let the wake-ups happen. What is checked before that
 * second pass shows what is still pending; what is checked after it shows who was woken and in
 * which order. Helpers write to locals captured by reference, so they have to be finished before
 * the body returns.
 */
#include "green/coros.h"

#include <gtest/gtest.h>

#include <mutex>

#include "green_testing.h"

namespace corvane::green {
namespace {

using testing::run_green;

// Declared here for the ValueQueue test, which catches it by this exact type after it has been
// stored in a queue as an exception_ptr.
CORVANE_DECLARE_EXCEPTION(ConnectionError, Exception);

TEST(GreenEvent, WakesItsWaitersAtTheNextPassLastFirstNeverInsideSend) {
    run_green([] {
        event e;
        std::vector<std::string> order;
        for (std::string name : {"first", "middle", "last"}) {
            // The name is captured by value because the loop variable is gone by the time the
            // thread runs. The push happens only once wait() has returned, so the vector records
            // the order of waking.
            spawn([&, name] { order.push_back(name + " got " + e.wait().str()); });
        }
        // The three threads have to be inside wait() before the send; without this pass waiting()
        // would not be 3.
        sleep(0);
        EXPECT_EQ(e.waiting(), 3u);
        e.send(Value("x"));
        order.push_back("send returned");
        sleep(0);
        EXPECT_EQ(order, (std::vector<std::string>{"send returned", "last got x", "middle got x", "first got x"}));
        EXPECT_EQ(e.wait(), Value("x")) << "a sent event returns at once, again and again";
        // An event of this type takes one outcome; a second send without a reset() in between is
        // an error, even if the first has been delivered.
        EXPECT_THROW(e.send(), AssertionError);
    });
}

TEST(GreenEvent, AnExceptionIsRaisedOnEveryWait) {
    run_green([] {
        event e;
        std::string seen;
        spawn([&] {
            try {
                e.wait();
            } catch (const KeyError& k) {
                seen = k.what();
            }
        });
        sleep(0);
        e.send_exception(std::make_exception_ptr(KeyError("gone")));
        sleep(0);
        EXPECT_EQ(seen, "gone");
        EXPECT_THROW(e.wait(), KeyError);
        EXPECT_THROW(e.wait(), KeyError);
        EXPECT_TRUE(e.has_exception());
        // poll_result() treats a stored exception as no result and gives back the default, while
        // poll_exception() raises it.
        EXPECT_EQ(e.poll_result(Value("not ready")), Value("not ready"));
        EXPECT_THROW(e.poll_exception(), KeyError);
    });
}

TEST(GreenEvent, SentResetAndSentAgainBeforeTheWakeUpDeliversTheFirstOutcome) {
    run_green([] {
        event e;
        Value got;
        spawn([&] { got = e.wait(); });
        sleep(0);
        // The wake-up scheduled here carries 1 with it. The reset and the send of 2 happen before
        // the waiter runs, yet it still receives 1.
        e.send(Value(1));
        e.reset();
        e.send(Value(2));
        sleep(0);
        EXPECT_EQ(got, Value(1));
        event fresh;
        // reset() demands an event that has fired; one that is still unused refuses it.
        EXPECT_THROW(fresh.reset(), AssertionError);
        EXPECT_EQ(fresh.poll(Value("nothing")), Value("nothing"));
        EXPECT_NE(fresh.repr().find("result=NOT_USED _exc=None _waiters[0]>"), std::string::npos) << fresh.repr();
    });
}

TEST(GreenEvent, AWaiterThatStoppedWaitingIsSkipped) {
    run_green([] {
        event e;
        std::vector<std::string> order;
        auto quitter = spawn([&] {
            try {
                // The limit lives inside the try block, so the TimeoutError raised in wait() also
                // ends its scope. The wait is given up after 0.01 s.
                timeout limit(0.01);
                e.wait();
            } catch (const TimeoutError&) {
                order.push_back("quitter timed out");
            }
        });
        spawn([&] { order.push_back("stayer got " + e.wait().str()); });
        // Longer than the 0.01 s limit, so the quitter has left before the send and only the
        // stayer is still registered.
        sleep(0.05);
        e.send(Value("late"));
        sleep(0);
        EXPECT_EQ(order, (std::vector<std::string>{"quitter timed out", "stayer got late"}));
    });
}

TEST(GreenEvent, AResettableEventTakesTheLatestSend) {
    run_green([] {
        // Unlike event, this type accepts a second send without a reset: 2 replaces 1, and a later
        // wait sees only the 2.
        Event e;
        e.send(Value(1));
        e.send(Value(2));
        EXPECT_EQ(e.wait(), Value(2));
    });
}

TEST(GreenSemaphore, NonBlockingAcquireAndTheLastWaiterGetsTheUnit) {
    run_green([] {
        Semaphore s(0);
        // With the counter at 0 a blocking acquire would suspend; passing false makes it report
        // failure at once.
        EXPECT_FALSE(s.acquire(false));
        EXPECT_TRUE(s.locked());
        std::vector<std::string> order;
        for (std::string name : {"early", "late"}) {
            spawn([&, name] {
                s.acquire();
                order.push_back(name);
            });
        }
        sleep(0);
        // One unit wakes one waiter, and the newest is served first: "late" gets this one, "early"
        // has to wait for the next release.
        s.release();
        sleep(0);
        EXPECT_EQ(order, (std::vector<std::string>{"late"}));
        s.release();
        sleep(0);
        EXPECT_EQ(order, (std::vector<std::string>{"late", "early"}));
        EXPECT_NE(s.repr().find("counter=0>"), std::string::npos);
    });
}

TEST(GreenSemaphore, AsALockTheSecondWaitsForTheFirstToLeave) {
    run_green([] {
        Semaphore lock(1);
        std::vector<std::string> order;
        auto worker = [&](std::string name) {
            // The guard acquires on entry and releases when the worker returns, so the sleep below
            // happens with the only unit held.
            std::lock_guard<Semaphore> held(lock);
            order.push_back(name + " in");
            sleep(0.01);
            order.push_back(name + " out");
        };
        spawn(worker, std::string("a"));
        spawn(worker, std::string("b"));
        // Must outlast both workers, which run one after the other for 0.01 s each, about 0.02 s
        // in total.
        sleep(0.05);
        EXPECT_EQ(order, (std::vector<std::string>{"a in", "a out", "b in", "b out"}));
    });
}

TEST(GreenSemaphore, BoundedSemaphoresCheckTheirLimitAndSuspendReleases) {
    run_green([] {
        try {
            BoundedSemaphore bad(2, 1);
            FAIL();
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "'count' cannot be more than 'limit'");
        }
        BoundedSemaphore b(1, 1);
        EXPECT_TRUE(b.bounded());
        // The counter is already at its limit of 1, so a non-blocking release is refused and
        // changes nothing.
        EXPECT_FALSE(b.release(false));
        bool released = false;
        spawn([&] {
            b.release();
            released = true;
        });
        sleep(0);
        EXPECT_FALSE(released) << "a release at the limit suspends";
        // A suspended release already counts in the balance: 1 unit present plus 1 pending gives
        // 2.
        EXPECT_EQ(b.balance(), 2);
        // Taking the unit makes room below the limit, so the pending release can complete on the
        // next pass and bring the counter back to 1.
        EXPECT_TRUE(b.acquire());
        sleep(0);
        EXPECT_TRUE(released);
        EXPECT_NE(b.repr().find(" 1/0>"), std::string::npos) << b.repr();
        EXPECT_TRUE(semaphore(2, 3)->bounded() == false);
    });
}

TEST(GreenSemaphore, AKillWhileAcquiringTakesNoUnit) {
    run_green([] {
        Semaphore s(0);
        auto waiter = spawn([&] { s.acquire(); });
        // The waiter must be suspended in acquire() before it is killed, otherwise the kill would
        // not test an interrupted acquire.
        sleep(0);
        kill(waiter);
        s.release();
        // There is no pass between the release and this call, so the unit must be in the counter
        // and not set aside for the killed thread.
        EXPECT_TRUE(s.acquire(false)) << "the unit is still there";
    });
}

TEST(GreenMetaphore, WaitsWhileTheCounterIsAboveZero) {
    run_green([] {
        metaphore m;
        // The counter starts at 0, so this returns at once.
        m.wait();
        m.inc(2);
        bool done = false;
        spawn([&] {
            m.wait();
            done = true;
        });
        sleep(0);
        // The counter goes from 2 to 1, which is not enough: the waiter is woken only when it
        // reaches 0.
        m.dec();
        sleep(0);
        EXPECT_FALSE(done);
        m.dec();
        sleep(0);
        EXPECT_TRUE(done);
        EXPECT_THROW(m.inc(0), AssertionError);
        try {
            // Going below 0 is refused, and the failed call leaves the counter at 0.
            m.dec();
            FAIL();
        } catch (const AssertionError& e) {
            EXPECT_STREQ(e.what(), "Trying to re-send() an already-triggered event.");
        }
        EXPECT_EQ(m.counter(), 0);
    });
}

TEST(GreenQueue, ItemsLeaveInOrderWithExceptionsInPlace) {
    run_green([] {
        queue q;
        q.send(Value(1));
        q.send_exception(std::make_exception_ptr(ValueError("in between")));
        q.send(Value(2));
        EXPECT_TRUE(q.truth());
        // A stored exception takes up a place like a value does, and the wait() that raises it
        // also removes it.
        EXPECT_EQ(q.size(), 3u);
        EXPECT_EQ(q.wait(), Value(1));
        EXPECT_THROW(q.wait(), ValueError);
        EXPECT_EQ(q.wait(), Value(2));
        EXPECT_FALSE(q.ready());
    });
}

TEST(GreenQueue, ReceiversAreWokenNewestFirstAndADirectCallerTakesAheadOfThem) {
    run_green([] {
        queue q;
        std::vector<std::string> order;
        spawn([&] { order.push_back("older got " + q.wait().str()); });
        spawn([&] { order.push_back("newer got " + q.wait().str()); });
        sleep(0);
        // The send only schedules a wake-up. The direct wait() below runs first and takes "a", so
        // both receivers stay waiting for "b" and "c".
        q.send(Value("a"));
        EXPECT_EQ(q.wait(), Value("a")) << "an unclaimed item goes to whoever asks first";
        q.send(Value("b"));
        q.send(Value("c"));
        sleep(0);
        sleep(0);
        EXPECT_EQ(order, (std::vector<std::string>{"newer got b", "older got c"}));
    });
}

TEST(GreenQueue, ABoundedQueueSuspendsItsSenders) {
    run_green([] {
        queue q(1);
        std::vector<std::string> order;
        spawn([&] {
            // With room for one item this send returns at once; the next one finds the queue full
            // and suspends until a receiver takes something.
            q.send(Value(1));
            order.push_back("first send returned");
            q.send(Value(2));
            order.push_back("second send returned");
        });
        sleep(0);
        EXPECT_EQ(order, (std::vector<std::string>{"first send returned"}));
        EXPECT_EQ(q.size(), 2u) << "the second item is visible while its sender waits";
        EXPECT_EQ(q.wait(), Value(1));
        sleep(0);
        EXPECT_EQ(order.back(), "second send returned");
        EXPECT_EQ(q.wait(), Value(2));

        // With no room at all, even the first send has to wait for a receiver.
        queue rendezvous(0);
        bool sent = false;
        spawn([&] {
            rendezvous.send(Value("hand over"));
            sent = true;
        });
        sleep(0);
        EXPECT_FALSE(sent) << "with size 0 a sender waits for a receiver";
        EXPECT_EQ(rendezvous.wait(), Value("hand over"));
        sleep(0);
        EXPECT_TRUE(sent);
    });
}

TEST(GreenQueue, AValueQueueKeepsItsFinalException) {
    run_green([] {
        ValueQueue q;
        q.send(Value("before"));
        q.send_exception(std::make_exception_ptr(ConnectionError("lost")));
        // Once an exception has been queued, later items are ignored. The values ahead of it still
        // come out first, then every wait() shown here raises it again.
        q.send(Value("dropped"));
        EXPECT_TRUE(q.has_error());
        EXPECT_EQ(q.wait(), Value("before"));
        EXPECT_THROW(q.wait(), ConnectionError);
        EXPECT_THROW(q.wait(), ConnectionError);
        // Two waiting green threads both receive it.
        ValueQueue later;
        int raised = 0;
        for (int i = 0; i < 2; ++i) {
            spawn([&] {
                try {
                    later.wait();
                } catch (const ConnectionError&) {
                    ++raised;
                }
            });
        }
        sleep(0);
        later.send_exception(std::make_exception_ptr(ConnectionError("lost")));
        sleep(0);
        sleep(0);
        EXPECT_EQ(raised, 2);
    });
}

TEST(GreenQueue, ExecuteHandsTheOutcomeToAnEvent) {
    run_green([] {
        // execute() returns a handle to an event, so a function's result, or what it threw, is
        // collected with an ordinary wait().
        EXPECT_EQ(execute([] { return Value(42); })->wait(), Value(42));
        auto failed = execute([]() -> Value { throw KeyError("missing"); });
        EXPECT_THROW(failed->wait(), KeyError);
    });
}

}  // namespace
}  // namespace corvane::green
