/*
 * Exercises sources, procs and what can be linked to them, each case running as a green thread
 * through run_green. A Source fires once, with a value or an exception, and tells its listeners on
 * a later pass of the loop; a Proc is a source that fires when its function ends. A listener can
 * be a Sendable, a function, or the calling green thread, which learns of the end through a Linked
 * exception raised in it. The cases use sleep(0) to let new procs start or pending deliveries
 * happen, and longer sleeps to fix the order in which procs end.
 */
#include "green/proc.h"

#include <gtest/gtest.h>

#include "green_testing.h"
#include "support/testing.h"

namespace corvane::green {
namespace {

using testing::run_green;

// Records each delivery as "<name> <outcome>".
struct Recorder : Sendable {
    // Keeps a reference to the log, which must therefore outlive the recorder and any delivery
    // still pending.
    Recorder(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
    // A null exception means that the source fired with a value.
    void send(Value value, std::exception_ptr exception) override {
        log.push_back(name + " " + (exception ? "raised " + exception_type_name(exception) : "got " + value.str()));
    }
    std::vector<std::string>& log;
    std::string name;
};

TEST(GreenProc, ASourceWakesItsListenersAtTheNextPassTheLastLinkedFirst) {
    run_green([] {
        std::vector<std::string> log;
        auto source = std::make_shared<Source>(Value("src"));
        for (std::string name : {"one", "two", "three"}) source->link(Listener(std::make_shared<Recorder>(log, name)));
        source->send(Value("v"));
        log.push_back("send returned");
        sleep(0);
        EXPECT_EQ(log, (std::vector<std::string>{"send returned", "three got v", "two got v", "one got v"}));
        // Links that have delivered are dropped, so none can be called twice.
        EXPECT_EQ(source->value_links(), 0u);
        try {
            source->send(Value("again"));
            FAIL();
        } catch (const AssertionError& e) {
            EXPECT_NE(std::string(e.what()).find("src result=v {0:3}> has been fired already"), std::string::npos) << e.what();
        }
    });
}

TEST(GreenProc, LinkingToACompletedProc) {
    run_green([] {
        auto proc = Proc::spawn_named(Value("worker"), [] { return 5; });
        // Gives the proc its one pass to run to the end; the int it returns becomes the Value(5)
        // seen below.
        sleep(0);
        ASSERT_TRUE(proc->dead());
        // The caller itself learns at once.
        try {
            // Without a listener, link() links the calling green thread. As the proc has already
            // ended, the exception is raised from this very call.
            proc->link();
            FAIL();
        } catch (const LinkedCompleted& e) {
            EXPECT_STREQ(e.what(), "'worker' completed successfully");
        }
        // An event learns at the next pass.
        auto e = std::make_shared<event>();
        // The cast makes the listener a Sendable one. Even for a dead proc the delivery is put
        // off, so the event is not ready on the next line and wait() has to suspend.
        proc->link(Listener(std::static_pointer_cast<Sendable>(e)));
        EXPECT_FALSE(e->ready());
        EXPECT_EQ(e->wait(), Value(5));
        // link_value on a source that failed registers nothing.
        auto failed = std::make_shared<Source>();
        failed->send_exception(std::make_exception_ptr(ValueError("bad")));
        // link_value() asks for successes only, and this source has already failed, so there is
        // nothing left to wait for and no link is returned.
        EXPECT_EQ(failed->link_value(Listener(std::static_pointer_cast<Sendable>(e))), nullptr);
        EXPECT_EQ(failed->value_links() + failed->exception_links(), 0u);
    });
}

TEST(GreenProc, ALinkedGreenThreadHearsHowTheOtherEnded) {
    run_green([] {
        std::vector<std::string> heard;
        auto listen = [&](std::shared_ptr<Proc> target) {
            // The target is captured by value to keep the proc alive, and heard by reference
            // because the case reads it afterwards.
            return Proc::spawn([&heard, target] {
                try {
                    target->link();
                    // The link returns at once; the exception arrives here later and cuts the
                    // sleep short when the target ends.
                    sleep(10);
                } catch (const LinkedKilled& e) {
                    heard.push_back(std::string("killed: ") + e.what());
                } catch (const LinkedFailed& e) {
                    heard.push_back(std::string("failed: ") + e.what());
                } catch (const LinkedCompleted& e) {
                    heard.push_back(std::string("completed: ") + e.what());
                }
            });
        };
        auto ok = Proc::spawn_named(Value("ok"), [] { sleep(0.01); });
        auto bad = Proc::spawn_named(Value("bad"), []() -> Value {
            sleep(0.01);
            throw KeyError("k");
        });
        auto victim = Proc::spawn_named(Value("victim"), [] { sleep(10); });
        auto l1 = listen(ok), l2 = listen(bad), l3 = listen(victim);
        // Lets the listeners link before the victim is killed; a listener that came later would
        // meet a proc that is already dead.
        sleep(0);
        victim->kill();
        sleep(0.05);
        // The three endings may be heard in any order, so the lines are sorted before they are
        // compared.
        std::sort(heard.begin(), heard.end());
        EXPECT_EQ(heard, (std::vector<std::string>{"completed: 'ok' completed successfully",
                                                   "failed: 'bad' failed with KeyError",
                                                   "killed: 'victim' was killed with ProcExit"}));
    });
}

TEST(GreenProc, ALinkedExitPassesHandlersOfOrdinaryErrors) {
    run_green([] {
        std::vector<std::string> log;
        auto target = Proc::spawn_named(Value("target"), [] { sleep(0.01); });
        auto listener = Proc::spawn([&] {
            try {
                try {
                    target->link();
                    sleep(10);
                } catch (const std::exception&) {
                    log.push_back("an ordinary handler caught it: wrong");
                }
            } catch (const LinkedExited& e) {
                log.push_back(e.message());
            }
        });
        // Waits for the listener to end, so the log is complete when it is read.
        listener->wait();
        EXPECT_EQ(log, (std::vector<std::string>{"'target' completed successfully"}));
    });
}

TEST(GreenProc, AnExceptionInAProcReachesItsWaiterAndTheReactorLog) {
    // Set up before the proc starts and read after run_green has returned, since the logging
    // happens on the reactor thread.
    corvane::testing::LogCapture capture;
    run_green([] {
        auto proc = Proc::spawn([]() -> Value { throw ValueError("inside the proc"); });
        try {
            proc->wait();
            FAIL();
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "inside the proc");
        }
        EXPECT_TRUE(proc->has_exception());
        EXPECT_EQ(proc->exc_info().kind, "ValueError");
        EXPECT_THROW(proc->wait(), ValueError) << "again and again";
    });
    // The error is logged even though a waiter received it as well.
    EXPECT_NE(capture.text().find("ValueError: inside the proc"), std::string::npos) << capture.text();
}

TEST(GreenProc, WaitWithLimits) {
    run_green([] {
        auto slow = Proc::spawn([] {
            sleep(0.1);
            return 1;
        });
        // The proc has not even started, and a limit of 0 gives it no chance to, so the wait fails
        // straight away.
        EXPECT_THROW(slow->wait(0), TimeoutError) << "a zero wait never suspends";
        // A null exception as second argument turns the timeout into an empty Value; passing a
        // real one, as further down, raises that in place of TimeoutError.
        EXPECT_EQ(slow->wait(0, nullptr), Value()) << "the silent form returns nothing";
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(slow->wait(0.02, nullptr), Value());
        // The proc takes 100 ms, so returning in under 90 ms shows that the 20 ms limit ended the
        // wait.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
        EXPECT_TRUE(slow->truth()) << "the proc goes on running";
        EXPECT_THROW(slow->wait(0.01, std::make_exception_ptr(KeyError("slow"))), KeyError);
        EXPECT_EQ(slow->wait(), Value(1));
        // Once the outcome is there, even a zero limit returns it.
        EXPECT_EQ(slow->wait(0), Value(1));
    });
}

TEST(GreenProc, WaitallReturnsResultsInInputOrder) {
    run_green([] {
        auto after = [](double seconds, int value) {
            return Proc::spawn([seconds, value] {
                sleep(seconds);
                return value;
            });
        };
        // Finishing third, first, second.
        auto procs = std::vector<std::shared_ptr<Proc>>{after(0.02, 1), after(0.03, 2), after(0.01, 3)};
        // Each result goes to its proc's position in the input, whatever the order of finishing: 3
        // is ready first but stays last.
        EXPECT_EQ(waitall(procs), (List{Value(1), Value(2), Value(3)}));
        EXPECT_EQ(waitall({}), List{});

        auto failing = Proc::spawn([]() -> Value {
            sleep(0.01);
            throw KeyError("one failed");
        });
        // The failure at 0.01 s is raised to the caller although the other proc needs 0.02 s.
        EXPECT_THROW(waitall({after(0.02, 1), failing}), KeyError);
        auto failing_again = Proc::spawn([]() -> Value { throw KeyError("trapped"); });
        // With trapping on, the failed proc leaves an empty Value in its place and the other
        // results are kept.
        EXPECT_EQ(waitall({after(0.01, 1), failing_again}, true), (List{Value(1), Value()}));

        // ProcExit is no ordinary error: both rounds expect it to be raised, with and without
        // trapping.
        for (bool trap : {false, true}) {
            auto victim = after(10, 0);
            auto killer = Proc::spawn([victim] { victim->kill(); });
            try {
                waitall({after(0.01, 1), victim}, trap);
                FAIL() << "an exit is raised whatever trap_errors says";
            } catch (const ProcExit&) {
            }
            // Makes sure the killer has ended before the next round starts.
            killer->wait();
        }
    });
}

TEST(GreenProc, KillingProcs) {
    run_green([] {
        auto stubborn = Proc::spawn([]() -> Value {
            try {
                sleep(10);
            } catch (const ProcExit&) {
                // A proc may catch its own kill. It then ends normally, and its waiters get this
                // value, not ProcExit.
                return Value("caught it");
            }
            return Value("not reached");
        });
        // The proc must be inside its try block when it is killed; killed before it started, it
        // could not catch anything.
        sleep(0);
        stubborn->kill();
        EXPECT_EQ(stubborn->wait(), Value("caught it"));
        stubborn->kill();  // dead: nothing happens

        auto a = Proc::spawn([] { sleep(10); });
        auto b = Proc::spawn([] { sleep(10); });
        // A null exception stands for the default, ProcExit, as a->wait() shows below. The final
        // true waits for the procs to end, so both are dead without another sleep.
        killall({a, b}, nullptr, true);
        EXPECT_TRUE(a->dead() && b->dead());
        EXPECT_THROW(a->wait(), ProcExit);
        // create() makes a proc that is not started; run() gives it its function and can do so
        // only once.
        auto once = Proc::create(Value("once"));
        once->run([] { return Value(); });
        try {
            once->run([] { return Value(); });
            FAIL();
        } catch (const AssertionError& e) {
            EXPECT_STREQ(e.what(), "'run' can only be called once per instance");
        }
    });
}

TEST(GreenProc, ALinkThatRaisesDoesNotStopTheOthers) {
    corvane::testing::LogCapture capture;
    run_green([] {
        std::vector<std::string> log;
        auto source = std::make_shared<Source>();
        source->link(Listener(std::make_shared<Recorder>(log, "first")));
        // The wrapper selects the listener form that is called with the source itself. Being
        // linked last, it is called first, so its exception comes before the recorder's delivery.
        source->link(Listener(std::function<void(Source&)>([](Source&) { throw ValueError("listener broke"); })));
        source->send(Value(1));
        sleep(0);
        sleep(0);
        EXPECT_EQ(log, (std::vector<std::string>{"first got 1"}));
    });
    // The listener's error goes to the log, as nobody is waiting for it.
    EXPECT_NE(capture.text().find("ValueError: listener broke"), std::string::npos);
}

TEST(GreenProc, UnlinkAndCancelledLinks) {
    run_green([] {
        std::vector<std::string> log;
        auto source = std::make_shared<Source>();
        auto kept = std::make_shared<Recorder>(log, "kept");
        auto dropped = std::make_shared<Recorder>(log, "dropped");
        auto cancelled = std::make_shared<Recorder>(log, "cancelled");
        source->link(Listener(std::static_pointer_cast<Sendable>(kept)));
        source->link(Listener(std::static_pointer_cast<Sendable>(dropped)));
        {
            // The scope cancels its link when the block ends, before the source fires.
            Link::Scope scope{source->link(Listener(std::static_pointer_cast<Sendable>(cancelled)))};
        }
        // This is a new Listener around the same recorder, so unlinking has to match the object
        // inside and not the wrapper.
        source->unlink(Listener(std::static_pointer_cast<Sendable>(dropped)));
        source->send(Value(2));
        sleep(0);
        EXPECT_EQ(log, (std::vector<std::string>{"kept got 2"}));
    });
}

TEST(GreenProc, RunningProcSetForgetsProcsThatFired) {
    run_green([] {
        auto a = Proc::spawn([] { sleep(0.01); });
        auto b = Proc::spawn([] { sleep(0.02); });
        // The set links itself to nothing the case can see, but size() counts only the procs that
        // have not fired yet.
        RunningProcSet set({a, b});
        EXPECT_EQ(set.size(), 2u);
        EXPECT_TRUE(set.contains(a));
        // A proc can be looked up by its greenlet as well as by its handle.
        EXPECT_TRUE(set.contains(a->greenlet()));
        // Spawning through the set also adds the proc, so waitall() covers this one, the slowest
        // of the three.
        auto c = set.spawn([] { sleep(0.03); });
        set.waitall();
        EXPECT_EQ(set.size(), 0u);
        EXPECT_TRUE(c->dead());
    });
}

TEST(GreenProc, APoolOfOneMakesTheSecondAllocateWait) {
    run_green([] {
        Pool pool(1);
        std::vector<std::string> order;
        // Allocating alone uses up the pool's only place; the proc does not have to be running.
        auto first = pool.allocate();
        spawn([&] {
            auto second = pool.allocate();
            order.push_back("second allocated");
            second->run([] { return Value(); });
        });
        sleep(0);
        EXPECT_TRUE(order.empty());
        // The place is given back when this function has ended, and only then can the second
        // allocate() return.
        first->run([&] {
            order.push_back("first ran");
            return Value();
        });
        sleep(0.01);
        EXPECT_EQ(order, (std::vector<std::string>{"first ran", "second allocated"}));
    });
}

TEST(GreenProc, TrapAndWrapErrors) {
    run_green([] {
        // An exception of a listed type is returned as a value, while one that is not listed
        // passes through, as the ValueError below does.
        Value trapped = trap_errors<KeyError, IndexError>([]() -> Value { throw IndexError("i"); });
        EXPECT_TRUE(trapped.is_exception());
        EXPECT_EQ(trap_errors<KeyError>([] { return Value(3); }), Value(3));
        EXPECT_THROW(trap_errors<KeyError>([]() -> Value { throw ValueError("not trapped"); }), ValueError);
        // wrap_errors() only builds a callable; the function runs, and its error is trapped, when
        // wrapped() is called.
        auto wrapped = wrap_errors<ValueError>([]() -> Value { throw ValueError("v"); });
        EXPECT_TRUE(wrapped().is_exception());
    });
}

TEST(GreenProc, TextForms) {
    run_green([] {
        auto source = std::make_shared<Source>(Value("name"));
        source->send(Value(std::string(60, 'x')));
        // A long result is cut in the text: of the 60 characters 50 are shown, followed by three
        // dots.
        EXPECT_NE(source->repr().find(" name result=" + std::string(50, 'x') + "... {0:0}>"), std::string::npos) << source->repr();
        auto proc = Proc::spawn_named(Value("p"), [] { sleep(0); });
        // rfind() with start position 0 can match only at the very beginning, so this tests for a
        // prefix.
        EXPECT_EQ(proc->repr().rfind("<Proc <Greenlet at ", 0), 0u) << proc->repr();
        proc->wait();
        EXPECT_NE(proc->repr().find("(dead)>(dead) p result=None {0:0}>"), std::string::npos) << proc->repr();
        EXPECT_EQ(LinkedExited(Value("x")).what(), std::string("'x' exited"));
    });
}

}  // namespace
}  // namespace corvane::green
