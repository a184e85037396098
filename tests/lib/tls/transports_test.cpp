// The TLS transports on a reactor of the test's own, against each other and against the
// TLS peers of Debian on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>

#include "reactor/errors.h"
#include "support/pki.h"
#include "support/process.h"
#include "support/testing.h"
#include "tls/interfaces/reactor.h"

namespace corvane::tls::interfaces {
namespace {

using reactor::Failure;
using testing::CertOptions;
using testing::Issued;
using testing::Process;
using testing::TestCA;

// What one connection's protocol heard.
struct Record {
    // This stays true after the connection is lost. A record with `lost` set and `made` still
    // false therefore belongs to a connection that ended before its protocol was told of it.
    bool made = false;
    std::string data;
    std::optional<Failure> lost;
};

// Writes what it hears into a Record shared with the factory, so a test can still read the outcome
// after the protocol itself is gone.
class RecordingProtocol : public reactor::Protocol {
public:
    explicit RecordingProtocol(std::shared_ptr<Record> record) : record(std::move(record)) {}
    void connectionMade() override { record->made = true; }
    void dataReceived(std::string_view data) override {
        record->data += data;
        // The data is recorded before it is sent back, and the pieces are echoed as they arrive,
        // not gathered into messages.
        if (echo) transport->write(data);
    }
    void connectionLost(const Failure& reason) override { record->lost = reason; }

    std::shared_ptr<Record> record;
    bool echo = false;
};

class RecordingFactory : public reactor::ClientFactory {
public:
    // Each connection gets its own record and protocol, added at the back, so last() and
    // transport() speak of the newest one. The echo flag is copied here: setting it on the factory
    // later doesn't change protocols already built.
    std::shared_ptr<reactor::Protocol> buildProtocol(const reactor::Address&) override {
        auto record = std::make_shared<Record>();
        records.push_back(record);
        auto protocol = std::make_shared<RecordingProtocol>(record);
        protocol->echo = echo;
        protocols.push_back(protocol);
        return protocol;
    }
    // The transport of the last connection, while it lives.
    std::shared_ptr<reactor::ITransport> transport() const {
        // Gives null both before the first connection and after the last protocol is destroyed.
        // Tests that need the transport beyond the connection's end keep the returned pointer.
        auto protocol = protocols.empty() ? nullptr : protocols.back().lock();
        return protocol ? protocol->transport : nullptr;
    }
    // Holds the reason when an attempt fails before there is a connection to lose. Tests wait on
    // this for refusals during connecting, and on the record's `lost` for those that come
    // afterwards.
    void clientConnectionFailed(reactor::BaseConnector&, const Failure& reason) override { failed = reason; }

    std::shared_ptr<Record> last() const { return records.empty() ? nullptr : records.back(); }

    std::vector<std::shared_ptr<Record>> records;
    // Held weakly: the protocol holds its transport, which holds its connector and so this factory.
    std::vector<std::weak_ptr<RecordingProtocol>> protocols;
    std::optional<Failure> failed;
    bool echo = false;
};

// Gives the bare message only if the failure is of type E. Otherwise the text is put in
// parentheses with the real type, so a comparison with the expected message fails and shows what
// happened instead.
template <class E>
std::string message_if(const std::optional<Failure>& failure) {
    if (!failure) return "(nothing)";
    if (auto* e = failure->get<E>()) return e->what();
    return "(" + failure->type_name() + ": " + failure->getErrorMessage() + ")";
}

// Members are destroyed in reverse order of declaration: the factories go first and the reactor
// last. `ca` is built from `dir`, so `dir` has to be declared before it.
class Transports : public ::testing::Test {
protected:
    reactor::Reactor reactor;
    corvane::testing::TempDir dir;
    TestCA ca{dir, "ca"};
    std::shared_ptr<X509Certificate> authority = std::make_shared<X509Certificate>(ca.ca().cert_pem);
    std::vector<std::shared_ptr<RecordingFactory>> factories;

    // Connections still open at the end are dropped, so that nothing outlives the reactor.
    void TearDown() override {
        for (auto& factory : factories)
            for (auto& weak : factory->protocols)
                if (auto protocol = weak.lock(); protocol && protocol->transport) protocol->transport->abortConnection();
        // A few turns that don't wait let the loop work off what the aborts have left to do, while
        // the factories and records still exist.
        for (int i = 0; i < 5; ++i) reactor.iterate(0);
    }

    // The fixture keeps every factory made here, which is how TearDown() finds the connections
    // left open. A factory created in any other way would be missed.
    std::shared_ptr<RecordingFactory> make_factory(bool echo = false) {
        factories.push_back(std::make_shared<RecordingFactory>());
        factories.back()->echo = echo;
        return factories.back();
    }

    // Runs the loop until the condition holds; false when it did not within the time.
    bool run_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // The loop runs on the test's own thread, so connections advance only while this turns it.
        // The condition is tested before the deadline, so one that already holds succeeds without
        // a turn. The steady clock keeps changes of the system time out of the limit.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            reactor.iterate(0.02);
        }
        return true;
    }

    // Fills in only what the options leave empty: "localhost" alone gives the subject
    // /CN=localhost and the single alternative name localhost. A caller may set one of the two and
    // still get the default for the other.
    Issued server_cert(const std::string& name, CertOptions options = {}) {
        if (options.subject.empty()) options.subject = "/CN=" + name;
        if (options.dns.empty()) options.dns = {name};
        return ca.issue(name, options);
    }

    // With no `trusted` list the credentials present an identity but know no authority, which
    // suits servers that don't verify their clients.
    static std::shared_ptr<X509Credentials> credentials_of(const Issued& issued,
                                                            tls::X509Credentials::Certificates trusted = {}) {
        return std::make_shared<X509Credentials>(std::make_shared<X509Certificate>(issued.cert_pem),
                                                 std::make_shared<X509PrivateKey>(issued.key_pem), trusted);
    }

    std::shared_ptr<X509Credentials> trusting_ca() {
        // The null certificate and key make this a client that can check its peer but has no
        // identity to show. Servers that verify their peers refuse it, as
        // ServerRefusesAClientWithoutCertificate shows.
        return std::make_shared<X509Credentials>(nullptr, nullptr, tls::X509Credentials::Certificates{authority});
    }
};

TEST_F(Transports, ClientConnectsToGnutlsServAndEchoes) {
    auto cert = server_cert("localhost");
    // The port is picked before the program starts because it has to be named on its command line.
    int port = testing::free_port();
    // The server refuses any other indicated name: connecting shows the name reached it.
    Process server({"gnutls-serv", "--echo", "-p", std::to_string(port), "--x509certfile", cert.cert_path,
                    "--x509keyfile", cert.key_path, "--disable-client-cert", "--sni-hostname", "localhost",
                    "--sni-hostname-fatal"},
                   dir.file("gnutls-serv.log"));
    // Blocking here is harmless, as the reactor has no connection yet. Connecting before this line
    // shows up in the log could find nobody listening.
    ASSERT_TRUE(server.wait_for_output("Echo Server listening on IPv4")) << server.output();

    auto factory = make_factory();
    // The one name serves both as the address to connect to and as the name indicated to the
    // server and looked for in its certificate.
    auto connector = connectTLS(reactor, "localhost", port, factory, std::make_shared<TLSContext>(trusting_ca()));
    ASSERT_TRUE(run_until([&] { return factory->last() && factory->last()->made; }))
        << message_if<std::exception>(factory->failed);
    // The pointer is kept so that the transport can still be questioned after the loss below; the
    // factory holds its protocols only weakly.
    auto transport = std::dynamic_pointer_cast<TLSClient>(factory->transport());
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->server_name(), "localhost");
    EXPECT_EQ(transport->getPeerCertificate()->subject().CN(), "localhost");
    // Verification repeats by default while the connection lasts. A verify period of zero or
    // switching verification off turns this false, as later tests check.
    EXPECT_TRUE(transport->reverifying());

    transport->write("ping over the reactor\n");
    // The echo may come back in several pieces; the record joins them, so the comparison holds
    // only once the whole line has returned.
    ASSERT_TRUE(run_until([&] { return factory->last()->data == "ping over the reactor\n"; }));
    transport->loseConnection();
    ASSERT_TRUE(run_until([&] { return factory->last()->lost.has_value(); }));
    EXPECT_TRUE(factory->last()->lost->check<reactor::ConnectionDone>()) << factory->last()->lost->repr();
    // Losing the connection must also stop the repeated verification, or its timer would outlive
    // the connection.
    EXPECT_FALSE(transport->reverifying());
}

TEST_F(Transports, ManyRecordsTravelBothWays) {
    auto server_credentials = credentials_of(server_cert("localhost"));
    // The client has no certificate, so a server that verified its peers would end this
    // connection. The other tests with a plain client switch it off for the same reason.
    server_credentials->set_verify_peer(false);
    auto server_factory = make_factory();
    server_factory->echo = true;
    // Port 0 asks for any free port; getHost().port tells the client which one it became.
    auto port = listenTLS(reactor, 0, server_factory, std::make_shared<TLSContext>(server_credentials));
    auto factory = make_factory();
    connectTLS(reactor, "localhost", port->getHost().port, factory, std::make_shared<TLSContext>(trusting_ca()));
    ASSERT_TRUE(run_until([&] { return factory->last() && factory->last()->made; }))
        << message_if<std::exception>(factory->failed);
    std::string payload;
    // The payload reaches at least 3 << 20, or 3145728, bytes. A TLS record carries at most 16384
    // bytes of plaintext, so at least 192 records go each way. The running numbers make a lost,
    // doubled or swapped piece visible.
    for (int i = 0; payload.size() < (3u << 20); ++i) payload += "record " + std::to_string(i) + " ";
    factory->transport()->write(payload);
    // Waiting for "at least" the size ends the wait on surplus data too, which the comparison
    // below then catches.
    ASSERT_TRUE(run_until([&] { return factory->last()->data.size() >= payload.size(); }))
        << factory->last()->data.size() << " of " << payload.size();
    // Comparing inside EXPECT_TRUE keeps two texts of three megabytes out of the failure message.
    EXPECT_TRUE(factory->last()->data == payload);
    EXPECT_FALSE(factory->last()->lost.has_value());
}

TEST_F(Transports, HalfCloseSendsTheClosureAlertAfterTheData) {
    auto server_credentials = credentials_of(server_cert("localhost"));
    server_credentials->set_verify_peer(false);
    auto server_factory = make_factory();
    auto port = listenTLS(reactor, 0, server_factory, std::make_shared<TLSContext>(server_credentials));
    auto factory = make_factory();
    connectTLS(reactor, "localhost", port->getHost().port, factory, std::make_shared<TLSContext>(trusting_ca()));
    ASSERT_TRUE(run_until([&] { return factory->last() && factory->last()->made; }))
        << message_if<std::exception>(factory->failed);
    auto transport = factory->transport();
    transport->write("last words");
    // The loop doesn't run between the write and this call, so the data may still be waiting when
    // the close is asked for. The server must nevertheless receive all of it before the end of the
    // connection.
    transport->loseWriteConnection();
    ASSERT_TRUE(run_until([&] { return server_factory->last() && server_factory->last()->lost.has_value(); }));
    EXPECT_EQ(server_factory->last()->data, "last words");
    // ConnectionDone stands for an orderly end, so a connection that just broke off would fail
    // here even with the data complete.
    EXPECT_TRUE(server_factory->last()->lost->check<reactor::ConnectionDone>()) << server_factory->last()->lost->repr();
}

TEST_F(Transports, ClientRefusesAServerOfAnUnknownAuthorityAndTheServerLearnsIt) {
    // A second authority in the same directory, under its own name. The client's list holds only
    // the fixture's authority, so nothing this one signs can be traced to a signer the client
    // knows.
    TestCA stranger_ca(dir, "stranger");
    auto server_credentials = credentials_of(stranger_ca.issue("localhost", {}));
    server_credentials->set_verify_peer(false);
    auto server_factory = make_factory();
    auto port = listenTLS(reactor, 0, server_factory, std::make_shared<TLSContext>(server_credentials), 50, "127.0.0.1");

    auto client_factory = make_factory();
    connectTLS(reactor, "127.0.0.1", port->getHost().port, client_factory, std::make_shared<TLSContext>(trusting_ca()));
    ASSERT_TRUE(run_until([&] { return client_factory->failed.has_value(); }));
    EXPECT_EQ(message_if<CertificateAuthorityError>(client_factory->failed), "peer certificate signer not found");
    // The client judges the certificate before it builds a protocol, so the refusal reaches the
    // factory and leaves no record.
    EXPECT_TRUE(client_factory->records.empty());

    ASSERT_TRUE(run_until([&] { return server_factory->last() && server_factory->last()->lost.has_value(); }));
    // The server's side of the handshake was already complete when the refusal arrived, so its
    // protocol was told of the connection first and of the loss afterwards.
    // ServerNeverTellsItsProtocolOfARefusedHandshake shows the other order.
    EXPECT_TRUE(server_factory->last()->made);
    EXPECT_EQ(message_if<CertificateAuthorityError>(server_factory->last()->lost),
              "peer does not trust our certificate authority");
}

TEST_F(Transports, ClientChecksTheNameItConnectsTo) {
    auto server_credentials = credentials_of(server_cert("elsewhere.test"));
    server_credentials->set_verify_peer(false);
    auto server_factory = make_factory();
    auto port = listenTLS(reactor, 0, server_factory, std::make_shared<TLSContext>(server_credentials));
    // Found under its common name, presented, and refused for its alternative name.
    CertOptions options;
    options.subject = "/CN=localhost";
    options.dns = {"elsewhere.test"};
    auto misnamed = credentials_of(ca.issue("misnamed", options));
    misnamed->set_verify_peer(false);
    auto misnamed_port = listenTLS(reactor, 0, server_factory, std::make_shared<TLSContext>(misnamed));

    auto factory = make_factory();
    connectTLS(reactor, "localhost", misnamed_port->getHost().port, factory,
               std::make_shared<TLSContext>(trusting_ca()));
    ASSERT_TRUE(run_until([&] { return factory->failed.has_value(); }));
    // The signer is known and the common name fits, so only the alternative name can cause this
    // refusal. Falling back to the common name would let the connection through.
    EXPECT_EQ(message_if<CertificateError>(factory->failed), "peer certificate doesn't match hostname");

    // The name given explicitly is the one checked.
    auto named = make_factory();
    connectTLS(reactor, "127.0.0.1", port->getHost().port, named, std::make_shared<TLSContext>(trusting_ca()), 30,
               std::nullopt, std::string("elsewhere.test"));
    ASSERT_TRUE(run_until([&] { return named->last() && named->last()->made; }))
        << message_if<std::exception>(named->failed);
}

TEST_F(Transports, ServerRefusesAClientWithoutCertificate) {
    // Verification stays on here, and the authority is given so that the server has something to
    // check clients against. The client has no certificate at all.
    auto server_credentials = credentials_of(server_cert("localhost"), {authority});
    auto server_factory = make_factory();
    auto port = listenTLS(reactor, 0, server_factory, std::make_shared<TLSContext>(server_credentials));

    auto client_factory = make_factory();
    connectTLS(reactor, "localhost", port->getHost().port, client_factory,
               std::make_shared<TLSContext>(trusting_ca()));
    // The wait is for `lost` and not for `failed`: the client had built its protocol by the time
    // the server's refusal reached it.
    ASSERT_TRUE(run_until([&] { return client_factory->last() && client_factory->last()->lost.has_value(); }))
        << message_if<std::exception>(client_factory->failed);
    EXPECT_EQ(message_if<CertificateSecurityError>(client_factory->last()->lost),
              "peer rejected us on insufficient security");
    ASSERT_TRUE(run_until([&] { return server_factory->last() && server_factory->last()->lost.has_value(); }));
    // The server reaches its verdict before telling its protocol anything, so the protocol hears
    // only of the loss.
    EXPECT_FALSE(server_factory->last()->made);
    EXPECT_TRUE(server_factory->last()->lost->check<CertificateSecurityError>()) << server_factory->last()->lost->repr();
}

TEST_F(Transports, WithoutVerificationAnyCertificateConnects) {
    TestCA stranger_ca(dir, "stranger");
    CertOptions past;
    // The certificate was valid from 48 to 24 hours ago. With the unknown signer that gives two
    // separate reasons for refusal, and both must be ignored once verification is off.
    past.not_before = std::chrono::hours(-48);
    past.not_after = std::chrono::hours(-24);
    past.subject = "/CN=localhost";
    auto server_credentials = credentials_of(stranger_ca.issue("expired", past));
    server_credentials->set_verify_peer(false);
    auto server_factory = make_factory();
    auto port = listenTLS(reactor, 0, server_factory, std::make_shared<TLSContext>(server_credentials));

    auto client_credentials = trusting_ca();
    client_credentials->set_verify_peer(false);
    auto factory = make_factory();
    connectTLS(reactor, "localhost", port->getHost().port, factory, std::make_shared<TLSContext>(client_credentials));
    ASSERT_TRUE(run_until([&] { return factory->last() && factory->last()->made; }))
        << message_if<std::exception>(factory->failed);
    auto transport = std::dynamic_pointer_cast<TLSClient>(factory->transport());
    // With verification switched off there is nothing to repeat, so no recurring check may be
    // running.
    EXPECT_FALSE(transport->reverifying());
}

TEST_F(Transports, AVerifyPeriodOfZeroVerifiesOnce) {
    auto server_credentials = credentials_of(server_cert("localhost"));
    server_credentials->set_verify_peer(false);
    auto server_factory = make_factory();
    auto port = listenTLS(reactor, 0, server_factory, std::make_shared<TLSContext>(server_credentials));
    auto client_credentials = trusting_ca();
    // Zero stops the repetition only. The check made while connecting still takes place, since
    // set_verify_peer() is left alone.
    client_credentials->set_verify_period(0);
    auto factory = make_factory();
    connectTLS(reactor, "localhost", port->getHost().port, factory, std::make_shared<TLSContext>(client_credentials));
    ASSERT_TRUE(run_until([&] { return factory->last() && factory->last()->made; }))
        << message_if<std::exception>(factory->failed);
    EXPECT_FALSE(std::dynamic_pointer_cast<TLSClient>(factory->transport())->reverifying());
}

TEST_F(Transports, ACertificateThatExpiresWhileConnectedEndsTheConnection) {
    CertOptions brief;
    // The certificate has to outlast the handshake and then expire during the test: two seconds
    // leave room for the first and keep the second short.
    brief.not_after = std::chrono::seconds(2);
    auto server_credentials = credentials_of(server_cert("localhost", brief));
    server_credentials->set_verify_peer(false);
    auto server_factory = make_factory();
    auto port = listenTLS(reactor, 0, server_factory, std::make_shared<TLSContext>(server_credentials));

    auto client_credentials = trusting_ca();
    // A check every quarter of a second notices the expiry soon after it happens. With a long
    // period the connection would outlive the 8 seconds allowed below.
    client_credentials->set_verify_period(0.25);
    auto factory = make_factory();
    connectTLS(reactor, "localhost", port->getHost().port, factory, std::make_shared<TLSContext>(client_credentials));
    ASSERT_TRUE(run_until([&] { return factory->last() && factory->last()->made; }))
        << message_if<std::exception>(factory->failed);
    ASSERT_TRUE(run_until([&] { return factory->last()->lost.has_value(); }, std::chrono::seconds(8)));
    EXPECT_EQ(message_if<CertificateExpiredError>(factory->last()->lost), "peer certificate has expired");
    ASSERT_TRUE(run_until([&] { return server_factory->last() && server_factory->last()->lost.has_value(); }));
    // The server is told the reason by the client, so the same expiry is worded from the other
    // side: the client speaks of the peer's certificate, the server of its own.
    EXPECT_EQ(message_if<CertificateExpiredError>(server_factory->last()->lost),
              "peer rejected our certificate as expired");
}

TEST_F(Transports, ServerPicksItsIdentityForGnutlsCliAndCarriesData) {
    auto own = server_cert("server.example.com");
    CertOptions wildcard_options;
    wildcard_options.subject = "/CN=*.example.com";
    wildcard_options.dns = {"*.example.com"};
    auto wildcard = ca.issue("wildcard", wildcard_options);
    // The server's own certificate is the default, and the wildcard one is an additional identity
    // to be chosen by the name a client indicates.
    auto credentials = std::make_shared<X509Credentials>(
        std::make_shared<X509Certificate>(own.cert_pem), std::make_shared<X509PrivateKey>(own.key_pem),
        tls::X509Credentials::Certificates{}, tls::X509Credentials::CRLs{},
        tls::X509Credentials::Identities{std::make_shared<X509Identity>(
            std::make_shared<X509Certificate>(wildcard.cert_pem), std::make_shared<X509PrivateKey>(wildcard.key_pem))});
    credentials->set_verify_peer(false);
    auto factory = make_factory();
    factory->echo = true;
    auto port = listenTLS(reactor, 0, factory, std::make_shared<TLSContext>(credentials), 50, "127.0.0.1");

    // The client connects by address but indicates mail.example.com. That matches *.example.com
    // and not server.example.com, so the server has to leave its default identity. The client
    // checks the same name against what it receives.
    Process client({"gnutls-cli", "-p", std::to_string(port->getHost().port), "--x509cafile", ca.ca().cert_path,
                    "--sni-hostname", "mail.example.com", "--verify-hostname", "mail.example.com", "127.0.0.1"},
                   dir.file("gnutls-cli.log"));
    ASSERT_TRUE(run_until([&] { return factory->last() && factory->last()->made; })) << client.output();
    // The client's log is polled through run_until(), because the server side of this handshake
    // lives on the reactor. Process::wait_for_output() would block the thread and leave the client
    // without an answer.
    ASSERT_TRUE(run_until([&] { return client.output().find("Handshake was completed") != std::string::npos; }))
        << client.output();
    EXPECT_NE(client.output().find("subject `CN=*.example.com'"), std::string::npos) << client.output();
    client.write("over tls to the reactor\n");
    ASSERT_TRUE(run_until([&] { return factory->last()->data == "over tls to the reactor\n"; })) << client.output();
    ASSERT_TRUE(run_until([&] {
        auto output = client.output();
        // Searching from the handshake line onwards makes sure the text found is printed after the
        // connection was set up. If that line is absent, the second search finds nothing either.
        return output.find("over tls to the reactor", output.find("Handshake was completed")) != std::string::npos;
    })) << client.output();
    // End of input makes gnutls-cli finish, and the server must then notice that the connection is
    // over.
    client.close_stdin();
    ASSERT_TRUE(run_until([&] { return factory->last()->lost.has_value(); })) << client.output();
}

TEST_F(Transports, ServerNeverTellsItsProtocolOfARefusedHandshake) {
    TestCA stranger_ca(dir, "stranger");
    auto credentials = credentials_of(stranger_ca.issue("localhost", {}));
    auto factory = make_factory();
    auto port = listenTLS(reactor, 0, factory, std::make_shared<TLSContext>(credentials), 50, "127.0.0.1");
    // With -verify_return_error the client breaks off on a bad certificate instead of carrying on.
    // TLS 1.2 matters as well: there the server still waits for the client's last handshake
    // messages after sending its certificate, so the refusal arrives before the server's handshake
    // is complete.
    Process client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port->getHost().port), "-CAfile",
                    ca.ca().cert_path, "-verify_return_error", "-tls1_2"},
                   dir.file("s_client.log"));
    ASSERT_TRUE(run_until([&] { return factory->last() && factory->last()->lost.has_value(); })) << client.output();
    // A protocol was built, since the record exists, but connectionMade() was never called on it;
    // connectionLost() alone carries the reason.
    EXPECT_FALSE(factory->last()->made);
    EXPECT_EQ(message_if<CertificateAuthorityError>(factory->last()->lost),
              "peer does not trust our certificate authority");
}

TEST_F(Transports, TheTimeLimitCoversTheHandshake) {
    // A TCP listener that never answers the client's hello.
    auto silent = Socket::tcp();
    silent->bind({"127.0.0.1", 0});
    // The kernel completes TCP connections into this queue although nobody accepts them. The
    // connect therefore succeeds, and only the TLS handshake is left to run out of time.
    silent->listen(5);
    auto factory = make_factory();
    connectTLS(reactor, "127.0.0.1", silent->getsockname().port, factory, std::make_shared<TLSContext>(trusting_ca()),
               0.3);
    ASSERT_TRUE(run_until([&] { return factory->failed.has_value(); }));
    EXPECT_TRUE(factory->failed->check<reactor::TimeoutError>()) << factory->failed->repr();
}

TEST(RecurrentCallSchedule, KeepsItsNominalTimes) {
    auto clock = std::make_shared<reactor::VirtualClock>(0.0);
    reactor::Reactor reactor(clock);
    std::vector<double> runs;
    std::shared_ptr<RecurrentCall> call;
    // Due times are multiples of 300. The first run, at 300, moves the clock to 350 and the next
    // stays at 600. The second moves it from 600 to 1000, past 900, so the third runs at once at
    // 1000. The grid then resumes with 1200 and 1500. Returning an empty Value instead of
    // KeepRunning ends the series.
    call = RecurrentCall::start(reactor, 300, [&]() -> Value {
        runs.push_back(reactor.seconds());
        if (runs.size() == 1) clock->advance(50);   // late by 50: the next stays at 600
        if (runs.size() == 2) clock->advance(400);  // more than a period late: the next at once
        if (runs.size() == 5) return Value();
        return Value(ObjectRef(KeepRunning));
    });
    // The limit of 50 turns makes a schedule that stops early fail the size check instead of
    // looping forever. Time is virtual, so the large argument costs no real waiting.
    for (int i = 0; i < 50 && runs.size() < 5; ++i) reactor.iterate(1e6);
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_DOUBLE_EQ(runs[0], 300);
    EXPECT_DOUBLE_EQ(runs[1], 600);
    EXPECT_DOUBLE_EQ(runs[2], 1000);
    EXPECT_DOUBLE_EQ(runs[3], 1200);
    EXPECT_DOUBLE_EQ(runs[4], 1500);
    EXPECT_FALSE(call->pending());
    // Cancelling a series that has already ended must do no harm, since an owner may clean up
    // without knowing that it is over.
    EXPECT_NO_THROW(call->cancel());
    EXPECT_TRUE(reactor.getDelayedCalls().empty());
}

TEST(RecurrentCallSchedule, CancelStopsIt) {
    auto clock = std::make_shared<reactor::VirtualClock>(0.0);
    reactor::Reactor reactor(clock);
    int runs = 0;
    auto call = RecurrentCall::start(reactor, 10, [&]() -> Value {
        ++runs;
        return Value(ObjectRef(KeepRunning));
    });
    for (int i = 0; i < 3; ++i) reactor.iterate(100.0);
    // Only some run before the cancel is needed: how many fall into three turns isn't the point
    // here, but without one the later comparison would prove nothing.
    EXPECT_GE(runs, 1);
    call->cancel();
    auto before = runs;
    for (int i = 0; i < 3; ++i) reactor.iterate(100.0);
    EXPECT_EQ(runs, before);
    // The cancelled call must also leave the reactor's list, not merely be skipped when it falls
    // due.
    EXPECT_TRUE(reactor.getDelayedCalls().empty());
}

}  // namespace
}  // namespace corvane::tls::interfaces
