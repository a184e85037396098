// Incoming calls from a SIPp caller to the core.
#include <gtest/gtest.h>

#include "core/invitation.h"
#include "peers.h"

namespace corvane::core {
namespace {

using testing::Recorder;

// Lets a field without a value be compared as "", where as_string() is meant for a value that is
// there.
std::string text(const Value& v) { return v.is_none() ? std::string() : v.as_string(); }

// Builds an answer with one line for each offered line, in the same order, as SDP requires. The
// first offered format is picked: an audio line offering 0 and 8 is answered with 0 alone. An
// offered line without formats makes at(0) throw.
SDPSession answer_to(const SDPSession& offer) {
    SDPSession s("127.0.0.1", 7, 7, "-", "IN", "IP4", "corvane", SDPConnection("127.0.0.1"));
    for (const auto& m : offer.media) {
        SDPMediaStream line(m.media, 41000, m.transport, {m.formats.at(0)});
        s.media.push_back(line);
    }
    return s;
}

// The engine is started once for the suite, with UDP at a port the system picks; ring() reads the
// real port from it. The T1 of 40 ms makes the wait for an ACK 64*40 = 2560 ms, where the usual
// 500 ms would make it 32 seconds.
class IncomingCall : public ::testing::Test {
protected:
    // A short T1 keeps the wait for a missing ACK (64*T1) within the test's time.
    static void SetUpTestSuite() { testing::start_engine({{"udp_port", Value(0)}, {"sip_t1", Value(40)}}); }

    // Starts SIPp as the caller and returns the invitation its INVITE created. The recorder has to
    // exist before this call, or the first state change could be missed. A failed check here does
    // not end the test, as ASSERT can't be used in a function that returns a value; callers
    // therefore assert that the pointer is set.
    std::shared_ptr<Invitation> ring(Recorder& recorder, const char* scenario) {
        int sipp_port = testing::free_port();
        // Held by the fixture, so the process outlives this function and the test can wait for its
        // exit later.
        sipp_ = testing::run_sipp(dir_, scenario, sipp_port, *Engine::instance().udp_port());
        // No sender is given, because the invitation is not known yet: it is taken from this
        // event.
        auto incoming = recorder.next("SIPInvitationChangedState");
        EXPECT_EQ(text(incoming.record().get("state")), "incoming") << sipp_->log();
        return incoming.sender.shared<Invitation>();
    }

    // Reads state changes up to and including the state named by until, as "state/originator" with
    // "/code" added when there is one, such as "early/local/180". Changes already taken by next()
    // are not repeated, so after ring() the list starts behind "incoming". At most ten are read,
    // so a call that never reaches the state can't loop forever.
    std::vector<std::string> states(Recorder& recorder, Invitation& invitation, const char* until) {
        std::vector<std::string> out;
        for (int i = 0; i < 10; ++i) {
            auto e = recorder.next("SIPInvitationChangedState", &invitation);
            // An event without a record ends the list early; the comparison in the test then shows
            // how far the call came.
            if (!e.data.is_object()) break;
            const auto& r = e.record();
            out.push_back(text(r.get("state")) + "/" + text(r.get("originator")) +
                          (r.has("code") ? "/" + std::to_string(r.get<std::int64_t>("code")) : ""));
            // Kept so that a test can look at further fields of the final change, such as its
            // method or disconnect_reason.
            last_ = e;
            if (text(r.get("state")) == until) break;
        }
        return out;
    }

    ::corvane::testing::TempDir dir_;
    std::unique_ptr<testing::Process> sipp_;
    Recorder::Event last_;
};

TEST_F(IncomingCall, RingsIsAnsweredAcknowledgedAndHungUpByThePeer) {
    auto recorder = Recorder::create();
    auto invitation = ring(*recorder, "uac_call.xml");
    ASSERT_TRUE(invitation);
    // all() also returns events that next() has already taken, so the "incoming" change read in
    // ring() is still there at index 0.
    auto first = recorder->all("SIPInvitationChangedState", invitation.get()).at(0).record();
    EXPECT_EQ(first.get<std::shared_ptr<const SIPURI>>("request_uri")->user(), "bob");
    auto headers = first.get<Map>("headers");
    auto from = headers.at("From").as<std::shared_ptr<const FromHeader>>();
    EXPECT_EQ(from->display_name, "Carol");
    EXPECT_EQ(invitation->direction(), "incoming");
    EXPECT_EQ(invitation->transport(), "udp");
    EXPECT_EQ(invitation->remote_user_agent(), "SIPp UAC");
    ASSERT_TRUE(invitation->proposed_remote_sdp());
    EXPECT_EQ(invitation->proposed_remote_sdp()->media.at(0).codec_list().size(), 2u);

    invitation->send_response(180);
    invitation->send_response(200, std::nullopt, std::nullopt, answer_to(*invitation->proposed_remote_sdp()));
    // Waiting for one name leaves events of other names in place: the changes to early and
    // connecting that came earlier are still found by states() below.
    auto update = recorder->next("SIPInvitationGotSDPUpdate", invitation.get());
    EXPECT_TRUE(update.get<bool>("succeeded"));
    auto seen = states(*recorder, *invitation, "disconnected");
    // The last two carry no code: the call is connected by the peer's ACK and ended by its BYE,
    // and both are requests, not responses.
    EXPECT_EQ(seen, (std::vector<std::string>{"early/local/180", "connecting/local/200",
                                              "connected/remote", "disconnected/remote"}));
    EXPECT_EQ(last_.record().get<std::string>("method"), "BYE");
    // SIPp exits with 0 when its scenario ran to the end as scripted, so this checks the peer's
    // view of the call.
    EXPECT_EQ(sipp_->wait(std::chrono::seconds(10)), 0) << sipp_->log();
}

TEST_F(IncomingCall, AReInviteWithoutSDPGetsOurOfferAndTheAnswerComesInTheACK) {
    auto recorder = Recorder::create();
    auto invitation = ring(*recorder, "uac_reinvite_without_sdp.xml");
    ASSERT_TRUE(invitation);
    invitation->send_response(200, std::nullopt, std::nullopt, answer_to(*invitation->proposed_remote_sdp()));
    // The first offer and answer are taken out here, so that the next update and state change
    // belong to the re-INVITE.
    recorder->next("SIPInvitationGotSDPUpdate", invitation.get());
    states(*recorder, *invitation, "connected");
    auto proposal = recorder->next("SIPInvitationChangedState", invitation.get());
    EXPECT_EQ(text(proposal.record().get("sub_state")), "received_proposal_request");
    EXPECT_EQ(proposal.record().get<std::string>("method"), "INVITE");
    // A re-INVITE without SDP brings no offer. The 200 must carry ours instead, and the peer's
    // answer follows in the ACK.
    EXPECT_FALSE(invitation->proposed_remote_sdp());
    SDPSession offer = *invitation->active_local_sdp();
    // A changed session description needs a version one higher than the one before: 7 becomes 8
    // here, as answer_to() starts at 7.
    offer.version += 1;
    invitation->send_response(200, std::nullopt, std::nullopt, offer);
    auto update = recorder->next("SIPInvitationGotSDPUpdate", invitation.get());
    EXPECT_TRUE(update.get<bool>("succeeded"));
    EXPECT_EQ(update.get<std::shared_ptr<const SDPSession>>("remote_sdp")->media.at(0).direction(), "recvonly");
    EXPECT_EQ(invitation->active_local_sdp()->version, offer.version);
    auto seen = states(*recorder, *invitation, "disconnected");
    // Just the first entry is compared: the 200 to the re-INVITE leaves the state at connected.
    EXPECT_EQ(seen.front(), "connected/local/200");
    EXPECT_EQ(sipp_->wait(std::chrono::seconds(10)), 0) << sipp_->log();
}

TEST_F(IncomingCall, AMalformedOfferIsRefusedWithoutASession) {
    auto recorder = Recorder::create();
    // ring() can't be used here, as it waits for an incoming invitation and this offer must not
    // create one.
    int sipp_port = testing::free_port();
    sipp_ = testing::run_sipp(dir_, "uac_bad_sdp.xml", sipp_port, *Engine::instance().udp_port());
    // Waiting for SIPp to finish comes first; an empty event list would prove nothing while the
    // exchange is still running.
    EXPECT_EQ(sipp_->wait(std::chrono::seconds(10)), 0) << sipp_->log() << testing::read_file(dir_.file("sipp_errors.log"));
    EXPECT_TRUE(recorder->all("SIPInvitationChangedState").empty());
}

TEST_F(IncomingCall, ThePeersCancelIsAnsweredAndReported) {
    auto recorder = Recorder::create();
    auto invitation = ring(*recorder, "uac_cancel.xml");
    ASSERT_TRUE(invitation);
    EXPECT_FALSE(invitation->proposed_remote_sdp());
    invitation->send_response(180);
    auto seen = states(*recorder, *invitation, "disconnected");
    // 487 is the final response to an INVITE that was cancelled. The originator is remote because
    // the peer gave up the call.
    EXPECT_EQ(seen, (std::vector<std::string>{"early/local/180", "disconnected/remote/487"}));
    EXPECT_EQ(last_.record().get<std::string>("disconnect_reason"), "Call completed elsewhere");
    // The INVITE has had its final response, so a late 200 is refused with an error and not sent.
    EXPECT_THROW(invitation->send_response(200), SIPCoreInvalidStateError);
    EXPECT_EQ(sipp_->wait(std::chrono::seconds(10)), 0) << sipp_->log() << testing::read_file(dir_.file("sipp_errors.log"));
}

TEST_F(IncomingCall, AMissingACKEndsTheCall) {
    auto recorder = Recorder::create();
    auto invitation = ring(*recorder, "uac_no_ack.xml");
    ASSERT_TRUE(invitation);
    invitation->send_response(200, std::nullopt, std::nullopt, answer_to(*invitation->proposed_remote_sdp()));
    auto seen = states(*recorder, *invitation, "disconnected");
    // Without an ACK the call never gets to connected. It ends from our side, hence "local", about
    // 2.6 seconds after the 200 with the short T1.
    EXPECT_EQ(seen, (std::vector<std::string>{"connecting/local/200", "disconnected/local"}));
    EXPECT_EQ(last_.record().get<std::string>("disconnect_reason"), "missing ACK");
    EXPECT_EQ(sipp_->wait(std::chrono::seconds(10)), 0) << sipp_->log();
}

}  // namespace
}  // namespace corvane::core
