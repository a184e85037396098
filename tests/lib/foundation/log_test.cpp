/*
 * Captures what the logging functions write and compares whole lines, prefix included. Records
 * pass through a level check, argument formatting and a prefix put on each line, and exception()
 * adds the active exception's text. The current level and the default formatter are shared by the
 * whole process, so tests that change them have to put them back.
 */
#include "foundation/log.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "support/testing.h"

namespace corvane::log {
namespace {

class LogTest : public ::testing::Test {
protected:
    // Restores the shared level after each test; otherwise the WARNING or 1 set below would change
    // what later tests capture.
    void TearDown() override { level().set_current(INFO); }
    testing::LogCapture capture;
};

TEST_F(LogTest, EveryLineOfAMultiLineRecordCarriesThePrefix) {
    warning("one\ntwo\nthree");
    critical("x");
    get_logger("corvane").info("child %s", 1);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"WARNING  [main] one", "WARNING  [main] two",
                                                         "WARNING  [main] three", "CRITICAL [main] x",
                                                         "INFO     [corvane] child 1"}));
}

TEST_F(LogTest, ExceptionWritesTheTracebackAloneWhenTheMessageIsEmpty) {
    try {
        throw RuntimeError("went wrong");
    } catch (const std::exception&) {
        exception();
    }
    // Called after the catch block has ended, so no exception is active: the message is logged and
    // "No exception" takes the traceback's place.
    exception("outside");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"ERROR    [main] RuntimeError: went wrong",
                                                         "ERROR    [main] outside", "ERROR    [main] No exception"}));
}

TEST_F(LogTest, NestedCausesShowInnermostFirst) {
    try {
        try {
            throw OSError::from_errno(2, "/nope");
        } catch (...) {
            // Wraps the OSError being handled inside the new RuntimeError, giving the logger a
            // chain of two to unwind.
            std::throw_with_nested(RuntimeError("cannot load"));
        }
    } catch (const std::exception&) {
        get_logger("corvane").exception("load failed");
    }
    std::string text = capture.text();
    EXPECT_NE(text.find("ERROR    [corvane] OSError: [Errno 2] No such file or directory: '/nope'"), std::string::npos);
    EXPECT_LT(text.find("OSError"), text.find("RuntimeError: cannot load"));
}

TEST_F(LogTest, CurrentLevelFiltersLoggersWithoutALevelOfTheirOwn) {
    level().set_current(WARNING);
    info("hidden");
    get_logger("corvane.sub").info("hidden too");
    warning("shown");
    Logger& verbose = get_logger("verbose");
    verbose.set_level(DEBUG);
    // Passes although the current level is WARNING, because a logger's own level takes precedence.
    verbose.debug("own level");
    // Puts the logger back under the current level.
    verbose.set_level(NOTSET);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"WARNING  [main] shown", "DEBUG    [verbose] own level"}));
}

TEST_F(LogTest, NamedLevelsGiveNamesToNewNumbers) {
    EXPECT_EQ(level_name(5), "Level 5");
    // One object exists per number, so a name added through this reference also shows up in
    // level_name(5).
    NamedLevel& five = NamedLevel::get(5);
    EXPECT_EQ(&five, &NamedLevel::get(5));
    level().add("TRACE", five);
    EXPECT_EQ(level_name(5), "TRACE");
    EXPECT_EQ(five.format("s"), "TRACE");
    EXPECT_EQ(five.format("d"), "5");
    level().add("OTHERNAME", NamedLevel::get(WARNING));
    EXPECT_EQ(level_name(WARNING), "WARNING") << "a named number keeps its name";
    // Level 5 lies below INFO, so the current level has to drop before the TRACE record can pass.
    level().set_current(1);
    log(5, "traced");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"TRACE    [main] traced"}));
    bool listed = false;
    for (auto* l : level().named_levels()) listed |= l == &five;
    EXPECT_TRUE(listed);
}

TEST_F(LogTest, FormatterPrefixCanBePaddedOrDropped) {
    // The prefix "INFO     [main] " is 16 characters long, so a width of 24 adds eight spaces
    // before the message.
    auto padded = std::make_shared<Formatter>(Formatter::kDefaultPrefix, 24);
    set_default_formatter(padded);
    info("a");
    set_default_formatter(std::make_shared<Formatter>(""));
    info("b\nc");
    set_default_formatter(std::make_shared<Formatter>());
    info("");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"INFO     [main]         a", "b", "c", "INFO     [main] "}));
}

TEST_F(LogTest, BadArgumentsNeverRaiseIntoTheCaller) {
    EXPECT_NO_THROW(info("%d items", "not a number"));
    // With no arguments the message is not treated as a format, so its percent sign survives.
    EXPECT_NO_THROW(info("100% literal without arguments"));
    auto lines = capture.lines();
    // The record whose argument did not fit still yields one line; its wording is left unchecked.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "INFO     [main] 100% literal without arguments");
}

class Prefixed : public ContextualLogger {
public:
    using ContextualLogger::ContextualLogger;
    std::string apply_context(const std::string& message) const override { return "[session 7] " + message; }
};

TEST_F(LogTest, ContextualLoggerAppliesItsContextAtEveryLevel) {
    Prefixed logger(get_logger("pellum"));
    logger.info("connected to %s", "127.0.0.1");
    try {
        throw ValueError("bad chunk");
    } catch (const std::exception&) {
        // The context goes in front of the message but not the traceback, so the ValueError line
        // appears without "[session 7]".
        logger.exception("parse failed");
    }
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"INFO     [pellum] [session 7] connected to 127.0.0.1",
                                                         "ERROR    [pellum] [session 7] parse failed",
                                                         "ERROR    [pellum] ValueError: bad chunk"}));
}

}  // namespace
}  // namespace corvane::log
