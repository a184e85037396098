/*
 * Checks the callback chain of Deferred: how results and failures travel along it, when an
 * unhandled failure is logged, and how addBoth() treats both kinds. Each step receives what the
 * step before it returned; a throw moves the chain over to the errbacks, and a value returned by
 * an errback moves it back. The tests write steps into a vector or capture the log, so order and
 * omissions show.
 */
#include "reactor/deferred.h"

#include <gtest/gtest.h>

#include "reactor/errors.h"
#include "support/testing.h"

namespace corvane::reactor {
namespace {

TEST(Deferred, CallbacksPassTheResultDownTheChainAndErrbacksRecover) {
    std::vector<std::string> steps;
    Deferred d;
    d.addCallback([&](const Value& v) {
        steps.push_back("first " + v.str());
        return Value(v.as_int() + 1);
    });
    d.addCallback([&](const Value& v) -> Value {
        steps.push_back("second " + v.str());
        throw ValueError("broken at two");
    });
    d.addCallback([&](const Value& v) {
        steps.push_back("skipped");
        return v;
    });
    d.addErrback([&](const Failure& f) {
        steps.push_back("errback " + f.type_name() + ": " + f.getErrorMessage());
        return Value("recovered");
    });
    d.addCallbacks([&](const Value& v) {
        steps.push_back("after " + v.str());
        return v;
    },
                   [&](const Failure&) {
                       steps.push_back("not reached");
                       return Value();
                   });
    EXPECT_FALSE(d.called());
    // The first callback gets 1 and the second gets 2, whose throw skips the third; the errback's
    // "recovered" then goes to the callback half of the pair.
    d.callback(1);
    EXPECT_EQ(steps, (std::vector<std::string>{"first 1", "second 2", "errback ValueError: broken at two", "after recovered"}));
    EXPECT_EQ(d.result(), Value("recovered"));
    // A callback added after the result arrived runs at once.
    d.addCallback([&](const Value& v) {
        steps.push_back("late " + v.str());
        return v;
    });
    EXPECT_EQ(steps.back(), "late recovered");
    EXPECT_THROW(d.callback(2), AlreadyCalledError);
}

TEST(Deferred, AFailureLeftAtTheEndOfTheChainIsLoggedWhenTheLastHandleGoes) {
    // Declared outside the inner scopes, so it is still capturing when each Deferred is destroyed
    // at its closing brace.
    corvane::testing::LogCapture capture;
    {
        Deferred d = Deferred::fail(Failure::make(ConnectionRefusedError("nobody home")));
        EXPECT_TRUE(d.failed());
        // check() also accepts a more general type than the one thrown.
        EXPECT_TRUE(d.failure().check<ConnectError>());
        EXPECT_FALSE(d.failure().check<ConnectionDone>());
        EXPECT_EQ(d.failure().repr(), "<Failure ConnectionRefusedError: nobody home>");
    }
    EXPECT_NE(capture.text().find("Unhandled error in Deferred:"), std::string::npos) << capture.text();
    EXPECT_NE(capture.text().find("ConnectionRefusedError: nobody home"), std::string::npos);
    std::size_t before = capture.lines().size();
    {
        Deferred consumed = Deferred::fail(Failure::make(ValueError("x")));
        // Returning a value replaces the failure, so nothing is left to log.
        consumed.addErrback([](const Failure&) { return Value(); });
    }
    EXPECT_EQ(capture.lines().size(), before) << "a consumed failure is not reported";
}

TEST(Deferred, AddBothSeesValuesAndFailures) {
    std::vector<std::string> seen;
    // A failure arrives as a Value holding an exception, so the callback tests is_exception()
    // before reading it.
    auto both = [&](const Value& v) {
        seen.push_back(v.is_exception() ? "failure " + exception_message(v.as_exception()) : "value " + v.str());
        return Value();
    };
    // The result is already there, so the callback runs inside addBoth(), before the temporary is
    // destroyed.
    Deferred::succeed(7).addBoth(both);
    Deferred::fail(Failure::make(ValueError("bad"))).addBoth(both);
    EXPECT_EQ(seen, (std::vector<std::string>{"value 7", "failure bad"}));
}

}  // namespace
}  // namespace corvane::reactor
