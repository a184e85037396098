/*
 * Exercises cameras, renderers and video transports inside one process, mostly with the synthetic
 * camera so that no hardware is needed. The call tests build two agents, hand the offer and answer
 * over directly, and then watch two channels: decoded frames, which land in a FrameCounter, and
 * notifications, which collect in a NotificationLog. The order matters: a transport must report
 * that it is initialised before a video stream is built on it, and both descriptions must exist
 * before either side starts. The last test adds ZRTP, where video streams take their security from
 * an audio call that is already encrypted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio_call.h"
#include "core/media/video_transport.h"

namespace corvane::core {
namespace {

using testing::MediaEngineGuard;
using testing::NotificationLog;

// Counts the frames a renderer hands over, and keeps the last one.
struct FrameCounter {
    // The test polls the counter while frames arrive, so both fields below are read and written
    // under this lock.
    std::mutex mutex;
    int frames = 0;
    VideoFrame last;
    // The handler captures this, so the counter has to outlive the renderer; the tests declare the
    // counter first, which destroys it last.
    FrameBufferVideoRenderer::FrameHandler handler() {
        return [this](const VideoFrame& frame) {
            std::lock_guard lock(mutex);
            ++frames;
            last = frame;
        };
    }
    int count() {
        std::lock_guard lock(mutex);
        return frames;
    }
    std::pair<int, int> size() {
        std::lock_guard lock(mutex);
        return {last.width, last.height};
    }
    // Four bytes per pixel, so a 320x240 frame must hold 307200 bytes. The cast comes first to
    // make the whole product a size_t rather than an int.
    bool consistent() {
        std::lock_guard lock(mutex);
        return last.data.size() == static_cast<std::size_t>(last.width) * last.height * 4;
    }
};

TEST(VideoCameraTest, OpensByNameDefaultOrWithoutCamera) {
    MediaEngineGuard engine;
    auto colorbar = VideoCamera::create(COLORBAR_VIDEO_DEVICE, {320, 240}, 15);
    EXPECT_EQ(colorbar->real_name(), COLORBAR_VIDEO_DEVICE);
    auto fallback = VideoCamera::create("system_default", {320, 240}, 15);
    EXPECT_EQ(fallback->name(), "system_default");
    // Running without a camera is not an error: the object still names some real source.
    auto none = VideoCamera::create(std::nullopt, {320, 240}, 15);
    EXPECT_FALSE(none->real_name().empty());
    // A try block instead of EXPECT_THROW, because the exact message is checked too.
    try {
        VideoCamera::create("No such camera", {320, 240}, 15);
        FAIL() << "no error";
    } catch (const SIPCoreError& e) {
        EXPECT_STREQ(e.what(), "Camera not found: 'No such camera'");
    }
    // Switching the device off makes its name unknown, while running without a camera does not
    // depend on it.
    engine->set_enable_colorbar_device(false);
    EXPECT_THROW(VideoCamera::create(COLORBAR_VIDEO_DEVICE, {320, 240}, 15), SIPCoreError);
    EXPECT_NO_THROW(VideoCamera::create(std::nullopt, {320, 240}, 15));
}

TEST(VideoCameraTest, APreviewGetsArgbFramesOfTheCamerasSizeWhileStarted) {
    MediaEngineGuard engine;
    auto camera = VideoCamera::create(COLORBAR_VIDEO_DEVICE, {320, 240}, 20);
    FrameCounter counter;
    FrameBufferVideoRenderer renderer(counter.handler());
    renderer.set_producer(camera);
    EXPECT_EQ(renderer.producer(), camera);
    // At 20 frames per second this pause would let about four frames through if the camera ran
    // before start().
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(counter.count(), 0);  // not started
    camera->start();
    ASSERT_TRUE(testing::wait_until([&] { return counter.count() >= 5; }));
    EXPECT_EQ(counter.size(), (std::pair<int, int>{320, 240}));
    EXPECT_TRUE(counter.consistent());
    EXPECT_EQ(camera->framesize(), (std::pair<int, int>{320, 240}));
    // The bound is far below the 20 asked for, so a loaded machine does not fail the test.
    EXPECT_GT(camera->framerate(), 5);
    camera->stop();
    int stopped_at = counter.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // One more frame is tolerated, since it may already be on its way when stop() returns; a
    // camera still running would add about six in 300 ms.
    EXPECT_LE(counter.count(), stopped_at + 1);
    renderer.close();
    EXPECT_FALSE(renderer.producer());
    // Closing is final: a closed renderer refuses a new producer instead of reopening.
    EXPECT_THROW(renderer.set_producer(camera), SIPCoreError);
}

// Members are destroyed in reverse order, so an agent lets go of its video stream before the
// transport it was built on.
struct VideoAgent {
    std::shared_ptr<RTPTransport> rtp;
    std::shared_ptr<VideoTransport> video;
};

class VideoCallTest : public ::testing::TestWithParam<std::string> {
protected:
    // Declared first so that it is set up before the log and torn down after it.
    MediaEngineGuard engine;
    std::shared_ptr<NotificationLog> log = NotificationLog::create(
        {"RTPTransportDidInitialize", "RTPVideoTransportRemoteFormatDidChange", "RTPVideoTransportReceivedKeyFrame",
         "RTPVideoTransportRequestedKeyFrame", "RTPVideoTransportMissedKeyFrame"});

    // Initialisation finishes with a notification, so the agent is handed out only after waiting
    // for it. The check is EXPECT because ASSERT needs a function that returns void.
    VideoAgent make() {
        VideoAgent agent;
        agent.rtp = RTPTransport::create();
        agent.rtp->set_INIT();
        EXPECT_TRUE(log->wait_for("RTPTransportDidInitialize", agent.rtp.get()));
        return agent;
    }

    // The caller sends `camera`; the callee sends nothing of its own (no camera).
    void connect(VideoAgent& caller, VideoAgent& callee, const std::shared_ptr<VideoCamera>& camera) {
        // A single codec on both sides leaves the negotiation no other choice than the test's
        // parameter.
        std::vector<std::string> codecs{GetParam()};
        caller.video = VideoTransport::create(caller.rtp, nullptr, 0, codecs);
        auto offer = testing::as_peer_sees_it(caller.video->get_local_media(nullptr, 0));
        // The callee is built from the offer, and the same offer is passed again when its line is
        // made, which turns that line into an answer.
        callee.video = VideoTransport::create(callee.rtp, &offer, 0, codecs);
        auto answer = testing::as_peer_sees_it(callee.video->get_local_media(&offer, 0));
        if (GetParam() == "H264") {
            auto fmtp = offer.media[0].attributes.getall("fmtp");
            ASSERT_EQ(fmtp.size(), 1u);
            EXPECT_NE(fmtp[0].find("profile-level-id="), std::string::npos);
        }
        // Both sides pass their own description first and the remote one second, so the arguments
        // swap between the two calls. The callee goes first to be receiving when the caller's
        // first frames leave.
        callee.video->start(answer, offer, 0);
        caller.video->local_video()->set_producer(camera);
        caller.video->start(offer, answer, 0);
    }
};

TEST_P(VideoCallTest, TheSyntheticCameraReachesTheOtherSidesRenderer) {
    auto caller = make();
    auto callee = make();
    auto camera = VideoCamera::create(COLORBAR_VIDEO_DEVICE, {320, 240}, 15);
    camera->start();
    connect(caller, callee, camera);
    EXPECT_EQ(caller.video->codec(), GetParam());
    FrameCounter counter;
    FrameBufferVideoRenderer renderer(counter.handler());
    renderer.set_producer(callee.video->remote_video());
    // Ten frames take about 0.7 s at 15 per second; the rest of the six seconds covers start-up
    // and the first decodable picture.
    ASSERT_TRUE(testing::wait_until([&] { return counter.count() >= 10; }, std::chrono::seconds(6)))
        << counter.count() << " frames";
    EXPECT_EQ(counter.size(), (std::pair<int, int>{320, 240}));
    EXPECT_TRUE(counter.consistent());
    EXPECT_EQ(callee.video->remote_video()->framesize(), (std::pair<int, int>{320, 240}));
    auto format = log->wait_for("RTPVideoTransportRemoteFormatDidChange", callee.video.get());
    ASSERT_TRUE(format);
    EXPECT_EQ(format->get<int>("width"), 320);
    EXPECT_TRUE(log->wait_for("RTPVideoTransportReceivedKeyFrame", callee.video.get()));
    auto stats = callee.video->statistics().as_map();
    EXPECT_GT(stats.find("rx")->as_map().find("packets")->as_int(), 0);
}

TEST_P(VideoCallTest, AKeyFrameRequestIsAnswered) {
    auto caller = make();
    auto callee = make();
    auto camera = VideoCamera::create(COLORBAR_VIDEO_DEVICE, {320, 240}, 15);
    camera->start();
    connect(caller, callee, camera);
    ASSERT_TRUE(log->wait_for("RTPVideoTransportReceivedKeyFrame", callee.video.get(), std::chrono::seconds(5)));
    // Once the start's key frames are through, the callee asks for one; the caller hears
    // the request and answers it with a key frame, as the session layer's video stream does.
    auto key_frames = [&] { return log->named("RTPVideoTransportReceivedKeyFrame", callee.video.get()).size(); };
    std::size_t before = 0;
    // Samples the count, waits 700 ms and accepts only if nothing was added. With counts 2 then 3
    // the round fails; the next one reads 3 twice and leaves before at 3, so a later fourth key
    // frame can only come after the request.
    ASSERT_TRUE(testing::wait_until(
        [&] {
            before = key_frames();
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            return key_frames() == before;
        },
        std::chrono::seconds(6)));
    callee.video->request_keyframe();
    ASSERT_TRUE(log->wait_for("RTPVideoTransportRequestedKeyFrame", caller.video.get(), std::chrono::seconds(3)));
    // The test itself plays the session layer here, since the request only surfaces as a
    // notification.
    caller.video->send_keyframe();
    EXPECT_TRUE(testing::wait_until([&] { return key_frames() > before; }, std::chrono::seconds(3)));
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoCallTest, ::testing::Values("VP8", "H264"));

TEST(VideoTransportTest, ACodecTheStackLacksIsSkipped) {
    MediaEngineGuard engine;
    auto log = NotificationLog::create({"RTPTransportDidInitialize"});
    auto rtp = RTPTransport::create();
    rtp->set_INIT();
    ASSERT_TRUE(log->wait_for("RTPTransportDidInitialize", rtp.get()));
    auto video = VideoTransport::create(rtp, nullptr, 0, {"VP9", "VP8", "H263-1998"});
    auto line = video->get_local_media(nullptr, 0);
    // An ASSERT, because the next line reads the first element.
    ASSERT_EQ(line.codec_list().size(), 1u);
    EXPECT_EQ(line.codec_list()[0].name, "VP8");
    // With no usable codec left, creation fails rather than offering an empty line.
    EXPECT_THROW(VideoTransport::create(rtp, nullptr, 0, {"VP9"}), SIPCoreError);
}

}  // namespace
}  // namespace corvane::core

namespace corvane::core {
namespace {

TEST(ZrtpMultistream, VideoFollowsTheAudioSessionsKeys) {
    MediaEngineGuard engine;
    auto log = NotificationLog::create({"RTPTransportDidInitialize", "RTPTransportZRTPSecureOn"});
    testing::AgentOptions options;
    options.encryption = "zrtp";
    auto caller = testing::AudioAgent::make(options, *log);
    auto callee = testing::AudioAgent::make(options, *log);
    testing::connect_call(caller, callee, options, options);
    // ZRTP is switched on once the audio streams are connected, and both ends must report a secure
    // state before video can follow them.
    caller.rtp->set_zrtp_enabled(true);
    callee.rtp->set_zrtp_enabled(true);
    ASSERT_TRUE(log->wait_for("RTPTransportZRTPSecureOn", caller.rtp.get(), std::chrono::seconds(6)));
    ASSERT_TRUE(log->wait_for("RTPTransportZRTPSecureOn", callee.rtp.get(), std::chrono::seconds(6)));

    auto video_rtp = [&] {
        auto rtp = RTPTransport::create(std::nullopt, 3478, std::string("zrtp"), false);
        rtp->set_INIT();
        EXPECT_TRUE(log->wait_for("RTPTransportDidInitialize", rtp.get()));
        return rtp;
    };
    auto caller_rtp = video_rtp(), callee_rtp = video_rtp();
    auto caller_video = VideoTransport::create(caller_rtp, nullptr, 0, {"VP8"});
    auto offer = testing::as_peer_sees_it(caller_video->get_local_media(nullptr, 0));
    auto callee_video = VideoTransport::create(callee_rtp, &offer, 0, {"VP8"});
    auto answer = testing::as_peer_sees_it(callee_video->get_local_media(&offer, 0));
    callee_video->start(answer, offer, 0);
    caller_video->start(offer, answer, 0);
    // Without an active master there is nothing to follow.
    EXPECT_THROW(caller_rtp->set_zrtp_enabled(true, callee_rtp), SIPCoreError);
    // Each video transport follows the audio transport of its own side, never the other party's.
    caller_rtp->set_zrtp_enabled(true, caller.rtp);
    callee_rtp->set_zrtp_enabled(true, callee.rtp);
    EXPECT_TRUE(log->wait_for("RTPTransportZRTPSecureOn", caller_rtp.get(), std::chrono::seconds(6)));
    EXPECT_TRUE(log->wait_for("RTPTransportZRTPSecureOn", callee_rtp.get(), std::chrono::seconds(6)));
    EXPECT_TRUE(caller_rtp->zrtp_active());
    // The streams stop while the audio transports they follow still exist.
    caller_video->stop();
    callee_video->stop();
}

}  // namespace
}  // namespace corvane::core
