/*
 * Runs the video line of a session over an existing RTP transport. start() negotiates the formats,
 * builds a stream around the camera and hooks callbacks into it; stop() undoes this for good.
 * Decoded remote pictures go straight to remote_video_, while key frames, decoder trouble, peer
 * requests, size changes and timeouts are queued in events_ and posted by iterate(). mutex_ guards
 * the stream and its settings, and calls made before start() are either remembered or have no
 * effect.
 */
#include "core/media/video_transport.h"

#include <mediastreamer2/mediastream.h>
#include <mediastreamer2/msinterfaces.h>
#include <mediastreamer2/msrtp.h>
#include <mediastreamer2/msvideo.h>
#include <ortp/ortp.h>

#include <algorithm>

#include "core/media/codecs.h"
#include "core/media/events.h"
#include "core/media/media_common.h"
#include "foundation/format.h"
#include "foundation/notification.h"

namespace corvane::core {

using foundation::NotificationData;
using media_detail::Direction;
using Clock = std::chrono::steady_clock;

std::shared_ptr<VideoProducer> LocalVideo::producer() const {
    std::lock_guard lock(mutex_);
    return camera_;
}

void LocalVideo::set_producer(std::shared_ptr<VideoProducer> producer) {
    auto camera = std::dynamic_pointer_cast<VideoCamera>(producer);
    if (producer && !camera) throw SIPCoreError("Only a camera can be sent as local video");
    {
        std::lock_guard lock(mutex_);
        if (camera == camera_) return;
        camera_ = camera;
    }
    // Called with this object's mutex_ released. camera_changed() takes the transport's mutex, and
    // start() calls producer() while holding that one, so keeping both here could deadlock.
    owner_->camera_changed(camera);
}

// ---------------------------------------------------------------------------------------

std::shared_ptr<VideoTransport> VideoTransport::create(std::shared_ptr<RTPTransport> rtp_transport,
                                                       const SDPSession* remote_sdp, int sdp_index,
                                                       std::vector<std::string> codecs) {
    if (!rtp_transport) throw SIPCoreError("A video transport needs an RTP transport");
    if (rtp_transport->state() != "INITIALIZED") throw SIPCoreError("The RTP transport is not initialised");
    media_detail::check_codecs("video", codecs, remote_sdp, sdp_index);
    std::shared_ptr<VideoTransport> transport(new VideoTransport(std::move(rtp_transport), std::move(codecs)));
    // Registering needs a shared_ptr to the finished object, so it cannot be done in the
    // constructor.
    transport->engine_->add_iterable(transport);
    return transport;
}

VideoTransport::VideoTransport(std::shared_ptr<RTPTransport> rtp, std::vector<std::string> codecs)
    : engine_(MediaEngine::current()), rtp_(std::move(rtp)), codecs_(std::move(codecs)) {
    local_video_.reset(new LocalVideo(this));
}

VideoTransport::~VideoTransport() { stop(); }

SDPMediaStream VideoTransport::get_local_media(const SDPSession* remote_sdp, int index,
                                               std::optional<std::string> direction) {
    std::optional<Direction> wanted;
    if (direction) wanted = media_detail::checked_direction(*direction);
    std::lock_guard lock(mutex_);
    // An explicit argument wins, then the direction now in force, then the default.
    if (!wanted) wanted = direction_ ? *Direction::parse(*direction_) : Direction{};
    return media_detail::local_media("video", *rtp_, codecs_, remote_sdp, index, *wanted);
}

void VideoTransport::on_render(void* user, const MSPicture*, const MSPicture* remote) {
    // The stream may call with a local picture only; remote is null then.
    if (remote) static_cast<VideoTransport*>(user)->remote_video_->push(*remote);
}

namespace {

// Whether an RTP payload starts a key frame: VP8 (RFC 7741) or H.264 IDR (RFC 6184).
bool starts_key_frame(bool h264, const uint8_t* p, std::size_t n) {
    // Both formats below read p[1], so a shorter payload is turned down first.
    if (n < 2) return false;
    if (!h264) {
        // VP8: skips the payload descriptor to reach the first byte of the frame itself, whose
        // lowest bit is 0 in a key frame. For 90 80 05 10 (hex), the first byte says start,
        // partition 0 and extensions; 80 announces a picture id, and 05 has its top bit clear, so
        // the id is one byte. That makes at = 3, and 10 has its lowest bit clear: a key frame.
        std::size_t at = 1;
        bool start = p[0] & 0x10;
        int partition = p[0] & 0x07;
        if (p[0] & 0x80) {  // extensions
            uint8_t x = p[1];
            at = 2;
            if (x & 0x80) at += (at < n && (p[at] & 0x80)) ? 2 : 1;  // picture id
            if (x & 0x40) at += 1;                                    // TL0PICIDX
            if (x & 0x30) at += 1;                                    // TID / KEYIDX
        }
        return start && partition == 0 && at < n && (p[at] & 0x01) == 0;
    }
    int type = p[0] & 0x1f;
    if (type == 5) return true;
    // Only the first fragment counts: 7C 85 (hex) has type 28, the start bit and inner type 5,
    // while the next fragment, 7C 05, lacks the start bit.
    if (type == 28) return (p[1] & 0x80) && (p[1] & 0x1f) == 5;  // FU-A start of an IDR
    if (type == 24) {                                             // STAP-A
        // Each unit follows a two-byte length, and at points to that length. With 18 00 02 67 42
        // 00 03 65 88 84 (hex), the unit at 1 has type 7, so at moves on by 2 + 2 to 5, where the
        // unit has type 5. A length of zero or one reaching past the payload ends the walk.
        for (std::size_t at = 1; at + 2 < n;) {
            std::size_t size = static_cast<std::size_t>((p[at] << 8) | p[at + 1]);
            if (at + 2 + size > n || size == 0) break;
            if ((p[at + 2] & 0x1f) == 5) return true;
            at += 2 + size;
        }
    }
    return false;
}

}  // namespace

// Only looks at packets as they come in. It returns the unchanged length, so that the packet goes
// on to the rest of the receive path.
int VideoTransport::watch_receive(RtpTransportModifier* t, mblk_t* msg) {
    auto* self = static_cast<VideoTransport*>(t->data);
    const uint8_t* p = msg->b_rptr;
    std::size_t n = static_cast<std::size_t>(msg->b_wptr - msg->b_rptr);
    // Leaves out packets with no payload, those that are not RTP version 2, and RTCP reports
    // (types 200 to 204), which can share the port with the media.
    if (n > 12 && (p[0] & 0xC0) == 0x80 && !(p[1] >= 200 && p[1] <= 204)) {
        // The payload begins after the contributing sources and the header extension, whose length
        // is counted in 32-bit words. One source and an extension of 2 words give 12 + 4 = 16,
        // then 16 + 4 + 8 = 28.
        std::size_t header = 12 + 4 * (p[0] & 0x0f);
        if ((p[0] & 0x10) && n >= header + 4) header += 4 + 4 * static_cast<std::size_t>((p[header + 2] << 8) | p[header + 3]);
        int pt = p[1] & 0x7f;
        uint32_t timestamp = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
        auto codec = std::find_if(self->receive_types_.begin(), self->receive_types_.end(),
                                  [&](auto& e) { return e.first == pt; });
        // One event per frame: a key frame spans many packets of one timestamp.
        if (codec != self->receive_types_.end() && header < n &&
            !(self->have_key_timestamp_ && timestamp == self->last_key_timestamp_) &&
            starts_key_frame(codec->second, p + header, n - header)) {
            // The flag is needed beside the timestamp because 0 is a valid RTP timestamp.
            self->have_key_timestamp_ = true;
            self->last_key_timestamp_ = timestamp;
            self->events_.add("RTPVideoTransportReceivedKeyFrame", NotificationData::empty());
        }
    }
    return static_cast<int>(msgdsize(msg));
}

void VideoTransport::on_decoder_event(void* user, const MSFilter*, unsigned int id, const void*) {
    auto* self = static_cast<VideoTransport*>(user);
    if (id == MS_VIDEO_DECODER_DECODING_ERRORS || id == MS_VIDEO_DECODER_SEND_PLI ||
               id == MS_VIDEO_DECODER_SEND_FIR) {
        // The decoder reports every broken frame; the caller hears of a missing key frame
        // at most once a second. Only the stream's ticker comes here.
        auto now = Clock::now();
        if (now - self->last_missed_ < std::chrono::seconds(1)) return;
        // Moved only when an event is queued, so lasting trouble is still reported: errors at 0,
        // 400 and 1100 ms give events at 0 and 1100.
        self->last_missed_ = now;
        self->events_.add("RTPVideoTransportMissedKeyFrame", NotificationData::empty());
    }
}

void VideoTransport::on_rtcp(const OrtpEventData* data, void* user) {
    // The dispatcher hands over the payload-specific feedback part of the compound packet.
    mblk_t* m = data->packet;
    if (!m || !rtcp_is_PSFB(m)) return;
    auto type = rtcp_PSFB_get_type(m);
    if (type != RTCP_PSFB_PLI && type != RTCP_PSFB_FIR) return;
    auto* self = static_cast<VideoTransport*>(user);
    // A peer repeats its request until the key frame arrives; one event per request burst.
    // Only the engine's iteration comes here.
    auto now = Clock::now();
    if (now - self->last_requested_ < std::chrono::milliseconds(250)) return;
    // Requests at 0, 100, 200 and 300 ms give events at 0 and 300, since the ones in between do
    // not extend the wait.
    self->last_requested_ = now;
    self->events_.add("RTPVideoTransportRequestedKeyFrame", NotificationData::empty());
}

void VideoTransport::start(const SDPSession& local_sdp, const SDPSession& remote_sdp, int index, int timeout) {
    std::lock_guard lock(mutex_);
    if (stopped_) throw SIPCoreError("The video transport was stopped");
    if (stream_) throw SIPCoreError("The video transport is already started");
    const auto& local = media_detail::media_at(local_sdp, index, "video");
    const auto& remote = media_detail::media_at(remote_sdp, index, "video");
    auto formats = media_detail::negotiated_formats(local, remote, true);
    if (formats.codecs.empty()) throw SIPCoreError("No video codec was agreed on");
    // The first agreed format is the one sent; the others are still recognised on receive through
    // receive_types_.
    const auto& chosen = formats.codecs.front();
    auto [address, port] = RTPTransport::remote_address(remote, remote_sdp);
    int rtcp_port = media_detail::rtcp_port(remote);
    MSFactory* factory = engine_->factory();
    VideoStream* stream = video_stream_new_with_sessions(factory, rtp_->sessions_for_stream());
    rtp_->attach(&stream->ms);
    try {
        rtp_->negotiate(local, remote, remote_sdp);
    } catch (...) {
        // Undoes attach() before the stream is freed. No profile exists yet, so there is none to
        // destroy.
        rtp_->detach(&stream->ms);
        video_stream_stop(stream);
        throw;
    }
    // Key-frame requests go as RTCP feedback when both lines carry it.
    RtpProfile* profile = media_detail::make_profile(formats, true);
    VideoOptions options = engine_->video_options();
    auto camera = std::dynamic_pointer_cast<VideoCamera>(local_video_->producer());
    // Without a camera the stream still gets a source, the null camera, with size and rate from
    // the engine's options.
    MSWebCam* cam = camera ? camera->webcam() : engine_->null_camera();
    MSVideoSize size = camera ? MSVideoSize{camera->resolution().first, camera->resolution().second}
                              : MSVideoSize{options.width, options.height};
    video_stream_set_sent_video_size(stream, size);
    video_stream_set_fps(stream, static_cast<float>(camera ? camera->requested_framerate() : options.framerate));
    // The option is in megabits per second: 1.5 becomes 1500000.
    if (options.max_bitrate) media_stream_set_max_network_bitrate(&stream->ms, static_cast<int>(*options.max_bitrate * 1e6));
    stream->staticimage_webcam_fps_optimization = FALSE;
    // This display filter hands pictures to the render callback instead of drawing them, which is
    // how on_render() gets them.
    video_stream_set_display_filter_name(stream, "MSExtDisplay");
    video_stream_set_render_callback(stream, &VideoTransport::on_render, this);
    video_stream_set_event_callback(stream, &VideoTransport::on_decoder_event, this);
    video_stream_enable_self_view(stream, FALSE);
    Direction d = Direction::parse(local.direction()).value_or(Direction{});
    // A line that neither sends nor receives is set up as receive-only; apply_direction_locked()
    // then mutes sending.
    media_stream_set_direction(&stream->ms, d.send && d.receive ? MediaStreamSendRecv
                                            : d.send           ? MediaStreamSendOnly
                                                               : MediaStreamRecvOnly);
    ortp_ev_dispatcher_connect(media_stream_get_event_dispatcher(&stream->ms), ORTP_EVENT_RTCP_PACKET_RECEIVED,
                               static_cast<rtcp_type_t>(RTCP_PSFB), &VideoTransport::on_rtcp, this);
    int rc = video_stream_start(stream, profile, address.c_str(), port, address.c_str(), rtcp_port, chosen.payload_type,
                                60, cam);
    if (rc != 0) {
        // The stream has to be gone before the profile it was started with is destroyed.
        ortp_ev_dispatcher_disconnect(media_stream_get_event_dispatcher(&stream->ms), ORTP_EVENT_RTCP_PACKET_RECEIVED,
                                      static_cast<rtcp_type_t>(RTCP_PSFB), &VideoTransport::on_rtcp);
        rtp_->detach(&stream->ms);
        video_stream_stop(stream);
        rtp_profile_destroy(profile);
        throw SIPCoreError(format("The video stream failed to start (%d)", rc));
    }
    // Key frames are seen as they arrive, decrypted (a modifier put first runs last on
    // receive), whatever the decoder makes of them.
    receive_types_.clear();
    for (const auto& c : formats.codecs) receive_types_.emplace_back(c.payload_type, c.spec->name == "H264");
    have_key_timestamp_ = false;
    watcher_ = static_cast<RtpTransportModifier*>(ortp_malloc0(sizeof(RtpTransportModifier)));
    watcher_->data = this;
    // Returning the full length lets outgoing packets pass unchanged.
    watcher_->t_process_on_send = [](RtpTransportModifier*, mblk_t* m) { return static_cast<int>(msgdsize(m)); };
    watcher_->t_process_on_receive = &VideoTransport::watch_receive;
    watcher_->t_destroy = [](RtpTransportModifier* t) { ortp_free(t); };
    RtpTransport *rtpt = nullptr, *rtcpt = nullptr;
    rtp_session_get_transports(stream->ms.sessions.rtp_session, &rtpt, &rtcpt);
    meta_rtp_transport_prepend_modifier(rtpt, watcher_);
    // Members are set only after the last step that can fail with an error above, so a failed
    // start leaves stream_ null and start() may be tried again.
    stream_ = stream;
    profile_ = profile;
    codec_ = chosen.spec->name;
    direction_ = local.direction();
    inactivity_.start(timeout);
    apply_direction_locked();
    rtp_->media_started();
}

// The caller holds mutex_. Sending needs both a direction that sends and no pause, so resuming
// under a receive-only direction stays muted. Before start() this does nothing; start() calls it
// once the stream is there.
void VideoTransport::apply_direction_locked() {
    if (!stream_ || !direction_) return;
    Direction d = Direction::parse(*direction_).value_or(Direction{});
    bool send = d.send && !paused_;
    ms_filter_call_method_noarg(stream_->ms.rtpsend, send ? MS_RTP_SEND_UNMUTE : MS_RTP_SEND_MUTE);
}

void VideoTransport::stop() {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // Set even if nothing was started, so a later start() is refused and a second stop(), such as
    // the destructor's, returns at once.
    stopped_ = true;
    if (VideoStream* stream = std::exchange(stream_, nullptr)) {
        ortp_ev_dispatcher_disconnect(media_stream_get_event_dispatcher(&stream->ms), ORTP_EVENT_RTCP_PACKET_RECEIVED,
                                      static_cast<rtcp_type_t>(RTCP_PSFB), &VideoTransport::on_rtcp);
        // Fetched now because video_stream_stop() frees the stream, while the session is still
        // needed below.
        RtpSession* session = stream->ms.sessions.rtp_session;
        rtp_->detach(&stream->ms);
        video_stream_stop(stream);
        // The session still refers to profile_, which is destroyed at the end, so it is pointed at
        // oRTP's static profile first.
        rtp_session_set_profile(session, &av_profile);
        if (watcher_) {
            RtpTransport *rtpt = nullptr, *rtcpt = nullptr;
            rtp_session_get_transports(session, &rtpt, &rtcpt);
            // Unhooked before it is freed; otherwise the transport would go on calling into
            // released memory.
            meta_rtp_transport_remove_modifier(rtpt, watcher_);
            ortp_free(std::exchange(watcher_, nullptr));
        }
    }
    if (profile_) rtp_profile_destroy(std::exchange(profile_, nullptr));
}

void VideoTransport::pause() {
    std::lock_guard lock(mutex_);
    paused_ = true;
    apply_direction_locked();
}

void VideoTransport::resume() {
    std::lock_guard lock(mutex_);
    paused_ = false;
    apply_direction_locked();
    // The peer missed frames during the pause, and a key frame lets its decoder pick up without
    // them.
    if (stream_) video_stream_send_vfu(stream_);
}

std::optional<std::string> VideoTransport::direction() const {
    std::lock_guard lock(mutex_);
    return direction_;
}

// The value is checked before it is stored. One set before start() does not last, as start() takes
// the direction from the local SDP.
void VideoTransport::update_direction(const std::string& direction) {
    media_detail::checked_direction(direction);
    std::lock_guard lock(mutex_);
    direction_ = direction;
    apply_direction_locked();
}

// Only the direction is taken over; codec, address and ports stay as start() set them. The remote
// line is looked up just for the check that comes with it.
void VideoTransport::update_sdp(const SDPSession& local_sdp, const SDPSession& remote_sdp, int index) {
    const auto& local = media_detail::media_at(local_sdp, index, "video");
    media_detail::media_at(remote_sdp, index, "video");
    update_direction(local.direction());
}

void VideoTransport::send_keyframe() {
    std::lock_guard lock(mutex_);
    if (stream_) video_stream_send_vfu(stream_);
}

// The counterpart of send_keyframe(): this asks the peer for a key frame, that one makes the local
// encoder produce one.
void VideoTransport::request_keyframe() {
    std::lock_guard lock(mutex_);
    if (stream_) video_stream_send_fir(stream_);
}

void VideoTransport::camera_changed(const std::shared_ptr<VideoCamera>& camera) {
    std::lock_guard lock(mutex_);
    // Nothing to switch before start(), which reads the current camera itself.
    if (!stream_) return;
    // A live switch: the stream opens the new source at the camera's size and sends a key
    // frame with it.
    if (camera) {
        video_stream_set_sent_video_size(stream_, MSVideoSize{camera->resolution().first, camera->resolution().second});
        video_stream_set_fps(stream_, static_cast<float>(camera->requested_framerate()));
    }
    // With no camera the null camera takes over, and the size and rate set earlier are left as
    // they were.
    video_stream_change_camera(stream_, camera ? camera->webcam() : engine_->null_camera());
}

std::optional<std::string> VideoTransport::codec() const {
    std::lock_guard lock(mutex_);
    return codec_;
}

// 90000 is the RTP clock rate for video, not a frame rate. It is known once start() has picked a
// codec, and it stays after stop(), which leaves codec_ set.
std::optional<int> VideoTransport::sample_rate() const {
    std::lock_guard lock(mutex_);
    if (!codec_) return std::nullopt;
    return 90000;
}

Value VideoTransport::statistics() const {
    std::lock_guard lock(mutex_);
    if (!stream_) return Value();
    return media_detail::session_statistics(stream_->ms.sessions.rtp_session, 90000);
}

void VideoTransport::iterate() {
    {
        std::lock_guard lock(mutex_);
        if (stream_) {
            video_stream_iterate(stream_);
            auto size = remote_video_->framesize();
            // Reports a size once per change: (0, 0) before the first picture is ignored, and
            // going from 640x480 to 1280x720 queues one event.
            if (size.first > 0 && size != remote_size_) {
                remote_size_ = size;
                events_.add("RTPVideoTransportRemoteFormatDidChange",
                            NotificationData::make({{"width", size.first}, {"height", size.second}}));
            }
            if (inactivity_.check(stream_->ms.sessions.rtp_session))
                events_.add("RTPVideoTransportDidTimeout", NotificationData::empty());
        }
    }
    // Posted after mutex_ is released, so that an observer can call stop() or another method that
    // locks it.
    events_.post_all(*this);
}

std::string VideoTransport::repr() const {
    std::lock_guard lock(mutex_);
    return format("<VideoTransport codec=%s>", codec_.value_or("None"));
}

}  // namespace corvane::core
