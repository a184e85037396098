/*
 * Runs subscriptions against live peers and follows them by the events they post: start,
 * notifications, then end or failure. Kamailio serves the ordinary cases, and SIPp scenarios play
 * the exchanges that need an exact script, such as a challenged refresh or a rejecting NOTIFY. As
 * with requests, the recorder is created before subscribing so that no early event is missed. The
 * short grants make the automatic refresh happen within the test's own waiting time.
 */
#include "core/subscription.h"

#include <gtest/gtest.h>

#include "kamailio.h"
#include "peers.h"

namespace corvane::core {
namespace {

using testing::Recorder;

class SubscriptionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::start_engine({{"udp_port", Value(0)}}); }

    // The watcher subscribes to alice, and the Route sends everything to the given loopback port.
    // The contact must carry the engine's real port, because the peer sends its NOTIFY requests
    // there. The refresh value is the interval asked for, in seconds.
    std::shared_ptr<Subscription> make(int port, int refresh, const char* event = "presence",
                                       std::optional<Credentials> credentials = std::nullopt) {
        SIPURI target("alice", "example.com");
        return std::make_shared<Subscription>(
            target, FromHeader(SIPURI("watcher", "example.com")), ToHeader(target),
            ContactHeader(SIPURI("watcher", "127.0.0.1", *Engine::instance().udp_port())), event,
            RouteHeader(SIPURI("127.0.0.1", port)), credentials, refresh);
    }

    ::corvane::testing::TempDir dir_;
};

TEST_F(SubscriptionTest, StartsNotifiesRefreshesAndEnds) {
    testing::Kamailio server(dir_, "x", true);
    auto recorder = Recorder::create();
    auto subscription = make(server.port(), 2);
    // The last argument is the time allowed for an answer; the empty ones leave out extra headers,
    // content type and body.
    subscription->subscribe(std::nullopt, std::nullopt, {}, 5.0);
    recorder->next("SIPSubscriptionDidStart", subscription.get());
    auto first = recorder->next("SIPSubscriptionGotNotify", subscription.get());
    EXPECT_EQ(first.get<std::string>("event"), "presence") << server.log();
    EXPECT_TRUE(first.get<Map>("headers").contains("Subscription-State"));
    EXPECT_EQ(subscription->state(), "ACTIVE");
    // The grant is 2 s: the core subscribes again before it runs out and is notified again.
    auto second = recorder->next("SIPSubscriptionGotNotify", subscription.get(), std::chrono::milliseconds(4000));
    EXPECT_TRUE(second.data.is_object());
    // Looked at only after the second notification, so a failed refresh would already have been
    // recorded.
    EXPECT_TRUE(recorder->all("SIPSubscriptionDidFail").empty());
    subscription->end(2.0);
    recorder->next("SIPSubscriptionDidEnd", subscription.get());
    EXPECT_EQ(subscription->state(), "TERMINATED");
    // A terminated subscription cannot be ended a second time; the call throws instead of doing
    // nothing.
    EXPECT_THROW(subscription->end(), SIPCoreError);
}

// The challenge comes on the refresh, inside the running subscription, and not on the first
// SUBSCRIBE. It must be answered without a new start event or a failure reaching the application.
TEST_F(SubscriptionTest, AChallengedRefreshIsAnsweredAndTheSubscriptionGoesOn) {
    int port = testing::free_port();
    auto sipp = testing::run_sipp(dir_, "uas_subscribe_refresh_challenged.xml", port, std::nullopt);
    ASSERT_TRUE(testing::wait_for_udp_port(port)) << sipp->log();
    auto recorder = Recorder::create();
    // The credentials are handed over at construction, since the refresh happens later with no
    // caller around to supply them.
    auto subscription = make(port, 1, "presence", Credentials("alice", "s3cret"));
    subscription->subscribe(std::nullopt, std::nullopt, {}, 5.0);
    recorder->next("SIPSubscriptionDidStart", subscription.get());
    recorder->next("SIPSubscriptionGotNotify", subscription.get());
    // The grant is 1 s: the refresh is challenged, answered, and notified.
    auto refreshed = recorder->next("SIPSubscriptionGotNotify", subscription.get(), std::chrono::milliseconds(4000));
    ASSERT_TRUE(refreshed.data.is_object()) << testing::read_file(dir_.file("sipp_errors.log"));
    EXPECT_TRUE(recorder->all("SIPSubscriptionDidFail").empty());
    EXPECT_EQ(subscription->state(), "ACTIVE");
    subscription->end(2.0);
    recorder->next("SIPSubscriptionDidEnd", subscription.get());
    // SIPp's own error file is added to the message, as it tells which step of the scenario went
    // wrong.
    EXPECT_EQ(sipp->wait(std::chrono::seconds(10)), 0) << sipp->log() << testing::read_file(dir_.file("sipp_errors.log"));
}

// The server accepts no less than 30 seconds and the subscription asks for 10, so it answers 423,
// Interval Too Brief. The event passes on the minimum of 30 so that the application can try again
// with a longer interval.
TEST_F(SubscriptionTest, ATooShortIntervalFailsWithMinExpires) {
    testing::Kamailio server(dir_, "x", true, 30);
    auto recorder = Recorder::create();
    auto subscription = make(server.port(), 10);
    subscription->subscribe();
    auto failed = recorder->next("SIPSubscriptionDidFail", subscription.get());
    EXPECT_EQ(failed.get<std::int64_t>("code"), 423) << server.log();
    EXPECT_EQ(failed.get<std::int64_t>("min_expires"), 30);
    EXPECT_TRUE(recorder->all("SIPSubscriptionDidStart").empty());
}

// The SUBSCRIBE itself is not what fails here: the peer's NOTIFY ends the subscription.
TEST_F(SubscriptionTest, ARejectingFinalNotifyGives1400) {
    int port = testing::free_port();
    auto sipp = testing::run_sipp(dir_, "uas_subscribe_reject.xml", port, std::nullopt);
    ASSERT_TRUE(testing::wait_for_udp_port(port)) << sipp->log();
    auto recorder = Recorder::create();
    auto subscription = make(port, 600);
    subscription->subscribe();
    auto failed = recorder->next("SIPSubscriptionDidFail", subscription.get());
    ASSERT_TRUE(failed.data.is_object()) << testing::read_file(dir_.file("sipp_errors.log"));
    // SIP status codes stop at 699, so 1400 cannot be mistaken for an answer from the peer.
    EXPECT_EQ(failed.get<std::int64_t>("code"), 1400);
    // The minimum belongs to a 423 answer and is none for other failures.
    EXPECT_TRUE(failed.record().get("min_expires").is_none());
    // The rejecting NOTIFY is still delivered as a notification, and has been recorded by the time
    // the failure is.
    EXPECT_EQ(recorder->all("SIPSubscriptionGotNotify").size(), 1u);
    EXPECT_EQ(sipp->wait(std::chrono::seconds(10)), 0) << sipp->log();
}

}  // namespace
}  // namespace corvane::core
