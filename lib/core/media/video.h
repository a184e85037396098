// Video sources and the frame-buffer renderer.
//
// A producer hands decoded frames (YUV 4:2:0) to the sinks connected to it, on a thread of
// the core; the camera and a video transport's remote video are producers. The renderer
// turns frames into 32-bit ARGB images for a handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/media/engine.h"
#include "foundation/object.h"

struct _MSFilter;
struct _MSTicker;
struct _MSWebCam;
struct _MSPicture;
struct _MSScalerContext;

namespace corvane::core {

// Receives frames from a producer, on a core thread.
class VideoFrameSink {
public:
    virtual ~VideoFrameSink() = default;
    virtual void handle_frame(const _MSPicture& picture) = 0;
};

class VideoProducer : public virtual Object {
public:
    // (width, height) of the frames it gives; (0, 0) before the first one.
    std::pair<int, int> framesize() const;
    // Frames per second, as measured over the last frames.
    double framerate() const;

    void add_sink(VideoFrameSink* sink);
    void remove_sink(VideoFrameSink* sink);

protected:
    // Hands a frame to every sink; called by the producer's thread.
    void deliver(const _MSPicture& picture);
    // The first sink arrived, or the last one left.
    virtual void sinks_changed(bool any) {}

private:
    mutable std::mutex mutex_;
    std::vector<VideoFrameSink*> sinks_;
    std::pair<int, int> size_{0, 0};
    std::vector<std::int64_t> times_;  // arrival times (ms) of the last frames
};

// A camera by its listed name, "system_default" or none (a source without camera, which
// always opens). Frames flow to renderers while the camera is started.
class VideoCamera final : public VideoProducer {
public:
    // SIPCoreError when the camera cannot be opened.
    static std::shared_ptr<VideoCamera> create(std::optional<std::string> name, std::pair<int, int> resolution,
                                               double framerate);
    ~VideoCamera() override;

    // The name it was opened with, and the device in use.
    const std::optional<std::string>& name() const { return name_; }
    const std::string& real_name() const { return real_name_; }
    std::pair<int, int> resolution() const { return resolution_; }
    double requested_framerate() const { return framerate_; }

    void start();
    void stop();
    bool is_started() const;
    // Stops it for good.
    void close();
    bool is_closed() const;

    // For video transports: the device, to open a source of their own on it.
    _MSWebCam* webcam() const { return webcam_; }

    std::string repr() const override;

private:
    VideoCamera(std::shared_ptr<MediaEngine> engine, std::optional<std::string> name, _MSWebCam* webcam,
                std::pair<int, int> resolution, double framerate);
    void sinks_changed(bool any) override;
    void update_preview_locked();
    static void on_frame(void* user, const _MSPicture& picture);

    std::shared_ptr<MediaEngine> engine_;
    std::optional<std::string> name_;
    std::string real_name_;
    _MSWebCam* webcam_;
    std::pair<int, int> resolution_;
    double framerate_;

    mutable std::mutex state_mutex_;
    bool started_ = false;
    bool closed_ = false;
    bool has_sinks_ = false;
    _MSTicker* ticker_ = nullptr;
    std::vector<_MSFilter*> preview_;  // camera reader first, frame tap last
};

// One decoded frame as the renderer's handler gets it.
struct VideoFrame {
    std::vector<std::uint8_t> data;  // width*height pixels, 4 bytes each, ARGB32 as stored in memory
    int width = 0;
    int height = 0;
};

class FrameBufferVideoRenderer final : public Object, public VideoFrameSink {
public:
    using FrameHandler = std::function<void(const VideoFrame&)>;
    explicit FrameBufferVideoRenderer(FrameHandler handler);
    ~FrameBufferVideoRenderer() override;

    std::shared_ptr<VideoProducer> producer() const;
    void set_producer(std::shared_ptr<VideoProducer> producer);
    void close();

    void handle_frame(const _MSPicture& picture) override;
    std::string repr() const override { return "<FrameBufferVideoRenderer>"; }

private:
    FrameHandler handler_;
    mutable std::mutex mutex_;
    std::shared_ptr<VideoProducer> producer_;
    std::mutex frame_mutex_;  // one frame at a time through the scaler
    _MSScalerContext* scaler_ = nullptr;
    std::pair<int, int> scaler_size_{0, 0};
    bool closed_ = false;
};

}  // namespace corvane::core
