/*
 * Checks how work is handed between ordinary threads, the reactor thread and green threads, and
 * how commands and workers report their outcome. The tests share one global reactor, which the
 * helpers start on demand, so no test may assume that it is the first to use it. Results cross
 * threads through promises, atomics or joins, while code that waits on events, commands or workers
 * runs inside a green thread. Waits on futures fed by the reactor are limited to five seconds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "../green/green_testing.h"
#include "green/proc.h"
#include "reactor/reactor.h"
#include "support/testing.h"
#include "threading/green.h"
#include "threading/threadmanager.h"

namespace corvane::threading {
namespace {

using green::testing::reactor_thread;
using green::testing::run_green;
using green::testing::run_in_loop;

TEST(TwistedDispatch, ACallFromAWorkerThreadBeforeTheReactorRunsIsCarriedOutWhenItStarts) {
    std::promise<std::thread::id> ran_on;
    // An earlier test in the same process may have started the global reactor. The check for a
    // reactor that is not running applies only if it was not running here.
    bool running_when_queued = reactor::Reactor::global().running();
    std::thread worker([&] {
        auto in_reactor = run_in_twisted_thread<int>(std::function<void(int)>([&](int n) {
            EXPECT_EQ(n, 3);
            ran_on.set_value(std::this_thread::get_id());
        }));
        // The worker and its wrapper are gone before a stopped reactor starts, so the queued call
        // has to own its function and the argument 3. ran_on is safe to reference because the test
        // waits for it.
        in_reactor(3);
    });
    worker.join();
    if (!running_when_queued) {
        EXPECT_FALSE(reactor::Reactor::global().running()) << "queued while no thread is the reactor thread";
    }
    std::thread::id loop = reactor_thread();  // starts the reactor when it was not running
    auto future = ran_on.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(future.get(), loop);
}

TEST(TwistedDispatch, CallsFromOtherThreadsRunInTheReactorThreadInOrderCallsInItAtOnce) {
    std::thread::id loop = reactor_thread();
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> elsewhere{0};
    std::promise<void> last;
    for (int i = 0; i < 100; ++i) {
        call_in_twisted_thread([&, i] {
            if (std::this_thread::get_id() != loop) ++elsewhere;
            std::lock_guard lock(m);
            order.push_back(i);
            // The calls run in order, so number 99 comes last and the list is complete when the
            // promise is set.
            if (i == 99) last.set_value();
        });
    }
    ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(elsewhere.load(), 0);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    // Inside the reactor thread nothing is queued: the call is over when it returns, and its
    // exception reaches the caller directly.
    run_in_loop([] {
        bool ran = false;
        call_in_twisted_thread([&] { ran = true; });
        EXPECT_TRUE(ran) << "in the reactor thread the call runs at once";
        EXPECT_THROW(call_in_twisted_thread([] { throw ValueError("raised to the caller"); }), ValueError);
    });
}

TEST(ThreadDispatch, ACallIsNeverLostToAConcurrentStop) {
    std::atomic<int> ran{0};
    constexpr int kCalls = 2000;
    // Stops the manager 50 times while this thread keeps queueing 2000 calls. A call that meets a
    // thread just being stopped must still run, there or on a new thread.
    std::thread stopper([] {
        for (int i = 0; i < 50; ++i) {
            ThreadManager::instance().stop();
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < kCalls; ++i) call_in_thread("test-race", [&] { ++ran; });
    stopper.join();
    // The count below is exact only if this last stop() waits for the calls still queued.
    ThreadManager::instance().stop();
    EXPECT_EQ(ran.load(), kCalls);
}

TEST(ThreadDispatch, AskingWhetherOnAThreadMakesNoThread) {
    EXPECT_FALSE(in_thread("test-never-made"));
    // The KeyError proves that the question above did not create the thread as a side effect.
    EXPECT_THROW(ThreadManager::instance().stop_thread("test-never-made"), KeyError) << "no thread of that name exists";
}

TEST(GreenDispatch, FromTheReactorThreadTheCallReturnsBeforeTheFunctionStarts) {
    run_green([] {
        std::vector<std::string> order;
        auto decorated = run_in_green_thread<std::string>(std::function<void(std::string)>([&](std::string s) {
            order.push_back("green thread got " + s);
        }));
        decorated("x");
        order.push_back("call returned");
        // Gives way once so that the new green thread can run. Without this, the list would hold
        // only "call returned".
        green::sleep(0);
        EXPECT_EQ(order, (std::vector<std::string>{"call returned", "green thread got x"}));
    });
}

TEST(GreenDispatch, FromAnotherThreadTheFunctionRunsInAGreenThreadOfTheReactorThread) {
    std::thread::id loop = reactor_thread();
    std::promise<std::pair<std::thread::id, bool>> where;
    call_in_green_thread([&] {
        green::sleep(0);  // only a green thread may wait
        where.set_value({std::this_thread::get_id(), green::current_greenlet()->is_main()});
    });
    auto future = where.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto [thread, in_main] = future.get();
    EXPECT_EQ(thread, loop);
    EXPECT_FALSE(in_main);
}

TEST(GreenDispatch, AWaitableGreenThreadHandsOverItsResultOrItsError) {
    // Filled in the other thread and read after join(), which orders the accesses without a lock.
    std::shared_ptr<green::event> failing, working;
    std::thread other([&] {
        auto decorated = run_in_waitable_green_thread<int, int>(std::function<int(int)>([](int n) -> int {
            if (n < 0) throw ValueError("negative");
            return n * 2;
        }));
        // Called from an ordinary thread, the wrapper returns an event at once. The result, 21 * 2
        // = 42, or the exception for -1 is handed over later by wait(), which here runs in a green
        // thread.
        failing = decorated(-1);
        working = decorated(21);
    });
    other.join();
    run_green([&] {
        EXPECT_EQ(working->wait(), Value(42));
        try {
            failing->wait();
            FAIL();
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "negative");
        }
    });
}

TEST(Commands, DefaultsBelongToTheComponentThatRegisteredThem) {
    // Two components register defaults for the same command name, so the component has to be part
    // of the key.
    Command::register_defaults("registration", "register", {{"refresh_interval", Value()}});
    Command::register_defaults("publication", "register", {{"expires", Value(60)}});
    Command plain("register", {}, {.component = "registration"});
    // A default of none still counts as present: has() tells a missing name from an empty value.
    EXPECT_TRUE(plain.has("refresh_interval"));
    EXPECT_TRUE(plain.get("refresh_interval").is_none());
    EXPECT_FALSE(plain.has("expires"));
    // A value given with the command takes precedence over the component's default.
    Command given("register", {{"refresh_interval", Value(30)}}, {.component = "registration"});
    EXPECT_EQ(given.get<int>("refresh_interval"), 30);
    Command other("register", {}, {.component = "publication"});
    EXPECT_EQ(other.get<int>("expires"), 60);
    // Without a component no defaults apply, even though two sets exist for this name.
    Command none("register");
    EXPECT_FALSE(none.has("refresh_interval"));
    try {
        none.get("refresh_interval");
        FAIL();
    } catch (const AttributeError& e) {
        EXPECT_STREQ(e.what(), "'Command' object has no attribute 'refresh_interval'");
    }
    auto before = Command::Clock::now();
    Command stamped("x");
    EXPECT_GE(stamped.timestamp(), before);
    EXPECT_LE(stamped.timestamp(), Command::Clock::now());
}

TEST(Commands, SignalCompletesTheWaitWithAResultOrAnException) {
    run_green([] {
        Command with_result("a"), with_nothing("b"), with_error("c");
        // The signals come from another green thread because wait() holds up the one it is called
        // in.
        green::spawn([&] {
            with_result.signal(Value("done"));
            with_nothing.signal();
            with_error.signal(std::make_exception_ptr(KeyError("failed command")));
        });
        EXPECT_EQ(with_result.wait(), Value("done"));
        EXPECT_TRUE(with_nothing.wait().is_none());
        EXPECT_THROW(with_error.wait(), KeyError);
    });
}

TEST(Commands, AnInterruptAbandonsTheCommandAtHandAndTheLoopGoesOn) {
    run_green([] {
        green::queue commands;
        std::vector<std::string> log;
        auto loop = green::Proc::spawn([&] {
            while (true) {
                auto command = commands.wait().as<std::shared_ptr<Command>>();
                // The try stands inside the loop, so an interrupt ends only the command at hand
                // and the next one is still taken. An interrupted command is not signalled.
                try {
                    if (command->name() == "slow") green::sleep(10);
                    log.push_back(command->name() + " done");
                    command->signal();
                } catch (const InterruptCommand&) {
                    log.push_back(command->name() + " interrupted");
                }
                if (command->name() == "last") return;
            }
        });
        commands.send(Value(std::make_shared<Command>("slow")));
        commands.send(Value(std::make_shared<Command>("last")));
        // Lets the loop take "slow" and enter its long sleep. The interrupt has to land there,
        // because commands.wait() lies outside the try and an interrupt in it would end the loop.
        green::sleep(0.01);
        loop->kill(std::make_exception_ptr(InterruptCommand()));
        loop->wait();
        EXPECT_EQ(log, (std::vector<std::string>{"slow interrupted", "last done"}));
    });
}

TEST(Workers, StartWaitAndCollectTheirOutcome) {
    // The body of this test runs in an ordinary thread, so start() must refuse. The remaining
    // checks run in a green thread of the reactor.
    Worker idle([] { return Value(); });
    try {
        idle.start();
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "worker can only be started in the IO thread");
    }
    run_green([] {
        Worker unstarted([] { return Value(1); });
        try {
            unstarted.wait();
            FAIL();
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "worker has not been started");
        }
        auto worker = Worker::spawn([](int n) { return n + 1; }, 41);
        EXPECT_EQ(worker->wait(), Value(42));
        try {
            // A worker runs once: even after it has finished, it cannot be started again.
            worker->start();
            FAIL();
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "worker has already been started");
        }
        auto failing = Worker::spawn([]() -> int { throw KeyError("fetch failed"); });
        // wait_ex() returns the exception as a value, while wait() throws the same one. The
        // outcome is kept, so both can be asked of one worker.
        Value outcome = failing->wait_ex();
        ASSERT_TRUE(outcome.is_exception());
        EXPECT_EQ(exception_message(outcome.as_exception()), "fetch failed");
        EXPECT_THROW(failing->wait(), KeyError);
        // ProcExit is the exception to this rule: wait_ex() throws it instead of returning it.
        auto killed = Worker::spawn([] { throw green::ProcExit(); });
        EXPECT_THROW(killed->wait_ex(), green::ProcExit) << "exits still propagate";
    });
}

}  // namespace
}  // namespace corvane::threading
