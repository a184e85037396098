// WAV files on mixer slots: a player that produces a file's audio into its slot once, and a
// recorder that writes what is mixed for its slot into a file.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/media/mixer.h"

struct _MSFilter;

namespace corvane::core {

// Plays the file once from start(). When it has played to its end the file posts
// WaveFileDidFinishPlaying (sender the file); its slot stays until stop().
class WaveFile final : public Object {
public:
    // SIPCoreError when the file cannot be read as a WAV file.
    static std::shared_ptr<WaveFile> create(std::shared_ptr<AudioMixer> mixer, std::string filename);
    ~WaveFile() override;

    const std::shared_ptr<AudioMixer>& mixer() const { return mixer_; }
    const std::string& filename() const { return filename_; }
    // Percent of the file's level; ValueError when negative.
    int volume() const;
    void set_volume(int volume);

    // SIPCoreError when the file cannot be played; starting twice does nothing more.
    void start();
    void stop();
    std::optional<int> slot() const;
    bool is_active() const { return slot().has_value(); }

    std::string repr() const override;

private:
    WaveFile(std::shared_ptr<AudioMixer> mixer, std::string filename);
    static void on_filter_event(void* user, _MSFilter* filter, unsigned int id, void* arg);

    std::shared_ptr<AudioMixer> mixer_;
    std::string filename_;
    mutable std::mutex mutex_;
    int volume_ = 100;
    std::optional<int> slot_;
    std::vector<_MSFilter*> chain_;  // player first
    std::shared_ptr<std::weak_ptr<WaveFile>> self_for_events_;
};

// Records what is mixed for its slot into a mono WAV file at the mixer's rate. An existing
// file is replaced, not appended to.
class RecordingWaveFile final : public Object {
public:
    static std::shared_ptr<RecordingWaveFile> create(std::shared_ptr<AudioMixer> mixer, std::string filename);
    ~RecordingWaveFile() override;

    const std::shared_ptr<AudioMixer>& mixer() const { return mixer_; }
    const std::string& filename() const { return filename_; }

    // SIPCoreError when the file cannot be written; once per recording.
    void start();
    // Finishes the file; nothing when not recording.
    void stop();
    std::optional<int> slot() const;
    bool is_active() const { return slot().has_value(); }

    std::string repr() const override;

private:
    RecordingWaveFile(std::shared_ptr<AudioMixer> mixer, std::string filename);

    std::shared_ptr<AudioMixer> mixer_;
    std::string filename_;
    mutable std::mutex mutex_;
    bool used_ = false;
    std::optional<int> slot_;
    _MSFilter* reader_ = nullptr;
    _MSFilter* recorder_ = nullptr;
};

}  // namespace corvane::core
