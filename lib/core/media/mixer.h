// The directional audio mixer and its ports.
//
// A mixer has numbered slots; slot 0 is its sound device (the microphone produces into it,
// the speaker consumes from it). Audio leaving a producer slot reaches exactly the consumer
// slots it is connected to: connect_slots(a, b) lets b hear a, and says nothing about a
// hearing b. Every method may be called from any thread, also while audio flows.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "foundation/object.h"

struct _MSFilter;
struct _MSTicker;
struct _MSSndCard;

namespace corvane::core {

class MediaEngine;
namespace media_detail {
class MixerCore;
}

class AudioMixer final : public Object {
public:
    // A device is a listed name, "system_default" or none. Sample rates: 16000, 32000,
    // 44100, 48000. SIPCoreError when the rate is refused or a device cannot be opened.
    static std::shared_ptr<AudioMixer> create(std::optional<std::string> input_device,
                                              std::optional<std::string> output_device, int sample_rate,
                                              int ec_tail_length);
    ~AudioMixer() override;

    // The devices as asked for, and the devices in use (listed names, none for none).
    std::optional<std::string> input_device() const;
    std::optional<std::string> output_device() const;
    std::optional<std::string> real_input_device() const;
    std::optional<std::string> real_output_device() const;
    int sample_rate() const { return sample_rate_; }
    int ec_tail_length() const;

    // Silences the sound device's input.
    bool muted() const;
    void set_muted(bool muted);
    // 0 to 100, the level of the sound device's output; ValueError outside.
    int output_volume() const;
    void set_output_volume(int volume);

    // Opens other devices; on failure the old ones stay (SIPCoreError).
    void set_sound_devices(std::optional<std::string> input_device, std::optional<std::string> output_device,
                           int ec_tail_length);

    // SIPCoreError when either slot does not exist; connecting twice does nothing more.
    void connect_slots(int source, int destination);
    // Harmless for a pair that is not connected or a slot that no longer exists.
    void disconnect_slots(int source, int destination);
    // Every (producer, consumer) pair connected, in order.
    std::vector<std::pair<int, int>> connections() const;

    std::string repr() const override;

    // For the core's ports.
    const std::shared_ptr<MediaEngine>& engine() const { return engine_; }
    const std::shared_ptr<media_detail::MixerCore>& core() const { return core_; }
    // Attaches or detaches a graph (by one of its sources) to the mixer's clock.
    void attach(_MSFilter* source);
    void detach(_MSFilter* source);

private:
    AudioMixer(std::shared_ptr<MediaEngine> engine, int sample_rate);

    struct DeviceGraph;
    std::unique_ptr<DeviceGraph> open_devices(const std::optional<std::string>& input,
                                              const std::optional<std::string>& output);
    void close_devices(std::unique_ptr<DeviceGraph> graph);

    std::shared_ptr<MediaEngine> engine_;
    const int sample_rate_;
    std::shared_ptr<media_detail::MixerCore> core_;
    _MSTicker* ticker_ = nullptr;
    _MSFilter* clock_ = nullptr;

    mutable std::mutex mutex_;
    std::optional<std::string> input_device_, output_device_;
    int ec_tail_length_ = 0;
    bool muted_ = false;
    int output_volume_ = 100;
    std::unique_ptr<DeviceGraph> devices_;
};

// A slot of its own with nothing behind it: what is mixed into it comes out of it again.
// Bridges use two as their multiplexer and demultiplexer.
class MixerPort final : public Object {
public:
    explicit MixerPort(std::shared_ptr<AudioMixer> mixer);
    ~MixerPort() override;

    const std::shared_ptr<AudioMixer>& mixer() const { return mixer_; }
    void start();
    void stop();
    // The slot while started, else none.
    std::optional<int> slot() const;
    bool is_active() const { return slot().has_value(); }

    std::string repr() const override;

private:
    std::shared_ptr<AudioMixer> mixer_;
    mutable std::mutex mutex_;
    std::optional<int> slot_;
};

}  // namespace corvane::core
