// The video of one RTP stream: the local camera sent to the peer, the peer's decoded video
// offered as a producer for renderers.
//
// Events, sender the transport: RTPVideoTransportDidTimeout, RTPVideoTransportRemoteFormatDidChange
// (width, height), RTPVideoTransportReceivedKeyFrame, RTPVideoTransportMissedKeyFrame,
// RTPVideoTransportRequestedKeyFrame (the peer asked us for one).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/media/media_common.h"
#include "core/media/rtp_transport.h"
#include "core/media/video.h"
#include "core/sdp.h"

struct _VideoStream;
struct _RtpProfile;
struct _OrtpEventData;
struct _RtpTransportModifier;
struct msgb;

namespace corvane::core {

class VideoTransport;

// The peer's video as it is decoded.
class RemoteVideo final : public VideoProducer {
public:
    std::string repr() const override { return "<RemoteVideo>"; }

private:
    friend class VideoTransport;
    void push(const _MSPicture& picture) { deliver(picture); }
};

// What the transport sends: the camera in use, switched live.
class LocalVideo final : public Object {
public:
    std::shared_ptr<VideoProducer> producer() const;
    // A camera (SIPCoreError for another kind of producer), or none: then the transport
    // sends a picture without camera.
    void set_producer(std::shared_ptr<VideoProducer> producer);
    std::string repr() const override { return "<LocalVideo>"; }

private:
    friend class VideoTransport;
    explicit LocalVideo(VideoTransport* owner) : owner_(owner) {}
    VideoTransport* owner_;
    mutable std::mutex mutex_;
    std::shared_ptr<VideoCamera> camera_;
};

class VideoTransport final : public Object, public MediaIterable {
public:
    // As AudioTransport: SIPCoreError when no codec is left or the offer has none of them.
    static std::shared_ptr<VideoTransport> create(std::shared_ptr<RTPTransport> rtp_transport,
                                                  const SDPSession* remote_sdp, int sdp_index,
                                                  std::vector<std::string> codecs);
    ~VideoTransport() override;

    SDPMediaStream get_local_media(const SDPSession* remote_sdp, int index,
                                   std::optional<std::string> direction = std::nullopt);
    void start(const SDPSession& local_sdp, const SDPSession& remote_sdp, int index, int timeout = 30);
    void stop();
    // Stops sending while on hold; resume sends again, starting with a key frame.
    void pause();
    void resume();

    std::optional<std::string> direction() const;
    void update_direction(const std::string& direction);
    void update_sdp(const SDPSession& local_sdp, const SDPSession& remote_sdp, int index);

    // Our encoder sends a key frame now; request_keyframe asks the peer for one.
    void send_keyframe();
    void request_keyframe();

    const std::shared_ptr<RemoteVideo>& remote_video() const { return remote_video_; }
    const std::shared_ptr<LocalVideo>& local_video() const { return local_video_; }
    std::optional<std::string> codec() const;
    std::optional<int> sample_rate() const;
    Value statistics() const;
    const std::shared_ptr<RTPTransport>& rtp_transport() const { return rtp_; }

    void iterate() override;
    std::string repr() const override;

private:
    friend class LocalVideo;
    VideoTransport(std::shared_ptr<RTPTransport> rtp, std::vector<std::string> codecs);
    void camera_changed(const std::shared_ptr<VideoCamera>& camera);
    void apply_direction_locked();
    static void on_render(void* user, const _MSPicture* local, const _MSPicture* remote);
    static void on_decoder_event(void* user, const _MSFilter* filter, unsigned int id, const void* arg);
    static void on_rtcp(const _OrtpEventData* data, void* user);
    static int watch_receive(_RtpTransportModifier* modifier, msgb* packet);

    std::shared_ptr<MediaEngine> engine_;
    std::shared_ptr<RTPTransport> rtp_;
    const std::vector<std::string> codecs_;
    std::shared_ptr<RemoteVideo> remote_video_ = std::make_shared<RemoteVideo>();
    std::shared_ptr<LocalVideo> local_video_;

    mutable std::mutex mutex_;
    _VideoStream* stream_ = nullptr;
    _RtpProfile* profile_ = nullptr;
    bool stopped_ = false;
    bool paused_ = false;
    std::optional<std::string> direction_;
    std::optional<std::string> codec_;
    media_detail::RtpInactivity inactivity_;
    std::pair<int, int> remote_size_{0, 0};

    media_detail::PendingEvents events_;
    std::chrono::steady_clock::time_point last_missed_;
    // Touched only on the stream's ticker while the stream runs.
    _RtpTransportModifier* watcher_ = nullptr;
    std::vector<std::pair<int, bool>> receive_types_;  // payload type, is H.264
    bool have_key_timestamp_ = false;
    std::uint32_t last_key_timestamp_ = 0;
    std::chrono::steady_clock::time_point last_requested_;
};

}  // namespace corvane::core
