// Requests that reach the core a second time by another path (RFC 3261 8.2.2.2): with
// detect_sip_loops on, the copy is answered 482 and the core acts on the first only. One
// case per process: each starts the engine with its own detect_sip_loops.
#include <gtest/gtest.h>

#include "core/invitation.h"
#include "peers.h"

namespace corvane::core {
namespace {

using testing::Recorder;

std::string text(const Value& v) { return v.is_none() ? std::string() : v.as_string(); }

class MergedMessage : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { testing::start_engine({{"udp_port", Value(0)}, {"detect_sip_loops", Value(GetParam())}}); }
    ::corvane::testing::TempDir dir_;
};

TEST_P(MergedMessage, TheCopyIsRefusedOnlyWhileLoopsAreDetected) {
    bool detect = GetParam();
    auto recorder = Recorder::create();
    auto path = testing::scenario_from_template(
        dir_, "uac_merged_message.xml",
        {{"SECOND", detect ? "482" : "200"}, {"PHRASE", detect ? "Loop Detected" : "OK"}});
    int sipp_port = testing::free_port();
    auto sipp = testing::run_sipp(dir_, path, sipp_port, *Engine::instance().udp_port());
    EXPECT_EQ(sipp->wait(std::chrono::seconds(10)), 0) << sipp->log() << testing::read_file(dir_.file("sipp_errors.log"));
    recorder->next("SIPEngineGotMessage", &Engine::instance());
    if (!detect) recorder->next("SIPEngineGotMessage", &Engine::instance());
    EXPECT_EQ(recorder->all("SIPEngineGotMessage").size(), detect ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(DetectSIPLoops, MergedMessage, ::testing::Bool());

TEST(MergedInvite, TheCopyOfARingingInviteIsRefusedAndTheCallGoesOn) {
    testing::start_engine({{"udp_port", Value(0)}});  // detect_sip_loops is on by default
    ::corvane::testing::TempDir dir;
    auto recorder = Recorder::create();
    int sipp_port = testing::free_port();
    auto sipp = testing::run_sipp(dir, "uac_merged_invite.xml", sipp_port, *Engine::instance().udp_port());
    auto incoming = recorder->next("SIPInvitationChangedState");
    auto invitation = incoming.sender.shared<Invitation>();
    ASSERT_TRUE(invitation) << sipp->log();
    invitation->send_response(180);
    // The copy is refused; the caller then cancels the call that rings.
    for (int i = 0; i < 5 && invitation->state() != "disconnected"; ++i)
        recorder->next("SIPInvitationChangedState", invitation.get());
    EXPECT_EQ(invitation->state(), "disconnected");
    EXPECT_EQ(sipp->wait(std::chrono::seconds(10)), 0) << sipp->log() << testing::read_file(dir.file("sipp_errors.log"));
    int incoming_calls = 0;
    for (const auto& e : recorder->all("SIPInvitationChangedState"))
        if (text(e.record().get("state")) == "incoming") ++incoming_calls;
    EXPECT_EQ(incoming_calls, 1);
}

}  // namespace
}  // namespace corvane::core
