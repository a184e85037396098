// Sound devices and cameras: the lists as the engine shows them, the synthetic camera, and
// the scans that tell when a list changed (mediastreamer2 has no change callback).
#include <mediastreamer2/msfactory.h>
#include <mediastreamer2/msfilter.h>
#include <mediastreamer2/mssndcard.h>
#include <mediastreamer2/mswebcam.h>

#include <algorithm>
#include <cstring>

#include "core/media/engine.h"
#include "core/media/events.h"
#include "foundation/notification.h"

namespace corvane::core {

namespace media_detail {

namespace {

const char* const colorbar_driver = "CorvaneColorbar";
const char* const static_image_driver = "StaticImage";

// The name is duplicated with ms_strdup because mediastreamer2 frees a camera's name itself; a
// pointer to the constant would break that.
void colorbar_init(MSWebCam* cam) { cam->name = ms_strdup(COLORBAR_VIDEO_DEVICE); }

MSFilter* colorbar_create_reader(MSWebCam* cam) {
    // MSMire draws moving colour bars at the size and rate the stream asks for.
    return ms_factory_create_filter(ms_web_cam_get_factory(cam), MS_MIRE_ID);
}

// The detect entry is null because the camera is added directly by colorbar_detect. The descriptor
// must outlive the camera made from it, which keeps a pointer to it, hence the static storage.
MSWebCamDesc colorbar_desc = {colorbar_driver, nullptr, colorbar_init, colorbar_create_reader, nullptr, nullptr};

void colorbar_detect(MSWebCamManager* manager) {
    ms_web_cam_manager_add_cam(manager, ms_web_cam_manager_create_cam(manager, &colorbar_desc));
}

}  // namespace

void register_device_descriptors(MSFactory* factory) {
    // Cameras are never reloaded: streams hold them by pointer and the manager has no
    // reference counts for them. The synthetic camera is added once here.
    colorbar_detect(ms_factory_get_web_cam_manager(factory));
}

}  // namespace media_detail

namespace {

// The check goes by driver type, not by name, so a real camera that happens to carry the same name
// is not mistaken for the synthetic one.
bool is_colorbar(MSWebCam* cam) { return std::strcmp(ms_web_cam_get_driver_type(cam), media_detail::colorbar_driver) == 0; }
bool is_static_image(MSWebCam* cam) {
    return std::strcmp(ms_web_cam_get_driver_type(cam), media_detail::static_image_driver) == 0;
}

}  // namespace

// This string is both what the device lists show and what find_card compares, so a name taken from
// a list can be passed back to find the card.
std::string MediaEngine::card_name(MSSndCard* card) const { return ms_snd_card_get_string_id(card); }

// The synthetic camera goes by its plain constant, since the string id of mediastreamer2 also
// contains the driver type.
std::string MediaEngine::camera_name(MSWebCam* camera) const {
    if (is_colorbar(camera)) return COLORBAR_VIDEO_DEVICE;
    return ms_web_cam_get_string_id(camera);
}

namespace {

// Returns null for no name, for an unknown name and for a card that lacks the wanted capability. A
// card that can both capture and play is found under the same name for either use.
MSSndCard* find_card(MSFactory* factory, const MediaEngine& engine, const std::optional<std::string>& name,
                     unsigned capability) {
    MSSndCardManager* manager = ms_factory_get_snd_card_manager(factory);
    if (!name) return nullptr;
    // This name is resolved at each call, so it follows whatever default the manager has at that
    // moment.
    if (*name == "system_default") {
        MSSndCard* card = capability == MS_SND_CARD_CAP_CAPTURE ? ms_snd_card_manager_get_default_capture_card(manager)
                                                                : ms_snd_card_manager_get_default_playback_card(manager);
        return card && (ms_snd_card_get_capabilities(card) & capability) ? card : nullptr;
    }
    for (const MSList* l = ms_snd_card_manager_get_list(manager); l; l = l->next) {
        auto* card = static_cast<MSSndCard*>(l->data);
        if ((ms_snd_card_get_capabilities(card) & capability) && engine.card_name(card) == *name) return card;
    }
    return nullptr;
}

}  // namespace

MSSndCard* MediaEngine::find_capture_card(const std::optional<std::string>& name) const {
    return find_card(factory_, *this, name, MS_SND_CARD_CAP_CAPTURE);
}

MSSndCard* MediaEngine::find_playback_card(const std::optional<std::string>& name) const {
    return find_card(factory_, *this, name, MS_SND_CARD_CAP_PLAYBACK);
}

// Applies the same filter as scan_video_devices, so a camera that the list hides cannot be opened
// by name either.
MSWebCam* MediaEngine::find_camera(const std::string& name) const {
    MSWebCamManager* manager = ms_factory_get_web_cam_manager(factory_);
    bool colorbar = enable_colorbar_device();
    for (const MSList* l = ms_web_cam_manager_get_list(manager); l; l = l->next) {
        auto* cam = static_cast<MSWebCam*>(l->data);
        if (is_static_image(cam) || (is_colorbar(cam) && !colorbar)) continue;
        if (camera_name(cam) == name) return cam;
    }
    return nullptr;
}

// Takes the first real camera, wherever the synthetic one stands in the list. The colour bars
// serve as a fallback just when that device is enabled; otherwise the result is null.
MSWebCam* MediaEngine::default_camera() const {
    MSWebCamManager* manager = ms_factory_get_web_cam_manager(factory_);
    MSWebCam* colorbar = nullptr;
    for (const MSList* l = ms_web_cam_manager_get_list(manager); l; l = l->next) {
        auto* cam = static_cast<MSWebCam*>(l->data);
        if (is_static_image(cam)) continue;
        if (is_colorbar(cam)) {
            colorbar = cam;
            continue;
        }
        return cam;
    }
    return enable_colorbar_device() ? colorbar : nullptr;
}

// Prefers the static image and falls back to the colour bars. Unlike default_camera, it does not
// ask whether the colour bar device is enabled, so the fallback works while that device is hidden.
// Null if the manager has neither.
MSWebCam* MediaEngine::null_camera() const {
    MSWebCamManager* manager = ms_factory_get_web_cam_manager(factory_);
    MSWebCam* colorbar = nullptr;
    for (const MSList* l = ms_web_cam_manager_get_list(manager); l; l = l->next) {
        auto* cam = static_cast<MSWebCam*>(l->data);
        if (is_static_image(cam)) return cam;
        if (is_colorbar(cam)) colorbar = cam;
    }
    return colorbar;
}

// Returns a copy of what the last scan stored, without asking the sound system again.
std::vector<std::string> MediaEngine::input_devices() const {
    std::lock_guard lock(device_mutex_);
    return inputs_;
}

std::vector<std::string> MediaEngine::output_devices() const {
    std::lock_guard lock(device_mutex_);
    return outputs_;
}

std::vector<std::string> MediaEngine::video_devices() const {
    std::lock_guard lock(device_mutex_);
    return cameras_;
}

// Builds the new lists, swaps them in and then tells what changed. With post false, as in the
// constructor, it neither reloads the card manager nor posts events, and just fills the stored
// state.
void MediaEngine::scan_sound_devices(bool post) {
    std::vector<std::string> inputs, outputs, all;
    std::string default_input, default_output;
    {
        std::lock_guard lock(device_mutex_);
        MSSndCardManager* manager = ms_factory_get_snd_card_manager(factory_);
        if (post) ms_snd_card_manager_reload(manager);
        for (const MSList* l = ms_snd_card_manager_get_list(manager); l; l = l->next) {
            auto* card = static_cast<MSSndCard*>(l->data);
            unsigned caps = ms_snd_card_get_capabilities(card);
            if (caps & MS_SND_CARD_CAP_CAPTURE) inputs.push_back(card_name(card));
            if (caps & MS_SND_CARD_CAP_PLAYBACK) outputs.push_back(card_name(card));
        }
        // The dummy device is added to both lists, so neither is ever empty.
        inputs.push_back(DUMMY_AUDIO_DEVICE);
        outputs.push_back(DUMMY_AUDIO_DEVICE);
        MSSndCard* in = ms_snd_card_manager_get_default_capture_card(manager);
        MSSndCard* out = ms_snd_card_manager_get_default_playback_card(manager);
        // Without a default card that has the capability, the dummy becomes the default. Losing
        // the last microphone therefore counts as a change of default input.
        default_input = in && (ms_snd_card_get_capabilities(in) & MS_SND_CARD_CAP_CAPTURE) ? card_name(in) : DUMMY_AUDIO_DEVICE;
        default_output =
            out && (ms_snd_card_get_capabilities(out) & MS_SND_CARD_CAP_PLAYBACK) ? card_name(out) : DUMMY_AUDIO_DEVICE;
        // Merges both lists without duplicates, inputs first: inputs A, D and outputs A, B, D give
        // A, D, B. The old list below must be merged in the same way, because the comparison
        // depends on order.
        for (auto& n : inputs)
            if (std::find(all.begin(), all.end(), n) == all.end()) all.push_back(n);
        for (auto& n : outputs)
            if (std::find(all.begin(), all.end(), n) == all.end()) all.push_back(n);
    }
    std::vector<std::string> old_all;
    bool changed_input, changed_output;
    {
        std::lock_guard lock(device_mutex_);
        for (auto& n : inputs_)
            if (std::find(old_all.begin(), old_all.end(), n) == old_all.end()) old_all.push_back(n);
        for (auto& n : outputs_)
            if (std::find(old_all.begin(), old_all.end(), n) == old_all.end()) old_all.push_back(n);
        // The old defaults have to be compared before they are overwritten a few lines down.
        changed_input = default_input != default_input_;
        changed_output = default_output != default_output_;
        inputs_ = std::move(inputs);
        outputs_ = std::move(outputs);
        default_input_ = default_input;
        default_output_ = default_output;
    }
    // Events are posted after device_mutex_ is released, so a handler run during the post can call
    // input_devices() without blocking on a lock its own thread holds.
    if (!post) return;
    using foundation::NotificationData;
    if (old_all != all)
        post_media_event("AudioDevicesDidChange", event_sender(),
                         NotificationData::make({{"old_devices", Value(old_all)}, {"new_devices", Value(all)}}));
    if (changed_input || changed_output)
        post_media_event("DefaultAudioDeviceDidChange", event_sender(),
                         NotificationData::make({{"changed_input", changed_input}, {"changed_output", changed_output}}));
}

// Reads the manager's list as it stands, without a reload. A change of the colour bar option shows
// up here as a changed list.
void MediaEngine::scan_video_devices(bool post) {
    std::vector<std::string> cameras;
    {
        std::lock_guard lock(device_mutex_);
        MSWebCamManager* manager = ms_factory_get_web_cam_manager(factory_);
        // This takes mutex_ while device_mutex_ is held. Code that holds mutex_ must therefore not
        // take device_mutex_, or two threads could deadlock.
        bool colorbar = enable_colorbar_device();
        for (const MSList* l = ms_web_cam_manager_get_list(manager); l; l = l->next) {
            auto* cam = static_cast<MSWebCam*>(l->data);
            if (is_static_image(cam) || (is_colorbar(cam) && !colorbar)) continue;
            cameras.push_back(camera_name(cam));
        }
    }
    std::vector<std::string> old;
    {
        std::lock_guard lock(device_mutex_);
        // The new list is copied in, not moved, because the comparison and the event below still
        // need it.
        old = std::exchange(cameras_, cameras);
    }
    if (post && old != cameras) {
        using foundation::NotificationData;
        post_media_event("VideoDevicesDidChange", event_sender(),
                         NotificationData::make({{"old_devices", Value(old)}, {"new_devices", Value(cameras)}}));
    }
}

void MediaEngine::refresh_sound_devices() { scan_sound_devices(true); }

void MediaEngine::poll_devices() {
    scan_sound_devices(true);
    scan_video_devices(true);
}

}  // namespace corvane::core
