// The directional mixer's engine: numbered slots, a connection matrix, and the filters and
// sound cards through which mediastreamer2 graphs on other tickers feed and drain slots.
// Private to the media core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

struct _MSFilter;
struct _MSFilterDesc;
struct _MSSndCard;
struct _MSFactory;

namespace corvane::core::media_detail {

// Mono 16-bit audio at one rate, mixed in frames of 10 ms.
class MixerCore {
public:
    enum class SlotKind {
        // A port feeds the slot (write) and drains what is mixed for it (read).
        Port,
        // What is mixed for the slot comes out of it again one frame later: a bridge's
        // multiplexer and demultiplexer.
        Loopback,
    };

    explicit MixerCore(int sample_rate);

    int sample_rate() const { return rate_; }
    int frame_samples() const { return frame_; }

    // The smallest free slot number from 1 (slot 0 is made with the core).
    int add_slot(SlotKind kind);
    // Frees the slot and every connection from or to it; an unknown slot does nothing.
    void remove_slot(int slot);
    bool has_slot(int slot) const;

    // Producer slot to consumer slot; false when either slot does not exist.
    bool connect(int source, int destination);
    void disconnect(int source, int destination);
    std::vector<std::pair<int, int>> connections() const;

    // The port side of a slot: what the port produced, and what was mixed for it. The
    // mixed audio is kept only while the port reads (set_reading), at most ~120 ms of it.
    void write(int slot, const int16_t* samples, std::size_t count);
    std::size_t read(int slot, int16_t* out, std::size_t max);
    std::size_t readable(int slot) const;
    void set_reading(int slot, bool reading);
    // A factor applied to what the slot produces (0 silences it).
    void set_gain(int slot, float gain);
    // A factor applied to what is mixed for the slot.
    void set_output_gain(int slot, float gain);

    // Mixes one frame: every consumer gets the sum of the producers connected to it.
    void tick();

private:
    struct Ring {
        std::vector<int16_t> data;
        std::size_t head = 0;  // index of the oldest sample
        std::size_t size = 0;
        void push(const int16_t* samples, std::size_t count);
        std::size_t pop(int16_t* out, std::size_t max);
    };
    struct Slot {
        SlotKind kind = SlotKind::Port;
        Ring produced;
        Ring mixed;
        std::vector<int16_t> loop;  // last frame mixed for a loopback slot
        std::vector<int> sources;   // producer slots connected to this consumer
        bool reading = false;
        float gain = 1.0f;
        float output_gain = 1.0f;
    };
    Slot* slot_locked(int slot) const;

    const int rate_;
    const int frame_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<int16_t> scratch_;
    std::vector<int32_t> sum_;
};

// Which slot of which core a filter or card serves. The core may die first: the filters
// then produce nothing and drop what they get.
struct SlotHandle {
    std::weak_ptr<MixerCore> core;
    int slot = 0;
};

// A sink: what reaches its input is written into the slot.
_MSFilter* create_slot_writer(_MSFactory* factory, SlotHandle handle);
// A source: what is mixed for the slot comes out of it.
_MSFilter* create_slot_reader(_MSFactory* factory, SlotHandle handle);
// A source that makes the core mix one frame on every tick of its ticker.
_MSFilter* create_mixer_clock(_MSFactory* factory, std::weak_ptr<MixerCore> core);
// A sound card whose capture is the slot's mix and whose playback feeds the slot: how an
// AudioStream is put on a mixer slot without re-plumbing its graph. The caller holds one
// reference (ms_snd_card_unref).
_MSSndCard* create_slot_card(_MSFactory* factory, SlotHandle handle);

}  // namespace corvane::core::media_detail
