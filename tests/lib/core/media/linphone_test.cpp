#include <gtest/gtest.h>

#include <thread>

#include "audio_call.h"
#include "peer_support.h"

namespace corvane::core {
namespace {

using testing::AgentOptions;
using testing::AudioAgent;
using testing::LinphoneOptions;
using testing::LinphonePeer;
using testing::MediaEngineGuard;
using testing::MiniSipCaller;
using testing::NotificationLog;
using testing::TempDir;

// RMS of espeak speech is about 0.1; a silent recording is below 0.001.
constexpr double speech_level = 0.01;

class LinphoneCall : public ::testing::Test {
protected:
    MediaEngineGuard engine;
    TempDir dir;
    std::shared_ptr<NotificationLog> log = NotificationLog::create(
        {"RTPTransportDidInitialize", "RTPTransportZRTPSecureOn", "RTPTransportZRTPReceivedSAS",
         "RTPAudioStreamGotDTMF"});
    std::string ours = dir.file("ours.wav");
    std::string theirs = dir.file("theirs.wav");

    void SetUp() override {
        ASSERT_TRUE(testing::espeak_wav(ours, "This is the media core speaking. One two three four five six seven."));
        ASSERT_TRUE(testing::espeak_wav(theirs, "And this is linphone answering. Eight nine ten eleven twelve."));
    }

    struct Call {
        std::unique_ptr<LinphonePeer> peer;
        AudioAgent agent;
        MiniSipCaller sip;
        std::optional<SDPSession> offer, answer;
    };

    // Our agent calls linphonec, which answers on its own.
    void call(Call& c, const AgentOptions& options, LinphoneOptions peer_options) {
        peer_options.play_file = theirs;
        peer_options.record_file = dir.file("peer-heard.wav");
        c.peer = std::make_unique<LinphonePeer>(dir.path(), peer_options);
        ASSERT_TRUE(c.peer->ready()) << c.peer->process().output();
        c.agent = AudioAgent::make(options, *log);
        c.agent.audio = AudioTransport::create(c.agent.mixer, c.agent.rtp, nullptr, 0, options.codecs);
        c.offer = testing::as_peer_sees_it(c.agent.audio->get_local_media(nullptr, 0));
        c.answer = c.sip.invite(c.peer->sip_port(), *c.offer);
        if (!c.answer) std::system(("cp " + dir.path() + "/linphonec.log /tmp/lp-fail.log").c_str());
        ASSERT_TRUE(c.answer) << "status " << c.sip.last_status();
        c.agent.audio->start(*c.offer, *c.answer, 0);
    }

    // Both sides speak for a while; the levels each recorded.
    std::pair<double, double> talk(Call& c, int ms = 3000) {
        auto player = WaveFile::create(c.agent.mixer, ours);
        player->start();
        c.agent.mixer->connect_slots(*player->slot(), *c.agent.audio->slot());
        auto recorder = c.agent.listen(dir.file("we-heard.wav"));
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        recorder->stop();
        c.sip.bye();
        c.peer.reset();  // linphonec quits and closes its recording
        return {testing::sox_rms(dir.file("we-heard.wav")), testing::sox_rms(dir.file("peer-heard.wav"))};
    }
};

class LinphoneCodec : public LinphoneCall, public ::testing::WithParamInterface<std::string> {};

TEST_P(LinphoneCodec, SpeechArrivesBothWays) {
    AgentOptions options;
    options.codecs = {GetParam()};
    Call c;
    call(c, options, {"none", {GetParam()}});
    EXPECT_EQ(c.agent.audio->codec(), GetParam());
    auto [we_heard, peer_heard] = talk(c);
    RecordProperty("we_heard_rms", std::to_string(we_heard));
    RecordProperty("peer_heard_rms", std::to_string(peer_heard));
    EXPECT_GT(we_heard, speech_level);
    EXPECT_GT(peer_heard, speech_level);
}

INSTANTIATE_TEST_SUITE_P(Codecs, LinphoneCodec, ::testing::Values("PCMU", "opus"));

}  // namespace
}  // namespace corvane::core
