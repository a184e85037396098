/*
 * Mixes mono 16-bit audio between numbered slots and gives mediastreamer2 graphs access to them
 * through filters or a sound card. Writer filters push samples into a slot's produced ring; the
 * clock filter calls tick(), which takes one frame per producer, sums it for the connected
 * consumers and leaves the result in their mixed rings, where reader filters fetch it. One mutex
 * in the core guards the slots, so ports on different tickers may feed and drain them. Filters
 * hold the core weakly, and the create functions fill in their handle right after creation, before
 * a graph runs them.
 */
#include "core/media/mixer_core.h"

#include <mediastreamer2/msfactory.h>
#include <mediastreamer2/msfilter.h>
#include <mediastreamer2/mssndcard.h>
#include <mediastreamer2/msticker.h>

#include <algorithm>
#include <cstring>

namespace corvane::core::media_detail {

namespace {
// Mixed audio waiting for a port that reads slowly is capped at this many frames; older
// audio is dropped, so latency stays bounded when two tickers drift apart.
constexpr std::size_t max_buffered_frames = 12;
}  // namespace

// Keeps the newest samples and drops the oldest. At 16000 Hz the ring holds 1920 samples: with
// 1900 waiting, a push of 160 drops 140, which leaves 1760, and the new frame brings it back to
// 1920.
void MixerCore::Ring::push(const int16_t* samples, std::size_t count) {
    const std::size_t cap = data.size();
    if (cap == 0) return;
    // A block longer than the ring is first cut to its last cap samples; otherwise drop could
    // exceed size, and size would wrap below zero.
    if (count >= cap) {
        samples += count - cap;
        count = cap;
    }
    if (size + count > cap) {
        std::size_t drop = size + count - cap;
        head = (head + drop) % cap;
        size -= drop;
    }
    std::size_t tail = (head + size) % cap;
    for (std::size_t i = 0; i < count; ++i) data[(tail + i) % cap] = samples[i];
    size += count;
}

// Gives at most what is there and does not pad, so the caller must look at the count or clear its
// buffer beforehand, as tick() does.
std::size_t MixerCore::Ring::pop(int16_t* out, std::size_t max) {
    const std::size_t cap = data.size();
    std::size_t n = std::min(max, size);
    for (std::size_t i = 0; i < n; ++i) out[i] = data[(head + i) % cap];
    if (cap) head = (head + n) % cap;
    size -= n;
    return n;
}

// A frame is a hundredth of a second, 160 samples at 16000 Hz. Slot 0 is made here so that it
// exists before the core is shared, and add_slot() relies on it when it starts counting at 1.
MixerCore::MixerCore(int sample_rate)
    : rate_(sample_rate), frame_(sample_rate / 100), scratch_(frame_), sum_(frame_) {
    add_slot(SlotKind::Port);
}

// The caller holds mutex_, and the pointer is good only until it lets go, because remove_slot()
// may free the slot after that.
MixerCore::Slot* MixerCore::slot_locked(int slot) const {
    if (slot < 0 || static_cast<std::size_t>(slot) >= slots_.size()) return nullptr;
    return slots_[slot].get();
}

int MixerCore::add_slot(SlotKind kind) {
    auto made = std::make_unique<Slot>();
    made->kind = kind;
    made->produced.data.resize(frame_ * max_buffered_frames);
    made->mixed.data.resize(frame_ * max_buffered_frames);
    made->loop.assign(frame_, 0);
    std::lock_guard lock(mutex_);
    // Index 0 goes only to the constructor's call, when the vector is empty. With 0, 1 and 3 in
    // use the search stops at 2; with no gap the vector grows by one.
    std::size_t index = slots_.empty() ? 0 : 1;
    while (index < slots_.size() && slots_[index]) ++index;
    if (index == slots_.size()) slots_.emplace_back();
    slots_[index] = std::move(made);
    return static_cast<int>(index);
}

void MixerCore::remove_slot(int slot) {
    std::lock_guard lock(mutex_);
    // Slot 0 is refused too: it lasts as long as the core.
    if (slot <= 0 || !slot_locked(slot)) return;
    slots_[slot].reset();
    // Numbers are reused, so a leftover source entry would connect the next owner of this number
    // to consumers it was not joined to.
    for (auto& other : slots_)
        if (other) std::erase(other->sources, slot);
}

bool MixerCore::has_slot(int slot) const {
    std::lock_guard lock(mutex_);
    return slot_locked(slot) != nullptr;
}

bool MixerCore::connect(int source, int destination) {
    std::lock_guard lock(mutex_);
    Slot* dst = slot_locked(destination);
    if (!dst || !slot_locked(source)) return false;
    // A source listed twice would be added twice into the sum and come out louder.
    if (std::find(dst->sources.begin(), dst->sources.end(), source) == dst->sources.end())
        dst->sources.push_back(source);
    return true;
}

void MixerCore::disconnect(int source, int destination) {
    std::lock_guard lock(mutex_);
    if (Slot* dst = slot_locked(destination)) std::erase(dst->sources, source);
}

std::vector<std::pair<int, int>> MixerCore::connections() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<int, int>> out;
    for (std::size_t d = 0; d < slots_.size(); ++d)
        if (slots_[d])
            for (int s : slots_[d]->sources) out.emplace_back(s, static_cast<int>(d));
    std::sort(out.begin(), out.end());
    return out;
}

void MixerCore::write(int slot, const int16_t* samples, std::size_t count) {
    std::lock_guard lock(mutex_);
    // A loopback slot takes its output from loop, so samples written to one are ignored.
    if (Slot* s = slot_locked(slot); s && s->kind == SlotKind::Port) s->produced.push(samples, count);
}

std::size_t MixerCore::read(int slot, int16_t* out, std::size_t max) {
    std::lock_guard lock(mutex_);
    Slot* s = slot_locked(slot);
    return s ? s->mixed.pop(out, max) : 0;
}

std::size_t MixerCore::readable(int slot) const {
    std::lock_guard lock(mutex_);
    Slot* s = slot_locked(slot);
    return s ? s->mixed.size : 0;
}

void MixerCore::set_reading(int slot, bool reading) {
    std::lock_guard lock(mutex_);
    if (Slot* s = slot_locked(slot)) {
        s->reading = reading;
        // Emptying needs no change to head, since push() finds its place from head and size. A
        // reader that starts again gets no stale audio.
        if (!reading) s->mixed.size = 0;
    }
}

void MixerCore::set_gain(int slot, float gain) {
    std::lock_guard lock(mutex_);
    if (Slot* s = slot_locked(slot)) s->gain = gain;
}

void MixerCore::set_output_gain(int slot, float gain) {
    std::lock_guard lock(mutex_);
    if (Slot* s = slot_locked(slot)) s->output_gain = gain;
}

// Works in two passes under one lock. The producers are all sampled before a consumer is mixed, so
// slot order does not affect the result, and a loopback slot gives out what the previous tick
// stored: two loopback slots in a row delay audio by 20 ms.
void MixerCore::tick() {
    std::lock_guard lock(mutex_);
    const std::size_t n = static_cast<std::size_t>(frame_);
    const std::size_t count = slots_.size();
    // What every producer yields this frame.
    std::vector<std::vector<int16_t>> produced(count);
    for (std::size_t i = 0; i < count; ++i) {
        Slot* s = slots_[i].get();
        if (!s) continue;
        auto& frame = produced[i];
        if (s->kind == SlotKind::Loopback) {
            frame = s->loop;
        } else {
            frame.assign(n, 0);
            // A port that writes in bursts keeps what it has not yet been mixed; one that
            // fell behind gives silence for the frame.
            s->produced.pop(frame.data(), n);
        }
        // A gain of 1.0 skips the work. Otherwise the product is clamped, so 20000 at a gain of 2
        // becomes 32767 and does not wrap.
        if (s->gain != 1.0f)
            for (auto& v : frame) v = static_cast<int16_t>(std::clamp(v * s->gain, -32768.0f, 32767.0f));
    }
    for (std::size_t d = 0; d < count; ++d) {
        Slot* dst = slots_[d].get();
        if (!dst) continue;
        std::fill(sum_.begin(), sum_.end(), 0);
        for (int src : dst->sources) {
            const auto& frame = produced[src];
            if (frame.empty()) continue;
            // The sum is 32 bits wide and is clamped after output_gain, not before: 30000 plus
            // 10000 at a gain of 0.5 gives 20000, unclipped.
            for (std::size_t k = 0; k < n; ++k) sum_[k] += frame[k];
        }
        for (std::size_t k = 0; k < n; ++k) {
            float v = static_cast<float>(sum_[k]) * dst->output_gain;
            scratch_[k] = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
        }
        // Without a running reader a port's mixed frame is thrown away, so no backlog builds up
        // for it.
        if (dst->kind == SlotKind::Loopback) dst->loop.assign(scratch_.begin(), scratch_.end());
        else if (dst->reading) dst->mixed.push(scratch_.data(), n);
    }
}

// ---------------------------------------------------------------------------------------
// Filters

namespace {

struct SlotFilterState {
    SlotHandle handle;
    int rate = 0;
    std::vector<int16_t> buffer;
};

SlotFilterState* state(MSFilter* f) { return static_cast<SlotFilterState*>(f->data); }

void slot_filter_init(MSFilter* f) { f->data = new SlotFilterState(); }
void slot_filter_uninit(MSFilter* f) { delete state(f); }

void reader_preprocess(MSFilter* f) {
    if (auto core = state(f)->handle.core.lock()) core->set_reading(state(f)->handle.slot, true);
}
void reader_postprocess(MSFilter* f) {
    if (auto core = state(f)->handle.core.lock()) core->set_reading(state(f)->handle.slot, false);
}

void reader_process(MSFilter* f) {
    auto* st = state(f);
    auto core = st->handle.core.lock();
    if (!core) return;
    // All that is waiting goes out as one block, so its length varies with how the two tickers run
    // against each other.
    std::size_t available = core->readable(st->handle.slot);
    if (available == 0) return;
    mblk_t* m = allocb(available * 2, 0);
    std::size_t n = core->read(st->handle.slot, reinterpret_cast<int16_t*>(m->b_wptr), available);
    m->b_wptr += n * 2;
    ms_queue_put(f->outputs[0], m);
}

void writer_process(MSFilter* f) {
    auto* st = state(f);
    auto core = st->handle.core.lock();
    mblk_t* m;
    // The queue is emptied and the messages are freed even when the core is gone, so nothing piles
    // up at the input.
    while ((m = ms_queue_get(f->inputs[0])) != nullptr) {
        if (core) {
            // A message may be a chain of blocks.
            for (mblk_t* b = m; b; b = b->b_cont) {
                std::size_t bytes = static_cast<std::size_t>(b->b_wptr - b->b_rptr);
                core->write(st->handle.slot, reinterpret_cast<const int16_t*>(b->b_rptr), bytes / 2);
            }
        }
        freemsg(m);
    }
}

int slot_rate(MSFilter* f) {
    if (auto core = state(f)->handle.core.lock()) return core->sample_rate();
    return 8000;
}

// Only the mixer's rate: a graph that asks for another one puts a resampler in between.
int set_sample_rate(MSFilter* f, void* arg) { return *static_cast<int*>(arg) == slot_rate(f) ? 0 : -1; }
int get_sample_rate(MSFilter* f, void* arg) {
    *static_cast<int*>(arg) = slot_rate(f);
    return 0;
}
int set_nchannels(MSFilter* f, void* arg) { return *static_cast<int*>(arg) == 1 ? 0 : -1; }
int get_nchannels(MSFilter* f, void* arg) {
    *static_cast<int*>(arg) = 1;
    return 0;
}

// Shared by the reader and the writer; the zero entry ends the table.
MSFilterMethod slot_methods[] = {
    {MS_FILTER_SET_SAMPLE_RATE, set_sample_rate},
    {MS_FILTER_GET_SAMPLE_RATE, get_sample_rate},
    {MS_FILTER_SET_NCHANNELS, set_nchannels},
    {MS_FILTER_GET_NCHANNELS, get_nchannels},
    {0, nullptr},
};

MSFilterDesc reader_desc = {
    MS_FILTER_PLUGIN_ID, "CorvaneSlotReader", "Audio mixed for a mixer slot", MS_FILTER_OTHER, nullptr, 0, 1,
    slot_filter_init, reader_preprocess, reader_process, reader_postprocess, slot_filter_uninit, slot_methods, 0,
};

MSFilterDesc writer_desc = {
    MS_FILTER_PLUGIN_ID, "CorvaneSlotWriter", "Audio produced into a mixer slot", MS_FILTER_OTHER, nullptr, 1, 0,
    slot_filter_init, nullptr, writer_process, nullptr, slot_filter_uninit, slot_methods, 0,
};

struct ClockState {
    std::weak_ptr<MixerCore> core;
    uint64_t start = 0;
    uint64_t frames = 0;
    bool started = false;
};

void clock_init(MSFilter* f) { f->data = new ClockState(); }
void clock_uninit(MSFilter* f) { delete static_cast<ClockState*>(f->data); }
void clock_process(MSFilter* f) {
    auto* st = static_cast<ClockState*>(f->data);
    auto core = st->core.lock();
    if (!core) return;
    if (!st->started) {
        st->started = true;
        st->start = f->ticker->time;
    }
    // One frame per 10 ms of ticker time, so a late tick catches up.
    uint64_t due = (f->ticker->time - st->start) / 10 + 1;
    // At most 10 frames are mixed in one call. If 31 are due and 1 is done, 10 are mixed and
    // frames then jumps to 31, so the other 20 are skipped and do not burden later ticks.
    int guard = 0;
    while (st->frames < due && guard++ < 10) {
        core->tick();
        ++st->frames;
    }
    st->frames = std::max(st->frames, due);
}

MSFilterDesc clock_desc = {
    MS_FILTER_PLUGIN_ID, "CorvaneMixerClock", "Mixes the slots of a mixer once per frame", MS_FILTER_OTHER, nullptr, 0,
    0, clock_init, nullptr, clock_process, nullptr, clock_uninit, nullptr, 0,
};

// The sound card over a slot. It belongs to no card manager, so it keeps its factory.
struct SlotCardData {
    SlotHandle handle;
    MSFactory* factory;
};
SlotCardData* card_data(MSSndCard* card) { return static_cast<SlotCardData*>(card->data); }
// The handle is copied, so the card stays able to create further filters.
MSFilter* card_create_reader(MSSndCard* card) { return create_slot_reader(card_data(card)->factory, card_data(card)->handle); }
MSFilter* card_create_writer(MSSndCard* card) { return create_slot_writer(card_data(card)->factory, card_data(card)->handle); }
void card_uninit(MSSndCard* card) { delete card_data(card); }

// One description serves all slot cards; what differs from card to card is in its data. Callbacks
// not named here stay null.
MSSndCardDesc slot_card_desc = [] {
    MSSndCardDesc d{};
    d.driver_type = "CorvaneSlot";
    d.create_reader = card_create_reader;
    d.create_writer = card_create_writer;
    d.uninit = card_uninit;
    return d;
}();

}  // namespace

// Init has already run inside the create call, so state(f) exists by the time the handle is
// stored.
MSFilter* create_slot_writer(MSFactory* factory, SlotHandle handle) {
    MSFilter* f = ms_factory_create_filter_from_desc(factory, &writer_desc);
    state(f)->handle = std::move(handle);
    return f;
}

MSFilter* create_slot_reader(MSFactory* factory, SlotHandle handle) {
    MSFilter* f = ms_factory_create_filter_from_desc(factory, &reader_desc);
    state(f)->handle = std::move(handle);
    return f;
}

MSFilter* create_mixer_clock(MSFactory* factory, std::weak_ptr<MixerCore> core) {
    MSFilter* f = ms_factory_create_filter_from_desc(factory, &clock_desc);
    static_cast<ClockState*>(f->data)->core = std::move(core);
    return f;
}

MSSndCard* create_slot_card(MSFactory* factory, SlotHandle handle) {
    MSSndCard* card = ms_snd_card_new(&slot_card_desc);
    // Has to come before the handle is moved into the card's data below.
    if (auto core = handle.core.lock()) card->preferred_sample_rate = core->sample_rate();
    card->data = new SlotCardData{std::move(handle), factory};
    card->capabilities = MS_SND_CARD_CAP_CAPTURE | MS_SND_CARD_CAP_PLAYBACK;
    // A new card has no reference; the caller's is this one.
    return ms_snd_card_ref(card);
}

}  // namespace corvane::core::media_detail
