/*
 * Sends REFER requests outside a dialog to a SIPp peer on the loopback address and checks the
 * notifications a Referral posts, for an accepted and for a refused request. Both tests start the
 * peer first, then a recorder, and only then send, so no event is missed.
 */
#include "core/referral.h"

#include <gtest/gtest.h>

#include "peers.h"

namespace corvane::core {
namespace {

using testing::Recorder;

// The directory belongs to the fixture, so it outlives the SIPp process that writes its logs
// there.
class ReferralTest : public ::testing::Test {
protected:
    // The 0 lets start_engine pick a free port, which the tests read back for their Contact
    // headers.
    static void SetUpTestSuite() { testing::start_engine({{"udp_port", Value(0)}}); }
    ::corvane::testing::TempDir dir_;
};

TEST_F(ReferralTest, AReferOutsideADialogFollowsItsNotifies) {
    int port = testing::free_port();
    auto sipp = testing::run_sipp(dir_, "uas_refer.xml", port, std::nullopt);
    ASSERT_TRUE(testing::wait_for_udp_port(port)) << sipp->log();
    auto recorder = Recorder::create();
    // Built after run_sipp, which may have changed the port.
    SIPURI focus("conference", "127.0.0.1", port);
    auto referral = std::make_shared<Referral>(
        focus, FromHeader(SIPURI("alice", "example.com")), ToHeader(SIPURI("conference", "127.0.0.1")),
        ReferToHeader("sip:bob@example.com", {{"method", std::string("INVITE")}}),
        ContactHeader(SIPURI("alice", "127.0.0.1", *Engine::instance().udp_port())),
        RouteHeader(SIPURI("127.0.0.1", port)));
    referral->send_refer(5.0);
    recorder->next("SIPReferralDidStart", referral.get());
    std::vector<int> codes;
    // next() hands out an event once, so the two rounds see successive NOTIFYs: 100 while the
    // referral is in progress, then 200.
    for (int i = 0; i < 2; ++i) {
        auto notify = recorder->next("SIPReferralGotNotify", referral.get());
        EXPECT_EQ(notify.get<std::string>("event"), "refer");
        auto status = match_sipfrag(notify.get<Bytes>("body").data);
        // Stops here if the body has no status line, as the next line dereferences the result.
        ASSERT_TRUE(status);
        codes.push_back(status->code);
    }
    EXPECT_EQ(codes, (std::vector<int>{100, 200}));
    recorder->next("SIPReferralDidEnd", referral.get());
    EXPECT_TRUE(recorder->all("SIPReferralDidFail").empty());
    // An ended referral can no longer be refreshed.
    EXPECT_THROW(referral->refresh(ContactHeader(SIPURI("x", "127.0.0.1"))), SIPCoreInvalidStateError);
    // Exit status 0 means that SIPp saw its scenario through to the end.
    EXPECT_EQ(sipp->wait(std::chrono::seconds(10)), 0) << sipp->log();
}

TEST_F(ReferralTest, ARejectedReferFails) {
    int port = testing::free_port();
    // Fills the general refusal scenario so that it answers REFER with 403 Forbidden.
    auto path = testing::scenario_from_template(dir_, "uas_refuse.xml",
                                                {{"METHOD", "REFER"}, {"CODE", "403"}, {"REASON", "Forbidden"}});
    auto sipp = testing::run_sipp(dir_, path, port, std::nullopt);
    ASSERT_TRUE(testing::wait_for_udp_port(port)) << sipp->log();
    auto recorder = Recorder::create();
    auto referral = std::make_shared<Referral>(
        SIPURI("conference", "127.0.0.1", port), FromHeader(SIPURI("alice", "example.com")),
        ToHeader(SIPURI("conference", "127.0.0.1")), ReferToHeader("sip:bob@example.com"),
        ContactHeader(SIPURI("alice", "127.0.0.1", *Engine::instance().udp_port())),
        RouteHeader(SIPURI("127.0.0.1", port)));
    referral->send_refer(5.0);
    auto failed = recorder->next("SIPReferralDidFail", referral.get());
    EXPECT_EQ(failed.get<std::int64_t>("code"), 403);
    EXPECT_EQ(failed.get<std::string>("reason"), "Forbidden");
    // The field is absent, not zero, when the refusal is a 403.
    EXPECT_FALSE(failed.has("min_expires"));
}

}  // namespace
}  // namespace corvane::core
