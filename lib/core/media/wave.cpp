/*
 * Connects WAV files to slots of an audio mixer through chains of mediastreamer2 filters. Playback
 * runs from a file player, through a channel adapter and a resampler where the file's format calls
 * for them, into a writer for the slot; recording runs from a slot reader straight into a file
 * recorder. The mixer's ticker drives a chain once its first filter is attached, so chains are
 * built before attaching and taken apart only after detaching. A mutex guards the fields, and both
 * stop() methods empty them under it and dismantle the filters after releasing it.
 */
#include "core/media/wave.h"

#include <fcntl.h>
#include <unistd.h>

#include <mediastreamer2/mschanadapter.h>
#include <mediastreamer2/msfactory.h>
#include <mediastreamer2/msfileplayer.h>
#include <mediastreamer2/msfilerec.h>
#include <mediastreamer2/msfilter.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/media/engine.h"
#include "core/media/events.h"
#include "core/media/mixer_core.h"
#include "foundation/format.h"

namespace corvane::core {

using media_detail::MixerCore;
using media_detail::SlotHandle;

namespace {

// Joins output pin 0 of each filter to input pin 0 of the next, so three filters get two links.
// The test is written as i + 1 < size() because size() - 1 would wrap around for an empty vector.
void link_all(const std::vector<MSFilter*>& chain) {
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) ms_filter_link(chain[i], 0, chain[i + 1], 0);
}

// Undoes exactly the links link_all() made, and does so before the first destroy, since unlinking
// touches both neighbours. Clearing the vector leaves the caller no dangling pointers.
void unlink_and_destroy(std::vector<MSFilter*>& chain) {
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) ms_filter_unlink(chain[i], 0, chain[i + 1], 0);
    for (MSFilter* f : chain) ms_filter_destroy(f);
    chain.clear();
}

// The RIFF/WAVE signature; mediastreamer2's player would take any file as raw audio.
void check_wave_file(const std::string& filename) {
    std::ifstream in(filename, std::ios::binary);
    if (!in) throw SIPCoreError(format("Cannot open wave file %r: %s", filename, std::strerror(errno)));
    char header[12] = {};
    in.read(header, sizeof header);
    // Bytes 4 to 7 hold the RIFF size and are not compared. A file shorter than 12 bytes fails on
    // gcount() before its contents count.
    if (in.gcount() != 12 || std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0)
        throw SIPCoreError(format("Not a wave file: %r", filename));
}

}  // namespace

std::shared_ptr<WaveFile> WaveFile::create(std::shared_ptr<AudioMixer> mixer, std::string filename) {
    if (!mixer) throw SIPCoreError("A wave file needs a mixer");
    // Checked early so that a wrong file is reported here; start() opens the file again and can
    // still fail if it has changed since.
    check_wave_file(filename);
    return std::shared_ptr<WaveFile>(new WaveFile(std::move(mixer), std::move(filename)));
}

WaveFile::WaveFile(std::shared_ptr<AudioMixer> mixer, std::string filename)
    : mixer_(std::move(mixer)), filename_(std::move(filename)) {}

WaveFile::~WaveFile() { stop(); }

int WaveFile::volume() const {
    std::lock_guard lock(mutex_);
    return volume_;
}

// Volume 50 becomes gain 0.5 and 150 becomes 1.5; there is no upper limit here. Without a slot the
// value is just kept, and start() applies it to the slot it takes.
void WaveFile::set_volume(int volume) {
    if (volume < 0) throw ValueError(format("volume must not be negative, got %d", volume));
    std::lock_guard lock(mutex_);
    volume_ = volume;
    if (slot_) mixer_->core()->set_gain(*slot_, static_cast<float>(volume) / 100.0f);
}

// A static function because the filter library calls back through a C pointer, with the object in
// user. It leaves the chain and the slot in place at the end of the file; only stop() releases
// them.
void WaveFile::on_filter_event(void* user, MSFilter* filter, unsigned int id, void* arg) {
    if (id != MS_FILE_PLAYER_EOF) return;
    auto* self = static_cast<WaveFile*>(user);
    // Runs on the mixer's ticker; the file may be on its way out, then nobody is told.
    if (auto sender = self->shared_object()) post_media_event("WaveFileDidFinishPlaying", ObjectRef(sender));
}

void WaveFile::start() {
    std::lock_guard lock(mutex_);
    if (slot_) return;
    MSFactory* factory = mixer_->engine()->factory();
    MSFilter* player = ms_factory_create_filter(factory, MS_FILE_PLAYER_ID);
    // Opened before anything else is built: the file's rate and channel count come from the open
    // player, and on failure there is only the player to destroy.
    if (ms_filter_call_method(player, MS_FILE_PLAYER_OPEN, const_cast<char*>(filename_.c_str())) != 0) {
        ms_filter_destroy(player);
        throw SIPCoreError(format("Cannot play wave file %r", filename_));
    }
    // Starts from the mixer's own format, so no converter is added unless the player reports
    // something different.
    int rate = mixer_->sample_rate(), channels = 1;
    ms_filter_call_method(player, MS_FILTER_GET_SAMPLE_RATE, &rate);
    ms_filter_call_method(player, MS_FILTER_GET_NCHANNELS, &channels);
    // A negative interval turns looping off; 0 would start the file over at its end.
    int no_loop = -1;
    ms_filter_call_method(player, MS_FILE_PLAYER_LOOP, &no_loop);

    std::vector<MSFilter*> chain{player};
    // Mixing down comes before resampling, so the resampler is set up for one channel whatever the
    // file has. A stereo file at 44100 Hz on a 32000 Hz mixer gives player, adapter, resampler,
    // slot writer; a mono file at the mixer's rate gives player and writer only.
    if (channels != 1) {
        MSFilter* adapter = ms_factory_create_filter(factory, MS_CHANNEL_ADAPTER_ID);
        int mono = 1;
        ms_filter_call_method(adapter, MS_FILTER_SET_NCHANNELS, &channels);
        ms_filter_call_method(adapter, MS_CHANNEL_ADAPTER_SET_OUTPUT_NCHANNELS, &mono);
        chain.push_back(adapter);
    }
    if (rate != mixer_->sample_rate()) {
        MSFilter* resample = ms_factory_create_filter(factory, MS_RESAMPLE_ID);
        int out = mixer_->sample_rate(), mono = 1;
        ms_filter_call_method(resample, MS_FILTER_SET_SAMPLE_RATE, &rate);
        ms_filter_call_method(resample, MS_FILTER_SET_OUTPUT_SAMPLE_RATE, &out);
        ms_filter_call_method(resample, MS_FILTER_SET_NCHANNELS, &mono);
        chain.push_back(resample);
    }
    int slot = mixer_->core()->add_slot(MixerCore::SlotKind::Port);
    // Set before the chain is attached, so that the first samples already play at the chosen
    // volume.
    mixer_->core()->set_gain(slot, static_cast<float>(volume_) / 100.0f);
    chain.push_back(media_detail::create_slot_writer(factory, SlotHandle{mixer_->core(), slot}));
    link_all(chain);
    // TRUE asks for a direct call in the thread that raises the event, rather than delivery
    // through an event queue.
    ms_filter_add_notify_callback(player, &WaveFile::on_filter_event, this, TRUE);
    ms_filter_call_method_noarg(player, MS_FILE_PLAYER_START);
    mixer_->attach(player);
    chain_ = std::move(chain);
    // A filled slot_ is what makes a second start() return at once.
    slot_ = slot;
}

// Whoever swaps the fields out under the lock owns the teardown: a second or concurrent call finds
// an empty chain and returns. The destructor relies on this too.
void WaveFile::stop() {
    std::vector<MSFilter*> chain;
    std::optional<int> slot;
    {
        std::lock_guard lock(mutex_);
        chain = std::move(chain_);
        chain_.clear();
        slot = std::exchange(slot_, std::nullopt);
    }
    if (chain.empty()) return;
    // The ticker must have let go of the chain before its filters are closed, unlinked and
    // destroyed. The player is passed because it is the filter start() attached.
    mixer_->detach(chain.front());
    ms_filter_call_method_noarg(chain.front(), MS_FILE_PLAYER_CLOSE);
    unlink_and_destroy(chain);
    // Comes last because the slot writer, destroyed just above, was made with a handle to this
    // slot.
    if (slot) mixer_->core()->remove_slot(*slot);
}

std::optional<int> WaveFile::slot() const {
    std::lock_guard lock(mutex_);
    return slot_;
}

std::string WaveFile::repr() const { return format("<WaveFile %r>", filename_); }

// ---------------------------------------------------------------------------------------

std::shared_ptr<RecordingWaveFile> RecordingWaveFile::create(std::shared_ptr<AudioMixer> mixer, std::string filename) {
    if (!mixer) throw SIPCoreError("A recording needs a mixer");
    return std::shared_ptr<RecordingWaveFile>(new RecordingWaveFile(std::move(mixer), std::move(filename)));
}

RecordingWaveFile::RecordingWaveFile(std::shared_ptr<AudioMixer> mixer, std::string filename)
    : mixer_(std::move(mixer)), filename_(std::move(filename)) {}

RecordingWaveFile::~RecordingWaveFile() { stop(); }

void RecordingWaveFile::start() {
    std::lock_guard lock(mutex_);
    if (used_) throw SIPCoreError("Recording was already started");
    // The library's recorder appends to a file that is there: a new recording starts from
    // no file at all.
    if (::unlink(filename_.c_str()) != 0 && errno != ENOENT)
        throw SIPCoreError(format("Cannot record to %r: %s", filename_, std::strerror(errno)));
    MSFactory* factory = mixer_->engine()->factory();
    MSFilter* recorder = ms_factory_create_filter(factory, MS_FILE_REC_ID);
    // The recorder takes the slot's audio as it is, mono at the mixer's rate, so this chain needs
    // no converters.
    int rate = mixer_->sample_rate(), mono = 1;
    ms_filter_call_method(recorder, MS_FILTER_SET_SAMPLE_RATE, &rate);
    ms_filter_call_method(recorder, MS_FILTER_SET_NCHANNELS, &mono);
    if (ms_filter_call_method(recorder, MS_FILE_REC_OPEN, const_cast<char*>(filename_.c_str())) != 0) {
        ms_filter_destroy(recorder);
        throw SIPCoreError(format("Cannot record to %r", filename_));
    }
    ms_filter_call_method_noarg(recorder, MS_FILE_REC_START);
    int slot = mixer_->core()->add_slot(MixerCore::SlotKind::Port);
    MSFilter* reader = media_detail::create_slot_reader(factory, SlotHandle{mixer_->core(), slot});
    ms_filter_link(reader, 0, recorder, 0);
    mixer_->attach(reader);
    // Set only once everything has succeeded, so a failed open can be tried again. stop() does not
    // reset it, which limits the object to one recording.
    used_ = true;
    reader_ = reader;
    recorder_ = recorder;
    slot_ = slot;
}

void RecordingWaveFile::stop() {
    MSFilter *reader, *recorder;
    std::optional<int> slot;
    {
        std::lock_guard lock(mutex_);
        reader = std::exchange(reader_, nullptr);
        recorder = std::exchange(recorder_, nullptr);
        slot = std::exchange(slot_, std::nullopt);
    }
    if (!reader) return;
    // Detaching first ends the flow of audio into the recorder, so nothing is written while the
    // file is being stopped and closed.
    mixer_->detach(reader);
    ms_filter_call_method_noarg(recorder, MS_FILE_REC_STOP);
    ms_filter_call_method_noarg(recorder, MS_FILE_REC_CLOSE);
    ms_filter_unlink(reader, 0, recorder, 0);
    ms_filter_destroy(reader);
    ms_filter_destroy(recorder);
    if (slot) mixer_->core()->remove_slot(*slot);
}

std::optional<int> RecordingWaveFile::slot() const {
    std::lock_guard lock(mutex_);
    return slot_;
}

std::string RecordingWaveFile::repr() const { return format("<RecordingWaveFile %r>", filename_); }

}  // namespace corvane::core
