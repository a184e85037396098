/*
 * Runs an audio mixer on its own mediastreamer2 ticker and ties sound cards and ports to the
 * numbered slots of a MixerCore. Slot 0 belongs to the devices: one filter chain carries the input
 * card into it, another carries its mix to the output card. open_devices builds these chains
 * without starting them, set_sound_devices swaps them in and attaches them to the ticker, and
 * close_devices takes them down. A MixerPort instead takes a Loopback slot between start() and
 * stop(). Mute and volume are gains held by the core, so they do not depend on which devices are
 * open.
 */
#include "core/media/mixer.h"

#include <mediastreamer2/msfactory.h>
#include <mediastreamer2/msfilter.h>
#include <mediastreamer2/mssndcard.h>
#include <mediastreamer2/msticker.h>

#include "core/media/engine.h"
#include "core/media/mixer_core.h"
#include "foundation/format.h"

#include <cstdio>

namespace corvane::core {

using media_detail::MixerCore;
using media_detail::SlotHandle;

// The sound device side of slot 0: card reader (and resampler) into the slot, the slot's
// mix (through a resampler) into the card writer. The dummy device is no card at all: the
// slot then produces silence and its mix is dropped.
struct AudioMixer::DeviceGraph {
    // Both cards stay null for the dummy device and when no device was asked for. A card set here
    // is referenced once its filter exists, and close_devices gives that reference back.
    MSSndCard* input_card = nullptr;
    MSSndCard* output_card = nullptr;
    std::vector<MSFilter*> input_chain;   // card reader first
    std::vector<MSFilter*> output_chain;  // slot reader first
    // The names actually in use, which differ from the requested ones for "system_default"; none
    // when no device was asked for.
    std::optional<std::string> real_input, real_output;
};

namespace {

void link_chain(const std::vector<MSFilter*>& chain) {
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) ms_filter_link(chain[i], 0, chain[i + 1], 0);
}

void unlink_chain(const std::vector<MSFilter*>& chain) {
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) ms_filter_unlink(chain[i], 0, chain[i + 1], 0);
}

void destroy_chain(std::vector<MSFilter*>& chain) {
    for (MSFilter* f : chain) ms_filter_destroy(f);
    chain.clear();
}

// A resampler between a card and the mixer when the card refuses the mixer's rate.
MSFilter* resampler(MSFactory* factory, int from, int to) {
    MSFilter* f = ms_factory_create_filter(factory, MS_RESAMPLE_ID);
    ms_filter_call_method(f, MS_FILTER_SET_SAMPLE_RATE, &from);
    ms_filter_call_method(f, MS_FILTER_SET_OUTPUT_SAMPLE_RATE, &to);
    // One channel, to match the mono setting that card_filter_rate asks of the card filters.
    int one = 1;
    ms_filter_call_method(f, MS_FILTER_SET_NCHANNELS, &one);
    return f;
}

int card_filter_rate(MSFilter* f, int wanted) {
    int one = 1;
    ms_filter_call_method(f, MS_FILTER_SET_NCHANNELS, &one);
    // Zero means the card filter took the mixer's rate. Otherwise its own rate is returned and the
    // caller bridges the gap: with a mixer at 32000 and a card at 48000, input is resampled 48000
    // to 32000 and output 32000 to 48000.
    if (ms_filter_call_method(f, MS_FILTER_SET_SAMPLE_RATE, &wanted) == 0) return wanted;
    // Preset so that a filter that does not implement the getter is treated as running at the
    // wanted rate, and no resampler is added.
    int rate = wanted;
    ms_filter_call_method(f, MS_FILTER_GET_SAMPLE_RATE, &rate);
    return rate;
}

bool valid_rate(int rate) { return rate == 16000 || rate == 32000 || rate == 44100 || rate == 48000; }

}  // namespace

std::shared_ptr<AudioMixer> AudioMixer::create(std::optional<std::string> input_device,
                                               std::optional<std::string> output_device, int sample_rate,
                                               int ec_tail_length) {
    if (!valid_rate(sample_rate)) throw SIPCoreError(format("Unsupported sample rate: %d", sample_rate));
    if (ec_tail_length < 0) throw SIPCoreError(format("Invalid echo canceller tail length: %d", ec_tail_length));
    // MediaEngine::current() throws when no engine runs. If set_sound_devices throws below, the
    // half-made mixer is destroyed with devices_ still null, which close_devices accepts.
    std::shared_ptr<AudioMixer> mixer(new AudioMixer(MediaEngine::current(), sample_rate));
    mixer->set_sound_devices(std::move(input_device), std::move(output_device), ec_tail_length);
    return mixer;
}

AudioMixer::AudioMixer(std::shared_ptr<MediaEngine> engine, int sample_rate)
    : engine_(std::move(engine)), sample_rate_(sample_rate), core_(std::make_shared<MixerCore>(sample_rate)) {
    MSTickerParams params{};
    params.name = "Corvane audio mixer";
    params.prio = MS_TICKER_PRIO_HIGH;
    ticker_ = ms_ticker_new_with_params(&params);
    clock_ = media_detail::create_mixer_clock(engine_->factory(), core_);
    // The clock stays attached from here to the destructor, so the ticker has a filter to run even
    // when no sound card is open.
    ms_ticker_attach(ticker_, clock_);
}

AudioMixer::~AudioMixer() {
    // Devices go first because close_devices needs a live ticker to detach from; the clock
    // follows, and the ticker is destroyed last.
    close_devices(std::move(devices_));
    ms_ticker_detach(ticker_, clock_);
    ms_filter_destroy(clock_);
    ms_ticker_destroy(ticker_);
}

std::unique_ptr<AudioMixer::DeviceGraph> AudioMixer::open_devices(const std::optional<std::string>& input,
                                                                  const std::optional<std::string>& output) {
    auto graph = std::make_unique<DeviceGraph>();
    MSFactory* factory = engine_->factory();
    // Held until the function returns, so that the device lists cannot be rescanned between
    // finding a card and opening it.
    std::lock_guard devices(engine_->device_mutex());
    auto choose = [&](const std::optional<std::string>& name, bool capture, MSSndCard*& card,
                      std::optional<std::string>& real) {
        // No name means no device on this side: the card stays null and the real name stays empty,
        // unlike the dummy device, which is reported by its name.
        if (!name) return;
        if (*name == DUMMY_AUDIO_DEVICE) {
            real = DUMMY_AUDIO_DEVICE;
            return;
        }
        card = capture ? engine_->find_capture_card(name) : engine_->find_playback_card(name);
        if (!card) {
            // The default device of a machine without sound card is the dummy one.
            if (*name == "system_default") {
                real = DUMMY_AUDIO_DEVICE;
                return;
            }
            throw SIPCoreError(format("Audio device not found: %r", *name));
        }
        real = engine_->card_name(card);
    };
    // Both names are resolved before any filter is created, so an unknown device throws with
    // nothing to undo.
    choose(input, true, graph->input_card, graph->real_input);
    choose(output, false, graph->output_card, graph->real_output);

    if (graph->input_card) {
        MSFilter* reader = ms_snd_card_create_reader(graph->input_card);
        if (!reader) throw SIPCoreError(format("Cannot open audio input device %r", *graph->real_input));
        ms_snd_card_ref(graph->input_card);
        graph->input_chain.push_back(reader);
        int rate = card_filter_rate(reader, sample_rate_);
        if (rate != sample_rate_) graph->input_chain.push_back(resampler(factory, rate, sample_rate_));
        // The slot writer ends the chain, behind the resampler if there is one, so slot 0 receives
        // samples at the mixer's rate.
        graph->input_chain.push_back(media_detail::create_slot_writer(factory, SlotHandle{core_, 0}));
        link_chain(graph->input_chain);
    }
    if (graph->output_card) {
        MSFilter* writer = ms_snd_card_create_writer(graph->output_card);
        if (!writer) {
            // DeviceGraph holds raw pointers and frees nothing by itself, so the finished input
            // side is undone by hand before the throw. It was not yet attached to the ticker,
            // hence no detach.
            unlink_chain(graph->input_chain);
            destroy_chain(graph->input_chain);
            if (graph->input_card) ms_snd_card_unref(graph->input_card);
            throw SIPCoreError(format("Cannot open audio output device %r", *graph->real_output));
        }
        ms_snd_card_ref(graph->output_card);
        graph->output_chain.push_back(media_detail::create_slot_reader(factory, SlotHandle{core_, 0}));
        int rate = card_filter_rate(writer, sample_rate_);
        if (rate != sample_rate_) graph->output_chain.push_back(resampler(factory, sample_rate_, rate));
        graph->output_chain.push_back(writer);
        link_chain(graph->output_chain);
    }
    return graph;
}

void AudioMixer::close_devices(std::unique_ptr<DeviceGraph> graph) {
    if (!graph) return;
    if (!graph->input_chain.empty()) {
        // The order matters: the ticker has to let go of the chain while it is still linked, since
        // it finds the filters of a graph through their links. After that the filters can be
        // unlinked and destroyed.
        ms_ticker_detach(ticker_, graph->input_chain.front());
        unlink_chain(graph->input_chain);
        destroy_chain(graph->input_chain);
    }
    if (!graph->output_chain.empty()) {
        ms_ticker_detach(ticker_, graph->output_chain.front());
        unlink_chain(graph->output_chain);
        destroy_chain(graph->output_chain);
    }
    if (graph->input_card) ms_snd_card_unref(graph->input_card);
    if (graph->output_card) ms_snd_card_unref(graph->output_card);
}

void AudioMixer::set_sound_devices(std::optional<std::string> input_device, std::optional<std::string> output_device,
                                   int ec_tail_length) {
    if (ec_tail_length < 0) throw SIPCoreError(format("Invalid echo canceller tail length: %d", ec_tail_length));
    // Opened before the old graph is touched: if a device is missing or cannot be opened, the
    // exception leaves the running devices and the stored names as they were.
    auto graph = open_devices(input_device, output_device);
    std::unique_ptr<DeviceGraph> old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(devices_);
        devices_ = std::move(graph);
        input_device_ = std::move(input_device);
        output_device_ = std::move(output_device);
        ec_tail_length_ = ec_tail_length;
    }
    // The old chains are detached before the new ones are attached, so slot 0 does not have two
    // cards feeding it at once.
    close_devices(std::move(old));
    std::lock_guard lock(mutex_);
    if (!devices_->input_chain.empty()) ms_ticker_attach(ticker_, devices_->input_chain.front());
    if (!devices_->output_chain.empty()) ms_ticker_attach(ticker_, devices_->output_chain.front());
}

std::optional<std::string> AudioMixer::input_device() const {
    std::lock_guard lock(mutex_);
    return input_device_;
}

std::optional<std::string> AudioMixer::output_device() const {
    std::lock_guard lock(mutex_);
    return output_device_;
}

std::optional<std::string> AudioMixer::real_input_device() const {
    std::lock_guard lock(mutex_);
    return devices_ ? devices_->real_input : std::nullopt;
}

std::optional<std::string> AudioMixer::real_output_device() const {
    std::lock_guard lock(mutex_);
    return devices_ ? devices_->real_output : std::nullopt;
}

int AudioMixer::ec_tail_length() const {
    std::lock_guard lock(mutex_);
    return ec_tail_length_;
}

bool AudioMixer::muted() const {
    std::lock_guard lock(mutex_);
    return muted_;
}

void AudioMixer::set_muted(bool muted) {
    std::lock_guard lock(mutex_);
    muted_ = muted;
    // Muting sets the gain of slot 0 and leaves the card chain and the slot connections in place.
    // A device change does not reset it, as the gain lives in the core.
    core_->set_gain(0, muted ? 0.0f : 1.0f);
}

int AudioMixer::output_volume() const {
    std::lock_guard lock(mutex_);
    return output_volume_;
}

void AudioMixer::set_output_volume(int volume) {
    // Rejected before anything is stored, so the previous volume stays in force; note the
    // ValueError where other calls here throw SIPCoreError. A volume of 75 becomes a gain of 0.75.
    if (volume < 0 || volume > 100) throw ValueError(format("output_volume must be between 0 and 100, got %d", volume));
    std::lock_guard lock(mutex_);
    output_volume_ = volume;
    core_->set_output_gain(0, static_cast<float>(volume) / 100.0f);
}

void AudioMixer::connect_slots(int source, int destination) {
    if (!core_->connect(source, destination))
        throw SIPCoreError(format("Cannot connect slot %d to slot %d: no such slot", source, destination));
}

// Unlike connect_slots, this does not report whether the core had such a connection.
void AudioMixer::disconnect_slots(int source, int destination) { core_->disconnect(source, destination); }

std::vector<std::pair<int, int>> AudioMixer::connections() const { return core_->connections(); }

// Puts a caller's filter graph on the same ticker as the clock and the cards. The caller must
// detach it before the mixer is destroyed, because the destructor detaches just the mixer's own
// filters.
void AudioMixer::attach(MSFilter* source) { ms_ticker_attach(ticker_, source); }
void AudioMixer::detach(MSFilter* source) { ms_ticker_detach(ticker_, source); }

std::string AudioMixer::repr() const {
    auto show = [](const std::optional<std::string>& d) { return d ? format("%r", *d) : std::string("None"); };
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    // The fields are read directly below, because input_device() and output_device() would lock
    // the same mutex again.
    std::lock_guard lock(mutex_);
    return format("<AudioMixer %s input=%s output=%s sample_rate=%d>", std::string(address), show(input_device_),
                  show(output_device_), sample_rate_);
}

// ---------------------------------------------------------------------------------------

MixerPort::MixerPort(std::shared_ptr<AudioMixer> mixer) : mixer_(std::move(mixer)) {
    if (!mixer_) throw SIPCoreError("A mixer port needs a mixer");
}

MixerPort::~MixerPort() { stop(); }

void MixerPort::start() {
    std::lock_guard lock(mutex_);
    // A second start() keeps the slot already held, so its number and connections stay valid.
    if (slot_) return;
    slot_ = mixer_->core()->add_slot(MixerCore::SlotKind::Loopback);
}

void MixerPort::stop() {
    std::lock_guard lock(mutex_);
    if (!slot_) return;
    // mixer_ is a shared reference, so the core is still there even when this runs from the
    // destructor. Clearing slot_ makes a repeated stop() harmless and lets a later start() ask for
    // a new slot, whose number may differ.
    mixer_->core()->remove_slot(*slot_);
    slot_.reset();
}

std::optional<int> MixerPort::slot() const {
    std::lock_guard lock(mutex_);
    return slot_;
}

std::string MixerPort::repr() const {
    // slot() takes the mutex itself, so it must not be held here.
    auto s = slot();
    return format("<MixerPort slot=%s>", s ? std::to_string(*s) : std::string("None"));
}

}  // namespace corvane::core
