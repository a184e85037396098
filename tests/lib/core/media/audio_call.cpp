/*
 * Sets up two agents in one process and joins them in a call by an SDP offer and answer. An agent
 * is made first with its mixer and RTP transport; connect_call then gives it the audio transport,
 * which say() and listen() dereference and so need beforehand.
 */
#include "audio_call.h"

#include <gtest/gtest.h>

namespace corvane::testing {

// Initialisation ends with a notification, so `log` must already be recording. A timeout marks the
// test failed but still returns the agent.
AudioAgent AudioAgent::make(const AgentOptions& options, const NotificationLog& log) {
    AudioAgent agent;
    agent.mixer = core::AudioMixer::create(std::nullopt, std::nullopt, options.sample_rate, 0);
    agent.rtp = core::RTPTransport::create(std::nullopt, 3478, options.encryption, options.use_ice);
    agent.rtp->set_INIT();
    EXPECT_TRUE(log.wait_for("RTPTransportDidInitialize", agent.rtp.get())) << "RTP transport did not initialise";
    return agent;
}

std::shared_ptr<core::WaveFile> AudioAgent::say(const std::string& dir, double frequency, const std::string& name) {
    std::string path = dir + "/" + name + ".wav";
    write_tone_wav(path, {frequency}, 16000, 20);
    auto player = core::WaveFile::create(mixer, path);
    player->start();
    mixer->connect_slots(*player->slot(), *audio->slot());
    return player;
}

// Connects the opposite way to say(): from the call into the recorder.
std::shared_ptr<core::RecordingWaveFile> AudioAgent::listen(const std::string& path) {
    auto recorder = core::RecordingWaveFile::create(mixer, path);
    recorder->start();
    mixer->connect_slots(*audio->slot(), *recorder->slot());
    return recorder;
}

// Printing and parsing drops whatever the SDP text does not carry.
core::SDPSession as_peer_sees_it(const core::SDPMediaStream& line) {
    core::SDPSession session("127.0.0.1");
    session.connection = line.connection;
    session.media.push_back(line);
    return core::SDPSession::parse(session.print());
}

void connect_call(AudioAgent& caller, AudioAgent& callee, const AgentOptions& caller_options,
                  const AgentOptions& callee_options, const std::function<void(core::SDPSession&)>& tamper) {
    caller.audio = core::AudioTransport::create(caller.mixer, caller.rtp, nullptr, 0, caller_options.codecs);
    auto offer = as_peer_sees_it(caller.audio->get_local_media(nullptr, 0, caller_options.direction));
    callee.audio = core::AudioTransport::create(callee.mixer, callee.rtp, &offer, 0, callee_options.codecs);
    auto answer = as_peer_sees_it(callee.audio->get_local_media(&offer, 0, callee_options.direction));
    caller.local_sdp = offer;
    callee.local_sdp = answer;
    // The callee starts before `tamper` runs, so only the caller sees the changed answer;
    // callee.local_sdp keeps the original too.
    callee.audio->start(answer, offer, 0, callee_options.timeout);
    if (tamper) tamper(answer);
    caller.audio->start(offer, answer, 0, caller_options.timeout);
}

}  // namespace corvane::testing
