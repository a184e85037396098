/*
 * Runs two audio agents against each other in one process and checks what they negotiate, which
 * events they post and whether sound really gets across. Most tests make a caller and a callee,
 * let connect_call take them through offer and answer, then play a different tone from each side
 * and measure it in the other side's recording. Tests in which a step has to throw build the offer
 * by hand instead. The last tests drive a bare RTP transport, one of them against a small STUN
 * server on its own thread. Events are looked up in the fixture's log by name and by sender.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "audio_call.h"

namespace corvane::core {
namespace {

using testing::AgentOptions;
using testing::AudioAgent;
using testing::MediaEngineGuard;
using testing::NotificationLog;
using testing::read_wav;
using testing::TempDir;
using testing::tone_power;

// The fixture's log is created for these names. Every event that the tests below wait for or count
// is among them, so a test on a further event starts by adding its name here.
const std::vector<std::string> transport_events = {
    "RTPTransportDidInitialize", "RTPTransportDidFail", "RTPTransportICENegotiationStateDidChange",
    "RTPTransportICENegotiationDidSucceed", "RTPTransportICENegotiationDidFail", "RTPTransportZRTPSecureOn",
    "RTPTransportZRTPReceivedSAS", "RTPTransportZRTPNotSupportedByRemote", "RTPAudioStreamGotDTMF",
    "RTPAudioTransportDidTimeout"};

// The members are built in the order they stand and destroyed in reverse, so the engine exists
// before the log and goes last. The agents are locals of the test bodies and are therefore gone
// before any of these members.
class AudioCallTest : public ::testing::Test {
protected:
    MediaEngineGuard engine;
    TempDir dir;
    // Created before the test body runs, so events posted while an agent is still being made are
    // in it as well; the ICE test reads such events straight after make.
    std::shared_ptr<NotificationLog> log = NotificationLog::create(transport_events);

    // Each side says a tone for a while; what each heard.
    struct Heard {
        double caller_hears_callee;  // power of the callee's tone in the caller's recording
        double callee_hears_caller;
    };
    // The two sides play different frequencies, 1000 for the caller and 600 for the callee, so a
    // side that records its own tone cannot pass for one that hears the other. Both directions run
    // at the same time. The call must already be started on both agents, and ms is the length of
    // the recording, not of the part that is measured.
    Heard exchange_tones(AudioAgent& caller, AudioAgent& callee, int ms = 900) {
        // The players are held in locals until the function returns, which is after both
        // recordings have stopped.
        auto p1 = caller.say(dir.path(), 1000, "caller");
        auto p2 = callee.say(dir.path(), 600, "callee");
        auto r1 = caller.listen(dir.file("caller-hears.wav"));
        auto r2 = callee.listen(dir.file("callee-hears.wav"));
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        // Both recorders stop before read_wav opens their files, so the recordings are no longer
        // growing when they are read.
        r1->stop();
        r2->stop();
        // The second half of each recording: the jitter buffer and a busy machine may delay
        // the start, never the steady state.
        auto tail = [](const testing::Wave& wave) {
            // With the default of 900 ms this leaves about the last 450 ms. An odd count keeps the
            // middle sample: of 7 samples, 3 are skipped and 4 measured. An empty recording gives
            // an empty vector.
            return std::vector<int16_t>(wave.samples.begin() + static_cast<std::ptrdiff_t>(wave.samples.size() / 2),
                                        wave.samples.end());
        };
        auto heard_by_caller = read_wav(r1->filename());
        auto heard_by_callee = read_wav(r2->filename());
        // The frequencies are crossed on purpose: the caller's recording is measured at 600, the
        // callee's tone, and the callee's at 1000.
        return {tone_power(tail(heard_by_caller), heard_by_caller.rate, 600),
                tone_power(tail(heard_by_callee), heard_by_callee.rate, 1000)};
    }
};

// A tone of amplitude 6000 gives about 9e6 here; codecs and the jitter buffer's start
// lose some of it.
constexpr double heard_clearly = 1e6;
// If 9e6 stands for amplitude 6000, power going with the square, then 1e6 is an amplitude of about
// 2000 and this limit one of about 200. A value between the two limits passes neither check, so a
// faint or broken tone counts as neither heard nor silent.
constexpr double silence = 1e4;

// Takes the codec name as its parameter and keeps the whole audio fixture, so exchange_tones and
// the log are there for each codec.
class CodecCall : public AudioCallTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(CodecCall, CarriesAudioBothWays) {
    AgentOptions options;
    // Both sides get one and the same codec, so negotiation has no other to fall back on and the
    // tones must have gone through this one.
    options.codecs = {GetParam()};
    auto caller = AudioAgent::make(options, *log);
    auto callee = AudioAgent::make(options, *log);
    testing::connect_call(caller, callee, options, options);
    EXPECT_EQ(caller.audio->codec(), GetParam());
    EXPECT_EQ(caller.audio->direction(), "sendrecv");
    auto heard = exchange_tones(caller, callee);
    EXPECT_GT(heard.caller_hears_callee, heard_clearly);
    EXPECT_GT(heard.callee_hears_caller, heard_clearly);
}

// The spelling matters: the test compares codec() with the parameter as it stands, so "opus" and
// "speex" are in lower case and "PCMU" is not.
INSTANTIATE_TEST_SUITE_P(Codecs, CodecCall, ::testing::Values("PCMU", "PCMA", "GSM", "G722", "speex", "opus"));

TEST_F(AudioCallTest, TheAnswerPicksTheCallersFirstCodecThatItHas) {
    AgentOptions caller_options, callee_options;
    // The caller's list loses iLBC and opus on the way: the stack lacks the first and the callee
    // the second. PCMA is then the caller's first usable codec, while the callee starts from its
    // own list and takes PCMU.
    caller_options.codecs = {"iLBC", "opus", "PCMA", "PCMU"};
    callee_options.codecs = {"PCMU", "PCMA"};
    auto caller = AudioAgent::make(caller_options, *log);
    auto callee = AudioAgent::make(callee_options, *log);
    testing::connect_call(caller, callee, caller_options, callee_options);
    // iLBC is not in the stack and never offered; the answer lists PCMU first, and each
    // side sends the first codec of its own line that the other has.
    auto offered = caller.local_sdp->media[0].codec_list();
    EXPECT_EQ(offered.front().name, "opus");
    EXPECT_EQ(callee.audio->codec(), "PCMU");
    EXPECT_EQ(caller.audio->codec(), "PCMA");
    EXPECT_EQ(caller.audio->sample_rate(), 8000);
    // This is the direction the callee sends, in PCMU, although the caller's own codec() says
    // PCMA: the two directions of one call may differ, and the receiver has to follow the sender.
    EXPECT_GT(exchange_tones(caller, callee).caller_hears_callee, heard_clearly);
}

TEST_F(AudioCallTest, NoCommonCodecIsRefused) {
    AgentOptions caller_options, callee_options;
    caller_options.codecs = {"PCMA"};
    callee_options.codecs = {"G722", "AMR-WB"};
    auto caller = AudioAgent::make(caller_options, *log);
    auto callee = AudioAgent::make(callee_options, *log);
    // Built by hand rather than with connect_call, because the callee's step has to throw. Passing
    // no remote session makes this side the one that offers.
    caller.audio = AudioTransport::create(caller.mixer, caller.rtp, nullptr, 0, caller_options.codecs);
    auto offer = testing::as_peer_sees_it(caller.audio->get_local_media(nullptr, 0));
    // The refusal comes from create, when the offer is matched with the local codecs, so there is
    // no audio transport left to start or stop.
    EXPECT_THROW(AudioTransport::create(callee.mixer, callee.rtp, &offer, 0, callee_options.codecs), SIPCoreError);
    // Without any offer the list can still fail: neither of these two names is a codec of the
    // stack, so nothing would remain to be offered.
    EXPECT_THROW(AudioTransport::create(callee.mixer, callee.rtp, nullptr, 0, {"iLBC", "AMR-WB"}), SIPCoreError);
}

TEST_F(AudioCallTest, DirectionsLimitWhatFlows) {
    AgentOptions caller_options, callee_options;
    // Only the caller is limited. The callee keeps its default options, and its recvonly below is
    // derived from the offer.
    caller_options.direction = "sendonly";
    auto caller = AudioAgent::make(caller_options, *log);
    auto callee = AudioAgent::make(callee_options, *log);
    testing::connect_call(caller, callee, caller_options, callee_options);
    EXPECT_EQ(callee.local_sdp->media[0].direction(), "recvonly");
    EXPECT_EQ(callee.audio->direction(), "recvonly");
    auto heard = exchange_tones(caller, callee);
    EXPECT_GT(heard.callee_hears_caller, heard_clearly);
    // The callee does play its tone during the exchange, so silence here means that the direction
    // held it back, not that there was nothing to send.
    EXPECT_LT(heard.caller_hears_callee, silence);

    // Changes the running streams without a new offer and answer, so each side has to be told. The
    // caller was not receiving and the callee not sending; changing one end alone would leave the
    // other in the way.
    caller.audio->update_direction("sendrecv");
    callee.audio->update_direction("sendrecv");
    heard = exchange_tones(caller, callee);
    EXPECT_GT(heard.caller_hears_callee, heard_clearly);
    EXPECT_THROW(caller.audio->update_direction("sideways"), SIPCoreError);
}

TEST_F(AudioCallTest, SdesSrtpBothWays) {
    // Both modes end up encrypted here. What differs is the offer: the optional one names the
    // plain profile RTP/AVP and adds its keys as attributes, the mandatory one asks for RTP/SAVP.
    for (std::string mode : {"sdes_optional", "sdes_mandatory"}) {
        AgentOptions options;
        options.encryption = mode;
        auto caller = AudioAgent::make(options, *log);
        auto callee = AudioAgent::make(options, *log);
        testing::connect_call(caller, callee, options, options);
        EXPECT_EQ(caller.local_sdp->media[0].transport, mode == "sdes_mandatory" ? "RTP/SAVP" : "RTP/AVP");
        // The offer proposes two crypto lines, and the answer carries just the one that was
        // chosen.
        EXPECT_EQ(caller.local_sdp->media[0].attributes.getall("crypto").size(), 2u);
        EXPECT_EQ(callee.local_sdp->media[0].attributes.getall("crypto").size(), 1u);
        EXPECT_TRUE(caller.rtp->srtp_active()) << mode;
        EXPECT_TRUE(callee.rtp->srtp_active()) << mode;
        EXPECT_EQ(caller.rtp->srtp_cipher(), "AES_CM_128_HMAC_SHA1_80");
        auto heard = exchange_tones(caller, callee, 700);
        EXPECT_GT(heard.caller_hears_callee, heard_clearly) << mode;
        EXPECT_GT(heard.callee_hears_caller, heard_clearly) << mode;
        // The streams of this round are stopped before its agents go out of scope and the next
        // mode makes new ones.
        caller.audio->stop();
        callee.audio->stop();
    }
}

TEST_F(AudioCallTest, SrtpWithTheWrongKeyCarriesNothing) {
    AgentOptions options;
    options.encryption = "sdes_optional";
    auto caller = AudioAgent::make(options, *log);
    auto callee = AudioAgent::make(options, *log);
    // The caller is told another key than the one the callee encrypts with: what arrives
    // fails authentication and is never played.
    testing::connect_call(caller, callee, options, options, [](SDPSession& answer) {
        auto& attributes = answer.media[0].attributes;
        for (auto& a : attributes)
            if (a.name == "crypto") {
                // "inline:" is 7 characters long, so this is the index of the first character of
                // the key. Swapping one base64 letter for another changes the key but keeps its
                // length and leaves it decodable; the test for 'A' makes sure that the letter
                // really changes.
                auto at = a.value.find("inline:") + 7;
                a.value[at] = a.value[at] == 'A' ? 'B' : 'A';
            }
    });
    auto heard = exchange_tones(caller, callee, 700);
    // Just one direction breaks. The answer tells the caller which key the callee sends with, and
    // that is the one altered; the caller's own key travelled in the offer, which stays as it was,
    // so the callee still hears it.
    EXPECT_LT(heard.caller_hears_callee, silence);
    EXPECT_GT(heard.callee_hears_caller, heard_clearly);
}

TEST_F(AudioCallTest, SrtpMandatoryWithoutAKeyFailsToStart) {
    AgentOptions caller_options, callee_options;
    caller_options.encryption = "sdes_mandatory";
    auto caller = AudioAgent::make(caller_options, *log);
    auto callee = AudioAgent::make(callee_options, *log);
    // The steps of a call are done one by one here, because the last of them, the caller's start,
    // is the one expected to throw.
    caller.audio = AudioTransport::create(caller.mixer, caller.rtp, nullptr, 0, {"PCMU"});
    auto offer = testing::as_peer_sees_it(caller.audio->get_local_media(nullptr, 0));
    callee.audio = AudioTransport::create(callee.mixer, callee.rtp, &offer, 0, {"PCMU"});
    auto answer = testing::as_peer_sees_it(callee.audio->get_local_media(&offer, 0));
    // The callee has no encryption set, so it accepts the offer but answers without a key.
    EXPECT_FALSE(answer.media[0].attributes.contains("crypto"));
    // The caller can find this out only when it sees the answer, so the error comes from start and
    // not from create.
    EXPECT_THROW(caller.audio->start(offer, answer, 0), SIPCoreError);
    EXPECT_FALSE(caller.rtp->srtp_active());
}

TEST_F(AudioCallTest, ZrtpAgreesOnTheShortAuthenticationString) {
    AgentOptions options;
    options.encryption = "zrtp";
    auto caller = AudioAgent::make(options, *log);
    auto callee = AudioAgent::make(options, *log);
    testing::connect_call(caller, callee, options, options);
    EXPECT_TRUE(caller.local_sdp->media[0].attributes.contains("zrtp-hash"));
    // The offer carries the hash, yet nothing is encrypted so far: ZRTP agrees on its keys in the
    // media path, once the streams run and both ends have been enabled.
    EXPECT_FALSE(caller.rtp->zrtp_active());
    caller.rtp->set_zrtp_enabled(true);
    callee.rtp->set_zrtp_enabled(true);
    ASSERT_TRUE(log->wait_for("RTPTransportZRTPSecureOn", caller.rtp.get()));
    ASSERT_TRUE(log->wait_for("RTPTransportZRTPSecureOn", callee.rtp.get()));
    auto sas_a = log->wait_for("RTPTransportZRTPReceivedSAS", caller.rtp.get());
    auto sas_b = log->wait_for("RTPTransportZRTPReceivedSAS", callee.rtp.get());
    // Both are dereferenced next, so a missing event has to end the test here.
    ASSERT_TRUE(sas_a && sas_b);
    auto sas = sas_a->get<Bytes>("sas");
    EXPECT_EQ(sas.size(), 4u);
    // Each end works out the string for itself. Equal strings are what two users compare to know
    // that they share the same keys.
    EXPECT_EQ(sas, sas_b->get<Bytes>("sas"));
    // Nobody has marked the string on either side, so it arrives as not verified.
    EXPECT_FALSE(sas_a->get<bool>("verified"));
    EXPECT_TRUE(caller.rtp->zrtp_active());
    EXPECT_EQ(caller.rtp->zrtp_cipher(), "AES_CM_128_HMAC_SHA1_80");
    ASSERT_TRUE(caller.rtp->zrtp_peer_id());
    EXPECT_EQ(caller.rtp->zrtp_peer_id()->size(), 24u);
    // Each transport reports the id of the other end, so the two values must differ; equal ones
    // would mean that a side reported its own.
    EXPECT_NE(caller.rtp->zrtp_peer_id(), callee.rtp->zrtp_peer_id());
    auto heard = exchange_tones(caller, callee, 700);
    EXPECT_GT(heard.caller_hears_callee, heard_clearly);
    EXPECT_GT(heard.callee_hears_caller, heard_clearly);
}

TEST_F(AudioCallTest, ZrtpToAPeerWithoutItIsReported) {
    AgentOptions caller_options, callee_options;
    caller_options.encryption = "zrtp";
    auto caller = AudioAgent::make(caller_options, *log);
    auto callee = AudioAgent::make(callee_options, *log);
    testing::connect_call(caller, callee, caller_options, callee_options);
    // A transport made without the zrtp option refuses to be switched over later, so the
    // encryption has to be chosen when it is created.
    EXPECT_THROW(callee.rtp->set_zrtp_enabled(true), SIPCoreError);
    caller.rtp->set_zrtp_enabled(true);
    // The callee does not answer the ZRTP messages, so the report follows from silence, and the
    // test allows more time than the default wait.
    EXPECT_TRUE(log->wait_for("RTPTransportZRTPNotSupportedByRemote", caller.rtp.get(), std::chrono::seconds(10)));
    EXPECT_FALSE(caller.rtp->zrtp_active());
}

TEST_F(AudioCallTest, DtmfArrivesAsEventsInOrder) {
    AgentOptions options;
    auto caller = AudioAgent::make(options, *log);
    auto callee = AudioAgent::make(options, *log);
    testing::connect_call(caller, callee, options, options);
    // The digits are handed over without a pause, so they queue up in the transport; the check of
    // the order below depends on that queue.
    for (const char* digit : {"1", "#", "9", "*"}) caller.audio->send_dtmf(digit);
    // Waits for at least four and reads the log again afterwards, so a digit reported twice by
    // then shows up as a wrong string instead of passing.
    ASSERT_TRUE(testing::wait_until([&] { return log->named("RTPAudioStreamGotDTMF", callee.audio.get()).size() >= 4; }));
    std::string digits;
    for (auto& n : log->named("RTPAudioStreamGotDTMF", callee.audio.get())) digits += n->get<std::string>("digit");
    EXPECT_EQ(digits, "1#9*");
    // The events belong to the receiving side; the sender gets none for the digits it sent itself.
    EXPECT_TRUE(log->named("RTPAudioStreamGotDTMF", caller.audio.get()).empty());
    EXPECT_THROW(caller.audio->send_dtmf("x"), SIPCoreError);
}

TEST_F(AudioCallTest, AFullDtmfQueueIsTheStacksTooManyError) {
    AgentOptions options;
    auto caller = AudioAgent::make(options, *log);
    auto callee = AudioAgent::make(options, *log);
    testing::connect_call(caller, callee, options, options);
    std::size_t accepted = 0;
    try {
        // The count goes up after a call has returned, so the one that throws is not included: if
        // the call with i at 32 throws, accepted is 32.
        for (int i = 0; i < 100; ++i, ++accepted) caller.audio->send_dtmf("5");
        // FAIL returns from the test and does not throw, so the handler below cannot swallow it.
        FAIL() << "the queue never filled";
    } catch (const SIPStackError& e) {
        EXPECT_EQ(e.status(), SIPStackError::Status::TooMany);
        EXPECT_TRUE(std::string(e.what()).ends_with("(PJ_ETOOMANY)")) << e.what();
    }
    EXPECT_GE(accepted, AudioTransport::max_queued_digits);
    // One more than the limit is allowed, since the stream may take a digit off the queue while
    // the loop is still filling it.
    EXPECT_LE(accepted, AudioTransport::max_queued_digits + 1);
}

TEST_F(AudioCallTest, StatisticsFillAndMove) {
    AgentOptions options;
    auto caller = AudioAgent::make(options, *log);
    auto callee = AudioAgent::make(options, *log);
    // Before start there are no figures at all, which shows as none and not as a map of zeros.
    // This transport is a temporary, dropped at the end of the statement, ahead of the one
    // connect_call sets up.
    EXPECT_TRUE(AudioTransport::create(caller.mixer, caller.rtp, nullptr, 0, {"PCMU"})->statistics().is_none());
    testing::connect_call(caller, callee, options, options);
    auto player = caller.say(dir.path(), 1000, "stats");
    // Takes fresh statistics on each call and returns a plain number, so nothing refers to the map
    // once it is gone.
    auto packets = [&] { return caller.audio->statistics().as_map().find("tx")->as_map().find("packets")->as_int(); };
    ASSERT_TRUE(testing::wait_until([&] { return packets() > 10; }));
    // Kept as a copy in a local, because rx below is a reference into it. The figures stay as they
    // were at this moment.
    auto first = callee.audio->statistics().as_map();
    const auto& rx = first.find("rx")->as_map();
    std::int64_t received = rx.find("packets")->as_int();
    EXPECT_GT(received, 0);
    EXPECT_GT(rx.find("bytes")->as_int(), 0);
    EXPECT_TRUE(rx.find("jitter")->as_map().find("last")->is_int());
    EXPECT_EQ(rx.find("packets_lost")->as_int(), 0);
    // Only the type is checked for jitter and round trip, as zero is a possible value on a quick
    // path.
    EXPECT_TRUE(first.find("rtt")->as_map().find("last")->is_int());
    // Compares new statistics with the number saved above, to show that the counters move on and
    // were not filled just once.
    ASSERT_TRUE(testing::wait_until([&] {
        return callee.audio->statistics().as_map().find("rx")->as_map().find("packets")->as_int() > received + 10;
    }));
}

TEST_F(AudioCallTest, NoRtpWithinTheTimeOutIsReported) {
    AgentOptions caller_options, callee_options;
    // Set on the caller alone, the side that is expected to notice. Both streams are started
    // first, so the silence begins with the callee's stop.
    caller_options.timeout = 1;
    auto caller = AudioAgent::make(caller_options, *log);
    auto callee = AudioAgent::make(callee_options, *log);
    testing::connect_call(caller, callee, caller_options, callee_options);
    callee.audio->stop();  // the peer goes quiet
    EXPECT_TRUE(log->wait_for("RTPAudioTransportDidTimeout", caller.audio.get(), std::chrono::seconds(4)));
}

TEST_F(AudioCallTest, ANewAudioTransportFollowsOnTheSameRtpTransport) {
    AgentOptions options;
    auto caller = AudioAgent::make(options, *log);
    auto callee = AudioAgent::make(options, *log);
    testing::connect_call(caller, callee, options, options);
    // Saved before the stop, to show later that the RTP transport kept its socket while the audio
    // transport on top of it was replaced.
    int port = *caller.rtp->local_rtp_port();
    caller.audio->stop();
    callee.audio->stop();
    // A stopped transport has no slot in the mixer any more.
    EXPECT_FALSE(caller.audio->slot());
    testing::connect_call(caller, callee, options, options);
    // An optional is compared with an int here, so a port that has gone missing fails the check
    // just as a changed one does.
    EXPECT_EQ(caller.rtp->local_rtp_port(), port);
    EXPECT_GT(exchange_tones(caller, callee).caller_hears_callee, heard_clearly);
}

TEST_F(AudioCallTest, IceBetweenTwoAgents) {
    AgentOptions options;
    options.use_ice = true;
    auto caller = AudioAgent::make(options, *log);
    auto callee = AudioAgent::make(options, *log);
    // Read without waiting: the test counts on make to return after the transport has finished
    // gathering its candidates.
    auto states = log->named("RTPTransportICENegotiationStateDidChange", caller.rtp.get());
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0]->get<std::string>("state"), "GATHERING");
    EXPECT_EQ(states[1]->get<std::string>("state"), "GATHERING_COMPLETE");
    testing::connect_call(caller, callee, options, options);
    const auto& offered = caller.local_sdp->media[0];
    EXPECT_TRUE(offered.has_ice_attributes());
    EXPECT_EQ(offered.attributes.getall("candidate").size(), 2u);
    auto ok_a = log->wait_for("RTPTransportICENegotiationDidSucceed", caller.rtp.get());
    auto ok_b = log->wait_for("RTPTransportICENegotiationDidSucceed", callee.rtp.get());
    ASSERT_TRUE(ok_a && ok_b);
    EXPECT_TRUE(caller.rtp->ice_active());
    auto remote = caller.rtp->remote_rtp_candidate();
    // Checked before the two lines that look into it.
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->type, "host");
    EXPECT_EQ(remote->port, *callee.rtp->local_rtp_port());
    EXPECT_EQ(caller.rtp->remote_rtp_port(), callee.rtp->local_rtp_port());
    auto negotiating = log->named("RTPTransportICENegotiationStateDidChange", caller.rtp.get());
    // Success is posted as an event of its own and not as another state, so the last state change
    // in the log is still the start of the negotiation.
    EXPECT_EQ(negotiating.back()->get<std::string>("state"), "NEGOTIATING");
    auto heard = exchange_tones(caller, callee, 700);
    EXPECT_GT(heard.caller_hears_callee, heard_clearly);
    EXPECT_GT(heard.callee_hears_caller, heard_clearly);
}

TEST_F(AudioCallTest, IceTowardsAPeerWithoutIceFailsAndMediaStillFlows) {
    AgentOptions caller_options, callee_options;
    // ICE is on for the caller alone. The callee's answer has no ICE attributes, which is the
    // reason that the failure below gives.
    caller_options.use_ice = true;
    auto caller = AudioAgent::make(caller_options, *log);
    auto callee = AudioAgent::make(callee_options, *log);
    testing::connect_call(caller, callee, caller_options, callee_options);
    EXPECT_FALSE(callee.local_sdp->media[0].has_ice_attributes());
    auto failed = log->wait_for("RTPTransportICENegotiationDidFail", caller.rtp.get());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->get<std::string>("reason"), "Remote does not support ICE");
    EXPECT_FALSE(caller.rtp->ice_active());
    // The failed negotiation does not end the call: the audio goes on without ICE.
    EXPECT_GT(exchange_tones(caller, callee, 700).caller_hears_callee, heard_clearly);
}

}  // namespace
}  // namespace corvane::core

namespace corvane::core {
namespace {

// A STUN server of the test's own (RFC 5389 Binding only): it answers with the address it
// saw, as seen from a NAT at `mapped_port`.
class TinyStunServer {
public:
    // bound_udp_socket fills port_, which the test then passes to the transport. The thread starts
    // last, when the socket it reads from is there.
    explicit TinyStunServer(int mapped_port) : mapped_port_(mapped_port) {
        fd_ = testing::bound_udp_socket(port_);
        thread_ = std::thread([this] { serve(); });
    }
    // The flag is set before the join, since serve ends only when it sees it. The join itself is
    // needed because the thread uses the members, and destroying a thread that can still be joined
    // ends the program.
    ~TinyStunServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    int requests() const { return requests_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // Returns after 50 ms at the latest, so stop_ is looked at even when no packet comes.
            // A timeout and an error both lead back to that check.
            if (::poll(&p, 1, 50) <= 0) continue;
            uint8_t buf[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // A STUN header takes 20 bytes, and 0x0001 is the type of a Binding request. Anything
            // else gets no reply and is not counted, nor is a failed read, where n is negative.
            if (n < 20 || buf[0] != 0x00 || buf[1] != 0x01) continue;
            ++requests_;
            // Type 0x0101 is the success response. The length, 0x000c or 12, leaves out the 20
            // byte header and covers one attribute: 4 bytes of type and length and 8 of value.
            // Together that is the 32 bytes of the array.
            uint8_t reply[32] = {0x01, 0x01, 0x00, 0x0c};
            // The client matches a reply to its request by these bytes, so they go back unchanged.
            std::memcpy(reply + 4, buf + 4, 16);  // cookie and transaction
            uint8_t* attr = reply + 20;
            attr[0] = 0x00, attr[1] = 0x20, attr[2] = 0x00, attr[3] = 0x08;  // XOR-MAPPED-ADDRESS
            attr[4] = 0, attr[5] = 0x01;
            // The port is combined with the upper half of the magic cookie. For 40404, which is
            // 0x9DD4, the result is 0xBCC6, sent high byte first.
            uint16_t port = static_cast<uint16_t>(mapped_port_ ^ 0x2112);
            attr[6] = static_cast<uint8_t>(port >> 8), attr[7] = static_cast<uint8_t>(port & 0xff);
            const uint8_t ip[4] = {127, 0, 0, 1}, cookie[4] = {0x21, 0x12, 0xA4, 0x42};
            for (int i = 0; i < 4; ++i) attr[8 + i] = ip[i] ^ cookie[i];
            ::sendto(fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    int mapped_port_;
    int fd_ = -1;
    int port_ = 0;
    // Counted on the server's thread and read from the test's, hence atomic, as is the stop flag.
    // The plain members are set before the thread starts.
    std::atomic<int> requests_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(AudioCallTest, StunGivesAReflexiveCandidate) {
    TinyStunServer stun(40404);
    // No agent here: the test makes the transport itself, with ICE on and the small server as its
    // STUN server.
    auto rtp = RTPTransport::create("127.0.0.1", stun.port(), std::nullopt, true);
    rtp->set_INIT();
    ASSERT_TRUE(log->wait_for("RTPTransportDidInitialize", rtp.get()));
    EXPECT_GE(stun.requests(), 1);
    auto mixer = AudioMixer::create(std::nullopt, std::nullopt, 16000, 0);
    // The audio transport serves only to write the media line in which the candidates appear; it
    // is never started.
    auto audio = AudioTransport::create(mixer, rtp, nullptr, 0, {"PCMU"});
    auto line = audio->get_local_media(nullptr, 0);
    bool reflexive = false;
    // One match is enough. The text ties the mapped port to the type srflx, server reflexive, with
    // the local address behind raddr, so a host candidate cannot match.
    for (const auto& candidate : line.attributes.getall("candidate"))
        reflexive = reflexive || candidate.find("40404 typ srflx raddr 127.0.0.1") != std::string::npos;
    EXPECT_TRUE(reflexive);
}

TEST_F(AudioCallTest, AStunServerThatDoesNotAnswerFailsTheTransport) {
    int silent = testing::free_port_range(2).first;  // nothing listens there
    auto rtp = RTPTransport::create("127.0.0.1", silent, std::nullopt, true);
    rtp->set_INIT();
    // The transport has to give up on its unanswered requests before it reports anything, so the
    // wait is a long one.
    auto failed = log->wait_for("RTPTransportDidFail", rtp.get(), std::chrono::seconds(6));
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->get<std::string>("reason").find("did not answer"), std::string::npos);
    EXPECT_EQ(rtp->state(), "FAILED");
    // A failed transport cannot be initialised again; another try takes a new one.
    EXPECT_THROW(rtp->set_INIT(), SIPCoreError);
}

TEST_F(AudioCallTest, BadTransportSettingsAreRefused) {
    EXPECT_THROW(RTPTransport::create(std::nullopt, 3478, std::string("sdes_always")), SIPCoreError);
    // Created but without set_INIT, so it has no running transport to offer. The audio transport
    // must refuse it at once.
    auto rtp = RTPTransport::create();
    auto mixer = AudioMixer::create(std::nullopt, std::nullopt, 16000, 0);
    EXPECT_THROW(AudioTransport::create(mixer, rtp, nullptr, 0, {"PCMU"}), SIPCoreError);  // not initialised
}

}  // namespace
}  // namespace corvane::core
