// Our sessions against the TLS peers of Debian: gnutls-serv, gnutls-cli, openssl s_server
// and s_client, started here on 127.0.0.1 with certificates made for the test.
#include <gtest/gtest.h>

#include <sys/time.h>

#include "support/pki.h"
#include "support/process.h"
#include "support/testing.h"
#include "tls/connection.h"

namespace corvane::tls {
namespace {

using testing::CertOptions;
using testing::Issued;
using testing::Process;
using testing::TestCA;
using testing::cert_of;
using testing::key_of;


// Declaration order matters: ca is built on dir, and authority is loaded from the certificate of
// ca. port is where the peer server listens; a test that starts several servers sets it anew for
// each one, and the helpers read the current value.
class Peers : public ::testing::Test {
protected:
    corvane::testing::TempDir dir;
    TestCA ca{dir, "ca"};
    std::shared_ptr<X509Certificate> authority = std::make_shared<X509Certificate>(ca.ca().cert_pem);
    int port = testing::free_port();

    // options is a copy, so filling the gaps doesn't touch the caller's. Where nothing is set, the
    // name becomes both the common name and the only DNS entry.
    Issued server_cert(const std::string& name, CertOptions options = {}) {
        if (options.subject.empty()) options.subject = "/CN=" + name;
        if (options.dns.empty()) options.dns = {name};
        return ca.issue(name, options);
    }

    // The two null arguments are our own certificate and key: such a client presents none and only
    // has the authorities to judge the server by.
    std::shared_ptr<TLSContext> trusting(std::vector<std::shared_ptr<X509Certificate>> authorities) {
        return std::make_shared<TLSContext>(std::make_shared<X509Credentials>(nullptr, nullptr, authorities));
    }

    // Starts a peer server and waits until it listens.
    std::unique_ptr<Process> start_server(std::vector<std::string> argv, const std::string& ready) {
        // The port in the log name keeps the logs of successive servers in one test apart.
        auto process = std::make_unique<Process>(std::move(argv), dir.file("server-" + std::to_string(port) + ".log"));
        // ASSERT needs a void function, so in this helper a server that never gets ready is
        // recorded as a failure and the test goes on.
        EXPECT_TRUE(process->wait_for_output(ready)) << process->output();
        return process;
    }

    std::unique_ptr<Process> gnutls_serv(const Issued& cert, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{"gnutls-serv", "--echo", "-p", std::to_string(port), "--x509certfile",
                                      cert.cert_path, "--x509keyfile", cert.key_path, "--disable-client-cert"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return start_server(argv, "Echo Server listening on IPv4");
    }

    // A listening socket for our server; accept() gives up after 10 seconds.
    std::shared_ptr<Socket> listener() {
        auto socket = Socket::tcp();
        socket->setsockopt(SOL_SOCKET, SO_REUSEADDR, 1);
        // Port 0 lets the system choose a free port, which callers read with getsockname(). Since
        // the socket listens before the client starts, an early connection waits in the backlog
        // until accept().
        socket->bind({"127.0.0.1", 0});
        socket->listen(5);
        timeval limit{10, 0};
        ::setsockopt(socket->fileno(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return socket;
    }

    // Bounds each blocking read and write on an accepted connection to 10 seconds, so that a
    // silent peer can't hang the test.
    static void limit(Socket& socket) {
        timeval limit{10, 0};
        ::setsockopt(socket.fileno(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(socket.fileno(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
};

// A line from a blocking session. GnuTLS says "again" even on a blocking socket after it
// took in a message of its own (a TLS 1.3 session ticket).
std::string receive_line(Session& session) {
    std::string line;
    int again = 0;
    // A line can arrive in several pieces, which are joined until a newline shows up. Text after
    // the newline in the last piece is returned too, so an exact comparison needs a peer that
    // sends one line at a time.
    while (line.find('\n') == std::string::npos) {
        Bytes piece;
        try {
            piece = session.recv(4096);
        } catch (const OperationWouldBlock&) {
            // The count covers the whole line and isn't reset by data: ten would-block errors are
            // skipped and the eleventh goes to the caller.
            if (++again > 10) throw;
            continue;
        }
        // An empty piece means the stream has ended; what came so far is returned without a
        // newline.
        if (piece.empty()) break;
        line += piece.data;
    }
    return line;
}

TEST_F(Peers, ClientConnectsToGnutlsServWithTheIndicatedName) {
    auto cert = server_cert("server.test");
    // The server refuses any other indicated name with a fatal alert: connecting proves
    // that the name reached it.
    auto server = gnutls_serv(cert, {"--sni-hostname", "server.test", "--sni-hostname-fatal"});
    ClientSession client(testing::tcp_connect(port), trusting({authority}), std::string("server.test"));
    // The handshake alone doesn't judge the certificate. verify_peer() checks the issuer and the
    // name given to the constructor, so it comes before any data is sent.
    client.handshake();
    client.verify_peer();
    EXPECT_EQ(client.peer_certificate()->subject().CN(), "server.test");
    client.sendall("ping over tls\n");
    EXPECT_EQ(receive_line(client), "ping over tls\n");
    client.bye();
    client.close();

    ClientSession stranger(testing::tcp_connect(port), trusting({authority}), std::string("other.test"));
    // CertificateError is itself a GNUTLSError, so its handler must come first; after the general
    // one it would never be reached.
    try {
        stranger.handshake();
        ADD_FAILURE() << "the server took a name it does not serve";
    } catch (const CertificateError& e) {
        ADD_FAILURE() << "an unrecognised name is no certificate error: " << e.what();
    } catch (const GNUTLSError& e) {
        // An alert outside the certificate alerts stays a plain GnuTLS error.
        EXPECT_STREQ(e.what(), gnutls_strerror(GNUTLS_E_FATAL_ALERT_RECEIVED));
    }
}

TEST_F(Peers, ClientRefusesUntrustedAndMisnamedServers) {
    TestCA stranger_ca(dir, "stranger");
    // Each certificate has a single flaw: this one bears the right name but an unknown issuer, the
    // other has a trusted issuer but not the name asked for.
    auto untrusted = stranger_ca.issue("server.test", {});
    auto good = server_cert("server.test");
    struct Case {
        const Issued* cert;
        std::string name;
        const char* message;
    } cases[] = {
        {&untrusted, "server.test", "peer certificate signer not found"},
        {&good, "wrong.test", "peer certificate doesn't match hostname"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.message);
        port = testing::free_port();
        auto server = gnutls_serv(*c.cert);
        auto context = trusting({authority});
        ClientSession client(testing::tcp_connect(port), context, c.name);
        client.handshake();
        try {
            client.verify_peer();
            ADD_FAILURE() << "verified";
        } catch (const CertificateError& e) {
            EXPECT_STREQ(e.what(), c.message);
            // Asserted because the next line dereferences it. A refusal on our side carries the
            // peer's certificate and the very context object the session was given.
            ASSERT_NE(e.certificate, nullptr);
            EXPECT_EQ(e.certificate->subject().CN(), "server.test");
            EXPECT_EQ(e.context, context);
        }
    }
}

TEST_F(Peers, ClientConnectsToOpensslServerThatSwitchesCertificateByName) {
    auto fallback = server_cert("fallback.test");
    auto named = server_cert("named.test");
    // The server presents -cert by default and switches to -cert2 when the client indicates the
    // -servername value. -rev sends each line back reversed, so the reply shows that the text went
    // through the server, and -tlsextdebug logs the extension that the last check looks for.
    auto server = start_server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                fallback.cert_path, "-key", fallback.key_path, "-servername", "named.test",
                                "-cert2", named.cert_path, "-key2", named.key_path, "-tlsextdebug", "-rev"},
                               "ACCEPT");
    ClientSession client(testing::tcp_connect(port), trusting({authority}), std::string("named.test"));
    client.handshake();
    client.verify_peer();
    EXPECT_EQ(client.peer_certificate()->subject().CN(), "named.test");
    client.sendall("hello\n");
    EXPECT_EQ(receive_line(client), "olleh\n");
    EXPECT_NE(server->output().find("TLS client extension \"server name\""), std::string::npos) << server->output();
}

TEST_F(Peers, ServerPicksTheIdentityForGnutlsCliByName) {
    auto own = server_cert("server.example.com");
    auto host = server_cert("host.example.com");
    CertOptions wildcard_options;
    wildcard_options.subject = "/CN=*.example.com";
    wildcard_options.dns = {"*.example.com"};
    auto wildcard = ca.issue("wildcard", wildcard_options);
    // The credentials' own pair is for server.example.com, which no case below indicates, so the
    // first two cases can only be served from the list of identities at the end.
    auto credentials = std::make_shared<X509Credentials>(
        cert_of(own), key_of(own), X509Credentials::Certificates{}, X509Credentials::CRLs{},
        X509Credentials::Identities{std::make_shared<X509Identity>(cert_of(host), key_of(host)),
                                    std::make_shared<X509Identity>(cert_of(wildcard), key_of(wildcard))});
    auto context = std::make_shared<TLSContext>(credentials);
    // HOST.EXAMPLE.COM fits both listed identities once letter case is ignored, and the one with
    // the full name is expected. mail.example.com fits only the wildcard, and a.b.example.com fits
    // neither, because a wildcard covers one label.
    struct Case {
        std::string indicated;
        const char* presented;  // nothing: no certificate, no connection
    } cases[] = {
        {"HOST.EXAMPLE.COM", "host.example.com"},
        {"mail.example.com", "*.example.com"},
        {"a.b.example.com", nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.indicated);
        auto socket = listener();
        Process client({"gnutls-cli", "-p", std::to_string(socket->getsockname().port), "--x509cafile",
                        ca.ca().cert_path, "--sni-hostname", c.indicated, "--verify-hostname", c.indicated,
                        "127.0.0.1"},
                       dir.file("client-" + c.indicated + ".log"));
        auto connection = socket->accept().first;
        limit(*connection);
        ServerSession server(connection, context);
        if (!c.presented) {
            EXPECT_THROW(server.handshake(), GNUTLSError);
            continue;
        }
        server.handshake();
        EXPECT_EQ(server.server_name(), c.indicated);
        // The client's output grows while it runs, so the test waits for the end of the handshake
        // before it searches for the certificate's subject.
        ASSERT_TRUE(client.wait_for_output("Handshake was completed")) << client.output();
        EXPECT_NE(client.output().find(std::string("subject `CN=") + c.presented + "'"), std::string::npos)
            << client.output();
        client.write("from the client\n");
        EXPECT_EQ(receive_line(server), "from the client\n");
        server.sendall("from the server\n");
        EXPECT_TRUE(client.wait_for_output("from the server")) << client.output();
        // SHUT_WR sends our closing alert without waiting for the client's.
        server.bye(SHUT_WR);
    }
}

TEST_F(Peers, ServerLearnsWhyClientsRefuseItsCertificate) {
    TestCA stranger_ca(dir, "stranger");
    auto trusted_only_by_others = stranger_ca.issue("server.test", {});
    CertOptions past;
    past.dns = {"server.test"};
    past.not_before = std::chrono::hours(-48);
    past.not_after = std::chrono::hours(-24);
    auto expired = ca.issue("expired", past);
    auto revoked = server_cert("revoked.test");
    ca.revoke(revoked);
    // The returned text is dropped: the call is made for the list behind crl_path(), and it
    // follows revoke() so that the list names the certificate.
    ca.crl_pem();

    struct Case {
        const Issued* cert;
        std::vector<std::string> client_options;
        const char* error;
    } cases[] = {
        {&trusted_only_by_others, {}, "peer does not trust our certificate authority"},
        {&expired, {}, "peer rejected our certificate as expired"},
        {&revoked, {"-crl_check", "-CRL", ca.crl_path()}, "peer rejected our certificate as revoked"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto socket = listener();
        // By default s_client goes on after a failed verification; -verify_return_error makes it
        // break off with an alert, from which the server learns the reason.
        std::vector<std::string> argv{"openssl", "s_client", "-connect",
                                      "127.0.0.1:" + std::to_string(socket->getsockname().port), "-CAfile",
                                      ca.ca().cert_path, "-verify_return_error",
                                      // Over TLS 1.3 s_client sends its alert unprotected where
                                      // GnuTLS expects it under the handshake keys.
                                      "-tls1_2"};
        argv.insert(argv.end(), c.client_options.begin(), c.client_options.end());
        Process client(argv, dir.file(c.cert->name + "-client.log"));
        // Declared outside ASSERT_NO_THROW, which puts its statement in a scope of its own. If no
        // client connects in time, the assertion prints the client's output.
        std::shared_ptr<Socket> connection;
        ASSERT_NO_THROW(connection = socket->accept().first) << client.output();
        limit(*connection);
        ServerSession server(connection, std::make_shared<TLSContext>(
                                             std::make_shared<X509Credentials>(cert_of(*c.cert), key_of(*c.cert))));
        try {
            server.handshake();
            ADD_FAILURE() << "the client took the certificate\n" << client.output();
        } catch (const CertificateError& e) {
            EXPECT_STREQ(e.what(), c.error) << client.output();
            // The refusal came as an alert from the peer, not from a certificate that we checked,
            // so there is none to attach.
            EXPECT_EQ(e.certificate, nullptr);
        }
    }
}

TEST_F(Peers, ServerLearnsThatGnutlsCliRefusesItsCertificate) {
    TestCA stranger_ca(dir, "stranger");
    auto cert = stranger_ca.issue("server.test", {});
    auto socket = listener();
    // The hostname to verify matches the certificate, so the unknown issuer is the only ground for
    // refusal.
    Process client({"gnutls-cli", "-p", std::to_string(socket->getsockname().port), "--x509cafile",
                    ca.ca().cert_path, "--verify-hostname", "server.test", "127.0.0.1"},
                   dir.file("client.log"));
    auto connection = socket->accept().first;
    limit(*connection);
    ServerSession server(connection,
                         std::make_shared<TLSContext>(std::make_shared<X509Credentials>(cert_of(cert), key_of(cert))));
    try {
        server.handshake();
        ADD_FAILURE() << client.output();
    } catch (const CertificateError& e) {
        // gnutls-cli calls a certificate from an unknown issuer bad.
        EXPECT_STREQ(e.what(), "peer rejected our certificate as invalid") << client.output();
        // The handler also catches derived classes, so the exact type is compared: this refusal
        // must not arrive as a more specific error such as CertificateExpiredError.
        EXPECT_EQ(typeid(e), typeid(CertificateError));
    }
}

}  // namespace
}  // namespace corvane::tls
