// The audio of one RTP stream, on a slot of a mixer: what the peer sends is produced into
// the slot, what is mixed for the slot is sent to the peer.
//
// Events, sender the transport: RTPAudioStreamGotDTMF (digit), RTPAudioTransportDidTimeout
// (no RTP arrived within the time-out given to start).
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/media/media_common.h"
#include "core/media/mixer.h"
#include "core/media/rtp_transport.h"
#include "core/sdp.h"

struct _AudioStream;
struct _RtpProfile;
struct _MSSndCard;
struct _RtpSession;

namespace corvane::core {

class AudioTransport final : public Object, public MediaIterable {
public:
    // With a remote SDP, the transport answers its line `sdp_index`. Codecs are names in
    // the caller's order; those the stack lacks are skipped. SIPCoreError when no codec is
    // left, or none of them is in the offer.
    static std::shared_ptr<AudioTransport> create(std::shared_ptr<AudioMixer> mixer,
                                                  std::shared_ptr<RTPTransport> rtp_transport,
                                                  const SDPSession* remote_sdp, int sdp_index,
                                                  std::vector<std::string> codecs);
    ~AudioTransport() override;

    // The media line for an offer (no remote SDP) or an answer to the remote line `index`.
    // For an answer without a direction the transport chooses it from the offer.
    SDPMediaStream get_local_media(const SDPSession* remote_sdp, int index,
                                   std::optional<std::string> direction = std::nullopt);
    // timeout: seconds without RTP before RTPAudioTransportDidTimeout; 0 for never.
    void start(const SDPSession& local_sdp, const SDPSession& remote_sdp, int index, int timeout = 30);
    void stop();

    // The negotiated direction; none before start.
    std::optional<std::string> direction() const;
    void update_direction(const std::string& direction);
    void update_sdp(const SDPSession& local_sdp, const SDPSession& remote_sdp, int index);

    // The mixer slot (consumer and producer) while the transport lives and is not stopped.
    std::optional<int> slot() const;
    // The codec sent, once started.
    std::optional<std::string> codec() const;
    std::optional<int> sample_rate() const;
    // "0"-"9", "*", "#", "A"-"D", sent as RFC 4733 events. A full queue is SIPStackError
    // with the TooMany status; a digit outside that set is a SIPCoreError.
    void send_dtmf(const std::string& digit);
    // rx {packets, packets_lost, packets_discarded, bytes, jitter {last, max}}, tx {packets,
    // bytes}, rtt {last}; times in microseconds. None before start.
    Value statistics() const;

    const std::shared_ptr<AudioMixer>& mixer() const { return mixer_; }
    const std::shared_ptr<RTPTransport>& rtp_transport() const { return rtp_; }

    void iterate() override;
    std::string repr() const override;

    // The largest number of digits waiting to be sent.
    static constexpr std::size_t max_queued_digits = 32;

private:
    AudioTransport(std::shared_ptr<AudioMixer> mixer, std::shared_ptr<RTPTransport> rtp, std::vector<std::string> codecs);
    void apply_direction_locked();
    static void on_telephone_event(_RtpSession* session, void* packet, void* user, void*);

    std::shared_ptr<AudioMixer> mixer_;
    std::shared_ptr<RTPTransport> rtp_;
    const std::vector<std::string> codecs_;

    mutable std::mutex mutex_;
    std::optional<int> slot_;
    _MSSndCard* card_ = nullptr;
    _AudioStream* stream_ = nullptr;
    _RtpProfile* profile_ = nullptr;
    bool stopped_ = false;
    std::optional<std::string> direction_;
    std::optional<std::string> codec_;
    std::optional<int> sample_rate_;
    int clock_rate_ = 8000;
    bool can_send_dtmf_ = false;
    std::deque<char> dtmf_queue_;
    std::chrono::steady_clock::time_point next_dtmf_;
    media_detail::RtpInactivity inactivity_;
    media_detail::PendingEvents events_;
    bool have_event_timestamp_ = false;
    std::uint32_t last_event_timestamp_ = 0;
};

}  // namespace corvane::core
