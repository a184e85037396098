/*
 * Tests green threads and the hub that schedules them. Bodies given to run_green may wait, while
 * those given to run_in_loop run in the loop itself, where blocking calls are refused. Most tests
 * record events in a log and compare its order, using sleep(0) to let calls already due run and
 * short real delays for timers. Spawned bodies capture locals by reference, so the test has to
 * wait until they have ended or can no longer touch them.
 */
#include "green/core.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "green_testing.h"
#include "support/testing.h"

namespace corvane::green {
namespace {

using corvane::testing::LogCapture;
using testing::run_green;
using testing::run_in_loop;

// Logs from its destructor, so the entry proves that the stack was really unwound. The log is held
// by reference and must outlive the green thread.
struct Cleanup {
    std::vector<std::string>& log;
    std::string name;
    ~Cleanup() { log.push_back(name + " cleaned up"); }
};

// Catches only E; another exception type passes through and fails the test. The fixed text for no
// exception makes a missing throw show up in the comparison.
template <class E>
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<nothing raised>";
}

TEST(GreenCore, SpawnRunsFromTheNextLoopPass) {
    run_green([] {
        std::vector<std::string> order;
        auto g = spawn([&order](int n) { order.push_back("spawned with " + std::to_string(n)); }, 7);
        order.push_back("spawn returned");
        // Spawning only schedules the body, so nothing has run until the current green thread
        // yields.
        EXPECT_FALSE(g->started());
        sleep(0);
        EXPECT_TRUE(g->dead());
        EXPECT_EQ(order, (std::vector<std::string>{"spawn returned", "spawned with 7"}));
    });
}

TEST(GreenCore, SwitchHandsAValueOrThrows) {
    run_green([] {
        auto me = getcurrent();
        auto g = Greenlet::create([me] {
            Value got = switch_(me, Value("first"));
            return Value("ended after " + got.str());
        });
        // This starts g, which at once switches back with "first". The next switch resumes it
        // inside its own switch_ call with "second", and its return value arrives here when it
        // ends.
        EXPECT_EQ(switch_(g), Value("first"));
        EXPECT_EQ(switch_(g, Value("second")), Value("ended after second"));
        auto h = Greenlet::create([] { return Value(); });
        // An exception can be thrown into a greenlet that has not begun; it comes back out to the
        // one that switched.
        EXPECT_THROW(switch_(h, Value(), std::make_exception_ptr(KeyError("thrown"))), KeyError);
    });
}

TEST(GreenCore, SleepZeroComesAfterCallsAlreadyDue) {
    run_green([] {
        std::vector<std::string> order;
        // This call was due before the sleep began, as was the spawned thread, so both run before
        // sleep(0) returns.
        get_hub().schedule_call_global(0, [&] { order.push_back("due call"); });
        spawn([&] { order.push_back("spawned"); });
        sleep(0);
        order.push_back("after sleep(0)");
        EXPECT_EQ(order, (std::vector<std::string>{"due call", "spawned", "after sleep(0)"}));
    });
}

TEST(GreenCore, SleepWaitsAtLeastThatLong) {
    run_green([] {
        auto start = std::chrono::steady_clock::now();
        sleep(0.05);
        // Only lower bounds are checked, since a busy machine may wake a sleeper late. The second
        // bound is the sum, 50 + 20 = 70 ms.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
        sleep(std::chrono::milliseconds(20));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(70));
    });
}

TEST(GreenCore, NegativeDelaysAndBlockingCallsFromTheLoopAreRefused) {
    run_green([] {
        EXPECT_EQ(message_of<AssertionError>([] { sleep(-1); }), "-1 is not greater than or equal to 0 seconds");
        EXPECT_EQ(message_of<AssertionError>([] { sleep(-0.5); }), "-0.5 is not greater than or equal to 0 seconds");
        EXPECT_EQ(message_of<AssertionError>([] { get_hub().schedule_call_global(1, nullptr); }), "None is not callable");
    });
    run_in_loop([] {
        // The arguments are valid here; the calls are refused only because they come from the
        // loop, which must not wait for itself.
        EXPECT_EQ(message_of<AssertionError>([] { sleep(1); }), "do not call blocking functions from the mainloop");
        EXPECT_EQ(message_of<AssertionError>([] { trampoline(0, true, false); }),
                  "do not call blocking functions from the mainloop");
        EXPECT_EQ(message_of<AssertionError>([] { get_hub().switch_(); }), "Cannot switch from MAINLOOP to MAINLOOP");
    });
}

TEST(GreenCore, ATimeLimitIsCaughtOnlyByItsOwnScope) {
    run_green([] {
        std::vector<std::string> order;
        auto limited = spawn([&] {
            try {
                // The limit lasts as long as this object, so it needs a name: an unnamed temporary
                // would end before the sleep began.
                timeout limit(0.05);
                sleep(1);
                order.push_back("limited: not reached");
            } catch (const TimeoutError&) {
                order.push_back("limited: timed out");
            }
        });
        auto unlimited = spawn([&] {
            sleep(0.1);
            order.push_back("unlimited: slept through");
        });
        // Longer than both threads need: one ends at 0.05 by its limit, the other at 0.1 by
        // itself.
        sleep(0.2);
        EXPECT_EQ(order, (std::vector<std::string>{"limited: timed out", "unlimited: slept through"}));
        EXPECT_TRUE(limited->dead() && unlimited->dead());
    });
}

TEST(GreenCore, SilentScopesEndTheirBlockQuietly) {
    run_green([] {
        auto start = std::chrono::steady_clock::now();
        // The result tells the two outcomes apart: false when the limit cut the block short, true
        // when it finished. With nullopt there is no limit.
        bool completed = timeout::run_silently(0.05, [] { sleep(1); });
        EXPECT_FALSE(completed);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
        EXPECT_TRUE(timeout::run_silently(1, [] { sleep(0); }));
        EXPECT_TRUE(timeout::run_silently(std::nullopt, [] { sleep(0); }));

        // An inner silent scope that expires inside an outer TimeoutError scope is swallowed by
        // the inner scope only.
        std::vector<std::string> order;
        {
            timeout outer(1);
            bool inner_done = timeout::run_silently(0.02, [] { sleep(0.5); });
            order.push_back(inner_done ? "inner completed" : "inner ended early");
        }
        // An outer silent scope's exception passes through an inner scope.
        bool outer_done = timeout::run_silently(0.02, [&] {
            // The outer scope expires at 0.02, long before the inner one. Its exception is not a
            // TimeoutError, so this handler must not take it and the rest of the block is skipped.
            try {
                timeout inner(1);
                sleep(0.5);
            } catch (const TimeoutError&) {
                order.push_back("inner caught it: wrong");
            }
            order.push_back("not reached");
        });
        order.push_back(outer_done ? "outer completed" : "outer ended early");
        EXPECT_EQ(order, (std::vector<std::string>{"inner ended early", "outer ended early"}));
    });
}

TEST(GreenCore, ATimeLimitCanThrowAnExceptionOfItsOwn) {
    run_green([] {
        auto custom = std::make_exception_ptr(KeyError("too slow"));
        try {
            timeout limit(0.01, custom);
            sleep(1);
        } catch (const KeyError& e) {
            EXPECT_STREQ(e.what(), "too slow");
        }
        // A block that does not wait is never interrupted, and a scope left early is disarmed.
        {
            timeout limit(0.01);
        }
        // Outlasts the 0.01 limit above. Had leaving the scope not cancelled its timer, the
        // exception would be thrown here.
        sleep(0.03);
    });
}

TEST(GreenCore, WithTimeoutGivesTheValueOnlyForItsOwnLimit) {
    run_green([] {
        Value v = with_timeout(0.02, [] { sleep(1); return Value("finished"); }, Value("fallback"));
        EXPECT_EQ(v, Value("fallback"));
        EXPECT_EQ(with_timeout(1, [] { return Value("finished"); }, Value("fallback")), Value("finished"));
        // The body throws this TimeoutError itself, well within the limit, so it must get through
        // and not be replaced by the fallback.
        EXPECT_THROW(with_timeout(1, []() -> Value { throw TimeoutError("another one"); }, Value("fallback")), TimeoutError);
        // Without a fallback, reaching the limit throws.
        EXPECT_THROW(with_timeout(0.01, [] { sleep(1); return Value(); }), TimeoutError);
    });
}

TEST(GreenCore, KillUnwindsASleepingGreenThreadAndRunsItsCleanup) {
    run_green([] {
        std::vector<std::string> log;
        auto sleeper = spawn([&] {
            // Declared before the try so that it is destroyed only when the exception leaves the
            // whole body.
            Cleanup cleanup{log, "sleeper"};
            try {
                sleep(10);
            } catch (const std::exception&) {
                log.push_back("an ordinary handler caught the kill: wrong");
            }
            log.push_back("not reached");
        });
        // Lets the sleeper start and reach its sleep, so that the kill meets a thread that is
        // waiting.
        sleep(0);
        EXPECT_TRUE(sleeper->active());
        kill(sleeper);
        EXPECT_TRUE(sleeper->dead()) << "the target has handled the kill by the time kill returns";
        EXPECT_EQ(log, (std::vector<std::string>{"sleeper cleaned up"}));
        EXPECT_EQ(get_hub().get_timers_count(), 0u) << "its sleep's timer went with it";
    });
}

TEST(GreenCore, AGreenThreadMayCatchAKillAndGoOn) {
    run_green([] {
        std::vector<std::string> log;
        auto g = spawn([&] {
            try {
                // The kill below sends a ProcExit, which this handler for CoroutineExit also
                // catches. Catching it is allowed, and the thread then carries on normally.
                sleep(10);
            } catch (const CoroutineExit&) {
                log.push_back("caught the exit");
            }
            sleep(0);
            log.push_back("went on");
        });
        sleep(0);
        kill(g, std::make_exception_ptr(ProcExit()));
        // The target yielded once more after catching the exit; this gives it the turn it needs to
        // log "went on".
        sleep(0);
        EXPECT_EQ(log, (std::vector<std::string>{"caught the exit", "went on"}));
    });
}

TEST(GreenCore, KillFromTheLoopReturnsAtOnceAndAnUnstartedThreadStartsFirst) {
    // Declared outside the callback because the green thread runs after the callback has returned.
    std::vector<std::string> log;
    std::shared_ptr<Greenlet> g;
    run_in_loop([&] {
        g = spawn([&] {
            log.push_back("started");
            Cleanup c{log, "g"};
            sleep(10);
        });
        // The loop cannot wait for the target, so the kill is only scheduled here. The thread has
        // not started yet: it first runs up to its sleep and is then unwound, which is why
        // "started" comes before the cleanup.
        kill(g);
        log.push_back("kill returned");
    });
    run_green([&] {
        sleep(0);
        sleep(0);
    });
    EXPECT_EQ(log, (std::vector<std::string>{"kill returned", "started", "g cleaned up"}));
    EXPECT_TRUE(g->dead());
}

TEST(GreenCore, AKillWhoseKillerEndsFirstHasNoEffect) {
    run_green([] {
        std::vector<std::string> log;
        auto target = spawn([&] {
            sleep(0.1);
            log.push_back("target lived");
        });
        auto killer = spawn([&] {
            // An earlier-due throw ends the killer while it yields inside kill.
            auto me = getcurrent();
            // Scheduled before the kill, so it is due first. It ends the killer while kill is
            // yielding, and the pending kill is dropped with it: the target finishes its 0.1
            // sleep.
            get_hub().schedule_call_global(0, [me] { me->throw_(std::make_exception_ptr(ProcExit())); });
            kill(target);
            log.push_back("killer went on: wrong");
        });
        sleep(0.2);
        EXPECT_TRUE(killer->dead());
        EXPECT_EQ(log, (std::vector<std::string>{"target lived"}));
    });
}

TEST(GreenCore, AnErrorLeavingAGreenThreadIsLoggedAndTheLoopGoesOn) {
    LogCapture capture;
    run_green([] {
        // The error must end only this green thread; the one spawned afterwards shows that the
        // loop is still working.
        spawn([] { throw ValueError("broken green thread"); });
        sleep(0);
        bool later = false;
        spawn([&] { later = true; });
        sleep(0);
        EXPECT_TRUE(later);
    });
    EXPECT_NE(capture.text().find("ValueError: broken green thread"), std::string::npos) << capture.text();
    // An exit ends one quietly.
    std::size_t lines = capture.lines().size();
    run_green([] {
        spawn([] { throw ProcExit(); });
        sleep(0);
    });
    EXPECT_EQ(capture.lines().size(), lines);
}

TEST(GreenCore, ExcAfterOfAnEndedGreenThreadThrowsNothing) {
    LogCapture capture;
    run_green([] {
        // The body ends as soon as its timer is set, so when the timer fires there is no longer a
        // live thread to throw into, and nothing may be logged.
        auto short_lived = spawn([] { exc_after(0.01, std::make_exception_ptr(ValueError("late"))); });
        sleep(0.05);
        EXPECT_TRUE(short_lived->dead());
        auto disarmed = exc_after(0.01, std::make_exception_ptr(ValueError("disarmed")));
        disarmed->cancel();
        disarmed->cancel();  // cancelling again is harmless
        sleep(0.03);
    });
    EXPECT_EQ(capture.text(), "");
}

TEST(GreenCore, CallAfterLocalIsBoundToItsCallerGlobalIsNot) {
    run_green([] {
        std::vector<std::string> log;
        // The caller ends before either timer is due. The local call is lost with it, while the
        // global one still runs.
        auto caller = spawn([&] {
            call_after_local(0.01, [&] { log.push_back("local"); });
            call_after_global(0.01, [&] {
                sleep(0);  // runs in a green thread of its own: it may wait
                log.push_back("global");
            });
        });
        sleep(0.05);
        EXPECT_TRUE(caller->dead());
        EXPECT_EQ(log, (std::vector<std::string>{"global"}));
        // Here the caller is still alive when the timer fires, so the call goes through.
        call_after(0.01, [&] { log.push_back("mine"); });
        sleep(0.03);
        EXPECT_EQ(log.back(), "mine");
    });
}

// Two connected sockets, closed on scope exit. A byte written to one end makes the other readable.
// EXPECT is used because the fatal ASSERT macros return from the function and do not compile in a
// constructor.
struct Pair {
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
    ~Pair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2];
};

TEST(GreenCore, TrampolineWaitsForReadinessAndTimesOutCleanly) {
    run_green([] {
        Pair pair;
        // Runs only once trampoline gives up control, so the wait really begins on a socket with
        // nothing to read.
        spawn([&] {
            sleep(0.01);
            EXPECT_EQ(::write(pair.fds[1], "x", 1), 1);
        });
        trampoline(pair.fds[0], true, false);
        char c;
        EXPECT_EQ(::read(pair.fds[0], &c, 1), 1);
        // Writable at once; an object with a descriptor number does as well as the number.
        struct Socket {
            int fd;
            int fileno() const { return fd; }
        };
        trampoline(Socket{pair.fds[0]}, false, true, 1);
        EXPECT_EQ(get_fileno(Socket{7}), 7);
        EXPECT_EQ(get_fileno(7), 7);

        // Casting to a reference throws if the hub is of another kind, so the checks on it cannot
        // be passed over silently.
        auto& hub = dynamic_cast<BaseTwistedHub&>(get_hub());
        // No data is left after the read above, so the wait runs into its limit and throws the
        // given exception; the call without one throws TimeoutError. Both ways must remove the
        // reader and the timer.
        EXPECT_THROW(trampoline(pair.fds[0], true, false, 0.01, std::make_exception_ptr(KeyError("idle"))), KeyError);
        EXPECT_TRUE(hub.get_readers().empty()) << "the descriptor is no longer registered";
        EXPECT_THROW(trampoline(pair.fds[0], true, false, 0.01), TimeoutError);
        EXPECT_EQ(hub.get_timers_count(), 0u);
    });
}

TEST(GreenCore, SelectReturnsOneReadyObjectAtATime) {
    run_green([] {
        Pair a, b;
        EXPECT_EQ(::write(a.fds[1], "x", 1), 1);
        EXPECT_EQ(::write(b.fds[1], "y", 1), 1);
        std::vector<int> readers{a.fds[0], b.fds[0]};
        // Both sockets are readable, yet one is returned. Reading its byte makes it idle, so the
        // next call has to report the other.
        auto first = select(readers, {}, {}, 1.0);
        ASSERT_EQ(first.read.size(), 1u);
        EXPECT_TRUE(first.write.empty() && first.error.empty());
        char c;
        EXPECT_EQ(::read(first.read[0], &c, 1), 1);
        auto second = select(readers, {}, {}, 1.0);
        ASSERT_EQ(second.read.size(), 1u);
        EXPECT_NE(second.read[0], first.read[0]);
        EXPECT_EQ(::read(second.read[0], &c, 1), 1);
        // Both sockets are drained by now. Running out of time gives three empty lists, not an
        // exception.
        auto none = select(readers, {}, {}, 0.01);
        EXPECT_TRUE(none.read.empty() && none.write.empty() && none.error.empty());
        EXPECT_TRUE(dynamic_cast<BaseTwistedHub&>(get_hub()).get_readers().empty());
    });
}

TEST(GreenCore, JoiningTheReactorTwiceFails) {
    run_in_loop([] {
        EXPECT_EQ(message_of<RuntimeError>([] { join_reactor(); }), "the current thread already has a hub");
    });
    // A new thread has no hub of its own, so the refusal comes from the limit of one hub in the
    // process and carries a different message.
    std::thread other([] {
        EXPECT_EQ(message_of<RuntimeError>([] { join_reactor(); }), "BaseTwistedHub hub can only be instantiated once");
        EXPECT_THROW(get_hub(), RuntimeError) << "other threads have no hub";
    });
    other.join();
    // The refused attempts must leave the existing hub running and usable.
    run_in_loop([] {
        EXPECT_TRUE(get_hub().running());
        EXPECT_TRUE(get_hub().uses_twisted_reactor());
    });
}

}  // namespace
}  // namespace corvane::green
