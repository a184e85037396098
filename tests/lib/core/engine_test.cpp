// The engine thread: its life, its options and the attributes it forwards. Each case
// runs in a process of its own (the engine starts once per process).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/engine.h"
#include "core/version.h"
#include "peers.h"

namespace corvane::core {
namespace {

using testing::Recorder;

// The result is grouped by name in the order of this list, not in order of delivery, and a name is
// repeated as often as it was seen. Two starts would give "SIPEngineDidStart" twice in a row.
// Comparing with an expected list thus checks which events came and how often.
std::vector<std::string> engine_events(Recorder& recorder) {
    std::vector<std::string> out;
    for (const char* name : {"SIPEngineWillStart", "SIPEngineDidStart", "SIPEngineGotException", "SIPEngineDidFail",
                             "SIPEngineWillEnd", "SIPEngineDidEnd"})
        for (std::size_t i = 0; i < recorder.all(name, &Engine::instance()).size(); ++i) out.push_back(name);
    return out;
}

TEST(Engine, StartsForwardsAttributesAndEnds) {
    Engine& engine = Engine::instance();
    EXPECT_EQ(&engine, &Engine::instance());
    engine.stop();  // before start: nothing
    // ADD_FAILURE records a failure and goes on, so it is reached just when the read did not
    // throw. The catch then pins the exact message.
    try {
        engine.get_attribute("input_devices");
        ADD_FAILURE() << "read an attribute before the user agent exists";
    } catch (const AttributeError& e) {
        EXPECT_STREQ(e.what(), "'Engine' object has no attribute 'input_devices'");
    }
    // Created before start(), so that "SIPEngineWillStart" is recorded too.
    auto recorder = Recorder::create();
    // Port 0 asks the system for a free port, which keeps the test independent of what else runs
    // on the machine.
    engine.start({{"udp_port", Value(0)}, {"tcp_port", Value(0)}, {"user_agent", Value("tester/1.0")}});
    // The engine comes up on its own thread, so the attributes are read after this notification
    // and not straight after start().
    recorder->next("SIPEngineDidStart", &engine);
    EXPECT_TRUE(engine.is_running());
    try {
        engine.start({});
        ADD_FAILURE() << "started twice";
    } catch (const SIPCoreError& e) {
        EXPECT_STREQ(e.what(), "Worker thread was already started once");
    }
    // The attribute holds the port really bound, not the 0 that was asked for. value_or(0) makes a
    // missing port fail the comparison.
    EXPECT_GT(engine.udp_port().value_or(0), 0);
    EXPECT_GT(engine.tcp_port().value_or(0), 0);
    EXPECT_EQ(engine.tls_port(), std::nullopt);  // off: not asked for
    EXPECT_EQ(engine.user_agent(), "tester/1.0");
    engine.set_attribute("user_agent", Value("tester/2.0"));
    EXPECT_EQ(engine.user_agent(), "tester/2.0");
    // 9 lies outside the log levels the engine accepts. The error type is ValueError here, where a
    // refused start gives SIPCoreError.
    EXPECT_THROW(engine.set_attribute("log_level", Value(9)), ValueError);
    auto names = engine.attribute_names();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_NE(std::find(names.begin(), names.end(), "udp_port"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "poll"), names.end());

    // No value and 0 mean different things: std::nullopt turns TCP off, 0 turns it on again at a
    // port the system picks.
    engine.set_tcp_port(std::nullopt);
    EXPECT_EQ(engine.tcp_port(), std::nullopt);
    engine.set_tcp_port(0);
    EXPECT_GT(engine.tcp_port().value_or(0), 0);

    engine.stop();
    // A second stop() must change nothing; the event list below would show a repeated
    // "SIPEngineWillEnd" or "SIPEngineDidEnd".
    engine.stop();
    EXPECT_TRUE(engine.join(5.0));
    EXPECT_FALSE(engine.is_running());
    // Four entries, one for each name: neither the refused second start nor the second stop left
    // an event, and nothing failed on the way.
    EXPECT_EQ(engine_events(*recorder), (std::vector<std::string>{"SIPEngineWillStart", "SIPEngineDidStart",
                                                                  "SIPEngineWillEnd", "SIPEngineDidEnd"}));
    // After the end, reading fails as it did before the start, and setting a port is refused. The
    // engine can't be started again either, which is why a case needs a process of its own.
    EXPECT_THROW(engine.get_attribute("udp_port"), AttributeError);
    EXPECT_THROW(engine.set_udp_port(0), SIPCoreError);
    EXPECT_THROW(engine.start({}), SIPCoreError);
}

TEST(Engine, OwnsTheMediaHalfWithItsDevicesCodecsAndPorts) {
    Engine& engine = Engine::instance();
    auto recorder = Recorder::create();
    // "iLBC" stands in the list as a codec the stack does not have, so that the check of "codecs"
    // below has something to drop.
    engine.start({{"udp_port", Value(0)},
                  {"rtp_port_range", Value(List{Value(41000), Value(41100)})},
                  {"codecs", Value(List{Value(Bytes("opus")), Value(Bytes("PCMU")), Value(Bytes("iLBC"))})},
                  {"enable_colorbar_device", Value(true)}});
    recorder->next("SIPEngineDidStart", &engine);

    auto inputs = engine.input_devices();
    // The device is looked up by its exact name. It is the one without sound, so the test needs no
    // audio hardware.
    EXPECT_NE(std::find(inputs.begin(), inputs.end(), "Dummy audio device (no sound)"), inputs.end());
    auto outputs = engine.output_devices();
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), "Dummy audio device (no sound)"), outputs.end());
    auto cameras = engine.video_devices();
    // This camera is asked for with enable_colorbar_device above, so the test does not need a real
    // one.
    EXPECT_NE(std::find(cameras.begin(), cameras.end(), "Colorbar generator"), cameras.end());

    // The codecs the stack lacks are left out; the given order stays.
    EXPECT_EQ(engine.get_attribute("codecs"), Value(List{Value(Bytes("opus")), Value(Bytes("PCMU"))}));
    auto available = engine.get_attribute("available_codecs").as_list();
    // PCMA was not among the codecs given at start, yet it is available: this list tells what the
    // stack can do, "codecs" what is switched on.
    EXPECT_NE(std::find(available.begin(), available.end(), Value(Bytes("PCMA"))), available.end());
    EXPECT_FALSE(engine.get_attribute("available_video_codecs").as_list().empty());
    // Given as text but read back as Bytes: the setter accepts both forms, and the getter returns
    // one.
    engine.set_attribute("codecs", Value(List{Value("PCMA")}));
    EXPECT_EQ(engine.get_attribute("codecs"), Value(List{Value(Bytes("PCMA"))}));

    EXPECT_EQ(engine.get_attribute("rtp_port_range"), Value(List{Value(41000), Value(41100)}));
    engine.set_attribute("rtp_port_range", Value(List{Value(42000), Value(42100)}));
    EXPECT_EQ(engine.get_attribute("rtp_port_range"), Value(List{Value(42000), Value(42100)}));
    // The lower port must come first; 42100 to 42000 is refused.
    EXPECT_THROW(engine.set_attribute("rtp_port_range", Value(List{Value(42100), Value(42000)})), SIPCoreError);
    // The list of available codecs can be read but not set, hence an AttributeError and not a
    // complaint about the value.
    EXPECT_THROW(engine.set_attribute("available_codecs", Value(List{})), AttributeError);
    EXPECT_EQ(engine.get_attribute("zrtp_cache"), Value());

    engine.set_video_options({320, 240}, 10, std::nullopt);
    // "extreme" is no H.264 profile, while "3.1" is a real level, so it is the profile that gets
    // refused.
    EXPECT_THROW(engine.set_h264_options("extreme", "3.1"), SIPCoreError);
    engine.refresh_sound_devices();  // the same devices: no change to announce
    engine.stop();
    EXPECT_TRUE(engine.join(5.0));
    // Checked after join(), when the engine thread has ended and can post no late notification.
    EXPECT_TRUE(recorder->all("AudioDevicesDidChange", &engine).empty());
    EXPECT_THROW(engine.input_devices(), AttributeError);
}

TEST(Engine, AUserAgentThatCannotStartFailsWithoutAnEnd) {
    // Hold a UDP port so that the user agent cannot bind it.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The zeroed address leaves the port at 0, so bind() takes a free one and getsockname() writes
    // it back into the same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    auto recorder = Recorder::create();
    // The address must be the loopback one that the socket holds, or the two binds would not
    // clash. sin_port is in network byte order, so ntohs turns it into the plain number the option
    // takes.
    Engine::instance().start({{"ip_address", Value("127.0.0.1")}, {"udp_port", Value(ntohs(a.sin_port))}});
    recorder->next("SIPEngineDidFail", &Engine::instance());
    EXPECT_TRUE(Engine::instance().join(5.0));
    // The cause comes in a notification separate from the failure, with the exception's type as
    // text and a traceback.
    auto exception = recorder->next("SIPEngineGotException", &Engine::instance());
    EXPECT_EQ(exception.get<std::string>("type"), "SIPCoreError");
    EXPECT_TRUE(exception.has("traceback"));
    // Neither "SIPEngineDidStart" nor the two end events may appear: a failed start closes with
    // "SIPEngineDidFail" alone.
    EXPECT_EQ(engine_events(*recorder),
              (std::vector<std::string>{"SIPEngineWillStart", "SIPEngineGotException", "SIPEngineDidFail"}));
    ::close(fd);
}

TEST(CoreRevision, OnlyTheExpectedRevisionLoads) {
    // The number is pinned on purpose: raising the revision means changing it here and in the
    // message below.
    EXPECT_EQ(CORE_REVISION, 210);
    EXPECT_NO_THROW(check_core_revision());
    try {
        // One below the expected revision is enough to be refused, as the numbers must be equal.
        check_core_revision(209);
        ADD_FAILURE();
    } catch (const SIPCoreError& e) {
        EXPECT_STREQ(e.what(), "Wrong SIP core revision 209 (expected 210)");
    }
    // A prefix test again. What follows "5." is left open, so another minor release of the SIP
    // library still passes.
    EXPECT_EQ(default_user_agent().rfind("corvane-0.1.0-bellesip-5.", 0), 0u) << default_user_agent();
}

TEST(DefaultStartOptions, HoldEveryEntryInOrder) {
    Map options = default_start_options();
    std::vector<std::string> keys = options.keys();
    // Map gives its keys in the order they were inserted, so moving an entry in
    // default_start_options() fails this as surely as removing one.
    EXPECT_EQ(keys, (std::vector<std::string>{"ip_address", "udp_port", "tcp_port", "tls_port", "tls_verify_server",
                                              "tls_ca_file", "tls_cert_file", "tls_privkey_file", "tls_timeout",
                                              "user_agent", "log_level", "trace_sip", "detect_sip_loops",
                                              "rtp_port_range", "zrtp_cache", "codecs", "video_codecs",
                                              "enable_colorbar_device", "events", "incoming_events",
                                              "incoming_requests"}));
    // By default UDP is on at a port the system picks, and TCP is off: 0 against no value.
    EXPECT_EQ(options.at("udp_port").as_int(), 0);
    EXPECT_TRUE(options.at("tcp_port").is_none());
    EXPECT_EQ(options.at("tls_timeout").as_int(), 3000);
    auto events = options.at("events").as_map();
    EXPECT_EQ(events.keys(), (std::vector<std::string>{"conference", "message-summary", "presence", "presence.winfo",
                                                       "dialog", "dialog.winfo", "refer", "xcap-diff"}));
    // An event package maps to a list of content types; this checks the first one for "refer",
    // with its version parameter.
    EXPECT_EQ(events.at("refer").as_list().at(0).as_string(), "message/sipfrag;version=2.0");
}

}  // namespace
}  // namespace corvane::core
