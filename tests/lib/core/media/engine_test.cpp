/*
 * Checks the media engine's settings and device lists without setting up a call, and the route by
 * which media events are delivered. Most tests hold a guard that keeps one engine running for
 * their own scope, which matters because a second engine is refused and one test needs none at
 * all. The later tests swap the poster behind post_media_event, a setting shared by the whole
 * process, and put it back.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/media/engine.h"
#include "core/media/events.h"
#include "media_support.h"

namespace corvane::core {
namespace {

using testing::MediaEngineGuard;
using testing::NotificationLog;

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The engine lists its codecs as Bytes; as strings they can go through contains.
std::vector<std::string> texts(const std::vector<Bytes>& list) {
    std::vector<std::string> out;
    for (auto& b : list) out.push_back(b.data);
    return out;
}

TEST(MediaEngine, ListsTheDummySoundDeviceAndTheSyntheticCamera) {
    MediaEngineGuard engine;
    EXPECT_TRUE(contains(engine->input_devices(), DUMMY_AUDIO_DEVICE));
    EXPECT_TRUE(contains(engine->output_devices(), DUMMY_AUDIO_DEVICE));
    EXPECT_TRUE(contains(engine->video_devices(), COLORBAR_VIDEO_DEVICE));

    // Created after the engine is up, so the exact count below covers the change made here and not
    // the start.
    auto log = NotificationLog::create({"VideoDevicesDidChange"});
    // Events carry this object as their sender, which the test checks further down.
    engine->set_event_sender(*engine.engine());
    engine->set_enable_colorbar_device(false);
    EXPECT_FALSE(contains(engine->video_devices(), COLORBAR_VIDEO_DEVICE));
    auto changes = log->named("VideoDevicesDidChange");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0]->sender.is(*engine.engine()));
    // Compares sizes only: the old list has exactly one device more than the new one, the camera
    // just switched off.
    EXPECT_EQ(changes[0]->record().get("old_devices").as_list().size(),
              changes[0]->record().get("new_devices").as_list().size() + 1);
}

TEST(MediaEngine, RefreshWithoutChangePostsNothing) {
    MediaEngineGuard engine;
    auto log = NotificationLog::create({"AudioDevicesDidChange", "DefaultAudioDeviceDidChange"});
    // The devices are the same as at the start, so neither the list nor the default may be
    // announced.
    engine->refresh_sound_devices();
    EXPECT_TRUE(log->all().empty());
    EXPECT_TRUE(contains(engine->input_devices(), DUMMY_AUDIO_DEVICE));
}

TEST(MediaEngine, OffersTheCodecsOfTheStackInItsOrder) {
    MediaEngineGuard engine;
    auto audio = texts(engine->available_codecs());
    for (const char* name : {"opus", "G722", "speex", "PCMU", "PCMA", "GSM"}) EXPECT_TRUE(contains(audio, name)) << name;
    // Compares positions. A missing PCMU would give end() and pass here, which is why the presence
    // of each name is checked first.
    EXPECT_LT(std::find(audio.begin(), audio.end(), "opus"), std::find(audio.begin(), audio.end(), "PCMU"));
    auto video = texts(engine->available_video_codecs());
    EXPECT_TRUE(contains(video, "VP8"));
    EXPECT_TRUE(contains(video, "H264"));
    EXPECT_FALSE(contains(video, "VP9"));
}

TEST(MediaEngine, SkipsCodecsTheStackLacks) {
    MediaEngineGuard engine;
    // Unknown names drop out, the case is corrected and the repeated opus is kept once: five names
    // become opus and PCMU, in the order given.
    engine->set_codecs({"iLBC", "opus", "AMR-WB", "pcmu", "opus"});
    EXPECT_EQ(engine->codecs(), (std::vector<std::string>{"opus", "PCMU"}));
    engine->set_video_codecs({"VP9", "H263-1998", "VP8"});
    EXPECT_EQ(engine->video_codecs(), (std::vector<std::string>{"VP8"}));
}

TEST(MediaEngine, StartDefaultsPassTheSameFilter) {
    // H263-1998 only decodes here, so it is not among the enabled video codecs.
    MediaEngineGuard engine;
    // No codecs were set here, so these are the engine's own defaults after the filter.
    EXPECT_EQ(engine->codecs(), (std::vector<std::string>{"G722", "speex", "PCMU", "PCMA"}));
    EXPECT_EQ(engine->video_codecs(), (std::vector<std::string>{"H264", "VP8"}));
}

TEST(MediaEngine, RefusesBadSettings) {
    MediaEngineGuard engine;
    // The three ranges fail for different reasons: an empty one, a start at port 0 and an end
    // above 65535.
    EXPECT_THROW(engine->set_rtp_port_range(5000, 5000), SIPCoreError);
    EXPECT_THROW(engine->set_rtp_port_range(0, 100), SIPCoreError);
    EXPECT_THROW(engine->set_rtp_port_range(100, 70000), SIPCoreError);
    engine->set_rtp_port_range(30000, 30100);
    EXPECT_EQ(engine->rtp_port_range(), (std::pair<int, int>{30000, 30100}));
    EXPECT_THROW(engine->set_h264_options("extended", "3.1"), SIPCoreError);
    EXPECT_THROW(engine->set_h264_options("main", "three"), SIPCoreError);
    engine->set_h264_options("main", "4.0");
    EXPECT_EQ(engine->video_options().h264_profile, "main");
    EXPECT_THROW(engine->set_video_options({0, 480}, 15, std::nullopt), SIPCoreError);
}

TEST(MediaEngine, OnlyOneRunsAtATime) {
    MediaEngineGuard engine;
    EXPECT_EQ(MediaEngine::current(), engine.engine());
    // The guard's engine is still running at this point, which is what makes create throw.
    EXPECT_THROW(MediaEngine::create(), SIPCoreError);
}

// Has no guard on purpose. It holds only while no other test leaves an engine running.
TEST(MediaEngine, NoneRunningIsAClearError) {
    try {
        MediaEngine::current();
        FAIL() << "no error";
    } catch (const SIPCoreError& e) {
        EXPECT_STREQ(e.what(), "The media engine is not running");
    }
}

// The engine replaces the poster to move events into its own thread.
class RecordingPoster final : public MediaEventPoster {
public:
    // Keeps the name and drops the sender and the data; it passes nothing on, so the log stays
    // empty while this poster is installed.
    void post(std::string name, ObjectRef sender, Value data) override { names.push_back(name); }
    std::vector<std::string> names;
};

TEST(MediaEventPoster, AnInstalledPosterReceivesTheEvents) {
    auto poster = std::make_shared<RecordingPoster>();
    MediaEventPoster::install(poster);
    auto log = NotificationLog::create({"SomethingHappened"});
    post_media_event("SomethingHappened", UnknownSender);
    // Puts back the default delivery, which the second post relies on. A poster left installed
    // would take the events of later tests too.
    MediaEventPoster::install(nullptr);
    EXPECT_EQ(poster->names, std::vector<std::string>{"SomethingHappened"});
    EXPECT_TRUE(log->all().empty());
    post_media_event("SomethingHappened", UnknownSender);
    EXPECT_EQ(log->all().size(), 1u);
}

}  // namespace
}  // namespace corvane::core
