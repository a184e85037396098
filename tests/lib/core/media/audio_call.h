// Two of our own agents calling each other over the core's transports: each with a mixer,
// an RTP transport and an audio transport, offer and answer carried as SDP text.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/media/audio_transport.h"
#include "core/media/wave.h"
#include "media_support.h"

namespace corvane::testing {

struct AgentOptions {
    std::optional<std::string> encryption;
    bool use_ice = false;
    std::vector<std::string> codecs{"PCMU"};
    std::optional<std::string> direction;  // offered or answered
    int timeout = 0;
    int sample_rate = 16000;
};

struct AudioAgent {
    std::shared_ptr<core::AudioMixer> mixer;
    std::shared_ptr<core::RTPTransport> rtp;
    std::shared_ptr<core::AudioTransport> audio;
    std::optional<core::SDPSession> local_sdp;

    // Makes the mixer and the RTP transport and waits for it to initialise.
    static AudioAgent make(const AgentOptions& options, const NotificationLog& log);
    // A tone player connected into this agent's call (what the agent says).
    std::shared_ptr<core::WaveFile> say(const std::string& dir, double frequency, const std::string& name);
    // A recorder of what this agent hears from the call.
    std::shared_ptr<core::RecordingWaveFile> listen(const std::string& path);
};

// The SDP text of a session with one media line, parsed back as a peer would.
core::SDPSession as_peer_sees_it(const core::SDPMediaStream& line);

// Offer from `caller`, answer from `callee` (its audio transport made from the offer), both
// started. The answer may be changed on its way by `tamper`.
void connect_call(AudioAgent& caller, AudioAgent& callee, const AgentOptions& caller_options,
                  const AgentOptions& callee_options,
                  const std::function<void(core::SDPSession&)>& tamper = nullptr);

}  // namespace corvane::testing
