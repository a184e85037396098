/*
 * Calls a real linphonec process and checks that the media core works with a foreign
 * implementation of codecs, SRTP, ZRTP and DTMF. The helper call starts the peer, sends our offer
 * by SIP and starts the audio with its answer. The helper talk then plays speech both ways, ends
 * the call and measures the two recordings. The events of our side come from the fixture's log,
 * those of the peer from the text it prints.
 */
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

// The order of the members counts: the two file names are built from dir, so dir has to stand
// before them.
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
        // Each side speaks a text of its own. A failed ASSERT in SetUp keeps the test body from
        // running, so no call is made without speech to play.
        ASSERT_TRUE(testing::espeak_wav(ours, "This is the media core speaking. One two three four five six seven."));
        ASSERT_TRUE(testing::espeak_wav(theirs, "And this is linphone answering. Eight nine ten eleven twelve."));
    }

    // Keeps both ends of one call together. The members go in reverse order, so our SIP side and
    // our agent are gone before the peer process.
    struct Call {
        std::unique_ptr<LinphonePeer> peer;
        AudioAgent agent;
        MiniSipCaller sip;
        std::optional<SDPSession> offer, answer;
    };

    // Our agent calls linphonec, which answers on its own.
    void call(Call& c, const AgentOptions& options, LinphoneOptions peer_options) {
        // The options are taken by value, so these two paths replace whatever the test passed and
        // leave its own copy alone. The function returns void because the ASSERT macros need that.
        peer_options.play_file = theirs;
        peer_options.record_file = dir.file("peer-heard.wav");
        c.peer = std::make_unique<LinphonePeer>(dir.path(), peer_options);
        ASSERT_TRUE(c.peer->ready()) << c.peer->process().output();
        c.agent = AudioAgent::make(options, *log);
        // We are the side that calls, so the transport is created without a remote session and
        // writes the offer.
        c.agent.audio = AudioTransport::create(c.agent.mixer, c.agent.rtp, nullptr, 0, options.codecs);
        c.offer = testing::as_peer_sees_it(c.agent.audio->get_local_media(nullptr, 0));
        c.answer = c.sip.invite(c.peer->sip_port(), *c.offer);
        ASSERT_TRUE(c.answer) << "status " << c.sip.last_status();
        // Start gets the same offer that was sent, together with the answer to it; both describe
        // the line at index 0.
        c.agent.audio->start(*c.offer, *c.answer, 0);
    }

    // Both sides speak for a while; the levels each recorded.
    std::pair<double, double> talk(Call& c, int ms = 3000) {
        auto player = WaveFile::create(c.agent.mixer, ours);
        player->start();
        // Joins the file to the call inside the mixer: what the player reads goes out through the
        // audio transport.
        c.agent.mixer->connect_slots(*player->slot(), *c.agent.audio->slot());
        auto recorder = c.agent.listen(dir.file("we-heard.wav"));
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        // The order matters from here on: our file is closed, the call is ended, and the peer is
        // shut down so that its file is complete before either is measured. Afterwards c.peer is
        // empty, so anything a test wants from the peer has to come before talk.
        recorder->stop();
        c.sip.bye();
        c.peer.reset();  // linphonec quits and closes its recording
        return {testing::sox_rms(dir.file("we-heard.wav")), testing::sox_rms(dir.file("peer-heard.wav"))};
    }
};

class LinphoneCodec : public LinphoneCall, public ::testing::WithParamInterface<std::string> {};

TEST_P(LinphoneCodec, SpeechArrivesBothWays) {
    AgentOptions options;
    // The same single codec goes to both sides, so the answer cannot settle on another.
    options.codecs = {GetParam()};
    Call c;
    call(c, options, {"none", {GetParam()}, "", ""});
    EXPECT_EQ(c.agent.audio->codec(), GetParam());
    auto [we_heard, peer_heard] = talk(c);
    // Puts the measured levels into the test report, where they can be read even when the test
    // passes.
    RecordProperty("we_heard_rms", std::to_string(we_heard));
    RecordProperty("peer_heard_rms", std::to_string(peer_heard));
    EXPECT_GT(we_heard, speech_level);
    EXPECT_GT(peer_heard, speech_level);
}

INSTANTIATE_TEST_SUITE_P(Codecs, LinphoneCodec, ::testing::Values("PCMU", "opus"));

TEST_F(LinphoneCall, SdesSrtpBothWays) {
    AgentOptions options;
    // With encryption mandatory on our side, start throws if the answer has no key, so a call that
    // got this far has one.
    options.encryption = "sdes_mandatory";
    Call c;
    call(c, options, {"srtp", {"PCMU"}, "", ""});
    EXPECT_EQ(c.answer->media[0].transport, "RTP/SAVP");
    EXPECT_EQ(c.answer->media[0].attributes.getall("crypto").size(), 1u);
    EXPECT_TRUE(c.agent.rtp->srtp_active());
    EXPECT_EQ(c.agent.rtp->srtp_cipher(), "AES_CM_128_HMAC_SHA1_80");
    auto [we_heard, peer_heard] = talk(c);
    EXPECT_GT(we_heard, speech_level);
    EXPECT_GT(peer_heard, speech_level);
}

TEST_F(LinphoneCall, ZrtpWithTheSasThePeerShows) {
    AgentOptions options;
    options.encryption = "zrtp";
    Call c;
    call(c, options, {"zrtp", {"PCMU"}, "", ""});
    // Comes after call, when the streams are running, because the key exchange travels in the
    // media path.
    c.agent.rtp->set_zrtp_enabled(true);
    ASSERT_TRUE(log->wait_for("RTPTransportZRTPSecureOn", c.agent.rtp.get(), std::chrono::seconds(8)));
    auto sas = log->wait_for("RTPTransportZRTPReceivedSAS", c.agent.rtp.get());
    ASSERT_TRUE(sas);
    // Read from what the peer shows to its user, so the comparison covers the same text that two
    // people would read to each other.
    auto peer_sas = c.peer->sas(std::chrono::seconds(5));
    ASSERT_TRUE(peer_sas) << "linphonec showed no SAS";
    EXPECT_EQ(sas->get<Bytes>("sas").data, *peer_sas);
    EXPECT_TRUE(c.agent.rtp->zrtp_active());
    EXPECT_TRUE(c.agent.rtp->zrtp_peer_id());
    // Last, because talk ends the call and the peer with it.
    auto [we_heard, peer_heard] = talk(c);
    EXPECT_GT(we_heard, speech_level);
    EXPECT_GT(peer_heard, speech_level);
}

TEST_F(LinphoneCall, TheZrtpCacheKeepsTheVerificationAndThePeerName) {
    // Set before the first agent is made, so that both calls of this test use the same cache file.
    engine->set_zrtp_cache(dir.file("zrtp.db"));
    AgentOptions options;
    options.encryption = "zrtp";
    Call first;
    call(first, options, {"zrtp", {"PCMU"}, "", ""});
    first.agent.rtp->set_zrtp_enabled(true);
    auto sas = log->wait_for("RTPTransportZRTPReceivedSAS", first.agent.rtp.get(), std::chrono::seconds(8));
    ASSERT_TRUE(sas);
    // The peer is new to an empty cache: not verified and without a name. The second call has to
    // find the opposite of both.
    EXPECT_FALSE(sas->get<bool>("verified"));
    EXPECT_EQ(first.agent.rtp->zrtp_peer_name(), "");
    // Both users compare the SAS and mark it: ZRTP shows it verified next time only when
    // both ends kept the mark (RFC 6189 7.1).
    first.agent.rtp->set_zrtp_sas_verified(true);
    // linphonec marks only a call that it has told its user is encrypted.
    ASSERT_TRUE(first.peer->process().wait_for_output("is fully encrypted and auth token is",
                                                      std::chrono::seconds(5)))
        << "linphonec showed no SAS to mark";
    // Marks the peer's end as well. Our own mark alone would not be enough for the second call to
    // arrive as verified.
    ASSERT_TRUE(first.peer->command_done("zrtp-set-verified"));
    first.agent.rtp->set_zrtp_peer_name("Linphone on loopback");
    // Ends the call but leaves linphonec running, since the second call must reach the same peer.
    first.sip.bye();
    first.agent.audio->stop();

    // A second call to the same peer, over new transports: the cache knows it.
    AudioAgent second = AudioAgent::make(options, *log);
    // The steps of call are repeated by hand, because that helper would start another linphonec.
    second.audio = AudioTransport::create(second.mixer, second.rtp, nullptr, 0, options.codecs);
    auto offer = testing::as_peer_sees_it(second.audio->get_local_media(nullptr, 0));
    MiniSipCaller sip;
    auto answer = sip.invite(first.peer->sip_port(), offer);
    ASSERT_TRUE(answer) << "status " << sip.last_status();
    second.audio->start(offer, *answer, 0);
    second.rtp->set_zrtp_enabled(true);
    auto again = log->wait_for("RTPTransportZRTPReceivedSAS", second.rtp.get(), std::chrono::seconds(8));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->get<bool>("verified")) << first.peer->process().output();
    // The same id over a new transport shows that it belongs to the peer and not to the call; the
    // cache finds its entry by it.
    EXPECT_EQ(second.rtp->zrtp_peer_id(), first.agent.rtp->zrtp_peer_id());
    // The name was given to the first transport only, so here it can come only from the cache.
    EXPECT_EQ(second.rtp->zrtp_peer_name(), "Linphone on loopback");
    sip.bye();
}

TEST_F(LinphoneCall, DtmfBothWays) {
    AgentOptions options;
    Call c;
    call(c, options, {"none", {"PCMU"}, "", ""});
    // linphonec sends a digit typed at its prompt during a call.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.peer->command("4");
    auto got = log->wait_for("RTPAudioStreamGotDTMF", c.agent.audio.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->get<std::string>("digit"), "4");
    // Remembers how much the peer has printed so far, so the wait below looks only at what comes
    // after the digit was sent.
    std::size_t mark = c.peer->process().output().size();
    c.agent.audio->send_dtmf("7");
    EXPECT_TRUE(c.peer->process().wait_for_output("tone 7", std::chrono::seconds(4), mark))
        << c.peer->process().output().substr(mark);
}

}  // namespace
}  // namespace corvane::core
