// Outgoing calls of the core to a SIPp callee.
#include <gtest/gtest.h>

#include "core/invitation.h"
#include "peers.h"

namespace corvane::core {
namespace {

using testing::Recorder;

// The expected fields of one state change. An empty string stands for a field without a value, as
// text() returns it.
struct Step {
    const char* prev_state;
    const char* state;
    const char* sub_state;
    const char* originator;
    int code;  // 0: none
};

std::string text(const Value& v) { return v.is_none() ? std::string() : v.as_string(); }

// Compares the whole history, one step per event. The sizes are asserted first, so the loop can't
// index past the events. That ASSERT leaves just this function; the calling test goes on.
void expect_steps(const std::vector<Recorder::Event>& events, const std::vector<Step>& steps) {
    ASSERT_EQ(events.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& r = events[i].record();
        // Prints the full record with any mismatch below, which tells which step went wrong.
        SCOPED_TRACE(r.repr());
        EXPECT_EQ(text(r.get("prev_state")), steps[i].prev_state);
        EXPECT_EQ(text(r.get("state")), steps[i].state);
        EXPECT_EQ(text(r.get("sub_state")), steps[i].sub_state);
        EXPECT_EQ(text(r.get("originator")), steps[i].originator);
        // A missing code reads as 0, the value a Step uses for none.
        EXPECT_EQ(r.has("code") ? r.get<std::int64_t>("code") : 0, steps[i].code);
    }
}

// One audio line with PCMU, whose static payload type is 0. The default direction is the plain
// two-way call.
SDPSession offer(const std::string& direction = "sendrecv") {
    SDPSession s("127.0.0.1", 1, 1, "-", "IN", "IP4", "corvane", SDPConnection("127.0.0.1"));
    SDPMediaStream audio("audio", 40000, "RTP/AVP", {"0"});
    audio.attributes.append(SDPAttribute("rtpmap", "0 PCMU/8000"));
    audio.set_direction(direction);
    s.media.push_back(audio);
    return s;
}

// Tests here play the caller, and SIPp answers. The engine is started once for the suite, while
// call() takes a fresh Invitation each time, since one object stands for one call.
class OutgoingCall : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testing::start_engine({{"udp_port", Value(0)}});
    }

    // The default offer is built anew for each call. Pass credentials when the scenario challenges
    // requests; they are handed over with the INVITE and serve later requests of the call too.
    void call(Invitation& invitation, int port, std::optional<SDPSession> sdp = offer(),
              std::optional<Credentials> credentials = std::nullopt) {
        SIPURI target("callee", "127.0.0.1", port);
        // The real port goes into the Contact, because that is where the peer sends its own
        // requests within the dialog, such as a REFER.
        int local = *Engine::instance().udp_port();
        invitation.send_invite(target, FromHeader(SIPURI("alice", "127.0.0.1"), std::string("Alice")),
                               ToHeader(SIPURI("callee", "127.0.0.1")), RouteHeader(SIPURI("127.0.0.1", port)),
                               ContactHeader(SIPURI("alice", "127.0.0.1", local)), sdp, credentials);
    }

    // A call to SIPp playing the scenario, connected with its offer answered.
    struct Call {
        std::unique_ptr<testing::Process> sipp;
        std::shared_ptr<Recorder> recorder;
        std::shared_ptr<Invitation> invitation;
    };
    // Returns once the call is connected and its first SDP update has been taken, so the next
    // update a test waits for is that of its own re-INVITE. The port check is an EXPECT because
    // the function returns a value.
    Call connected_call(const std::string& scenario, std::optional<Credentials> credentials = std::nullopt) {
        int port = testing::free_port();
        // The recorder exists before call() is made, so it holds the history from "outgoing" on.
        Call c{testing::run_sipp(dir_, scenario, port, std::nullopt), Recorder::create(),
               std::make_shared<Invitation>()};
        // SIPp needs a moment to open its port; an INVITE sent earlier would find nobody
        // listening.
        EXPECT_TRUE(testing::wait_for_udp_port(port)) << c.sipp->log();
        call(*c.invitation, port, offer(), credentials);
        wait_for_state(*c.recorder, *c.invitation, "connected");
        c.recorder->next("SIPInvitationGotSDPUpdate", c.invitation.get());
        return c;
    }

    // Our re-INVITE that puts the call on hold.
    static void hold(Invitation& invitation) {
        SDPSession held = *invitation.active_local_sdp();
        // Hold is a normal new offer: the session in force with its version raised by one and the
        // direction set to "sendonly". It works on a copy, so active_local_sdp() keeps the old
        // session until the peer has accepted.
        held.version += 1;
        held.media[0].set_direction("sendonly");
        invitation.send_reinvite(held);
    }

    // Waits for a state but returns the history from the start of the call, including changes that
    // earlier calls to next() took. This is what lets expect_steps() begin at "outgoing". After 20
    // changes, or an event without a record, it gives up and returns what there is.
    std::vector<Recorder::Event> wait_for_state(Recorder& recorder, Invitation& invitation, const char* state) {
        for (int i = 0; i < 20; ++i) {
            auto e = recorder.next("SIPInvitationChangedState", &invitation);
            if (!e.data.is_object()) break;
            if (text(e.record().get("state")) == state) break;
        }
        return recorder.all("SIPInvitationChangedState", &invitation);
    }

    ::corvane::testing::TempDir dir_;
};

TEST_F(OutgoingCall, RingsAnswersHoldsAndHangsUp) {
    int port = testing::free_port();
    auto sipp = testing::run_sipp(dir_, "uas_call_hold.xml", port, std::nullopt);
    ASSERT_TRUE(testing::wait_for_udp_port(port)) << sipp->log();
    auto recorder = Recorder::create();
    auto invitation = std::make_shared<Invitation>();
    // Before send_invite() there is no state yet; the first step below has the same empty
    // prev_state.
    EXPECT_EQ(invitation->state(), "");
    call(*invitation, port);

    auto update = recorder->next("SIPInvitationGotSDPUpdate", invitation.get());
    EXPECT_TRUE(update.get<bool>("succeeded"));
    wait_for_state(*recorder, *invitation, "connected");
    // The answer's port is chosen by SIPp, so the test just checks that the line was not refused,
    // which port 0 would mean.
    EXPECT_GT(invitation->active_remote_sdp()->media.at(0).port, 0);  // SIPp's media port
    EXPECT_EQ(invitation->remote_user_agent(), "SIPp UAS");
    ASSERT_TRUE(invitation->dialog_id());
    // remote_tag is a variant; it holds a string once the peer has answered with its tag.
    EXPECT_TRUE(std::holds_alternative<std::string>(invitation->dialog_id()->remote_tag));

    hold(*invitation);
    auto held = recorder->next("SIPInvitationGotSDPUpdate", invitation.get());
    EXPECT_TRUE(held.get<bool>("succeeded"));
    auto remote = held.get<std::shared_ptr<const SDPSession>>("remote_sdp");
    // The answer mirrors the hold: we send only, so the peer receives only.
    EXPECT_EQ(remote->media.at(0).direction(), "recvonly");
    EXPECT_EQ(invitation->active_local_sdp()->media.at(0).direction(), "sendonly");
    recorder->next("SIPInvitationChangedState", invitation.get());  // the 200 of the re-INVITE

    invitation->end();
    auto events = wait_for_state(*recorder, *invitation, "disconnected");
    // The fifth row is the re-INVITE: connected to connected with the peer's 200. The fourth has
    // local as originator, unlike the 180 and the 200 before it, since our ACK completes the call.
    // The last 200 answers our BYE.
    expect_steps(events, {{"", "outgoing", "", "local", 0},
                          {"outgoing", "early", "", "remote", 180},
                          {"early", "connecting", "", "remote", 200},
                          {"connecting", "connected", "normal", "local", 200},
                          {"connected", "connected", "normal", "remote", 200},
                          {"connected", "disconnecting", "", "local", 0},
                          {"disconnecting", "disconnected", "", "local", 200}});
    EXPECT_EQ(events.back().record().get<std::string>("disconnect_reason"), "user request");
    EXPECT_EQ(sipp->wait(std::chrono::seconds(10)), 0) << sipp->log();
}

TEST_F(OutgoingCall, ChallengesInTheDialogAreAnsweredWithTheCallsCredentials) {
    // The credentials are given once, with the INVITE. hold() and end() pass none, so what answers
    // the later challenges must come from the call itself.
    auto c = connected_call("uas_call_challenges.xml", Credentials("alice", "s3cret"));
    hold(*c.invitation);
    auto held = c.recorder->next("SIPInvitationGotSDPUpdate", c.invitation.get());
    EXPECT_TRUE(held.get<bool>("succeeded"));
    auto back = c.recorder->next("SIPInvitationChangedState", c.invitation.get());
    // The first state change after the hold already has the final 200. A 401 in between would show
    // up here as the code.
    EXPECT_EQ(back.record().get<std::int64_t>("code"), 200);  // the challenge is no outcome

    c.invitation->end();
    auto events = wait_for_state(*c.recorder, *c.invitation, "disconnected");
    // The same for the BYE: the code seen is that of the repeated request.
    EXPECT_EQ(events.back().record().get<std::int64_t>("code"), 200);
    EXPECT_EQ(events.back().record().get<std::string>("disconnect_reason"), "user request");
    EXPECT_EQ(c.sipp->wait(std::chrono::seconds(10)), 0) << c.sipp->log() << testing::read_file(dir_.file("sipp_errors.log"));
}

// A rejection keeps what was in force, without a retry: a 491 of a crossing re-INVITE, and
// a challenge of the re-INVITE that answered one (the BYE after it is challenged twice
// too, and fails so).
TEST_F(OutgoingCall, ARejectedReInviteKeepsTheSessionAsItWas) {
    // code is the rejection of the re-INVITE, bye_code the outcome of the BYE that follows. They
    // differ in the first case, 491 and then 200, and are both 401 in the second.
    struct Case {
        const char* scenario;
        std::optional<Credentials> credentials;
        int code;
        const char* error;
        int bye_code;
    };
    for (const auto& k : {Case{"uas_call_491.xml", std::nullopt, 491, "re-INVITE rejected: 491 Request Pending", 200},
                          Case{"uas_call_challenges_twice.xml", Credentials("alice", "s3cret"), 401,
                               "re-INVITE rejected: 401 Unauthorized", 401}}) {
        SCOPED_TRACE(k.scenario);
        auto c = connected_call(k.scenario, k.credentials);
        // A copy taken before the hold, to compare with what is in force after the rejection.
        SDPSession before = *c.invitation->active_local_sdp();
        hold(*c.invitation);
        auto update = c.recorder->next("SIPInvitationGotSDPUpdate", c.invitation.get());
        EXPECT_FALSE(update.get<bool>("succeeded"));
        EXPECT_EQ(update.get<std::string>("error"), k.error);
        auto back = c.recorder->next("SIPInvitationChangedState", c.invitation.get());
        // The call is not lost by the rejection: it returns to "normal" and carries the code of
        // the refusal.
        EXPECT_EQ(text(back.record().get("sub_state")), "normal");
        EXPECT_EQ(back.record().get<std::int64_t>("code"), k.code);
        // Equality covers the version and the direction, so neither the raised version nor
        // "sendonly" from hold() may remain.
        EXPECT_EQ(*c.invitation->active_local_sdp(), before);

        c.invitation->end();
        auto events = wait_for_state(*c.recorder, *c.invitation, "disconnected");
        // The call ends as disconnected even when the BYE itself is refused, with that refusal as
        // its code.
        EXPECT_EQ(events.back().record().get<std::int64_t>("code"), k.bye_code);
        EXPECT_EQ(c.sipp->wait(std::chrono::seconds(10)), 0) << c.sipp->log() << testing::read_file(dir_.file("sipp_errors.log"));
    }
}

TEST_F(OutgoingCall, FinalFailuresDisconnectWithTheirCodeAndContacts) {
    struct Case {
        const char* code;
        const char* reason;
        std::size_t contacts;
    };
    // A refusal and a redirection are treated alike: the 302 is reported with its contacts and not
    // followed.
    for (const Case& c : {Case{"486", "Busy Here", 2}, Case{"302", "Moved Temporarily", 2}}) {
        SCOPED_TRACE(c.code);
        int port = testing::free_port();
        // The template's CODE and REASON are filled in for each case, so one scenario file serves
        // both.
        auto path = testing::scenario_from_template(dir_, "uas_reject.xml", {{"CODE", c.code}, {"REASON", c.reason}});
        auto sipp = testing::run_sipp(dir_, path, port, std::nullopt);
        ASSERT_TRUE(testing::wait_for_udp_port(port)) << sipp->log();
        auto recorder = Recorder::create();
        auto invitation = std::make_shared<Invitation>();
        call(*invitation, port);
        auto events = wait_for_state(*recorder, *invitation, "disconnected");
        const auto& last = events.back().record();
        EXPECT_EQ(last.get<std::int64_t>("code"), std::stoi(c.code));
        EXPECT_EQ(last.get<std::string>("reason"), c.reason);
        EXPECT_EQ(last.get<std::string>("originator"), "remote");
        // For a call the peer turned down, disconnect_reason is the reason phrase of the response;
        // a call we end says "user request".
        EXPECT_EQ(last.get<std::string>("disconnect_reason"), c.reason);
        auto contacts = last.get<Map>("headers").at("Contact").as_list();
        ASSERT_EQ(contacts.size(), c.contacts);
        // The contacts keep the order of the response, which the caller may rely on when trying
        // them in turn.
        EXPECT_EQ(contacts[0].as<std::shared_ptr<const ContactHeader>>()->uri.str(), "sip:first@192.0.2.1");
        EXPECT_EQ(sipp->wait(std::chrono::seconds(10)), 0) << sipp->log();
    }
}

TEST_F(OutgoingCall, EndBeforeTheAnswerCancels) {
    int port = testing::free_port();
    auto sipp = testing::run_sipp(dir_, "uas_ring_cancel.xml", port, std::nullopt);
    ASSERT_TRUE(testing::wait_for_udp_port(port)) << sipp->log();
    auto recorder = Recorder::create();
    auto invitation = std::make_shared<Invitation>();
    call(*invitation, port);
    // SIP allows a CANCEL only after a provisional response, so the test waits for the 180 before
    // it ends the call.
    wait_for_state(*recorder, *invitation, "early");
    invitation->end({std::make_shared<ReasonHeader>("SIP", 200, std::string("Call completed elsewhere"))});
    auto events = wait_for_state(*recorder, *invitation, "disconnected");
    // There is no "connecting" row. The 487 is the final response to our cancelled INVITE, and the
    // originator stays local, as the end was ours.
    expect_steps(events, {{"", "outgoing", "", "local", 0},
                          {"outgoing", "early", "", "remote", 180},
                          {"early", "disconnecting", "", "local", 0},
                          {"disconnecting", "disconnected", "", "local", 487}});
    // The text of the ReasonHeader is meant for the peer; our own record still says "user
    // request".
    EXPECT_EQ(events.back().record().get<std::string>("disconnect_reason"), "user request");
    EXPECT_EQ(sipp->wait(std::chrono::seconds(10)), 0) << sipp->log();
}

TEST_F(OutgoingCall, AnAnswerWithTheWrongNumberOfLinesFailsTheUpdate) {
    SDPSession two = offer();
    // The scenario answers with one line, so a second one in the offer makes the numbers differ: 1
    // against 2 in the error below.
    two.media.push_back(SDPMediaStream("video", 40002, "RTP/AVP", {"96"}));
    int port = testing::free_port();
    auto sipp = testing::run_sipp(dir_, "uas_call_hold.xml", port, std::nullopt);
    ASSERT_TRUE(testing::wait_for_udp_port(port)) << sipp->log();
    auto recorder = Recorder::create();
    auto invitation = std::make_shared<Invitation>();
    call(*invitation, port, two);
    auto update = recorder->next("SIPInvitationGotSDPUpdate", invitation.get());
    EXPECT_FALSE(update.get<bool>("succeeded"));
    EXPECT_EQ(update.get<std::string>("error"), "the answer has 1 media lines where the offer has 2");
    // An answer that does not fit puts no session in force, not even our own half of it.
    EXPECT_FALSE(invitation->active_local_sdp());
    invitation->end({}, 1.0);
    // Without a usable session the call must still be ended properly; the test leaves once this
    // wait is over.
    wait_for_state(*recorder, *invitation, "disconnected");
}

// Each transfer runs plainly, and with a challenge of our request in it (the NOTIFY of its
// outcome, the REFER): that request goes again with the call's credentials.
struct TransferCase {
    // A case without credentials plays the plain scenario; one with them plays the challenged one.
    // The expected events are the same for both.
    const char* scenario;
    std::optional<Credentials> credentials;
};

TEST_F(OutgoingCall, AnIncomingTransferIsAcceptedAndReported) {
    for (const auto& c : {TransferCase{"uas_call_refers_us.xml", std::nullopt},
                          TransferCase{"uas_call_refers_us_challenged.xml", Credentials("alice", "s3cret")}}) {
        SCOPED_TRACE(c.scenario);
        int port = testing::free_port();
        auto sipp = testing::run_sipp(dir_, c.scenario, port, std::nullopt);
        ASSERT_TRUE(testing::wait_for_udp_port(port)) << sipp->log();
        auto recorder = Recorder::create();
        auto invitation = std::make_shared<Invitation>();
        call(*invitation, port, offer(), c.credentials);
        auto incoming = recorder->next("SIPInvitationTransferNewIncoming", invitation.get());
        auto headers = incoming.get<Map>("headers");
        // Refer-To arrives as a parsed header, while Referred-By is plain text and is searched for
        // the address.
        EXPECT_EQ(headers.at("Refer-To").as<std::shared_ptr<const ReferToHeader>>()->uri, "sip:dave@example.com");
        EXPECT_NE(headers.at("Referred-By").as_string().find("sip:callee@example.com"), std::string::npos);
        recorder->next("SIPInvitationTransferDidStart", invitation.get());
        // A final code ends the transfer: the 200 is sent to the peer in a NOTIFY, and
        // "SIPInvitationTransferDidEnd" follows.
        invitation->notify_transfer_progress(200);
        recorder->next("SIPInvitationTransferDidEnd", invitation.get());
        // The BYE waits for the final NOTIFY, a challenged one's answer included.
        invitation->end();
        auto events = wait_for_state(*recorder, *invitation, "disconnected");
        // The 200 is the answer to our BYE, so the transfer has left the dialog usable.
        EXPECT_EQ(events.back().record().get<std::int64_t>("code"), 200);
        EXPECT_EQ(sipp->wait(std::chrono::seconds(10)), 0) << sipp->log() << testing::read_file(dir_.file("sipp_errors.log"));
    }
}

TEST_F(OutgoingCall, AnAttendedTransferRefersWithReplacesInTheDialog) {
    for (const auto& c : {TransferCase{"uas_call_refer.xml", std::nullopt},
                          TransferCase{"uas_call_refer_challenged.xml", Credentials("alice", "s3cret")}}) {
        SCOPED_TRACE(c.scenario);
        // The names are bound by position to the members of Call, so their order must follow the
        // struct: sipp, recorder, invitation.
        auto [sipp, recorder, invitation] = connected_call(c.scenario, c.credentials);
        // The DialogID names the call to be replaced at the target. Its call id and tags are made
        // up, as no such call has to exist for this test.
        invitation->transfer(SIPURI("bob", "example.com"), DialogID("callid1", "local1", std::string("remote1")));
        recorder->next("SIPInvitationTransferNewOutgoing", invitation.get());
        recorder->next("SIPInvitationTransferDidStart", invitation.get());
        auto notify = recorder->next("SIPInvitationTransferGotNotify", invitation.get());
        EXPECT_EQ(notify.get<std::string>("event"), "refer");
        // The body of the NOTIFY is a sipfrag, a bare status line such as "SIP/2.0 200 OK";
        // match_sipfrag() takes the code 200 out of it.
        EXPECT_EQ(match_sipfrag(notify.get<Bytes>("body").data)->code, 200);
        recorder->next("SIPInvitationTransferDidEnd", invitation.get());
        // Looked at after the end has come, so a challenge of the REFER must not have been
        // reported as a failure along the way.
        EXPECT_TRUE(recorder->all("SIPInvitationTransferDidFail", invitation.get()).empty());
        invitation->end();
        wait_for_state(*recorder, *invitation, "disconnected");
        EXPECT_EQ(sipp->wait(std::chrono::seconds(10)), 0) << sipp->log() << testing::read_file(dir_.file("sipp_errors.log"));
    }
}

}  // namespace
}  // namespace corvane::core
