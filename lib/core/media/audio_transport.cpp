/*
 * Ties one RTP session to a mixer slot by running a mediastreamer2 audio stream whose sound card
 * is that slot. create takes the slot and registers the transport with the engine, start launches
 * the stream from the agreed SDP, and iterate then drives it, sending queued digits and watching
 * for silence. stop is final and gives back the stream, the profile, the card and the slot. mutex_
 * guards this state, except for the received-digit fields, which belong to the stream's ticker.
 * Events are collected in events_ and posted by iterate once the lock is released.
 */
#include "core/media/audio_transport.h"

#include <mediastreamer2/mediastream.h>
#include <mediastreamer2/mssndcard.h>
#include <ortp/ortp.h>
#include <ortp/telephonyevents.h>
#include <mediastreamer2/msrtp.h>

#include <algorithm>

#include "core/media/codecs.h"
#include "core/media/events.h"
#include "core/media/media_common.h"
#include "core/media/mixer_core.h"
#include "foundation/format.h"
#include "foundation/notification.h"

namespace corvane::core {

using foundation::NotificationData;
using media_detail::Direction;
using Clock = std::chrono::steady_clock;

namespace {
// One RFC 4733 event lasts 100 ms (the library's default); the next one starts after a gap.
constexpr auto dtmf_spacing = std::chrono::milliseconds(200);
// The position is the RFC 4733 event code: 0 to 9 are the digits, 10 is "*", 11 is "#" and 12 to
// 15 are "A" to "D". send_dtmf uses the same string as its set of valid digits, so the order must
// not change.
const char dtmf_digits[] = "0123456789*#ABCD";
}  // namespace

// The arguments are checked before the object is built, so a refused call takes no mixer slot.
// Registration with the engine happens here and not in the constructor because it needs the
// finished shared_ptr.
std::shared_ptr<AudioTransport> AudioTransport::create(std::shared_ptr<AudioMixer> mixer,
                                                       std::shared_ptr<RTPTransport> rtp_transport,
                                                       const SDPSession* remote_sdp, int sdp_index,
                                                       std::vector<std::string> codecs) {
    if (!mixer) throw SIPCoreError("An audio transport needs a mixer");
    if (!rtp_transport) throw SIPCoreError("An audio transport needs an RTP transport");
    if (rtp_transport->state() != "INITIALIZED") throw SIPCoreError("The RTP transport is not initialised");
    media_detail::check_codecs("audio", codecs, remote_sdp, sdp_index);
    std::shared_ptr<AudioTransport> transport(new AudioTransport(std::move(mixer), std::move(rtp_transport), std::move(codecs)));
    transport->mixer_->engine()->add_iterable(transport);
    return transport;
}

AudioTransport::AudioTransport(std::shared_ptr<AudioMixer> mixer, std::shared_ptr<RTPTransport> rtp,
                               std::vector<std::string> codecs)
    : mixer_(std::move(mixer)), rtp_(std::move(rtp)), codecs_(std::move(codecs)) {
    // Taken at construction, so slot() has a value before start; stop() gives it back.
    slot_ = mixer_->core()->add_slot(media_detail::MixerCore::SlotKind::Port);
}

// Does nothing more if stop() was already called.
AudioTransport::~AudioTransport() { stop(); }

SDPMediaStream AudioTransport::get_local_media(const SDPSession* remote_sdp, int index,
                                               std::optional<std::string> direction) {
    std::optional<Direction> wanted;
    if (direction) wanted = media_detail::checked_direction(*direction);
    std::lock_guard lock(mutex_);
    // An explicit direction wins, then the one in force, then the default Direction.
    if (!wanted) wanted = direction_ ? *Direction::parse(*direction_) : Direction{};
    return media_detail::local_media("audio", *rtp_, codecs_, remote_sdp, index, *wanted);
}

// Called by oRTP with the pointer given when the signal was connected. It must not take mutex_:
// stop() holds that while it waits for the ticker, and the two would block each other for good.
void AudioTransport::on_telephone_event(RtpSession* session, void* packet_arg, void* user, void*) {
    auto* self = static_cast<AudioTransport*>(user);
    auto* packet = static_cast<mblk_t*>(packet_arg);
    telephone_event_t* events = nullptr;
    int count = rtp_session_read_telephone_event(session, packet, &events);
    if (count <= 0 || !events) return;
    // RFC 4733: one event is many packets with the same timestamp (start, updates and the
    // repeated end); the digit is reported once, on its first packet.
    uint32_t timestamp = rtp_get_timestamp(packet);
    int event = events[0].event;
    // Only the stream's ticker comes here, which stop() waits for while holding the main lock.
    if (self->have_event_timestamp_ && timestamp == self->last_event_timestamp_) return;
    self->have_event_timestamp_ = true;
    self->last_event_timestamp_ = timestamp;
    // Keeps the index inside dtmf_digits; event 11, for example, becomes "#". Codes above 15 are
    // not DTMF digits.
    if (event < 0 || event > 15) return;
    self->events_.add("RTPAudioStreamGotDTMF", NotificationData::make({{"digit", std::string(1, dtmf_digits[event])}}));
}

// Succeeds at most once, and not after stop(). stream_ is set only when everything has worked, so
// a failure on the way leaves the transport counted as not started.
void AudioTransport::start(const SDPSession& local_sdp, const SDPSession& remote_sdp, int index, int timeout) {
    std::lock_guard lock(mutex_);
    if (stopped_) throw SIPCoreError("The audio transport was stopped");
    if (stream_) throw SIPCoreError("The audio transport is already started");
    const auto& local = media_detail::media_at(local_sdp, index, "audio");
    const auto& remote = media_detail::media_at(remote_sdp, index, "audio");
    auto formats = media_detail::negotiated_formats(local, remote, false);
    if (formats.codecs.empty()) throw SIPCoreError("No audio codec was agreed on");
    // The first agreed codec is the one sent; codec(), sample_rate() and the DTMF clock all follow
    // from it.
    const auto& chosen = formats.codecs.front();
    auto [address, port] = RTPTransport::remote_address(remote, remote_sdp);
    int rtcp_port = media_detail::rtcp_port(remote);

    MSFactory* factory = mixer_->engine()->factory();
    AudioStream* stream = audio_stream_new_with_sessions(factory, rtp_->sessions_for_stream());
    rtp_->attach(&stream->ms);
    try {
        rtp_->negotiate(local, remote, remote_sdp);
    } catch (...) {
        // Detached first, because audio_stream_stop frees the stream that the pointer leads into.
        rtp_->detach(&stream->ms);
        audio_stream_stop(stream);
        throw;
    }
    RtpProfile* profile = media_detail::make_profile(formats, false);
    // This card stands in for a sound device. It is passed below for both playback and capture, so
    // received audio goes into the slot and the slot's mix goes out.
    card_ = media_detail::create_slot_card(factory, media_detail::SlotHandle{mixer_->core(), *slot_});
    // Received digits are reported as notifications and are not played into the mix.
    audio_stream_play_received_dtmfs(stream, FALSE);
    // RTCP goes to the same address as RTP, on its own port. 60 is the jitter compensation in
    // milliseconds, the null pointers mean no files, and the last FALSE leaves echo cancellation
    // off.
    int rc = audio_stream_start_full(stream, profile, address.c_str(), port, address.c_str(), rtcp_port,
                                     chosen.payload_type, 60, nullptr, nullptr, card_, card_, FALSE);
    if (rc != 0) {
        // The stream uses the profile and the card, so it is stopped before they are released.
        rtp_->detach(&stream->ms);
        audio_stream_stop(stream);
        rtp_profile_destroy(profile);
        ms_snd_card_unref(card_);
        card_ = nullptr;
        throw SIPCoreError(format("The audio stream failed to start (%d)", rc));
    }
    // Connected once the stream runs: starting it sets up the session's signals anew.
    rtp_session_signal_connect(stream->ms.sessions.rtp_session, "telephone-event_packet",
                               reinterpret_cast<RtpCallback>(&AudioTransport::on_telephone_event), this);
    stream_ = stream;
    profile_ = profile;
    codec_ = chosen.spec->name;
    sample_rate_ = chosen.spec->sample_rate;
    // Kept apart from the sample rate because the two can differ: G.722 samples at 16000 Hz but
    // its RTP clock runs at 8000.
    clock_rate_ = chosen.clock_rate;
    // Events share the audio's timestamps, so their clock must match the codec's. With a codec at
    // 48000 and events offered only at 8000, none is found and send_dtmf refuses digits.
    auto event = std::find_if(formats.telephone_events.begin(), formats.telephone_events.end(),
                              [&](auto& e) { return e.clock_rate == chosen.clock_rate; });
    can_send_dtmf_ = event != formats.telephone_events.end();
    // oRTP sends events on the payload type it is told, at the clock rate of the codec.
    if (can_send_dtmf_) rtp_session_set_send_telephone_event_payload_type(stream->ms.sessions.rtp_session, event->payload_type);
    direction_ = local.direction();
    have_event_timestamp_ = false;
    inactivity_.start(timeout);
    // Has to come after stream_ and direction_ are set, since it returns at once without them.
    apply_direction_locked();
    rtp_->media_started();
}

// The caller holds mutex_. "sendonly" leaves RTP unmuted and sets the gain to 0; "recvonly" mutes
// RTP and sets it to 1. A set stream_ implies a set slot_, because stop() clears both under the
// same lock.
void AudioTransport::apply_direction_locked() {
    if (!stream_ || !direction_) return;
    Direction d = Direction::parse(*direction_).value_or(Direction{});
    audio_stream_mute_rtp(stream_, d.send ? FALSE : TRUE);
    // What the peer sends reaches the mixer only while we receive.
    mixer_->core()->set_gain(*slot_, d.receive ? 1.0f : 0.0f);
}

// Safe to repeat: the first call sets stopped_ and later ones return. The order matters: signal,
// stream, profile, card, then slot, so nothing is released while the stream still uses it.
void AudioTransport::stop() {
    std::vector<std::pair<std::string, Value>> dropped;
    AudioStream* stream;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        stream = std::exchange(stream_, nullptr);
        if (stream) {
            // The RTP session outlives the stream: its signal must not call us any more.
            rtp_session_signal_disconnect_by_callback(stream->ms.sessions.rtp_session, "telephone-event_packet",
                                                      reinterpret_cast<RtpCallback>(&AudioTransport::on_telephone_event));
            // Saved now because the stream is gone after audio_stream_stop, while the session is
            // still needed below.
            RtpSession* session = stream->ms.sessions.rtp_session;
            rtp_->detach(&stream->ms);
            audio_stream_stop(stream);
            // The session outlives our profile: a later stream on it must not see it.
            rtp_session_set_profile(session, &av_profile);
        }
        if (profile_) rtp_profile_destroy(std::exchange(profile_, nullptr));
        if (card_) ms_snd_card_unref(std::exchange(card_, nullptr));
        if (slot_) mixer_->core()->remove_slot(*std::exchange(slot_, std::nullopt));
        dtmf_queue_.clear();
    }
}

std::optional<std::string> AudioTransport::direction() const {
    std::lock_guard lock(mutex_);
    return direction_;
}

// Before start the value is only stored, and start replaces it with the direction of the local
// line. On a running stream it takes effect at once.
void AudioTransport::update_direction(const std::string& direction) {
    media_detail::checked_direction(direction);
    std::lock_guard lock(mutex_);
    direction_ = direction;
    apply_direction_locked();
}

// Takes only the direction from the new local line; the codec, addresses and ports of the running
// stream stay as they are.
void AudioTransport::update_sdp(const SDPSession& local_sdp, const SDPSession& remote_sdp, int index) {
    const auto& local = media_detail::media_at(local_sdp, index, "audio");
    media_detail::media_at(remote_sdp, index, "audio");
    update_direction(local.direction());
}

std::optional<int> AudioTransport::slot() const {
    std::lock_guard lock(mutex_);
    return slot_;
}

std::optional<std::string> AudioTransport::codec() const {
    std::lock_guard lock(mutex_);
    return codec_;
}

std::optional<int> AudioTransport::sample_rate() const {
    std::lock_guard lock(mutex_);
    return sample_rate_;
}

// Only queues the digit, in upper case, so "a" is sent as "A"; iterate() does the sending. Digits
// are refused before start, after stop and when no matching event format was agreed.
void AudioTransport::send_dtmf(const std::string& digit) {
    if (digit.size() != 1 || std::string_view(dtmf_digits).find(static_cast<char>(std::toupper(digit[0]))) ==
                                 std::string_view::npos)
        throw SIPCoreError(format("Invalid DTMF digit: %r", digit));
    std::lock_guard lock(mutex_);
    if (!stream_) throw SIPCoreError("The audio transport is not started");
    if (!can_send_dtmf_) throw SIPStackError("The peer accepts no DTMF events", SIPStackError::Status::NotFound);
    // With 32 digits waiting the next is refused. At 200 ms apart, the first and last of a full
    // queue are at least 6.2 s apart.
    if (dtmf_queue_.size() >= max_queued_digits)
        throw SIPStackError("Too many DTMF digits queued", SIPStackError::Status::TooMany);
    dtmf_queue_.push_back(static_cast<char>(std::toupper(digit[0])));
}

Value AudioTransport::statistics() const {
    std::lock_guard lock(mutex_);
    // Also the result after stop(), which clears stream_.
    if (!stream_) return Value();
    return media_detail::session_statistics(stream_->ms.sessions.rtp_session, clock_rate_);
}

// Must be called regularly while the stream runs: digits leave and time-outs are noticed only
// here.
void AudioTransport::iterate() {
    {
        std::lock_guard lock(mutex_);
        if (stream_) {
            audio_stream_iterate(stream_);
            auto now = Clock::now();
            // next_dtmf_ starts at the clock's epoch, so the first digit goes out at once. For
            // "12" sent at time t, the "2" follows no sooner than t + 200 ms.
            if (!dtmf_queue_.empty() && now >= next_dtmf_) {
                // The RTP sender itself: the stream's own call plays the digit in-band as well.
                char digit = dtmf_queue_.front();
                // The digit leaves the queue only when the sender took it. After a failure it
                // stays in front and is tried again once the spacing has passed.
                if (ms_filter_call_method(stream_->ms.rtpsend, MS_RTP_SEND_SEND_DTMF, &digit) == 0) dtmf_queue_.pop_front();
                next_dtmf_ = now + dtmf_spacing;
            }
            if (inactivity_.check(stream_->ms.sessions.rtp_session))
                events_.add("RTPAudioTransportDidTimeout", NotificationData::empty());
        }
    }
    // Posted without mutex_, so an observer may call back into the transport, for example stop(),
    // without blocking on a lock its own thread holds.
    events_.post_all(*this);
}

std::string AudioTransport::repr() const {
    std::lock_guard lock(mutex_);
    return format("<AudioTransport slot=%s codec=%s>", slot_ ? std::to_string(*slot_) : std::string("None"),
                  codec_.value_or("None"));
}

}  // namespace corvane::core
