// The media half of the native core as one object: the mediastreamer2 factory, the device
// lists, the codecs in the core's order, the RTP port range, the ZRTP cache and the thread
// that drives the live streams. The engine owns one; every media object of the core is
// made on the media engine that is running.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "foundation/object.h"
#include "foundation/value.h"

struct _MSFactory;
struct _MSSndCard;
struct _MSWebCam;

namespace corvane::core {

class ZRTPCache;

// Something the media engine drives every 20 ms: stream events, ICE checks, time-outs.
class MediaIterable {
public:
    virtual ~MediaIterable() = default;
    virtual void iterate() = 0;
};

struct VideoOptions {
    int width = 640;
    int height = 480;
    double framerate = 15;
    std::optional<double> max_bitrate;  // Mbit/s; none: automatic
    std::string h264_profile = "baseline";
    std::string h264_level = "3.1";
};

struct MediaEngineOptions {
    std::pair<int, int> rtp_port_range{50000, 50500};
    std::vector<std::string> codecs{"G722", "speex", "PCMU", "PCMA"};
    std::vector<std::string> video_codecs{"H264", "H263-1998", "VP8"};
    std::optional<std::string> zrtp_cache;
    bool enable_colorbar_device = false;
    // The address media is bound to and offered on; none: the host's default address.
    std::optional<std::string> ip_address;
    // Streams are driven by a thread of the engine's own; off, the owner calls iterate().
    bool own_iteration_thread = true;
    // Seconds between two scans of the device lists; 0: only on refresh_sound_devices().
    double device_poll_interval = 0;
};

// The name under which the dummy sound device is listed, always.
inline constexpr const char* DUMMY_AUDIO_DEVICE = "Dummy audio device (no sound)";
// The synthetic camera, listed while enable_colorbar_device is on.
inline constexpr const char* COLORBAR_VIDEO_DEVICE = "Colorbar generator";

class MediaEngine final : public Object {
public:
    // SIPCoreError when a media engine is already running.
    static std::shared_ptr<MediaEngine> create(MediaEngineOptions options = {});
    // The running media engine; SIPCoreError "The media engine is not running" when none.
    static std::shared_ptr<MediaEngine> current();
    static std::shared_ptr<MediaEngine> current_or_null();

    ~MediaEngine() override;
    // Stops the engine's threads; it is no longer current. Objects made on it stop working.
    void shutdown();

    // Sender of the device events (AudioDevicesDidChange, ...): the engine that owns this
    // object; the media engine itself until one is set.
    void set_event_sender(ObjectRef sender);
    ObjectRef event_sender() const;

    // Devices, by name, in the engine's order; the dummy sound device is always listed.
    std::vector<std::string> input_devices() const;
    std::vector<std::string> output_devices() const;
    std::vector<std::string> video_devices() const;
    // Rescans the sound devices; posts AudioDevicesDidChange (old_devices, new_devices) when
    // the list changed, and DefaultAudioDeviceDidChange when a default device changed.
    void refresh_sound_devices();
    // Rescans sound devices and cameras, as the poll does.
    void poll_devices();

    // Codec names the stack can send and receive, in the core's order.
    std::vector<Bytes> available_codecs() const;
    std::vector<Bytes> available_video_codecs() const;
    // The enabled codecs; names the stack lacks are skipped.
    std::vector<std::string> codecs() const;
    void set_codecs(const std::vector<std::string>& codecs);
    std::vector<std::string> video_codecs() const;
    void set_video_codecs(const std::vector<std::string>& codecs);

    std::pair<int, int> rtp_port_range() const;
    // SIPCoreError for a range that is not 1 <= start < end <= 65535 with room for a pair.
    void set_rtp_port_range(int start, int end);

    std::optional<std::string> zrtp_cache() const;
    void set_zrtp_cache(std::optional<std::string> path);

    bool enable_colorbar_device() const;
    void set_enable_colorbar_device(bool enabled);

    // resolution (width, height), frames per second, Mbit/s or none.
    void set_video_options(std::pair<int, int> resolution, double framerate, std::optional<double> max_bitrate);
    // profile "baseline", "main" or "high"; level as "3.1". SIPCoreError otherwise.
    void set_h264_options(const std::string& profile, const std::string& level);
    VideoOptions video_options() const;

    // The address media is bound to.
    const std::string& ip_address() const { return ip_address_; }

    // One pass over the live streams. The engine's own thread calls it unless told not to.
    void iterate();

    std::string repr() const override;

    // For the core's media objects.
    _MSFactory* factory() const { return factory_; }
    void add_iterable(const std::shared_ptr<MediaIterable>& iterable);
    // An even port whose pair (RTP, RTCP) is not used by this process, from the range;
    // the caller binds it and tries the next on failure.
    std::vector<int> candidate_ports();
    bool reserve_port(int port);
    void release_port(int port);
    // The ZRTP cache database, opened on first use; null without a cache file.
    std::shared_ptr<ZRTPCache> zrtp_cache_db();
    // Sound cards and cameras by listed name; null when the name is not listed. The
    // device mutex must be held while a card is looked up and opened.
    std::mutex& device_mutex() const { return device_mutex_; }
    _MSSndCard* find_capture_card(const std::optional<std::string>& name) const;
    _MSSndCard* find_playback_card(const std::optional<std::string>& name) const;
    _MSWebCam* find_camera(const std::string& name) const;
    _MSWebCam* default_camera() const;
    _MSWebCam* null_camera() const;
    std::string camera_name(_MSWebCam* camera) const;
    std::string card_name(_MSSndCard* card) const;

private:
    explicit MediaEngine(MediaEngineOptions options);
    void start_threads();
    void scan_sound_devices(bool post);
    void scan_video_devices(bool post);
    std::vector<std::string> filter_codecs(const std::vector<std::string>& names, bool video) const;

    _MSFactory* factory_ = nullptr;
    std::string ip_address_;

    mutable std::mutex mutex_;
    MediaEngineOptions options_;
    VideoOptions video_options_;
    ObjectRef event_sender_;
    std::set<int> ports_in_use_;
    int next_port_ = 0;
    std::shared_ptr<ZRTPCache> zrtp_db_;

    mutable std::mutex device_mutex_;
    std::vector<std::string> inputs_, outputs_, cameras_;
    std::string default_input_, default_output_;

    std::mutex iterables_mutex_;
    std::vector<std::weak_ptr<MediaIterable>> iterables_;

    // Shared with the engine's threads, which may outlive the engine by a moment when the
    // last reference to it drops inside one of them.
    struct ThreadControl {
        std::mutex mutex;
        std::condition_variable cv;
        bool stopping = false;
    };
    std::shared_ptr<ThreadControl> control_ = std::make_shared<ThreadControl>();
    std::thread iteration_thread_;
    std::thread poll_thread_;
};

}  // namespace corvane::core
