// The global settings object: devices, codecs, ports, transports, TLS files, log switches and
// the identity the library presents. Its groups are classes of their own so that extensions
// can derive from them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configuration/datatypes.h"
#include "configuration/object.h"
#include "configuration/view.h"

namespace corvane::configuration {

// A field is tied to its setting by the name it is given, so that name must be declared in the
// table of group_class(), with a datatype whose values fit the field's C++ type. Adding a setting
// means changing both places.
class EchoCancellerSettings : public GroupView {
public:
    static const GroupClassPtr& group_class();
    using GroupView::GroupView;
    Field<bool> enabled{*this, "enabled"};
    Field<std::int64_t> tail_length{*this, "tail_length"};
};

class AudioSettings : public GroupView {
public:
    static const GroupClassPtr& group_class();
    using GroupView::GroupView;
    // Optional because the table allows null: an empty optional stands for null, not for the
    // "system_default" default.
    Field<std::optional<std::string>> alert_device{*this, "alert_device"};
    Field<std::optional<std::string>> input_device{*this, "input_device"};
    Field<std::optional<std::string>> output_device{*this, "output_device"};
    Field<std::int64_t> sample_rate{*this, "sample_rate"};
    // Lives in memory only: a change is announced, but the value does not survive a restart.
    Field<bool> muted{*this, "muted"};
    Field<bool> silent{*this, "silent"};
    // A nested view, bound by name like a field, but to an entry that must be a group; asking for
    // a plain setting as a group raises AttributeError.
    EchoCancellerSettings echo_canceller{*this, "echo_canceller"};
};

class H264Settings : public GroupView {
public:
    static const GroupClassPtr& group_class();
    using GroupView::GroupView;
    Field<std::string> profile{*this, "profile"};
    Field<std::string> level{*this, "level"};
};

class VideoSettings : public GroupView {
public:
    static const GroupClassPtr& group_class();
    using GroupView::GroupView;
    Field<std::optional<std::string>> device{*this, "device"};
    Field<datatypes::VideoResolution> resolution{*this, "resolution"};
    Field<std::int64_t> framerate{*this, "framerate"};
    // Empty until a value is given, as the default is null.
    Field<std::optional<double>> max_bitrate{*this, "max_bitrate"};
    Field<bool> muted{*this, "muted"};
    H264Settings h264{*this, "h264"};
};

// Declares nothing; the client adds its chat settings by extension.
class ChatSettings : public GroupView {
public:
    static const GroupClassPtr& group_class();
    using GroupView::GroupView;
};

// Declares nothing.
class ScreenSharingSettings : public GroupView {
public:
    static const GroupClassPtr& group_class();
    using GroupView::GroupView;
};

class FileTransferSettings : public GroupView {
public:
    static const GroupClassPtr& group_class();
    using GroupView::GroupView;
    // Reads as the normalised form of "~/Downloads" until a value is given.
    Field<std::string> directory{*this, "directory"};
};

class LogsSettings : public GroupView {
public:
    static const GroupClassPtr& group_class();
    using GroupView::GroupView;
    Field<bool> trace_msrp{*this, "trace_msrp"};
    Field<bool> trace_sip{*this, "trace_sip"};
    Field<bool> trace_pjsip{*this, "trace_pjsip"};
    Field<std::int64_t> pjsip_level{*this, "pjsip_level"};
};

class RTPSettings : public GroupView {
public:
    static const GroupClassPtr& group_class();
    using GroupView::GroupView;
    Field<datatypes::PortRange> port_range{*this, "port_range"};
    Field<std::int64_t> timeout{*this, "timeout"};
    // Codec names as plain text; the AudioCodecList datatype of the table decides what an assigned
    // list may hold.
    Field<std::vector<std::string>> audio_codec_list{*this, "audio_codec_list"};
    Field<std::vector<std::string>> video_codec_list{*this, "video_codec_list"};
};

class SIPSettings : public GroupView {
public:
    static const GroupClassPtr& group_class();
    using GroupView::GroupView;
    // Null is accepted here, so code that reads it must handle an empty optional even though the
    // default is 90.
    Field<std::optional<std::int64_t>> invite_timeout{*this, "invite_timeout"};
    Field<std::int64_t> udp_port{*this, "udp_port"};
    // Assigning the number that tls_port currently holds raises ValueError, unless that number is
    // 0. The same holds for tls_port the other way round.
    Field<std::int64_t> tcp_port{*this, "tcp_port"};
    Field<std::int64_t> tls_port{*this, "tls_port"};
    Field<std::vector<std::string>> transport_list{*this, "transport_list"};
};

class TLSSettings : public GroupView {
public:
    static const GroupClassPtr& group_class();
    using GroupView::GroupView;
    // An empty optional means that no file was named, which is how both paths start out.
    Field<std::optional<std::string>> ca_list{*this, "ca_list"};
    Field<std::optional<std::string>> certificate{*this, "certificate"};
    Field<bool> verify_server{*this, "verify_server"};
};

// The one global settings object, stored under "CorvaneSettings". Made by the SIP
// application right after the configuration manager has started.
class CorvaneSettings final : public SettingsObject {
public:
    // The constructor demands a ConstructionKey, so the object is obtained through make() and not
    // built directly.
    static std::shared_ptr<CorvaneSettings> instance() { return make<CorvaneSettings>(); }
    static SettingsObjectClass& settings_class();

    explicit CorvaneSettings(const ConstructionKey& key) : SettingsObject(key) {}

    // May be null, which differs from leaving it at the default "bonjour@local".
    Field<std::optional<std::string>> default_account{*this, "default_account"};
    Field<std::string> user_agent{*this, "user_agent"};
    Field<std::string> instance_id{*this, "instance_id"};
    // The group views are members built on *this, so a name given here must be a group entry in
    // settings_class(), and that entry must be the table of the same view class.
    AudioSettings audio{*this, "audio"};
    VideoSettings video{*this, "video"};
    ChatSettings chat{*this, "chat"};
    ScreenSharingSettings screen_sharing{*this, "screen_sharing"};
    FileTransferSettings file_transfer{*this, "file_transfer"};
    LogsSettings logs{*this, "logs"};
    RTPSettings rtp{*this, "rtp"};
    SIPSettings sip{*this, "sip"};
    TLSSettings tls{*this, "tls"};
};

}  // namespace corvane::configuration
