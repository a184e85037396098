/*
 * Sends real REGISTER and MESSAGE requests through the engine to peers on the loopback address: a
 * Kamailio registrar, SIPp scenarios, and a port where nothing listens. The tests create their
 * Recorder before any traffic starts, then take events with next(), filtered by the request or the
 * engine that posted them, and use all() to show that an event was not posted. The engine is one
 * shared instance on a UDP port chosen at start, so contacts and expected source ports are read
 * back from it. Peers and the scratch directory belong to a single test, while the engine and its
 * settings outlive it.
 */
#include "core/request.h"

#include <gtest/gtest.h>

#include "kamailio.h"
#include "peers.h"

namespace corvane::core {
namespace {

using testing::Recorder;

// GoogleTest builds a new fixture object for each test, so dir_ is fresh every time, while the
// engine carries over from one test to the next.
class RegisterTest : public ::testing::Test {
protected:
    // Runs once per suite, not per test. MessageTest inherits it, so a process that runs both
    // suites calls start_engine twice. Port 0 leaves the choice of port to the system.
    static void SetUpTestSuite() { testing::start_engine({{"udp_port", Value(0)}}); }

    std::shared_ptr<Request> make_register(int registrar_port, const std::string& password, int expires) {
        FromHeader from(SIPURI("alice", "example.com"));
        // The port is an optional that is dereferenced here, so the engine must be running with
        // UDP before this is called.
        SIPURI contact_uri("alice", "127.0.0.1", *Engine::instance().udp_port());
        ContactHeader contact(contact_uri);
        // The inner quotes are part of the stored value, since parameters are kept as they appear
        // on the wire.
        contact.parameters.insert_or_assign("+sip.instance", "\"<urn:uuid:6b3e3b1c-1b2a-4f0e-9d0b-3c3a8c0e4d2f>\"");
        return std::make_shared<Request>("REGISTER", SIPURI("example.com"), from, ToHeader(from),
                                         RouteHeader(SIPURI("127.0.0.1", registrar_port)),
                                         Credentials("alice", password), contact, std::nullopt, std::nullopt,
                                         HeaderList{std::make_shared<Header>("Expires", std::to_string(expires))});
    }

    ::corvane::testing::TempDir dir_;
};

// The 401 challenge is answered from the credentials inside the request: the caller sends once and
// sees only the final 200, with no failure event in between.
TEST_F(RegisterTest, DigestChallengeIsAnsweredAndTheExpiryGranted) {
    testing::Kamailio registrar(dir_, "s3cret");
    auto recorder = Recorder::create();
    auto request = make_register(registrar.port(), "s3cret", 120);
    EXPECT_EQ(request->state(), "INIT");
    request->send(5.0);
    auto ok = recorder->next("SIPRequestDidSucceed", request.get());
    EXPECT_EQ(ok.get<std::int64_t>("code"), 200) << registrar.log();
    EXPECT_EQ(ok.get<std::int64_t>("expires"), 120);
    auto headers = ok.get<Map>("headers");
    ASSERT_TRUE(headers.contains("Contact"));
    auto contacts = headers.at("Contact").as_list();
    ASSERT_EQ(contacts.size(), 1u);
    auto contact = contacts[0].as<std::shared_ptr<const ContactHeader>>();
    EXPECT_EQ(contact->expires(), 120);
    EXPECT_TRUE(contact->parameters.contains("+sip.instance"));
    EXPECT_EQ(request->state(), "EXPIRING");
    // The remaining time counts down from 120, so the bound of 100 leaves almost 20 seconds for a
    // slow machine.
    EXPECT_GT(request->expires_in(), 100);
    // Ending the request by hand avoids sitting out the two minutes granted.
    request->end();
    recorder->next("SIPRequestDidEnd", request.get());
    // Checked after the end event, so a failure posted at any point of the request's life would
    // show up.
    EXPECT_TRUE(recorder->all("SIPRequestDidFail").empty());
}

// Follows the same request with a grant of 2 seconds and no call to end(): the warning comes with
// at most 1 second left, then the request ends by itself and expires_in() drops to 0.
TEST_F(RegisterTest, AGrantedExpiryWarnsThenEnds) {
    testing::Kamailio registrar(dir_, "s3cret");
    auto recorder = Recorder::create();
    auto request = make_register(registrar.port(), "s3cret", 2);
    request->send(5.0);
    auto ok = recorder->next("SIPRequestDidSucceed", request.get());
    EXPECT_EQ(ok.get<std::int64_t>("expires"), 2);
    auto warning = recorder->next("SIPRequestWillExpire", request.get(), std::chrono::milliseconds(3000));
    EXPECT_LE(warning.get<std::int64_t>("expires"), 1);
    recorder->next("SIPRequestDidEnd", request.get(), std::chrono::milliseconds(3000));
    EXPECT_EQ(request->expires_in(), 0);
    EXPECT_EQ(request->state(), "TERMINATED");
}

// The first 401 is answered with the wrong password; the second one is final and reported as the
// failure. It is a real response, so the event carries its headers.
TEST_F(RegisterTest, AWrongPasswordFailsWithTheRepeatedChallenge) {
    testing::Kamailio registrar(dir_, "s3cret");
    auto recorder = Recorder::create();
    auto request = make_register(registrar.port(), "wrong", 60);
    request->send(5.0);
    auto failed = recorder->next("SIPRequestDidFail", request.get());
    EXPECT_EQ(failed.get<std::int64_t>("code"), 401);
    EXPECT_TRUE(failed.has("headers"));
    recorder->next("SIPRequestDidEnd", request.get());
    EXPECT_TRUE(recorder->all("SIPRequestDidSucceed").empty());
    // A request is good for one use: once it has ended, sending it again throws.
    EXPECT_THROW(request->send(), SIPCoreError);
}

TEST_F(RegisterTest, NoAnswerFailsLocallyWithoutHeaders) {
    auto recorder = Recorder::create();
    int silent = testing::free_port();  // nobody listens
    auto request = make_register(silent, "x", 60);
    // Half a second is the whole time allowed, which keeps the test short.
    request->send(0.5);
    auto failed = recorder->next("SIPRequestDidFail", request.get());
    int code = static_cast<int>(failed.get<std::int64_t>("code"));
    // Both codes are produced on this side, so either is accepted: 408 for a timeout, 503 for a
    // transport that gave up.
    EXPECT_TRUE(code == 408 || code == 503) << code;
    // Without a response there are no headers, which is how a listener tells a local failure from
    // a rejection by the peer.
    EXPECT_FALSE(failed.has("headers"));
}

}  // namespace
}  // namespace corvane::core

namespace corvane::core {
namespace {

// Reuses the engine start and the scratch directory of the base fixture, and adds only the message
// itself.
class MessageTest : public RegisterTest {
protected:
    // The To address has no port; the Route alone decides where the packet goes. Credentials and
    // contact are left empty, as the peer scenario needs neither.
    static std::shared_ptr<Request> make_message(int port) {
        SIPURI to_uri("carol", "127.0.0.1");
        return std::make_shared<Request>("MESSAGE", to_uri, FromHeader(SIPURI("alice", "example.com")),
                                         ToHeader(to_uri), RouteHeader(SIPURI("127.0.0.1", port)), std::nullopt,
                                         std::nullopt, std::nullopt, std::nullopt, HeaderList{},
                                         std::string("text/plain"), std::string("hello there"));
    }
};

TEST_F(MessageTest, AMessageOutSucceedsAndEnds) {
    int port = testing::free_port();
    auto sipp = testing::run_sipp(dir_, "uas_message.xml", port, std::nullopt);
    // SIPp must have bound its port before the request is sent, or the first packet would meet a
    // closed port.
    ASSERT_TRUE(testing::wait_for_udp_port(port)) << sipp->log();
    auto recorder = Recorder::create();
    auto message = make_message(port);
    message->send(5.0);
    auto ok = recorder->next("SIPRequestDidSucceed", message.get());
    EXPECT_EQ(ok.get<std::int64_t>("code"), 200);
    // A MESSAGE grants no lifetime, so the expiry is 0 and the end follows without any call to
    // end().
    EXPECT_EQ(ok.get<std::int64_t>("expires"), 0);
    recorder->next("SIPRequestDidEnd", message.get());
    EXPECT_EQ(message->peer_address(), std::make_pair(std::string("127.0.0.1"), port));
    // SIPp exits with 0 only when its scenario ran to completion, so this checks the exchange from
    // the peer's side too.
    EXPECT_EQ(sipp->wait(std::chrono::seconds(10)), 0) << sipp->log();
}

TEST_F(MessageTest, EveryPacketIsTracedWhileTracingIsOn) {
    int port = testing::free_port();
    auto sipp = testing::run_sipp(dir_, "uas_message.xml", port, std::nullopt);
    ASSERT_TRUE(testing::wait_for_udp_port(port)) << sipp->log();
    auto recorder = Recorder::create();
    // The attribute belongs to the shared engine, so it is switched off again below; left on, it
    // would add trace events to later tests.
    Engine::instance().set_attribute("trace_sip", true);
    auto message = make_message(port);
    message->send(5.0);
    // Waiting for the end keeps tracing on until the answer has arrived, so both packets are
    // recorded.
    recorder->next("SIPRequestDidEnd", message.get());
    Engine::instance().set_attribute("trace_sip", false);
    // Traces are posted by the engine, not by the request. They are taken in order: the outgoing
    // MESSAGE first, then the 200.
    auto sent = recorder->next("SIPEngineSIPTrace", &Engine::instance());
    EXPECT_FALSE(sent.get<bool>("received"));
    EXPECT_EQ(sent.get<std::string>("transport"), "udp");
    EXPECT_EQ(sent.get<std::string>("destination_ip"), "127.0.0.1");
    EXPECT_EQ(sent.get<std::int64_t>("destination_port"), port);
    EXPECT_EQ(sent.get<std::int64_t>("source_port"), *Engine::instance().udp_port());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(sent.get<Bytes>("data").data.rfind("MESSAGE sip:carol@127.0.0.1 SIP/2.0\r\n", 0), 0u);
    auto received = recorder->next("SIPEngineSIPTrace", &Engine::instance());
    EXPECT_TRUE(received.get<bool>("received"));
    EXPECT_EQ(received.get<std::int64_t>("source_port"), port);
    EXPECT_EQ(received.get<Bytes>("data").data.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
    EXPECT_EQ(sipp->wait(std::chrono::seconds(10)), 0) << sipp->log();
}

// Here the roles are turned round: SIPp is the client and sends to the engine's own port, and the
// event comes from the engine because no request object exists on this side.
TEST_F(MessageTest, AMessageInIsAnsweredAndPosted) {
    // Must exist before SIPp starts, as the message can arrive at once.
    auto recorder = Recorder::create();
    int sipp_port = testing::free_port();
    auto sipp = testing::run_sipp(dir_, "uac_message.xml", sipp_port, *Engine::instance().udp_port());
    auto got = recorder->next("SIPEngineGotMessage", &Engine::instance());
    EXPECT_EQ(got.get<std::shared_ptr<const SIPURI>>("request_uri")->user(), "bob");
    EXPECT_EQ(got.get<std::string>("content_type"), "text/plain;charset=utf-8");
    EXPECT_EQ(got.get<Bytes>("body").data, "hello \xc3\xa9\r\n");  // SIPp ends the body with a line end
    auto from = got.get<std::shared_ptr<const FromHeader>>("from_header");
    EXPECT_EQ(from->uri.user(), "carol");
    auto headers = got.get<Map>("headers");
    auto type = headers.at("Content-Type").as<std::shared_ptr<const ContentTypeHeader>>();
    // The parsed header splits the type from its charset parameter, while the event's content_type
    // above keeps both in one string.
    EXPECT_EQ(type->content_type, "text/plain");
    EXPECT_EQ(type->str(), "Content-Type: text/plain;charset=utf-8");
    auto to = headers.at("To").as<std::shared_ptr<const ToHeader>>();
    EXPECT_EQ(to->display_name, "Bob");
    EXPECT_EQ(to->uri.host(), "example.com");
    EXPECT_TRUE(headers.contains("X-Replicated-Message"));
    EXPECT_EQ(sipp->wait(std::chrono::seconds(10)), 0) << sipp->log();
}

}  // namespace
}  // namespace corvane::core
