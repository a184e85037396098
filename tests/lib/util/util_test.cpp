/*
 * Tests the utility layer against fixed texts, published vectors, system tools and a virtual
 * clock. Time zones are pinned through the environment, and timers run on a reactor whose time is
 * simulated, so results don't depend on where or how fast the tests run. Timer firings are seen
 * through the notification center: an observer is registered before the timer starts and removed
 * before its records are compared. The user and digest tests take their reference from the running
 * system.
 */
#include "util.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "foundation/notification.h"
#include "foundation/repr.h"
#include "support/testing.h"

namespace corvane::util {
namespace {

// A fixed local zone (central European, with summer time) for the tests.
class LocalZone : public ::testing::Test {
protected:
    // In this notation the sign is reversed: CET-1 lies one hour east of UTC. Summer time runs
    // from the last Sunday in March to the last Sunday in October. tzset() makes the C library
    // take up the changed variable.
    void SetUp() override {
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
    }
};

struct Case {
    const char* text;
    const char* printed;
};

using ISOTimestampTest = LocalZone;

TEST_F(ISOTimestampTest, ParsesAndPrintsTheTextFormsOfRFC3339AndISO8601) {
    // Printing settles on one form: the zone is always a numeric offset, a fraction has six
    // digits, and a fraction of zero is left out. Further digits are cut and not rounded, so
    // .123456789 becomes .123456. A comma may stand for the decimal point, and a bare +02 means
    // +02:00.
    const Case cases[] = {
        {"1985-04-12T23:20:50.52Z", "1985-04-12T23:20:50.520000+00:00"},
        {"1996-12-19T16:39:57-08:00", "1996-12-19T16:39:57-08:00"},
        {"1937-01-01T12:00:27.87+00:20", "1937-01-01T12:00:27.870000+00:20"},
        {"2005-06-22T13:10:04z", "2005-06-22T13:10:04+00:00"},
        {"20050622T131004Z", "2005-06-22T13:10:04+00:00"},
        {"2005-06-22T13:10:04.123456789+0530", "2005-06-22T13:10:04.123456+05:30"},
        {"2005-06-22 13:10+02", "2005-06-22T13:10:00+02:00"},
        {"2005-06-22T13:10:04,5-03:30", "2005-06-22T13:10:04.500000-03:30"},
        // Without a zone: the local one, with its summer and winter offsets.
        {"2005-06-22T13:10:04", "2005-06-22T13:10:04+02:00"},
        {"2005-01-22", "2005-01-22T00:00:00+01:00"},
        {"2004-02-29T00:00:00.000000Z", "2004-02-29T00:00:00+00:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ISOTimestamp(c.text).str(), c.printed) << c.text;
        // What it prints reads back as the same instant.
        EXPECT_EQ(ISOTimestamp(ISOTimestamp(c.text).str()), ISOTimestamp(c.text)) << c.text;
    }
}

TEST_F(ISOTimestampTest, RefusesWhatIsNoDateTime) {
    const char* bad[] = {
        "1990-12-31T23:59:60Z",  // a leap second has no place in a date-time value
        "2005-02-30", "2003-02-29", "2005-13-01", "2005-06-22T25:00", "2005-06-22T13:60",
        "2005-06-22T13:10:04+24:00", "not a date", "2005-06-22T13:10:04Zjunk", "2005-0622",
        "2005-06-22T", "2005-06-22T13:10:04.", "", "12005-06-22",
    };
    // Reaching ADD_FAILURE means the text was accepted. The error must quote the refused text in
    // its repr form, so that odd or empty input can be recognised in the message.
    for (const char* text : bad) {
        try {
            ISOTimestamp parsed(text);
            ADD_FAILURE() << text << " parsed as " << parsed.str();
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid ISO 8601 date-time: " + corvane::repr(std::string(text)));
        }
    }
}

TEST_F(ISOTimestampTest, ComparesAndShiftsAsInstants) {
    ISOTimestamp pacific("1996-12-19T16:39:57-08:00");
    // 16:39:57 at eight hours behind UTC is 00:39:57 UTC on the next day, so the two are equal
    // although their dates and offsets differ.
    ISOTimestamp utc("1996-12-20T00:39:57Z");
    EXPECT_EQ(pacific, utc);
    EXPECT_LT(pacific, ISOTimestamp("1996-12-20T00:39:58Z"));
    ISOTimestamp later = pacific + std::chrono::hours(1);
    // Shifting moves the instant but keeps the offset it was written with.
    EXPECT_EQ(later.str(), "1996-12-19T17:39:57-08:00");
    EXPECT_EQ(later - pacific, std::chrono::hours(1));
    EXPECT_EQ((utc - std::chrono::microseconds(1)).str(), "1996-12-20T00:39:56.999999+00:00");
    // Fields: local unless a zone is given.
    EXPECT_EQ(ISOTimestamp(2010, 7, 1, 12).str(), "2010-07-01T12:00:00+02:00");
    // The last argument is the offset in seconds: -3600 prints as -01:00.
    EXPECT_EQ(ISOTimestamp(2010, 7, 1, 12, 0, 0, 0, -3600).str(), "2010-07-01T12:00:00-01:00");
    EXPECT_THROW(ISOTimestamp(2010, 2, 29), ValueError);
    EXPECT_EQ(ISOTimestamp::utcnow().utcoffset(), 0);
    EXPECT_TRUE(ISOTimestamp::now().local());
    auto now = std::chrono::system_clock::now();
    // The system clock may count finer than the microseconds a timestamp holds, so the round trip
    // may differ by less than one.
    EXPECT_LT(std::chrono::abs(ISOTimestamp(now).instant() - now), std::chrono::microseconds(1));
}

TEST(MultilingualText, TheDefaultTextAndItsTranslations) {
    // A language without a translation falls back to the default text. With no default, the
    // English text takes its place, and with no texts at all the result is empty.
    MultilingualText with_default("Hello", {{"de", "Hallo"}, {"nl", "Hallo!"}});
    EXPECT_EQ(with_default, std::string("Hello"));
    EXPECT_EQ(with_default.get_translation("de"), "Hallo");
    EXPECT_EQ(with_default.get_translation("fr"), "Hello");
    MultilingualText english_only(std::nullopt, {{"en", "Hi"}, {"ro", "Salut"}});
    EXPECT_EQ(english_only.str(), "Hi");
    EXPECT_EQ(MultilingualText().str(), "");
}

// Records when each firing of the timer is posted, and whether the timer was still active.
class Firings : public foundation::IObserver {
public:
    Firings(reactor::Reactor& reactor, ExponentialTimer& timer) : reactor_(reactor), timer_(timer) {}
    void handle_notification(const foundation::Notification& n) override {
        // Other notifications, and those of other timers, are left out. Both references must
        // outlive this observer's registration.
        if (n.name != "ExponentialTimerDidTimeout" || !n.sender.is(timer_)) return;
        at.push_back(reactor_.seconds());
        active.push_back(timer_.active());
    }
    std::vector<double> at;
    std::vector<bool> active;

private:
    reactor::Reactor& reactor_;
    ExponentialTimer& timer_;
};

struct TimerCase {
    const char* what;
    bool immediate;
    std::optional<int> iterations;
    std::optional<double> time_limit;
    // Expected times in seconds since the start. Intervals of 1, 2, 4 and 8 add up to 1, 3, 7 and
    // 15; an immediate start puts a firing at 0 in front. A limit of 5 leaves out the firing at 7.
    std::vector<double> firings;
    bool active_after;
};

TEST(ExponentialTimer, FiresAtDoublingIntervalsOnTheReactorsClock) {
    const TimerCase cases[] = {
        {"plain", false, std::nullopt, std::nullopt, {1, 3, 7, 15}, true},
        {"immediate", true, std::nullopt, std::nullopt, {0, 1, 3, 7, 15}, true},
        {"two iterations", false, 2, std::nullopt, {1, 3}, false},
        {"time limit 5", false, std::nullopt, 5.0, {1, 3}, false},
    };
    for (const TimerCase& c : cases) {
        // Each case gets a new reactor and clock starting from the beginning. Simulated time falls
        // exactly on the due moments, so the doubles can be compared for equality.
        reactor::Reactor reactor(std::make_shared<reactor::VirtualClock>());
        ExponentialTimer timer(reactor);
        auto firings = std::make_shared<Firings>(reactor, timer);
        auto& center = foundation::NotificationCenter::instance();
        center.add_observer(firings, "ExponentialTimerDidTimeout", timer);
        timer.start(1, c.immediate, c.iterations, c.time_limit);
        EXPECT_TRUE(timer.active());
        // An unlimited timer always has another call waiting, so something has to stop run(). At
        // 20 the firing at 15 is past and the next, at 31, is still to come.
        reactor.callLater(20, [&] { reactor.crash(); });
        reactor.run();
        center.remove_observer(firings, "ExponentialTimerDidTimeout", timer);
        EXPECT_EQ(firings->at, c.firings) << c.what;
        EXPECT_EQ(timer.active(), c.active_after) << c.what;
        // An observer may therefore use active() during a notification to tell whether more will
        // follow.
        if (c.iterations) EXPECT_FALSE(firings->active.back()) << "the last firing already sees the timer inactive";
        timer.stop();
    }
}

TEST(ExponentialTimer, StartingARunningTimerRestartsItAndBadArgumentsAreRefused) {
    reactor::Reactor reactor(std::make_shared<reactor::VirtualClock>());
    ExponentialTimer timer(reactor);
    auto firings = std::make_shared<Firings>(reactor, timer);
    auto& center = foundation::NotificationCenter::instance();
    center.add_observer(firings, "ExponentialTimerDidTimeout", timer);
    timer.start(1);
    // The restart comes before the first firing at 1 and cancels it. Counting begins anew at 0.5
    // with an interval of 2: 0.5 + 2 is 2.5, then 4 more is 6.5, and the next at 14.5 lies beyond
    // the end at 10.
    reactor.callLater(0.5, [&] { timer.start(2); });
    reactor.callLater(10, [&] { reactor.crash(); });
    reactor.run();
    center.remove_observer(firings, "ExponentialTimerDidTimeout", timer);
    EXPECT_EQ(firings->at, (std::vector<double>{2.5, 6.5}));
    EXPECT_THROW(timer.start(0), AssertionError);
    EXPECT_THROW(timer.start(1, false, 0), AssertionError);
    EXPECT_THROW(timer.start(1, false, std::nullopt, -1.0), AssertionError);
}

TEST(UserInfo, TheProcessUser) {
    passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(user_info().username(), pw->pw_name);
    std::string gecos = pw->pw_gecos ? pw->pw_gecos : "";
    // The full name is the part before the first comma. Without a comma find() gives npos and
    // substr() keeps the whole text; if nothing remains, the login name is expected.
    std::string expected = gecos.substr(0, gecos.find(','));
    EXPECT_EQ(user_info().fullname(), expected.empty() ? std::string(pw->pw_name) : expected);
}

TEST(ExecuteOnce, TheSecondCallGivesNothing) {
    int calls = 0;
    auto load = execute_once([&](int n) {
        ++calls;
        return n * 2;
    });
    EXPECT_EQ(load(21), std::optional<int>(42));
    // The same argument again gives no stored result: the wrapper runs the function once and
    // afterwards returns nothing.
    EXPECT_EQ(load(21), std::nullopt);
    EXPECT_EQ(calls, 1);
}

TEST(Markers, AllAndAnyAreTheirOwn) {
    EXPECT_EQ(All.repr(), "All");
    EXPECT_EQ(util::Any.repr(), "Any");
    EXPECT_FALSE(util::Any.truth());
    // Two distinct objects share the name Any, so code that compares by address must pick the
    // right namespace.
    EXPECT_NE(&util::Any, &corvane::Any) << "not the notification center's Any";
    EXPECT_STREQ(version, "5.3.0");
    EXPECT_EQ(logger().name(), "corvane");
}

TEST(Sha1, TheTestVectorsOfRFC3174) {
    struct Vector {
        std::string input;
        int repeat;
        const char* digest;
    };
    const Vector vectors[] = {
        {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"0123456701234567012345670123456701234567012345670123456701234567", 10, "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
        {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const Vector& v : vectors) {
        sha1 hash;
        // Feeding the input in repeated pieces tests the buffering between updates as well: the
        // 64-character text fills exactly one block each time, the single "a" takes 64 calls to do
        // so.
        for (int i = 0; i < v.repeat; ++i) hash.update(v.input);
        EXPECT_EQ(hash.hexdigest(), v.digest) << v.input.substr(0, 10);
        EXPECT_EQ(hash.digest().size(), sha1::digest_size);
    }
    EXPECT_EQ(sha1("abc").name(), "sha1");
}

// Returns what the command prints, or an empty text if it can't be started, which the caller's
// length check then catches.
std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    return out;
}

TEST(Sha1, AStateSavedHalfWayAndRestoredGivesWhatSha1sumPrints) {
    corvane::testing::TempDir dir;
    std::string path = dir.file("received.bin");
    std::string content;
    // Unsigned arithmetic wraps in a defined way, so the bytes are the same on every run. The
    // 1000003 of them make 15625 blocks of 64 and 3 over, which leaves a partial block at the end.
    for (unsigned i = 0; content.size() < 1000003; ++i) content += static_cast<char>((i * 2654435761u) >> 24);
    // The temporary stream is destroyed at the end of this statement, so the file is completely
    // written before sha1sum reads it.
    std::ofstream(path, std::ios::binary) << content;
    std::string reference = command_output("sha1sum '" + path + "'").substr(0, 40);
    ASSERT_EQ(reference.size(), 40u) << "sha1sum must be installed";

    sha1 first;
    // 1000003 / 2 + 7 is 500008, or 7812 blocks and 40 bytes. The saved state must therefore carry
    // the unfinished block along with the running hash.
    std::size_t half = content.size() / 2 + 7;  // not on a block boundary
    first.update(std::string_view(content).substr(0, half));
    std::string stored = first.state();
    sha1 resumed = sha1::from_state(stored);
    resumed.update(std::string_view(content).substr(half));
    EXPECT_EQ(resumed.hexdigest(), reference);
    EXPECT_EQ(first.hexdigest(), sha1(std::string_view(content).substr(0, half)).hexdigest()) << "digest does not end feeding";

    // Damaged states must be refused outright: resuming from one would give a plausible but wrong
    // digest.
    for (const char* bad : {"", "md5:00", "sha1:xyz:0:", "sha1:67452301efcdab8998badcfe10325476c3d2e1f0:3:61"}) {
        EXPECT_THROW(sha1::from_state(bad), ValueError) << bad;
    }
}

}  // namespace
}  // namespace corvane::util
