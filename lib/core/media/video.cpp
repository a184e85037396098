/*
 * Carries pictures from a camera to handlers that want 32-bit pixels. A camera builds a chain of
 * filters, driven by a ticker of its own, whose last filter calls deliver(); that passes the
 * picture to the registered sinks, and the renderer is one such sink. The chain exists only while
 * the camera is started, has a sink and is not closed, so either start() or a renderer connecting
 * may be what opens the device. Sink lists and camera state have separate mutexes, and
 * sinks_changed() runs with the list unlocked.
 */
#include "core/media/video.h"

#include <mediastreamer2/msfactory.h>
#include <mediastreamer2/msfilter.h>
#include <mediastreamer2/msticker.h>
#include <mediastreamer2/msvideo.h>
#include <mediastreamer2/mswebcam.h>

#include <algorithm>
#include <chrono>

#include "core/media/video_common.h"
#include "foundation/format.h"

namespace corvane::core {

namespace {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::pair<int, int> VideoProducer::framesize() const {
    std::lock_guard lock(mutex_);
    return size_;
}

// N arrival times bound N-1 intervals: arrivals at 0, 40, 80 and 120 ms give 3 / 0.12 = 25. The
// span ends at the last arrival and not at the present, so the value stays put once frames stop.
double VideoProducer::framerate() const {
    std::lock_guard lock(mutex_);
    if (times_.size() < 2) return 0;
    double span = static_cast<double>(times_.back() - times_.front()) / 1000.0;
    return span > 0 ? static_cast<double>(times_.size() - 1) / span : 0;
}

// Sinks are kept as plain pointers and not owned, so a sink has to be removed before it is
// destroyed. Adding one twice has no effect.
void VideoProducer::add_sink(VideoFrameSink* sink) {
    bool first;
    {
        std::lock_guard lock(mutex_);
        if (std::find(sinks_.begin(), sinks_.end(), sink) != sinks_.end()) return;
        first = sinks_.empty();
        sinks_.push_back(sink);
    }
    if (first) sinks_changed(true);
}

void VideoProducer::remove_sink(VideoFrameSink* sink) {
    bool last;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(sinks_.begin(), sinks_.end(), sink);
        if (it == sinks_.end()) return;
        sinks_.erase(it);
        last = sinks_.empty();
    }
    // Must run with mutex_ released. A camera stops its ticker here, which waits for the ticker
    // thread, and that thread may itself be waiting for mutex_ in deliver().
    if (last) sinks_changed(false);
}

void VideoProducer::deliver(const MSPicture& picture) {
    // Sinks are called with the list locked, so that one removed is never called after
    // remove_sink returned.
    std::lock_guard lock(mutex_);
    size_ = {picture.w, picture.h};
    times_.push_back(now_ms());
    if (times_.size() > 30) times_.erase(times_.begin());
    // A sink must not call this producer's own methods from handle_frame(): mutex_ is held and is
    // not recursive.
    for (auto* sink : sinks_) sink->handle_frame(picture);
}

// ---------------------------------------------------------------------------------------

std::shared_ptr<VideoCamera> VideoCamera::create(std::optional<std::string> name, std::pair<int, int> resolution,
                                                 double framerate) {
    auto engine = MediaEngine::current();
    if (resolution.first <= 0 || resolution.second <= 0 || framerate <= 0)
        throw SIPCoreError(format("Invalid camera settings: %dx%d at %s fps", resolution.first, resolution.second,
                                  std::to_string(framerate)));
    MSWebCam* cam = nullptr;
    {
        std::lock_guard devices(engine->device_mutex());
        if (!name) cam = engine->null_camera();
        else if (*name == "system_default") cam = engine->default_camera();
        else cam = engine->find_camera(*name);
    }
    if (!cam) {
        if (name && *name == "system_default") throw SIPCoreError("No camera is available");
        if (name) throw SIPCoreError(format("Camera not found: %r", *name));
        throw SIPCoreError("No video source is available");
    }
    return std::shared_ptr<VideoCamera>(new VideoCamera(std::move(engine), std::move(name), cam, resolution, framerate));
}

VideoCamera::VideoCamera(std::shared_ptr<MediaEngine> engine, std::optional<std::string> name, MSWebCam* webcam,
                         std::pair<int, int> resolution, double framerate)
    : engine_(std::move(engine)),
      name_(std::move(name)),
      real_name_(engine_->camera_name(webcam)),
      webcam_(webcam),
      resolution_(resolution),
      framerate_(framerate) {}

// The frame tap holds a plain pointer to this camera, so the chain has to be gone before the
// members are.
VideoCamera::~VideoCamera() { close(); }

void VideoCamera::on_frame(void* user, const MSPicture& picture) { static_cast<VideoCamera*>(user)->deliver(picture); }

// Brings the chain in line with the three flags; the caller holds state_mutex_. Repeated calls
// neither build a second chain nor free one twice, since preview_ tells whether there is one.
void VideoCamera::update_preview_locked() {
    bool wanted = started_ && has_sinks_ && !closed_;
    if (wanted && preview_.empty()) {
        MSFactory* factory = engine_->factory();
        MSFilter* reader = ms_web_cam_create_reader(webcam_);
        if (!reader) return;
        MSVideoSize size{resolution_.first, resolution_.second};
        float fps = static_cast<float>(framerate_);
        ms_filter_call_method(reader, MS_FILTER_SET_FPS, &fps);
        ms_filter_call_method(reader, MS_FILTER_SET_VIDEO_SIZE, &size);
        // The device may settle on another size than asked for, so the real one is read back for
        // the converter and the tap.
        ms_filter_call_method(reader, MS_FILTER_GET_VIDEO_SIZE, &size);
        // Preset, so that a reader which does not report a format counts as YUV 4:2:0.
        MSPixFmt format = MS_YUV420P;
        ms_filter_call_method(reader, MS_FILTER_GET_PIX_FMT, &format);
        preview_.push_back(reader);
        if (format != MS_YUV420P) {
            MSFilter* convert = ms_factory_create_filter(factory, MS_PIX_CONV_ID);
            ms_filter_call_method(convert, MS_FILTER_SET_PIX_FMT, &format);
            ms_filter_call_method(convert, MS_FILTER_SET_VIDEO_SIZE, &size);
            preview_.push_back(convert);
        }
        preview_.push_back(media_detail::create_frame_tap(factory, size.width, size.height, &VideoCamera::on_frame, this));
        for (std::size_t i = 0; i + 1 < preview_.size(); ++i) ms_filter_link(preview_[i], 0, preview_[i + 1], 0);
        MSTickerParams params{};
        params.name = "Corvane camera";
        params.prio = MS_TICKER_PRIO_NORMAL;
        ticker_ = ms_ticker_new_with_params(&params);
        // Attached last: from here on the ticker thread runs the chain, which has to be fully
        // linked by then.
        ms_ticker_attach(ticker_, reader);
    } else if (!wanted && !preview_.empty()) {
        // Teardown order matters: detaching ends processing, and only then may the filters be
        // unlinked and destroyed.
        ms_ticker_detach(ticker_, preview_.front());
        for (std::size_t i = 0; i + 1 < preview_.size(); ++i) ms_filter_unlink(preview_[i], 0, preview_[i + 1], 0);
        for (MSFilter* f : preview_) ms_filter_destroy(f);
        preview_.clear();
        ms_ticker_destroy(ticker_);
        ticker_ = nullptr;
    }
}

void VideoCamera::sinks_changed(bool any) {
    std::lock_guard lock(state_mutex_);
    has_sinks_ = any;
    update_preview_locked();
}

void VideoCamera::start() {
    std::lock_guard lock(state_mutex_);
    if (closed_) throw SIPCoreError("The camera was closed");
    started_ = true;
    update_preview_locked();
}

void VideoCamera::stop() {
    std::lock_guard lock(state_mutex_);
    started_ = false;
    update_preview_locked();
}

bool VideoCamera::is_started() const {
    std::lock_guard lock(state_mutex_);
    return started_;
}

void VideoCamera::close() {
    std::lock_guard lock(state_mutex_);
    closed_ = true;
    started_ = false;
    update_preview_locked();
}

bool VideoCamera::is_closed() const {
    std::lock_guard lock(state_mutex_);
    return closed_;
}

std::string VideoCamera::repr() const {
    return format("<VideoCamera %r (%s) %dx%d>", name_.value_or("None"), real_name_, resolution_.first,
                  resolution_.second);
}

// ---------------------------------------------------------------------------------------

FrameBufferVideoRenderer::FrameBufferVideoRenderer(FrameHandler handler) : handler_(std::move(handler)) {}

FrameBufferVideoRenderer::~FrameBufferVideoRenderer() {
    // Once remove_sink() has returned no handle_frame() is running, so the scaler can be freed.
    close();
    if (scaler_) ms_scaler_context_free(scaler_);
}

std::shared_ptr<VideoProducer> FrameBufferVideoRenderer::producer() const {
    std::lock_guard lock(mutex_);
    return producer_;
}

void FrameBufferVideoRenderer::set_producer(std::shared_ptr<VideoProducer> producer) {
    std::shared_ptr<VideoProducer> old;
    {
        std::lock_guard lock(mutex_);
        if (closed_) throw SIPCoreError("The renderer was closed");
        if (producer == producer_) return;
        old = std::exchange(producer_, producer);
    }
    // Done without mutex_: remove_sink() waits for a frame in delivery, and a handler calling
    // producer() in that frame would need mutex_ to finish.
    if (old) old->remove_sink(this);
    if (producer) producer->add_sink(this);
}

void FrameBufferVideoRenderer::close() {
    std::shared_ptr<VideoProducer> old;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        old = std::exchange(producer_, nullptr);
    }
    if (old) old->remove_sink(this);
}

void FrameBufferVideoRenderer::handle_frame(const MSPicture& picture) {
    std::lock_guard lock(frame_mutex_);
    if (picture.w <= 0 || picture.h <= 0) return;
    // The scaler keeps the size and only changes the pixel format, so it is rebuilt when the
    // picture size changes. If creation fails, the next frame tries again.
    if (!scaler_ || scaler_size_ != std::pair<int, int>{picture.w, picture.h}) {
        if (scaler_) ms_scaler_context_free(scaler_);
        scaler_ = ms_scaler_create_context(picture.w, picture.h, MS_YUV420P, picture.w, picture.h, MS_RGBA32,
                                           MS_SCALER_METHOD_BILINEAR);
        scaler_size_ = {picture.w, picture.h};
        if (!scaler_) return;
    }
    VideoFrame frame;
    frame.width = picture.w;
    frame.height = picture.h;
    // Rows are packed without padding: 640x480 takes 640 * 480 * 4 = 1228800 bytes.
    frame.data.resize(static_cast<std::size_t>(picture.w) * picture.h * 4);
    uint8_t* src[4] = {picture.planes[0], picture.planes[1], picture.planes[2], nullptr};
    int src_strides[4] = {picture.strides[0], picture.strides[1], picture.strides[2], 0};
    uint8_t* dst[4] = {frame.data.data(), nullptr, nullptr, nullptr};
    int dst_strides[4] = {picture.w * 4, 0, 0, 0};
    ms_scaler_process(scaler_, src, src_strides, dst, dst_strides);
    // The scaler writes R, G, B, A; an ARGB32 pixel in little-endian memory is B, G, R, A.
    for (std::size_t i = 0; i < frame.data.size(); i += 4) std::swap(frame.data[i], frame.data[i + 2]);
    // The frame lives only for this call, so a handler that wants the pixels later has to copy
    // them.
    handler_(frame);
}

}  // namespace corvane::core
