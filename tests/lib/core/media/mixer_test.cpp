/*
 * Checks the audio mixer by ear: players feed known sine tones into it, recorders write what
 * reaches them, and the tones found in the recordings show which connections carried sound. The
 * fixture supplies the engine, a scratch directory and a mixer without sound devices, so audio
 * runs in real time and the tests sleep while it flows. Slots exist only between start and stop,
 * so players, recorders and ports are started before they are connected. Other cases cover device
 * selection, volume, the end of playback and files that cannot be used.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "core/media/mixer.h"
#include "core/media/wave.h"
#include "media_support.h"

namespace corvane::core {
namespace {

using testing::detect_tones;
using testing::MediaEngineGuard;
using testing::NotificationLog;
using testing::read_wav;
using testing::TempDir;
using testing::write_tone_wav;

constexpr int rate = 16000;
// Ascending order matters: heard reports tones in this order and the tests compare whole vectors.
const std::vector<double> tones{440, 1000, 1850};

class MixerTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the engine exists before the
    // mixer is created and is shut down after the fixture has let go of it.
    MediaEngineGuard engine;
    TempDir dir;

    std::shared_ptr<AudioMixer> mixer = AudioMixer::create(std::nullopt, std::nullopt, rate, 0);

    // The default 10 seconds far outlast the 400 ms recordings, so a player does not run dry
    // during a test. The file is named after the whole part of the frequency, so two players of
    // one frequency in a test would share a file.
    std::shared_ptr<WaveFile> tone_player(double frequency, double seconds = 10) {
        std::string path = dir.file("tone" + std::to_string(static_cast<int>(frequency)) + ".wav");
        write_tone_wav(path, {frequency}, rate, seconds);
        auto file = WaveFile::create(mixer, path);
        file->start();
        return file;
    }

    // Records every given recorder for about `ms` milliseconds of mixed audio, then stops them.
    static void record(const std::vector<std::shared_ptr<RecordingWaveFile>>& recorders, int ms) {
        for (auto& r : recorders) r->start();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        for (auto& r : recorders) r->stop();
    }

    // The tones heard in a recording, ignoring its first 100 ms (connections settle).
    static std::vector<double> heard(const std::string& path) {
        auto wave = read_wav(path);
        EXPECT_EQ(wave.rate, rate);
        std::vector<int16_t> tail;
        // At 16000 Hz this drops 1600 samples. A recording no longer than that leaves the tail
        // empty, which counts as no tones heard.
        if (wave.samples.size() > static_cast<std::size_t>(rate / 10))
            tail.assign(wave.samples.begin() + rate / 10, wave.samples.end());
        return detect_tones(tail, rate, tones);
    }
};

// Each case: which players (by tone) each recorder is connected to.
struct Routing {
    // Used both in the names of the recording files and in failure messages, so it must differ
    // between rows.
    std::string name;
    std::vector<std::vector<int>> sources_of_consumer;  // per recorder: indices into tones
};

// Three players run throughout while each row of the table gets fresh recorders. For the row {{0,
// 2}, {}, {1}}, the first recorder must hear 440 and 1850, the second nothing and the third 1000.
TEST_F(MixerTest, RoutesExactlyAsConnectedAndRewiresWhileRunningFromAnotherThread) {
    std::vector<std::shared_ptr<WaveFile>> players;
    for (double f : tones) players.push_back(tone_player(f));

    const std::vector<Routing> table = {
        {"each its own", {{0}, {1}, {2}}},
        {"one hears two, one hears none", {{0, 2}, {}, {1}}},
        {"all to the first", {{0, 1, 2}, {0}, {}}},
    };
    // Holds the connections of the row before as slot pairs, because its recorders are gone by the
    // time they are disconnected.
    std::vector<std::pair<int, int>> previous;
    for (const auto& routing : table) {
        std::vector<std::shared_ptr<RecordingWaveFile>> recorders;
        for (std::size_t i = 0; i < routing.sources_of_consumer.size(); ++i)
            recorders.push_back(RecordingWaveFile::create(mixer, dir.file(routing.name + std::to_string(i) + ".wav")));
        for (auto& r : recorders) r->start();
        // The players keep playing; another thread moves their connections to the new table.
        std::thread rewire([&] {
            // Old pairs go before new ones are made: if a new recorder has been given an old one's
            // slot number, disconnecting later would cut its fresh connection.
            for (auto [src, dst] : previous) mixer->disconnect_slots(src, dst);
            previous.clear();
            for (std::size_t i = 0; i < recorders.size(); ++i)
                for (int p : routing.sources_of_consumer[i]) {
                    int src = *players[p]->slot(), dst = *recorders[i]->slot();
                    mixer->connect_slots(src, dst);
                    previous.emplace_back(src, dst);
                }
        });
        // Joining first means the 400 ms start with the routing in place, and `previous` and the
        // recorders are touched by one thread at a time.
        rewire.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        for (auto& r : recorders) r->stop();
        for (std::size_t i = 0; i < recorders.size(); ++i) {
            std::vector<double> expected;
            for (int p : routing.sources_of_consumer[i]) expected.push_back(tones[p]);
            // The table may list players in any order, while heard returns ascending tones.
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(heard(recorders[i]->filename()), expected) << routing.name << ", consumer " << i;
        }
    }
}

TEST_F(MixerTest, ConnectionsAreDirected) {
    auto player = tone_player(1000);
    auto rec_a = RecordingWaveFile::create(mixer, dir.file("a.wav"));
    auto rec_b = RecordingWaveFile::create(mixer, dir.file("b.wav"));
    rec_a->start();
    rec_b->start();
    mixer->connect_slots(*player->slot(), *rec_a->slot());
    // b is connected *to* the player, which lets the player hear b, not b hear the player.
    mixer->connect_slots(*rec_b->slot(), *player->slot());
    // The two connections run in opposite directions through the player's slot, and each counts as
    // its own entry.
    EXPECT_EQ(mixer->connections().size(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    rec_a->stop();
    rec_b->stop();
    EXPECT_EQ(heard(rec_a->filename()), std::vector<double>{1000});
    EXPECT_EQ(heard(rec_b->filename()), std::vector<double>{});
}

// Both players reach the recorder only through the port, so hearing both tones proves that the
// port mixes its inputs and passes them on.
TEST_F(MixerTest, AMixerPortPassesOnWhatIsMixedIntoIt) {
    auto low = tone_player(440);
    auto high = tone_player(1850);
    MixerPort port(mixer);
    EXPECT_FALSE(port.slot());
    port.start();
    ASSERT_TRUE(port.slot());
    auto recorder = RecordingWaveFile::create(mixer, dir.file("port.wav"));
    recorder->start();
    mixer->connect_slots(*low->slot(), *port.slot());
    mixer->connect_slots(*high->slot(), *port.slot());
    mixer->connect_slots(*port.slot(), *recorder->slot());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    recorder->stop();
    EXPECT_EQ(heard(recorder->filename()), (std::vector<double>{440, 1850}));
    // Kept aside because the port no longer reports a slot once stopped.
    int slot = *port.slot();
    port.stop();
    EXPECT_FALSE(port.slot());
    // A stopped port's slot: disconnecting is harmless, connecting is refused.
    mixer->disconnect_slots(*low->slot(), slot);
    EXPECT_THROW(mixer->connect_slots(*low->slot(), slot), SIPCoreError);
    for (auto [src, dst] : mixer->connections()) EXPECT_NE(dst, slot);
}

// input_device gives the name that was asked for, real_input_device the device actually in use;
// here "system_default" ends up as the dummy. A mixer created without devices reports no real
// input at all.
TEST_F(MixerTest, SlotZeroIsTheSoundDevice) {
    EXPECT_EQ(mixer->real_input_device(), std::nullopt);
    auto device_mixer = AudioMixer::create("system_default", DUMMY_AUDIO_DEVICE, 48000, 2);
    EXPECT_EQ(device_mixer->input_device(), "system_default");
    EXPECT_EQ(device_mixer->real_input_device(), DUMMY_AUDIO_DEVICE);
    EXPECT_EQ(device_mixer->real_output_device(), DUMMY_AUDIO_DEVICE);
    EXPECT_EQ(device_mixer->ec_tail_length(), 2);
    // The lambda writes the file while the arguments are being evaluated, so it exists by the time
    // create opens it.
    auto file = WaveFile::create(device_mixer, [&] {
        write_tone_wav(dir.file("t.wav"), {440}, 48000, 1);
        return dir.file("t.wav");
    }());
    file->start();
    device_mixer->connect_slots(*file->slot(), 0);
    device_mixer->connect_slots(0, *file->slot());
    device_mixer->disconnect_slots(0, *file->slot());
    // Both directions to slot 0 were connected and one was removed; the remaining pair shows that
    // only the named direction was cut.
    EXPECT_EQ(device_mixer->connections(), (std::vector<std::pair<int, int>>{{*file->slot(), 0}}));
}

TEST_F(MixerTest, ADeviceThatCannotBeOpenedIsAClearErrorAndTheDummyStaysUsable) {
    try {
        AudioMixer::create("No such card", std::nullopt, rate, 0);
        // Reached only when create does not throw, so a missing error fails the test instead of
        // passing unnoticed.
        FAIL() << "no error";
    } catch (const SIPCoreError& e) {
        EXPECT_STREQ(e.what(), "Audio device not found: 'No such card'");
    }
    auto device_mixer = AudioMixer::create(DUMMY_AUDIO_DEVICE, DUMMY_AUDIO_DEVICE, rate, 0);
    // A failed switch must leave the mixer on the devices it had, which the next two checks
    // confirm.
    EXPECT_THROW(device_mixer->set_sound_devices(std::nullopt, "No such card", 0), SIPCoreError);
    EXPECT_EQ(device_mixer->output_device(), DUMMY_AUDIO_DEVICE);
    EXPECT_EQ(device_mixer->real_output_device(), DUMMY_AUDIO_DEVICE);
    device_mixer->set_sound_devices(std::nullopt, std::nullopt, 0);
    EXPECT_EQ(device_mixer->real_input_device(), std::nullopt);
    // Not every sample rate is accepted: 22050 must be refused even with no sound device involved.
    EXPECT_THROW(AudioMixer::create(std::nullopt, std::nullopt, 22050, 0), SIPCoreError);
}

TEST_F(MixerTest, MuteAndVolume) {
    EXPECT_FALSE(mixer->muted());
    mixer->set_muted(true);
    EXPECT_TRUE(mixer->muted());
    mixer->set_output_volume(0);
    EXPECT_EQ(mixer->output_volume(), 0);
    EXPECT_THROW(mixer->set_output_volume(101), ValueError);
    EXPECT_NE(mixer->repr().find("<AudioMixer"), std::string::npos);
}

TEST_F(MixerTest, AWaveFileTellsWhenItHasPlayed) {
    // Created before playback starts, so the notification cannot slip past before anyone listens.
    auto log = NotificationLog::create({"WaveFileDidFinishPlaying"});
    std::string path = dir.file("short.wav");
    write_tone_wav(path, {1000}, 8000, 0.2);  // another rate than the mixer's: resampled
    auto file = WaveFile::create(mixer, path);
    auto recorder = RecordingWaveFile::create(mixer, dir.file("short-rec.wav"));
    recorder->start();
    file->start();
    ASSERT_TRUE(file->slot());
    mixer->connect_slots(*file->slot(), *recorder->slot());
    // Filtering by sender makes sure that the notification comes from this very file.
    auto done = log->wait_for("WaveFileDidFinishPlaying", file.get());
    ASSERT_TRUE(done);
    EXPECT_TRUE(file->is_active());  // the slot stays until stop
    file->stop();
    EXPECT_FALSE(file->slot());
    recorder->stop();
    auto wave = read_wav(recorder->filename());
    // The recording also holds silence around the 0.2 s tone, which lowers the figure by the
    // square of the tone's share. Amplitude 6000 gives about 9e6 for an unbroken tone and 2.25e6
    // when it fills half the recording, so the limit asks for roughly a third.
    EXPECT_GT(testing::tone_power(wave.samples, rate, 1000), 1e6);
}

TEST_F(MixerTest, AWaveFileRefusesWhatIsNoWaveFile) {
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // create reads it.
    std::ofstream(dir.file("text.wav")) << "hello, this is not audio";
    EXPECT_THROW(WaveFile::create(mixer, dir.file("text.wav")), SIPCoreError);
    EXPECT_THROW(WaveFile::create(mixer, dir.file("missing.wav")), SIPCoreError);
}

TEST_F(MixerTest, ARecordingReplacesAnExistingFile) {
    std::string path = dir.file("old.wav");
    // Three seconds make 48000 samples, while the new recording of about 0.4 s has some 6400. The
    // limits below, 32000 and 800, tell replacement from appending and from an empty file while
    // allowing for uneven timing.
    write_tone_wav(path, {440}, rate, 3);
    auto recorder = RecordingWaveFile::create(mixer, path);
    recorder->start();
    EXPECT_TRUE(recorder->is_active());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    recorder->stop();
    EXPECT_FALSE(recorder->is_active());
    auto wave = read_wav(path);
    EXPECT_EQ(wave.rate, rate);
    EXPECT_LT(wave.samples.size(), static_cast<std::size_t>(2 * rate));  // not 3 s of old audio plus new
    EXPECT_GT(wave.samples.size(), static_cast<std::size_t>(rate / 20));
    EXPECT_THROW(recorder->start(), SIPCoreError);  // once per recording
    // Create and start share one expression, so the error may come from either.
    EXPECT_THROW(RecordingWaveFile::create(mixer, dir.file("no/such/dir/x.wav"))->start(), SIPCoreError);
}

}  // namespace
}  // namespace corvane::core
