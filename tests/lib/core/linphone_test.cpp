// Calls between the core and linphonec, a second user agent, over UDP and TCP. Only the
// signalling is under test here; linphonec runs without a sound card.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/invitation.h"
#include "peers.h"

namespace corvane::core {
namespace {

using testing::Recorder;

// Turns a missing value into an empty string, so it can be compared with a state name directly.
std::string text(const Value& v) { return v.is_none() ? std::string() : v.as_string(); }

// Runs linphonec as a child process, driven by commands on its input and observed through its log.
// With a `call` target the constructor also dials; without one linphonec just waits for calls.
class Linphone {
public:
    Linphone(const ::corvane::testing::TempDir& dir, std::optional<std::string> call)
        : udp_port_(testing::free_port()), tcp_port_(testing::free_port()) {
        int rtp = testing::free_port();
        // Without its database directory linphonec never brings its transports up.
        std::filesystem::create_directories(dir.file(".local/share/linphone"));
        std::ofstream(dir.file("linphonerc"))
            << "[sip]\nsip_port=" << udp_port_ << "\nsip_tcp_port=" << tcp_port_
            << "\nsip_tls_port=-1\nuse_ipv6=0\n"
            << "[rtp]\naudio_rtp_port=" << rtp << "\nvideo_rtp_port=" << rtp + 2 << "\n"
            << "[sound]\nechocancellation=0\n[video]\nenabled=0\ncapture=0\ndisplay=0\n";
        // The -a option makes linphonec answer by itself, which TheCoreCallsLinphone relies on.
        std::vector<std::string> argv = {"linphonec", "-c", dir.file("linphonerc"), "-a", "-d", "0"};
        // HOME points into the test's directory, so linphonec finds the database directory made
        // above and leaves the user's own settings alone.
        process_ = std::make_unique<testing::Process>(argv, dir.file("linphonec.log"), dir.path(), true,
                                                      std::vector<std::string>{"HOME=" + dir.path()});
        // The TCP port is probed in the UDP runs too, as the sign that linphonec is up.
        if (!testing::wait_for_tcp_port(tcp_port_, std::chrono::milliseconds(10000))) ADD_FAILURE() << "linphonec did not start:\n" << process_->log();
        // linphonec takes commands before its transports are up, and refuses to dial
        // until they are ("no channel available"): the call is asked again until it goes.
        for (int attempt = 1; call && attempt <= 20; ++attempt) {
            process_->write_input("call " + *call + "\n");
            // Counts over the whole log so far, not just what the latest attempt added.
            auto count = [&](const char* what) {
                std::string log = process_->log();
                int n = 0;
                for (auto p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
                return n;
            };
            ::corvane::testing::wait_until([&] { return count("in progress") > 0 || count("Error from") >= attempt; },
                                           std::chrono::milliseconds(3000));
            // Once a call is in progress another command would dial a second one.
            if (count("in progress") > 0) break;
        }
    }
    // Asks linphonec to quit and gives it up to three seconds, before process_ is destroyed.
    ~Linphone() {
        process_->write_input("quit\n");
        process_->wait(std::chrono::seconds(3));
    }
    int port(const std::string& transport) const { return transport == "tcp" ? tcp_port_ : udp_port_; }
    std::string log() const { return process_->log(); }

private:
    int udp_port_, tcp_port_;
    std::unique_ptr<testing::Process> process_;
};

// Offers PCMU and telephone events on `port`. The formats and the rtpmap lines must name the same
// payload types, 0 and 101. The port is only announced; these tests open no media on it.
SDPSession audio_sdp(int port) {
    SDPSession s("127.0.0.1", std::nullopt, std::nullopt, "-", "IN", "IP4", "corvane", SDPConnection("127.0.0.1"));
    SDPMediaStream audio("audio", port, "RTP/AVP", {"0", "101"});
    audio.attributes.append(SDPAttribute("rtpmap", "0 PCMU/8000"));
    audio.attributes.append(SDPAttribute("rtpmap", "101 telephone-event/8000"));
    s.media.push_back(audio);
    return s;
}

// Runs each test once per transport against one engine, started for the whole suite. Port 0 lets
// the system choose, so tests must ask engine_port() for the real number.
class LinphoneCall : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() { testing::start_engine({{"udp_port", Value(0)}, {"tcp_port", Value(0)}}); }

    // UDP is the default of a SIP URI and needs no parameter.
    SIPParameters transport_parameters() const {
        if (std::string(GetParam()) == "udp") return {};
        return {{"transport", std::string(GetParam())}};
    }
    int engine_port() const {
        return std::string(GetParam()) == "tcp" ? *Engine::instance().tcp_port() : *Engine::instance().udp_port();
    }

    // Consumes state changes of this invitation until `state` appears, passing over up to ten
    // others. It also returns when an event carries no record, and it reports no failure itself,
    // so callers check the state afterwards.
    void wait_for(Recorder& recorder, Invitation& invitation, const char* state) {
        for (int i = 0; i < 10; ++i) {
            auto e = recorder.next("SIPInvitationChangedState", &invitation, std::chrono::milliseconds(15000));
            if (!e.data.is_object() || text(e.record().get("state")) == state) return;
        }
    }

    ::corvane::testing::TempDir dir_;
};

TEST_P(LinphoneCall, TheCoreCallsLinphone) {
    Linphone peer(dir_, std::nullopt);
    auto recorder = Recorder::create();
    auto invitation = std::make_shared<Invitation>();
    // The same transport goes into the target, the route and the contact, so linphonec's own
    // requests come back over the transport under test.
    SIPURI target(std::string("linphone"), "127.0.0.1", peer.port(GetParam()), transport_parameters());
    invitation->send_invite(target, FromHeader(SIPURI("alice", "127.0.0.1")), ToHeader(SIPURI("linphone", "127.0.0.1")),
                            RouteHeader(target), ContactHeader(SIPURI(std::string("alice"), "127.0.0.1", engine_port(), transport_parameters())),
                            audio_sdp(testing::free_port()));
    auto update = recorder->next("SIPInvitationGotSDPUpdate", invitation.get(), std::chrono::milliseconds(15000));
    EXPECT_TRUE(update.data.is_object() && update.get<bool>("succeeded")) << peer.log();
    wait_for(*recorder, *invitation, "connected");
    EXPECT_EQ(invitation->state(), "connected") << peer.log();
    EXPECT_EQ(invitation->transport(), GetParam());
    // Shows that it was linphonec that answered on that port.
    EXPECT_NE(invitation->remote_user_agent().value_or("").find("Linphone"), std::string::npos);
    invitation->end();
    wait_for(*recorder, *invitation, "disconnected");
    // The newest state change tells how the call ended: by this side's request, with 200.
    auto last = recorder->all("SIPInvitationChangedState", invitation.get()).back().record();
    EXPECT_EQ(last.get<std::string>("disconnect_reason"), "user request");
    EXPECT_EQ(last.get<std::int64_t>("code"), 200);
}

TEST_P(LinphoneCall, LinphoneCallsTheCore) {
    // The recorder must exist before the peer, whose constructor already dials; otherwise the
    // incoming call could be missed.
    auto recorder = Recorder::create();
    std::string target = "sip:bob@127.0.0.1:" + std::to_string(engine_port());
    if (std::string(GetParam()) != "udp") target += std::string(";transport=") + GetParam();
    Linphone peer(dir_, target);
    // The invitation is not known yet, so no sender is given to filter on; it is taken from the
    // event itself.
    auto incoming = recorder->next("SIPInvitationChangedState", nullptr, std::chrono::milliseconds(15000));
    auto invitation = incoming.sender.shared<Invitation>();
    ASSERT_TRUE(invitation) << peer.log();
    EXPECT_EQ(invitation->transport(), GetParam());
    ASSERT_TRUE(invitation->proposed_remote_sdp());
    // The answer takes the first codec of the offer, with its rtpmap.
    const SDPMediaStream offered = invitation->proposed_remote_sdp()->media.at(0);
    auto codec = offered.codec_list().at(0);
    SDPSession answer = audio_sdp(testing::free_port());
    // Replaces both default formats of audio_sdp, so the answer names just the one codec that was
    // offered.
    answer.media[0].formats = {std::to_string(codec.payload_type)};
    // The channel count is added only if the offer had one: payload 96, opus, 48000 and "2" give
    // "96 opus/48000/2", while PCMU without channels gives "0 PCMU/8000".
    answer.media[0].attributes = SDPAttributeList{
        {"rtpmap", std::to_string(codec.payload_type) + " " + codec.name + "/" + std::to_string(codec.rate) +
                       (codec.channels.empty() ? "" : "/" + codec.channels)}};
    invitation->send_response(180);
    invitation->send_response(200, std::nullopt, std::nullopt, answer);
    wait_for(*recorder, *invitation, "connected");
    EXPECT_EQ(invitation->state(), "connected") << peer.log();
    invitation->end();
    wait_for(*recorder, *invitation, "disconnected");
    EXPECT_EQ(invitation->state(), "disconnected");
}

INSTANTIATE_TEST_SUITE_P(Transports, LinphoneCall, ::testing::Values("udp", "tcp"));

}  // namespace
}  // namespace corvane::core
