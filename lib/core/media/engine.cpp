/*
 * Owns the mediastreamer2 factory and the settings that media streams share: codecs, RTP ports,
 * the ZRTP cache and video options. At most one engine is registered as current, and create()
 * registers it before its threads start. One optional thread iterates the registered streams and
 * another scans for device changes; both hold the engine weakly, so they do not keep it alive.
 * mutex_ guards the settings, while the iterable list and the current engine have locks of their
 * own. shutdown() stops the threads before the destructor destroys the factory.
 */
#include "core/media/engine.h"

#include <mediastreamer2/mediastream.h>
#include <mediastreamer2/msfactory.h>
#include <ortp/ortp.h>

#include <algorithm>
#include <cstdlib>

#include "core/media/codecs.h"
#include "core/media/events.h"
#include "core/media/zrtp_cache.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "foundation/system.h"

namespace corvane::core {

namespace media_detail {
void register_device_descriptors(MSFactory* factory);
}

namespace {

// Guards current_engine, which is weak so that the engine lives just as long as its users hold it.
std::mutex current_mutex;
std::weak_ptr<MediaEngine> current_engine;

// mediastreamer2 and oRTP speak through bctoolbox's log; only their errors reach us
// unless CORVANE_MEDIA_DEBUG asks for everything.
void quiet_stack_logs() {
    // The flag has no lock of its own: create() runs the constructor with current_mutex held, and
    // that serialises access to it.
    static bool done = false;
    if (done) return;
    done = true;
    // A variable that is set but empty counts as not set.
    const char* debug = std::getenv("CORVANE_MEDIA_DEBUG");
    int mask = (debug && *debug) ? (ORTP_DEBUG | ORTP_MESSAGE | ORTP_WARNING | ORTP_ERROR | ORTP_FATAL)
                                 : (ORTP_ERROR | ORTP_FATAL);
    // Only the media domains: the signalling stack's levels are the engine's to set.
    ortp_set_log_level_mask("mediastreamer", mask);
    ortp_set_log_level_mask("ortp", mask);
    ortp_set_log_level_mask("bzrtp", mask);
}

}  // namespace

std::shared_ptr<MediaEngine> MediaEngine::create(MediaEngineOptions options) {
    // Held through construction, so two callers cannot both create an engine. The constructor must
    // therefore not call current() or current_or_null(), which would lock the same mutex again.
    std::lock_guard lock(current_mutex);
    if (current_engine.lock()) throw SIPCoreError("A media engine is already running");
    std::shared_ptr<MediaEngine> engine(new MediaEngine(std::move(options)));
    current_engine = engine;
    // Threads start here and not in the constructor, because they need a weak pointer to the
    // engine, and that requires a shared_ptr that already owns it.
    engine->start_threads();
    return engine;
}

std::shared_ptr<MediaEngine> MediaEngine::current() {
    auto engine = current_or_null();
    if (!engine) throw SIPCoreError("The media engine is not running");
    return engine;
}

std::shared_ptr<MediaEngine> MediaEngine::current_or_null() {
    std::lock_guard lock(current_mutex);
    return current_engine.lock();
}

// The order matters: the factory must exist before codecs are filtered and devices scanned, and
// the synthetic camera must be registered before the first camera scan.
MediaEngine::MediaEngine(MediaEngineOptions options) : options_(std::move(options)) {
    quiet_stack_logs();
    ortp_init();
    factory_ = ms_factory_new_with_voip();
    media_detail::register_device_descriptors(factory_);
    if (options_.ip_address) ip_address_ = *options_.ip_address;
    else ip_address_ = foundation::host().default_ip().value_or("127.0.0.1");
    // Goes through the setter so that a bad range throws and the next port is set along with it.
    set_rtp_port_range(options_.rtp_port_range.first, options_.rtp_port_range.second);
    options_.codecs = filter_codecs(options_.codecs, false);
    options_.video_codecs = filter_codecs(options_.video_codecs, true);
    scan_sound_devices(false);
    scan_video_devices(false);
}

MediaEngine::~MediaEngine() {
    shutdown();
    // The streams and mixers made on the factory are gone by now: each holds the engine.
    ms_factory_destroy(factory_);
}

void MediaEngine::start_threads() {
    // The threads capture a weak pointer and their own reference to the control block, never this.
    // They can then finish their loop even after the engine is gone.
    std::weak_ptr<MediaEngine> weak = std::static_pointer_cast<MediaEngine>(shared_object());
    auto control = control_;
    if (options_.own_iteration_thread) {
        iteration_thread_ = std::thread([weak, control] {
            std::unique_lock lock(control->mutex);
            while (!control->stopping) {
                // The control mutex must be free during the call. If the thread drops the last
                // reference to the engine, the destructor runs right here, and shutdown() locks
                // that mutex.
                lock.unlock();
                if (auto engine = weak.lock()) engine->iterate();
                lock.lock();
                // The wait begins after the work, so a round takes 20 ms plus the time of the
                // iteration. Stopping wakes it at once.
                control->cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return control->stopping; });
            }
        });
    }
    if (options_.device_poll_interval > 0) {
        auto interval = std::chrono::milliseconds(static_cast<int>(options_.device_poll_interval * 1000));
        poll_thread_ = std::thread([weak, control, interval] {
            std::unique_lock lock(control->mutex);
            // Waits before the first scan, as the constructor has just done one. wait_for returns
            // true when stopping is set, which ends the loop; 2.5 seconds become 2500 ms.
            while (!control->cv.wait_for(lock, interval, [&] { return control->stopping; })) {
                lock.unlock();
                if (auto engine = weak.lock()) {
                    // An exception that left the thread function would end the process.
                    try {
                        engine->poll_devices();
                    } catch (const std::exception& e) {
                        log::get_logger("corvane").error("Device scan failed: %s", e.what());
                    }
                }
                lock.lock();
            }
        });
    }
}

// May run more than once, as the destructor calls it again: threads already joined or detached are
// skipped.
void MediaEngine::shutdown() {
    {
        std::lock_guard lock(control_->mutex);
        control_->stopping = true;
    }
    control_->cv.notify_all();
    for (auto* thread : {&iteration_thread_, &poll_thread_}) {
        if (!thread->joinable()) continue;
        // A worker that drops the last reference runs the destructor on its own thread, and a
        // thread cannot join itself.
        if (thread->get_id() == std::this_thread::get_id()) thread->detach();
        else thread->join();
    }
    // A stopped engine posts no more device events; its sender may own it (the engine that
    // runs it, or the media engine itself), and holding on would keep both alive.
    ObjectRef sender;
    {
        std::lock_guard lock(mutex_);
        sender = std::move(event_sender_);
        event_sender_ = ObjectRef();
    }
    std::lock_guard lock(current_mutex);
    // Clears the entry just if it is this engine or already expired, so an engine created in the
    // meantime stays registered.
    if (current_engine.lock().get() == this || current_engine.expired()) current_engine.reset();
}

void MediaEngine::iterate() {
    // Strong references are collected under the lock and used outside it. An item may then call
    // add_iterable() from its iterate(), and none can be destroyed halfway through its turn.
    std::vector<std::shared_ptr<MediaIterable>> live;
    {
        std::lock_guard lock(iterables_mutex_);
        std::erase_if(iterables_, [](const auto& w) { return w.expired(); });
        for (auto& w : iterables_)
            if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (auto& item : live) {
        try {
            item->iterate();
        } catch (const std::exception& e) {
            log::get_logger("corvane").error("Media stream iteration failed: %s", e.what());
        }
    }
}

// There is no matching remove: an entry falls out at the next iterate() after its owner has
// dropped it.
void MediaEngine::add_iterable(const std::shared_ptr<MediaIterable>& iterable) {
    std::lock_guard lock(iterables_mutex_);
    iterables_.push_back(iterable);
}

void MediaEngine::set_event_sender(ObjectRef sender) {
    std::lock_guard lock(mutex_);
    event_sender_ = std::move(sender);
}

// Without a sender set, the engine itself is the sender.
ObjectRef MediaEngine::event_sender() const {
    std::lock_guard lock(mutex_);
    if (event_sender_) return event_sender_;
    return ObjectRef(std::const_pointer_cast<Object>(shared_object()));
}

std::vector<Bytes> MediaEngine::available_codecs() const {
    std::vector<Bytes> out;
    for (auto& name : media_detail::supported_codec_names(factory_, false)) out.emplace_back(name);
    return out;
}

std::vector<Bytes> MediaEngine::available_video_codecs() const {
    std::vector<Bytes> out;
    for (auto& name : media_detail::supported_codec_names(factory_, true)) out.emplace_back(name);
    return out;
}

// Keeps the caller's order, replaces each name with the table's spelling and drops repeats:
// "pcmu", "PCMU", "opus" gives "PCMU", "opus" if both are supported.
std::vector<std::string> MediaEngine::filter_codecs(const std::vector<std::string>& names, bool video) const {
    auto supported = media_detail::supported_codec_names(factory_, video);
    std::vector<std::string> out;
    for (const auto& name : names) {
        auto it = std::find_if(supported.begin(), supported.end(),
                               [&](auto& s) { return media_detail::same_codec_name(s, name); });
        if (it == supported.end()) {
            log::get_logger("corvane").info("Codec %s is not available and is skipped", name);
            continue;
        }
        if (std::find(out.begin(), out.end(), *it) == out.end()) out.push_back(*it);
    }
    return out;
}

std::vector<std::string> MediaEngine::codecs() const {
    std::lock_guard lock(mutex_);
    return options_.codecs;
}

void MediaEngine::set_codecs(const std::vector<std::string>& codecs) {
    auto filtered = filter_codecs(codecs, false);
    std::lock_guard lock(mutex_);
    options_.codecs = std::move(filtered);
}

std::vector<std::string> MediaEngine::video_codecs() const {
    std::lock_guard lock(mutex_);
    return options_.video_codecs;
}

void MediaEngine::set_video_codecs(const std::vector<std::string>& codecs) {
    auto filtered = filter_codecs(codecs, true);
    std::lock_guard lock(mutex_);
    options_.video_codecs = std::move(filtered);
}

std::pair<int, int> MediaEngine::rtp_port_range() const {
    std::lock_guard lock(mutex_);
    return options_.rtp_port_range;
}

void MediaEngine::set_rtp_port_range(int start, int end) {
    // A difference of 2 guarantees one even port with its odd successor whatever the start:
    // 50001-50003 still holds 50002 and 50003, while 50001-50002 would hold no such pair.
    if (start < 1 || end > 65535 || end - start < 2)
        throw SIPCoreError(format("Invalid RTP port range: %d-%d", start, end));
    std::lock_guard lock(mutex_);
    options_.rtp_port_range = {start, end};
    // Rounds up to an even port, so 50001 becomes 50002. By RTP convention the even port carries
    // RTP and the next one RTCP.
    next_port_ = start + (start % 2);
}

// Reserves nothing. The caller has to claim a port with reserve_port(), which can still fail if
// another thread was faster.
std::vector<int> MediaEngine::candidate_ports() {
    std::lock_guard lock(mutex_);
    auto [start, end] = options_.rtp_port_range;
    int first = start + (start % 2);
    std::vector<int> out;
    // Starts over when the pair no longer fits: in 50000-50007, reserving 50006 leaves 50008 here,
    // and the search goes back to 50000.
    if (next_port_ < first || next_port_ + 1 > end) next_port_ = first;
    int port = next_port_;
    // Every even port of the range once, starting after the last one handed out, so that
    // a port just released is not reused at once.
    for (int tried = 0; tried <= (end - first) / 2; ++tried) {
        if (port + 1 > end) port = first;
        if (!ports_in_use_.contains(port)) out.push_back(port);
        port += 2;
    }
    return out;
}

bool MediaEngine::reserve_port(int port) {
    std::lock_guard lock(mutex_);
    // The insert is both test and claim under one lock, so two callers cannot get the same port.
    if (!ports_in_use_.insert(port).second) return false;
    next_port_ = port + 2;
    return true;
}

void MediaEngine::release_port(int port) {
    std::lock_guard lock(mutex_);
    ports_in_use_.erase(port);
}

std::optional<std::string> MediaEngine::zrtp_cache() const {
    std::lock_guard lock(mutex_);
    return options_.zrtp_cache;
}

void MediaEngine::set_zrtp_cache(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    // A new path drops the open cache, and zrtp_cache_db() opens the new one on demand. Setting
    // the same path keeps it open; holders of the old one keep their reference.
    if (path != options_.zrtp_cache) zrtp_db_.reset();
    options_.zrtp_cache = std::move(path);
}

// Opened on first use, and null without a path. If opening throws, nothing is stored and the next
// call tries again.
std::shared_ptr<ZRTPCache> MediaEngine::zrtp_cache_db() {
    std::lock_guard lock(mutex_);
    if (!options_.zrtp_cache) return nullptr;
    if (!zrtp_db_) zrtp_db_ = std::make_shared<ZRTPCache>(*options_.zrtp_cache);
    return zrtp_db_;
}

bool MediaEngine::enable_colorbar_device() const {
    std::lock_guard lock(mutex_);
    return options_.enable_colorbar_device;
}

void MediaEngine::set_enable_colorbar_device(bool enabled) {
    {
        std::lock_guard lock(mutex_);
        if (options_.enable_colorbar_device == enabled) return;
        options_.enable_colorbar_device = enabled;
    }
    // Must run after mutex_ is released: the scan takes device_mutex_ and then mutex_ to read this
    // option.
    scan_video_devices(true);
}

void MediaEngine::set_video_options(std::pair<int, int> resolution, double framerate,
                                    std::optional<double> max_bitrate) {
    // Checked before anything is stored, so a rejected call leaves the previous options whole.
    if (resolution.first <= 0 || resolution.second <= 0 || framerate <= 0)
        throw SIPCoreError(format("Invalid video options: %dx%d at %s fps", resolution.first, resolution.second,
                                  std::to_string(framerate)));
    std::lock_guard lock(mutex_);
    video_options_.width = resolution.first;
    video_options_.height = resolution.second;
    video_options_.framerate = framerate;
    video_options_.max_bitrate = max_bitrate;
}

void MediaEngine::set_h264_options(const std::string& profile, const std::string& level) {
    if (profile != "baseline" && profile != "main" && profile != "high")
        throw SIPCoreError(format("Invalid H.264 profile: %r", profile));
    auto dot = level.find('.');
    // Digits with at most one dot, and not in front: "3.1" and "4" pass, ".1" and "3.1.2" do not.
    // The test for empty has to come first, since front() needs a character.
    bool valid = !level.empty() && level.find_first_not_of("0123456789.") == std::string::npos &&
                 level.front() != '.' && (dot == std::string::npos || level.find('.', dot + 1) == std::string::npos);
    if (!valid) throw SIPCoreError(format("Invalid H.264 level: %r", level));
    std::lock_guard lock(mutex_);
    video_options_.h264_profile = profile;
    video_options_.h264_level = level;
}

VideoOptions MediaEngine::video_options() const {
    std::lock_guard lock(mutex_);
    return video_options_;
}

std::string MediaEngine::repr() const { return format("<MediaEngine on %s>", ip_address_); }

}  // namespace corvane::core
