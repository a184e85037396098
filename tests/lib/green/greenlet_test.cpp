/*
 * Exercises bare greenlets with no hub or reactor, so control moves only where a test switches
 * explicitly. The thread's main greenlet starts the others with switch_() and gets control back
 * when they switch to it or end. A value given to a switch becomes the return value of the call
 * that the target was suspended in. The remaining cases cover how errors and exits leave a
 * greenlet, what happens to its stack, and which switches or parents are refused.
 */
#include "green/greenlet.h"

#include <gtest/gtest.h>

#include <thread>

#include "green/errors.h"

#if defined(ORVEX_SANITIZE) && defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace corvane::green {
namespace {

#if defined(ORVEX_SANITIZE) && defined(__SANITIZE_ADDRESS__)
// What a suspended stack holds is in use: the leak checker, run inside a greenlet, finds
// lost neither what the thread's own stack holds nor what a suspended greenlet holds.
TEST(Greenlet, WhatSuspendedStacksHoldIsNoLeak) {
    auto main = getcurrent();
    // Only the thread's own stack points to this string, and that stack is suspended while the
    // checker runs in its greenlet.
    auto* held_by_thread = new std::string(64, 't');
    auto sleeper = Greenlet::create([&]() -> Value {
        auto* held_by_sleeper = new std::string(64, 's');
        main->switch_();
        delete held_by_sleeper;
        return Value();
    });
    // Runs the sleeper up to its switch back, leaving its string reachable only from a suspended
    // stack.
    sleeper->switch_();
    auto checker = Greenlet::create(
        []() -> Value { return Value(static_cast<std::int64_t>(__lsan_do_recoverable_leak_check())); });
    EXPECT_EQ(checker->switch_().as_int(), 0) << "leaks reported above";
    // Resumes the sleeper so that it frees its string and ends.
    sleeper->switch_();
    EXPECT_TRUE(sleeper->dead());
    delete held_by_thread;
}
#endif

TEST(Greenlet, SwitchesCarryValuesBothWays) {
    std::vector<std::string> steps;
    auto main = getcurrent();
    EXPECT_TRUE(main->is_main());
    auto g = Greenlet::create([&]() -> Value {
        steps.push_back("started");
        // The values cross over: "to main" becomes the result of the first g->switch_(), and
        // "hello" from the second becomes got here.
        Value got = main->switch_(Value("to main"));
        steps.push_back("resumed with " + got.str());
        return Value("result");
    });
    EXPECT_FALSE(g->started());
    Value first = g->switch_();
    EXPECT_EQ(first, Value("to main"));
    EXPECT_TRUE(g->active());
    Value last = g->switch_(Value("hello"));
    EXPECT_EQ(last, Value("result")) << "a greenlet that returns resumes its parent with the result";
    EXPECT_TRUE(g->dead());
    EXPECT_EQ(steps, (std::vector<std::string>{"started", "resumed with hello"}));
    // Switching to an ended greenlet goes to its parent, here the caller itself.
    EXPECT_EQ(g->switch_(Value(5)), Value(5));
}

TEST(Greenlet, AnErrorIsRaisedInTheParentAnExitIsHandedOverAsAValue) {
    auto failing = Greenlet::create([]() -> Value { throw ValueError("inside"); });
    try {
        failing->switch_();
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "inside");
    }
    EXPECT_TRUE(failing->dead());
    // GreenletExit counts as a normal way to end, so the parent's switch_() returns it as a value
    // where ValueError was thrown.
    auto exiting = Greenlet::create([]() -> Value { throw GreenletExit(); });
    Value v = exiting->switch_();
    ASSERT_TRUE(v.is_exception());
    EXPECT_EQ(exception_type_name(v.as_exception()), "GreenletExit");
}

// Leaves a trace in the log when the stack that holds it is unwound.
struct Cleanup {
    std::vector<std::string>& log;
    ~Cleanup() { log.push_back("cleanup"); }
};

TEST(Greenlet, AThrownExitUnwindsTheStackAndRunsDestructors) {
    std::vector<std::string> log;
    auto main = getcurrent();
    auto g = Greenlet::create([&]() -> Value {
        Cleanup c{log};
        main->switch_();
        log.push_back("not reached");
        return Value();
    });
    g->switch_();
    // The exception is raised inside the suspended main->switch_(), so Cleanup is destroyed and
    // the line after the switch is skipped.
    Value v = g->throw_(std::make_exception_ptr(GreenletExit()));
    EXPECT_TRUE(v.is_exception());
    EXPECT_EQ(log, (std::vector<std::string>{"cleanup"}));
    // Thrown before it started, the function never runs.
    bool ran = false;
    auto fresh = Greenlet::create([&]() -> Value {
        ran = true;
        return Value();
    });
    // An error other than an exit comes straight back to the caller, and the greenlet is dead
    // although its function never ran.
    EXPECT_THROW(fresh->throw_(std::make_exception_ptr(ValueError("early"))), ValueError);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(fresh->dead());
}

TEST(Greenlet, SwitchingInsideCatchBlocksKeepsEachStacksHandledException) {
    auto main = getcurrent();
    std::string seen_in_g;
    auto g = Greenlet::create([&]() -> Value {
        try {
            throw ValueError("g's own");
        } catch (const ValueError&) {
            // The C++ runtime keeps the exceptions being handled per thread, not per stack. Each
            // switch has to save and restore that state, or a bare throw would rethrow the other
            // greenlet's exception.
            main->switch_();
            // Back in g's handler: its exception is still the one being handled.
            try {
                throw;
            } catch (const ValueError& again) {
                seen_in_g = again.what();
            }
        }
        return Value();
    });
    try {
        throw KeyError("main's own");
    } catch (const KeyError&) {
        g->switch_();
        try {
            throw;
        } catch (const KeyError& again) {
            EXPECT_STREQ(again.what(), "main's own");
        }
    }
    g->switch_();
    EXPECT_EQ(seen_in_g, "g's own");
    EXPECT_EQ(std::uncaught_exceptions(), 0);
}

TEST(Greenlet, ParentsAndDeepStacks) {
    auto a = Greenlet::create([] { return Value(); });
    auto b = Greenlet::create([] { return Value(); }, a);
    // a is already the parent of b, so this would close a cycle, and an ending greenlet could find
    // no way out of it.
    EXPECT_THROW(a->set_parent(b), ValueError);
    // A deep recursion fits the 256 KiB stack.
    std::function<int(int)> depth = [&](int n) {
        // Being volatile, the array stays in every frame: 301 frames of 512 bytes come to about
        // 150 KiB, before the calls' own overhead.
        volatile char pad[512];
        pad[0] = static_cast<char>(n);
        return n == 0 ? pad[0] : depth(n - 1) + 1;
    };
    auto deep = Greenlet::create([&] { return Value(depth(300)); });
    EXPECT_EQ(deep->switch_(), Value(300));
    // A greenlet belongs to the thread that created it, so a switch from another thread is
    // refused.
    std::thread other([&] { EXPECT_THROW(a->switch_(), RuntimeError); });
    other.join();
}

TEST(Greenlet, ManyGreenletsReuseStacks) {
    // Each greenlet has ended and is dropped before the next is made. Without giving stacks back,
    // 2000 of 256 KiB would take 500 MiB.
    for (int i = 0; i < 2000; ++i) {
        auto g = Greenlet::create([i] { return Value(i); });
        ASSERT_EQ(g->switch_(), Value(i));
    }
}

}  // namespace
}  // namespace corvane::green
