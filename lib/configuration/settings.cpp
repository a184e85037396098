/*
 * Builds the tables that declare the library's global settings: names, datatypes, defaults and
 * which of them may be null. A group's table is a static, made on the first call of its
 * group_class() and shared from then on, and an entry is either a setting or the table of a nested
 * group. CorvaneSettings::settings_class() sits at the top, so its first call builds the group
 * tables it lists. The values themselves are kept in the settings objects, not here.
 */
#include "configuration/settings.h"

#include "foundation/format.h"
#include "util.h"

namespace corvane::configuration {

using namespace datatypes;

namespace {

// The result serves as a default, and defaults are not converted, so the items must already be in
// the form the datatype would give.
Value strings(std::initializer_list<const char*> items) {
    corvane::List out;
    for (const char* item : items) out.emplace_back(item);
    return Value(std::move(out));
}

// Two transports cannot listen on one port; 0 (the system chooses) may be shared.
void ports_differ(const Value& value, const Value& sibling) {
    // The validator gets the value before conversion, so it is converted here to compare numbers.
    // With tls_port at 5061, assigning 5061 to tcp_port raises ValueError, while 5060 passes.
    std::int64_t port = Port::type()->convert(value).as_int();
    if (port != 0 && sibling.is_int() && sibling.as_int() == port) throw ValueError("the TCP and TLS ports must be different");
}

}  // namespace

const GroupClassPtr& EchoCancellerSettings::group_class() {
    // Concurrent first calls still give one table, because the language makes initialisation of a
    // local static thread-safe. That identity matters: SettingsState::group_for() finds a group by
    // its name and by this pointer.
    static const GroupClassPtr c = GroupClass::make("EchoCancellerSettings", {
        {"enabled", Setting::make(Boolean::type(), true)},
        {"tail_length", Setting::make(NonNegativeInteger::type(), 2)},
    });
    return c;
}

const GroupClassPtr& AudioSettings::group_class() {
    // The devices may be set to null, which is a value of its own and not a return to
    // "system_default". The muted flag is left out of the stored form, whereas silent is stored.
    static const GroupClassPtr c = GroupClass::make("AudioSettings", {
        {"alert_device", Setting::make(Text::type(), "system_default", true)},
        {"input_device", Setting::make(Text::type(), "system_default", true)},
        {"output_device", Setting::make(Text::type(), "system_default", true)},
        {"sample_rate", Setting::make(SampleRate::type(), 44100)},
        {"muted", RuntimeSetting::make(Boolean::type(), false)},
        {"silent", Setting::make(Boolean::type(), false)},
        {"echo_canceller", EchoCancellerSettings::group_class()},
    });
    return c;
}

const GroupClassPtr& H264Settings::group_class() {
    static const GroupClassPtr c = GroupClass::make("H264Settings", {
        {"profile", Setting::make(H264Profile::type(), "baseline")},
        {"level", Setting::make(Text::type(), "3.1")},
    });
    return c;
}

const GroupClassPtr& VideoSettings::group_class() {
    // max_bitrate can default to null only because its last argument allows null; without it the
    // constructor would raise TypeError.
    static const GroupClassPtr c = GroupClass::make("VideoSettings", {
        {"device", Setting::make(Text::type(), "system_default", true)},
        {"resolution", Setting::make(VideoResolution::type(), Value(std::make_shared<VideoResolution>(1280, 720)))},
        {"framerate", Setting::make(Integer::type(), 25)},
        {"max_bitrate", Setting::make(Float::type(), Value(), true)},
        {"muted", RuntimeSetting::make(Boolean::type(), false)},
        {"h264", H264Settings::group_class()},
    });
    return c;
}

const GroupClassPtr& ChatSettings::group_class() {
    static const GroupClassPtr c = GroupClass::make("ChatSettings", {});
    return c;
}

const GroupClassPtr& ScreenSharingSettings::group_class() {
    static const GroupClassPtr c = GroupClass::make("ScreenSharingSettings", {});
    return c;
}

const GroupClassPtr& FileTransferSettings::group_class() {
    // Normalised here because the default skips conversion. This runs once, when the table is
    // built, so the result stays the same for the rest of the process.
    static const GroupClassPtr c = GroupClass::make("FileTransferSettings", {
        {"directory", Setting::make(Path::type(), Path::normalize("~/Downloads"))},
    });
    return c;
}

const GroupClassPtr& LogsSettings::group_class() {
    static const GroupClassPtr c = GroupClass::make("LogsSettings", {
        {"trace_msrp", Setting::make(Boolean::type(), false)},
        {"trace_sip", Setting::make(Boolean::type(), false)},
        {"trace_pjsip", Setting::make(Boolean::type(), false)},
        {"pjsip_level", Setting::make(PJSIPLogLevel::type(), 5)},
    });
    return c;
}

const GroupClassPtr& RTPSettings::group_class() {
    static const GroupClassPtr c = GroupClass::make("RTPSettings", {
        {"port_range", Setting::make(PortRange::type(), Value(std::make_shared<PortRange>(50000, 50500)))},
        {"timeout", Setting::make(NonNegativeInteger::type(), 30)},
        {"audio_codec_list", Setting::make(AudioCodecList::type(), strings({"opus", "G722", "PCMU", "PCMA"}))},
        {"video_codec_list", Setting::make(VideoCodecList::type(), strings({"H264", "VP8", "VP9"}))},
    });
    return c;
}

const GroupClassPtr& SIPSettings::group_class() {
    // The two ports name each other as sibling, so the check runs whichever is assigned.
    // Exchanging 5060 and 5061 therefore needs a step in between, such as setting one to 0 first.
    // udp_port takes no part in it.
    static const GroupClassPtr c = GroupClass::make("SIPSettings", {
        {"invite_timeout", Setting::make(NonNegativeInteger::type(), 90, true)},
        {"udp_port", Setting::make(Port::type(), 0)},
        {"tcp_port", CorrelatedSetting::make(Port::type(), "tls_port", ports_differ, 0)},
        {"tls_port", CorrelatedSetting::make(Port::type(), "tcp_port", ports_differ, 0)},
        {"transport_list", Setting::make(SIPTransportList::type(), strings({"tls", "tcp", "udp"}))},
    });
    return c;
}

const GroupClassPtr& TLSSettings::group_class() {
    static const GroupClassPtr c = GroupClass::make("TLSSettings", {
        {"ca_list", Setting::make(Path::type(), Value(), true)},
        {"certificate", Setting::make(Path::type(), Value(), true)},
        // Peers are verified unless the user turns it off.
        {"verify_server", Setting::make(Boolean::type(), true)},
    });
    return c;
}

SettingsObjectClass& CorvaneSettings::settings_class() {
    // Allocated once and not deleted, so the reference stays valid even while other statics are
    // destroyed at exit.
    static SettingsObjectClass* c = new SettingsObjectClass("CorvaneSettings", "CorvaneSettings", std::nullopt, {
        {"default_account", Setting::make(Text::type(), "bonjour@local", true)},
        {"user_agent", Setting::make(Text::type(), format("corvane %s", util::version))},
        {"instance_id", Setting::make(Text::type(), "")},
        {"audio", AudioSettings::group_class()},
        {"video", VideoSettings::group_class()},
        {"chat", ChatSettings::group_class()},
        {"screen_sharing", ScreenSharingSettings::group_class()},
        {"file_transfer", FileTransferSettings::group_class()},
        {"logs", LogsSettings::group_class()},
        {"rtp", RTPSettings::group_class()},
        {"sip", SIPSettings::group_class()},
        {"tls", TLSSettings::group_class()},
    });
    return *c;
}

}  // namespace corvane::configuration
