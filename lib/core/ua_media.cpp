// The user agent's media half: the media engine made from the start options, its
// attributes read and set through the engine, and its events re-posted into the engine
// thread.
#include "core/errors.h"
#include "core/media/engine.h"
#include "core/media/events.h"
#include "core/ua.h"
#include "foundation/format.h"

namespace corvane::core {

namespace {

// Media events arise on mediastreamer2's threads; observers see them from the engine
// thread, like every other core event.
class EngineThreadPoster final : public MediaEventPoster {
public:
    // On the engine thread the observers run before post returns; from any other thread the call
    // only queues a closure and returns, so the event is delivered later.
    void post(std::string name, ObjectRef sender, Value data) override {
        if (SIPUA::in_engine_thread()) {
            foundation::NotificationCenter::instance().post_notification(std::move(name), std::move(sender),
                                                                         std::move(data));
            return;
        }
        try {
            // The closure is mutable so that its captured name, sender and data can be moved on
            // into the notification instead of being passed as const copies.
            SIPUA::post([name = std::move(name), sender = std::move(sender), data = std::move(data)]() mutable {
                foundation::NotificationCenter::instance().post_notification(std::move(name), std::move(sender),
                                                                             std::move(data));
            });
        } catch (const SIPCoreError&) {
            // The engine has ended: nobody is left to hear of the event.
        }
    }
};

// None gives an empty list. Bytes and strings may be mixed, and order and duplicates are kept. The
// option argument serves only the error message.
std::vector<std::string> names_of(const Value& value, const char* option) {
    std::vector<std::string> out;
    if (value.is_none()) return out;
    if (!value.is_list()) throw SIPCoreError(format("%s must be a list of codec names", option));
    for (const auto& item : value.as_list()) {
        if (item.is_bytes()) out.push_back(item.as_bytes().data);
        else if (item.is_string()) out.push_back(item.as_string());
        else throw SIPCoreError(format("%s must be a list of codec names", option));
    }
    return out;
}

// The tests run left to right, so the size is known to be two before the elements are indexed.
std::pair<int, int> port_range_of(const Value& value) {
    if (!value.is_list() || value.as_list().size() != 2 || !value.as_list()[0].is_int() ||
        !value.as_list()[1].is_int()) {
        throw SIPCoreError("rtp_port_range must be a pair of port numbers");
    }
    return {static_cast<int>(value.as_list()[0].as_int()), static_cast<int>(value.as_list()[1].as_int())};
}

// None becomes an empty optional, which keeps "no value" distinct from an empty text.
std::optional<std::string> optional_text(const Value& value) {
    if (value.is_none()) return std::nullopt;
    return value.as_string();
}

Value text_list(const std::vector<std::string>& items) {
    List out;
    for (const auto& i : items) out.emplace_back(i);
    return Value(std::move(out));
}

// Wraps plain codec names as Bytes. names_of accepts bytes, so a codec list read from
// media_attribute can be handed back to set_media_attribute unchanged.
Value bytes_list(const std::vector<std::string>& items) {
    List out;
    for (const auto& i : items) out.emplace_back(Bytes(i));
    return Value(std::move(out));
}

Value bytes_list(const std::vector<Bytes>& items) {
    List out;
    for (const auto& i : items) out.emplace_back(i);
    return Value(std::move(out));
}

}  // namespace

// Every option is converted before the engine is created, so a malformed codec list or port range
// throws while media_ is still as it was.
void SIPUA::start_media(const Map& options) {
    MediaEngineOptions media;
    media.rtp_port_range = port_range_of(options.at("rtp_port_range"));
    media.codecs = names_of(options.at("codecs"), "codecs");
    media.video_codecs = names_of(options.at("video_codecs"), "video_codecs");
    media.zrtp_cache = optional_text(options.at("zrtp_cache"));
    media.enable_colorbar_device = options.at("enable_colorbar_device").truth();
    if (ip_address_ != "0.0.0.0") media.ip_address = ip_address_;
    media_ = MediaEngine::create(std::move(media));
    // Comes after create, so a failed creation throws without putting a poster in place.
    MediaEventPoster::install(std::make_shared<EngineThreadPoster>());
}

void SIPUA::stop_media() {
    // A second call, or a call before any start, does nothing.
    if (!media_) return;
    // The poster goes first, so that events raised while the engine shuts down no longer find it
    // installed.
    MediaEventPoster::install(nullptr);
    media_->shutdown();
    media_.reset();
}

// The one gate to the engine for the methods below: before start_media and after stop_media each
// of them throws SIPCoreError here instead of dereferencing a null pointer.
MediaEngine& SIPUA::media() const {
    if (!media_) throw SIPCoreError("The media engine is not running");
    return *media_;
}

void SIPUA::set_media_event_sender(ObjectRef sender) { media().set_event_sender(std::move(sender)); }

void SIPUA::refresh_sound_devices() { media().refresh_sound_devices(); }

void SIPUA::set_video_options(std::pair<int, int> resolution, double framerate, std::optional<double> max_bitrate) {
    media().set_video_options(resolution, framerate, max_bitrate);
}

void SIPUA::set_h264_options(const std::string& profile, const std::string& level) {
    media().set_h264_options(profile, level);
}

// The engine is fetched before the name is looked at, so with no engine running even an unknown
// name gives SIPCoreError, not AttributeError.
Value SIPUA::media_attribute(const std::string& name) const {
    const MediaEngine& m = media();
    if (name == "input_devices") return text_list(m.input_devices());
    if (name == "output_devices") return text_list(m.output_devices());
    if (name == "video_devices") return text_list(m.video_devices());
    if (name == "available_codecs") return bytes_list(m.available_codecs());
    if (name == "available_video_codecs") return bytes_list(m.available_video_codecs());
    if (name == "codecs") return bytes_list(m.codecs());
    if (name == "video_codecs") return bytes_list(m.video_codecs());
    if (name == "rtp_port_range") {
        // The pair goes out as a two-element list, the same shape that port_range_of demands when
        // the attribute is set.
        auto [start, end] = m.rtp_port_range();
        return Value(List{Value(start), Value(end)});
    }
    if (name == "zrtp_cache") {
        auto path = m.zrtp_cache();
        return path ? Value(*path) : Value();
    }
    if (name == "enable_colorbar_device") return Value(m.enable_colorbar_device());
    throw AttributeError(format("'%s' object has no attribute '%s'", "SIPUA", name));
}

// Values are converted before the engine's setter is called, so a malformed list or pair throws
// and leaves the engine's setting alone. Names that can only be read, such as "input_devices" or
// "available_codecs", fall through to the AttributeError at the end.
void SIPUA::set_media_attribute(const std::string& name, const Value& value) {
    MediaEngine& m = media();
    if (name == "codecs") return m.set_codecs(names_of(value, "codecs"));
    if (name == "video_codecs") return m.set_video_codecs(names_of(value, "video_codecs"));
    if (name == "rtp_port_range") {
        auto [start, end] = port_range_of(value);
        return m.set_rtp_port_range(start, end);
    }
    // None reaches the engine as an empty optional, the same form start_media uses for a missing
    // cache path.
    if (name == "zrtp_cache") return m.set_zrtp_cache(optional_text(value));
    if (name == "enable_colorbar_device") return m.set_enable_colorbar_device(value.truth());
    throw AttributeError(format("attribute '%s' of '%s' objects is not writable", name, "SIPUA"));
}

}  // namespace corvane::core
