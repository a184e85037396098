/*
 * Tests the global settings object from its first use to a restart: defaults, validation between
 * fields, change notifications, the text that a save leaves on disk, and extension of its groups.
 * The storage is set and the configuration manager started before CorvaneSettings::instance() is
 * first called, because that call loads and activates the object. Most tests then assign through
 * typed fields, call save(), drain the file work and compare the recorded notifications or the
 * file. The last two tests prepare a configuration file by hand and so do their own setup.
 */
#include "configuration/settings.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "configuration/notifications.h"
#include "core/application.h"
#include "settings_support.h"
#include "storage.h"
#include "support/testing.h"

namespace corvane::configuration {
namespace {

using namespace datatypes;
using test::drain_file_io;
using test::on_file_io;
using test::Recorder;
using test::read_file;



// Gives each test an empty storage directory, a started manager and a recorder.
class GlobalSettings : public ::testing::Test {
protected:
    void SetUp() override {
        core::SIPApplication::instance().set_storage(std::make_shared<storage::FileStorage>(dir.path()));
        ConfigurationManager::instance().start();
        // Started before the test body asks for the settings, so the activation notification is
        // recorded as well.
        recorder = Recorder::start();
    }
    testing::TempDir dir;
    std::shared_ptr<Recorder> recorder;
};

// A dotted path from the settings object down to one setting, with the repr its value must have.
struct Default {
    const char* path;
    const char* repr;
};

// Reading defaults must not count as changing them, so the save at the end has nothing to write.
TEST_F(GlobalSettings, AFreshConfigurationGivesEveryDefaultAndWritesNothing) {
    auto settings = CorvaneSettings::instance();
    EXPECT_EQ(settings->state(), SettingsObject::State::Active);
    EXPECT_EQ(recorder->names(), std::vector<std::string>{CFGSettingsObjectWasActivated});
    const Default defaults[] = {
        {"default_account", "'bonjour@local'"},
        {"user_agent", "'corvane 5.3.0'"},
        {"instance_id", "''"},
        {"audio.alert_device", "'system_default'"},
        {"audio.input_device", "'system_default'"},
        {"audio.output_device", "'system_default'"},
        {"audio.sample_rate", "44100"},
        {"audio.muted", "False"},
        {"audio.silent", "False"},
        {"audio.echo_canceller.enabled", "True"},
        {"audio.echo_canceller.tail_length", "2"},
        {"video.device", "'system_default'"},
        {"video.resolution", "VideoResolution(width=1280, height=720)"},
        {"video.framerate", "25"},
        {"video.max_bitrate", "None"},
        {"video.muted", "False"},
        {"video.h264.profile", "'baseline'"},
        {"video.h264.level", "'3.1'"},
        {"file_transfer.directory", "'~/Downloads'"},
        {"logs.trace_msrp", "False"},
        {"logs.trace_sip", "False"},
        {"logs.trace_pjsip", "False"},
        {"logs.pjsip_level", "5"},
        {"rtp.port_range", "PortRange(start=50000, end=50500)"},
        {"rtp.timeout", "30"},
        {"rtp.audio_codec_list", "['opus', 'G722', 'PCMU', 'PCMA']"},
        {"rtp.video_codec_list", "['H264', 'VP8', 'VP9']"},
        {"sip.invite_timeout", "90"},
        {"sip.udp_port", "0"},
        {"sip.tcp_port", "0"},
        {"sip.tls_port", "0"},
        {"sip.transport_list", "['tls', 'tcp', 'udp']"},
        {"tls.ca_list", "None"},
        {"tls.certificate", "None"},
        {"tls.verify_server", "True"},
    };
    // The table goes through get() with a path; the checks after it read some of the same settings
    // through their typed fields, so both ways in are covered.
    for (const auto& d : defaults) EXPECT_EQ(settings->get(d.path).repr(), d.repr) << d.path;
    EXPECT_EQ(settings->sip.transport_list.get(), (std::vector<std::string>{"tls", "tcp", "udp"}));
    EXPECT_EQ(settings->rtp.port_range.get().end(), 50500);
    EXPECT_TRUE(settings->tls.verify_server);
    EXPECT_FALSE(settings->sip.invite_timeout.get() == std::nullopt);

    settings->save();
    drain_file_io();
    // Checked after the drain, because a write still waiting could otherwise be missed.
    EXPECT_FALSE(std::filesystem::exists(dir.file("config"))) << "an unchanged singleton writes nothing";
}

TEST_F(GlobalSettings, IsOneObjectActivatedOnceAndCannotBeDeleted) {
    auto first = CorvaneSettings::instance();
    auto second = CorvaneSettings::instance();
    EXPECT_EQ(first, second);
    // Two calls, but one notification: the second call returns the object that is already active.
    EXPECT_EQ(recorder->names(), std::vector<std::string>{CFGSettingsObjectWasActivated});
    try {
        // The exception raised inside the file work must come back to this caller, where its text
        // is compared.
        on_file_io([&] { first->delete_(); });
        FAIL();
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "cannot delete CorvaneSettings instance with default id");
    }
    // The refused deletion leaves the object usable.
    EXPECT_EQ(first->state(), SettingsObject::State::Active);
}

TEST_F(GlobalSettings, TheTCPAndTLSPortsMustDiffer) {
    auto settings = CorvaneSettings::instance();
    settings->sip.tcp_port = 5060;
    // The port is tried as a number and as text. Both must be refused, so the comparison has to
    // work on the converted value: "5060" counts as 5060.
    for (Value refused : {Value(5060), Value("5060")}) {
        try {
            settings->sip.tls_port = refused;
            FAIL() << refused.repr();
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "the TCP and TLS ports must be different");
        }
    }
    // A refused assignment leaves the previous value, here the default 0, in place.
    EXPECT_EQ(settings->sip.tls_port.get(), 0);
    // Out of range, since a port number ends at 65535; this is refused regardless of the TCP port.
    EXPECT_THROW(settings->sip.tls_port = 70000, ValueError);
    settings->sip.tls_port = 5061;
    // The rule holds from the other side too: TLS now has 5061, so TCP may not take it and stays
    // at 5060.
    EXPECT_THROW(settings->sip.tcp_port = 5061, ValueError);
    settings->sip.udp_port = 5061;  // independent of both
    // TCP goes to 0 first, so the next assignment makes both ports equal at 0, the one value they
    // may share.
    settings->sip.tcp_port = 0;
    settings->sip.tls_port = 0;  // 0 may be shared
    EXPECT_EQ(settings->sip.tls_port.get(), 0);
}

TEST_F(GlobalSettings, MutingIsAnnouncedAndNotWritten) {
    auto settings = CorvaneSettings::instance();
    // Drops the activation notification, so that the count below covers only what the save
    // announces.
    recorder->take();
    settings->audio.muted = true;
    settings->save();
    drain_file_io();
    auto seen = recorder->take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, CFGSettingsObjectDidChange);
    // "modified" is a map keyed by the dotted path of each changed setting.
    Map modified = seen[0].data.as<foundation::NotificationData*>()->get<Map>("modified");
    EXPECT_EQ(modified.keys(), std::vector<std::string>{"audio.muted"});
    EXPECT_FALSE(std::filesystem::exists(dir.file("config")));
}

TEST_F(GlobalSettings, ChangesInNestedGroupsAreReportedByTheirPath) {
    auto settings = CorvaneSettings::instance();
    recorder->take();
    settings->audio.echo_canceller.enabled = false;
    // Given in capitals on purpose: the file below holds "high", the normalized spelling.
    settings->video.h264.profile = "HIGH";
    settings->save();
    drain_file_io();
    auto seen = recorder->take();
    // Two changes in two different groups are announced together, in one notification for the one
    // save.
    ASSERT_EQ(seen.size(), 1u);
    Map modified = seen[0].data.as<foundation::NotificationData*>()->get<Map>("modified");
    EXPECT_EQ(modified.keys(), (std::vector<std::string>{"audio.echo_canceller.enabled", "video.h264.profile"}));
    // Only the two changed settings and the groups that lead to them are written. Each group
    // closes with an empty line: two after echo_canceller and audio, three after h264, video and
    // CorvaneSettings.
    EXPECT_EQ(read_file(dir.file("config")),
              "CorvaneSettings:\n"
              "    audio:\n"
              "        echo_canceller:\n"
              "            enabled = false\n"
              "\n\n"
              "    video:\n"
              "        h264:\n"
              "            profile = high\n"
              "\n\n\n");
}

// Covers values that need more than plain text: a pair of numbers, a fraction, an ordered list, a
// range, an absent value and a path.
TEST_F(GlobalSettings, ChosenValuesSurviveASaveAndARestart) {
    auto settings = CorvaneSettings::instance();
    settings->video.resolution = VideoResolution(640, 480);
    settings->video.max_bitrate = 1.5;
    settings->rtp.audio_codec_list = std::vector<std::string>{"PCMA", "opus"};
    settings->rtp.port_range = PortRange(40000, 40010);
    // The default is 90, so None has to be stored explicitly; if it were left out, the default
    // would come back.
    settings->sip.invite_timeout = std::nullopt;
    settings->tls.verify_server = false;
    // The doubled slash, the "." part and the final slash are removed, which gives "/tmp/x/y"
    // below.
    settings->file_transfer.directory = "/tmp//x/./y/";
    settings->save();
    drain_file_io();
    // The probe gets the directory and not the settings object, so what it prints has to come from
    // the saved file. The codec list keeps the chosen order, PCMA before opus.
    EXPECT_EQ(test::probe(dir.path(), "CorvaneSettings", {"video.resolution", "video.max_bitrate", "rtp.audio_codec_list", "rtp.port_range",
                                 "sip.invite_timeout", "tls.verify_server", "file_transfer.directory"}),
              "video.resolution = VideoResolution(width=640, height=480)\n"
              "video.max_bitrate = 1.5\n"
              "rtp.audio_codec_list = ['PCMA', 'opus']\n"
              "rtp.port_range = PortRange(start=40000, end=40010)\n"
              "sip.invite_timeout = None\n"
              "tls.verify_server = False\n"
              "file_transfer.directory = '/tmp/x/y'\n");
}

// Asks for the global settings while their load announces a failure.
class AsksForTheInstance final : public foundation::IObserver {
public:
    // Calls instance() from inside the load that instance() itself has started.
    void handle_notification(const foundation::Notification&) override { seen = CorvaneSettings::instance(); }
    std::shared_ptr<CorvaneSettings> seen;
};

// The load must already offer the object to observers while it is still running; a second object
// or an endless recursion would break the single instance.
TEST(GlobalSettingsLoad, ObserversOfLoadFailuresGetTheOneInstance) {
    testing::TempDir dir;
    // "many" is no port number, so loading this setting fails and sets off the notification.
    std::ofstream(dir.file("config")) << "CorvaneSettings:\n    sip:\n        tcp_port = many\n";
    core::SIPApplication::instance().set_storage(std::make_shared<storage::FileStorage>(dir.path()));
    ConfigurationManager::instance().start();
    auto observer = std::make_shared<AsksForTheInstance>();
    // Registered before the first instance() call, because the failure is announced during that
    // call.
    foundation::NotificationCenter::instance().add_observer(std::static_pointer_cast<foundation::IObserver>(observer),
                                                             CFGManagerLoadFailed);
    auto settings = CorvaneSettings::instance();
    // Also fails when the observer was not called, since "seen" would still be null.
    EXPECT_EQ(observer->seen, settings);
    // The value that could not be loaded leaves the default, and the rest of the object stays
    // usable.
    EXPECT_EQ(settings->sip.tcp_port.get(), 0);
}

// ---- extensions ----

class ChatExtension : public ChatSettings {
public:
    using ChatSettings::ChatSettings;
    // A typed field for a setting that the derived group declares under the same name.
    Field<bool> auto_accept{*this, "auto_accept"};
};

TEST(GlobalSettingsExtension, ExtensionsAddGroupsAndSettingsBeforeTheFirstObject) {
    // derive() starts from an existing group's settings and adds to them or replaces them by name;
    // make(), used for the answering machine, starts an empty group.
    auto chat = GroupClass::derive("ChatSettingsExtension", ChatSettings::group_class(), {
        {"auto_accept", Setting::make(Boolean::type(), false)},
    });
    auto sip = GroupClass::derive("SIPSettingsExtension", SIPSettings::group_class(), {
        {"auto_answer", Setting::make(Boolean::type(), true)},
        {"invite_timeout", Setting::make(NonNegativeInteger::type(), 120, true)},
    });
    auto answering = GroupClass::make("AnsweringMachineSettings", {
        {"enabled", Setting::make(Boolean::type(), false)},
        {"answer_delay", Setting::make(NonNegativeInteger::type(), 10)},
    });
    // Passed to the second extension as its base. Only that second one is registered, yet the user
    // agent declared here must take effect.
    SettingsObjectExtension base("BaseExtension", {{"user_agent", Setting::make(Text::type(), "Orvex 5.9.1 (Linux)")}});
    SettingsObjectExtension extension("CorvaneSettingsExtension", {
        {"chat", chat},
        {"sip", sip},
        {"answering_machine", answering},
    }, &base);
    // Has to come before the first instance() call, which builds the object from the declared
    // settings.
    CorvaneSettings::settings_class().register_extension(extension);

    testing::TempDir dir;
    std::ofstream(dir.file("config")) << "CorvaneSettings:\n"
                                         "    chat:\n"
                                         "        auto_accept = true\n"
                                         "    sip:\n"
                                         "        auto_answer = false\n"
                                         "        tcp_port = 5070\n"
                                         "    answering_machine:\n"
                                         "        answer_delay = 20\n";
    core::SIPApplication::instance().set_storage(std::make_shared<storage::FileStorage>(dir.path()));
    ConfigurationManager::instance().start();
    auto settings = CorvaneSettings::instance();

    // Opens the group by its name through the extended class, which gives the added setting a
    // typed field. The other added settings are reached by their dotted path.
    ChatExtension chat_view(*settings, "chat");
    EXPECT_TRUE(chat_view.auto_accept);
    EXPECT_EQ(settings->get("sip.auto_answer"), Value(false));
    EXPECT_EQ(settings->sip.tcp_port.get(), 5070) << "the derived group keeps its base's settings";
    EXPECT_EQ(settings->sip.invite_timeout.get(), 120) << "an extension's declaration replaces the base's";
    EXPECT_EQ(settings->get("answering_machine.answer_delay"), Value(20));
    EXPECT_EQ(settings->user_agent.get(), "Orvex 5.9.1 (Linux)");
    EXPECT_EQ(settings->sip.transport_list.get().size(), 3u);

    // False is also the declared default, but the file had said true, and the value is written out
    // below rather than dropped.
    chat_view.auto_accept = false;
    settings->set("answering_machine.enabled", Value(true));
    settings->save();
    drain_file_io();
    // Values loaded from the file and not changed, such as tcp_port, are written again. The
    // replaced defaults, 120 for invite_timeout and the new user agent, are not, since they were
    // declared and not set.
    EXPECT_EQ(read_file(dir.file("config")),
              "CorvaneSettings:\n"
              "    answering_machine:\n"
              "        answer_delay = 20\n"
              "        enabled = true\n"
              "\n"
              "    chat:\n"
              "        auto_accept = false\n"
              "\n"
              "    sip:\n"
              "        auto_answer = false\n"
              "        tcp_port = 5070\n"
              "\n\n");
}

}  // namespace
}  // namespace corvane::configuration
