/*
 * Exercises TLS credentials, contexts and sessions with certificates issued on the fly by a
 * certificate authority in a temporary directory. The usual path is to issue certificates, wrap
 * them in credentials and a context, join a client and a server session over a pair of connected
 * sockets, run both handshakes at once and then check what each side recorded or threw. Verifying
 * the peer is a separate step after the handshake, so a handshake can succeed with a certificate
 * that verification then refuses. Some tests skip the network and call the credentials or the
 * context directly.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/pki.h"
#include "support/process.h"
#include "support/testing.h"
#include "tls/connection.h"

namespace corvane::tls {
namespace {

using testing::CertOptions;
using testing::Issued;
using testing::TestCA;
using testing::cert_of;
using testing::key_of;
using testing::identity_of;


// Runs both handshakes at once, the server's in a thread of its own; the exception of
// each side, if any.
struct Outcome {
    std::exception_ptr client;
    std::exception_ptr server;
};
// A handshake waits for messages from the other side, so one thread could not run the two in turn.
// Each thread writes its own member of the outcome, and the join makes the server's result visible
// before it is returned.
Outcome handshake_both(Session& client, Session& server) {
    Outcome outcome;
    std::thread server_side([&] {
        try {
            server.handshake();
        } catch (...) {
            // An exception that left the thread's function would end the process through
            // std::terminate, so it is carried out as a pointer.
            outcome.server = std::current_exception();
            // The client learns of it at once rather than when its reads time out.
            server.shutdown();
        }
    });
    try {
        client.handshake();
    } catch (...) {
        outcome.client = std::current_exception();
        // Ends the reads of a server still waiting for the client, so that the join below does not
        // hang on them.
        client.shutdown();
    }
    server_side.join();
    return outcome;
}

// The pointer must not be null, as std::rethrow_exception requires one that holds an exception.
// The tests stream this text into ASSERT_FALSE and EXPECT_FALSE on the same pointer, and
// googletest evaluates the streamed part only when the assertion fails, that is, when there is an
// exception.
std::string message_of(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The order of the members matters: the authority keeps its files in dir, and the certificate is
// parsed from the authority's PEM text. googletest builds a new fixture for each test, so serials
// and revocations do not carry over between tests.
class Sessions : public ::testing::Test {
protected:
    corvane::testing::TempDir dir;
    TestCA ca{dir, "ca"};
    std::shared_ptr<X509Certificate> authority = std::make_shared<X509Certificate>(ca.ca().cert_pem);

    // The name serves both as the subject's CN and as the base of the file names, except that
    // "*.example.com" is stored as "wildcard". Issuing the same name twice overwrites the files of
    // the first certificate, but the earlier result keeps its own PEM text and stays usable.
    Issued issue(const std::string& name, std::vector<std::string> dns = {}) {
        CertOptions options;
        options.subject = "/CN=" + name;
        options.dns = std::move(dns);
        return ca.issue(name == "*.example.com" ? "wildcard" : name, options);
    }

    // The client has no certificate of its own and trusts just the fixture's authority. Each call
    // builds a new context, so a test that compares contexts must hold on to the one it used.
    std::shared_ptr<TLSContext> client_context() {
        return std::make_shared<TLSContext>(
            std::make_shared<X509Credentials>(nullptr, nullptr, X509Credentials::Certificates{authority}));
    }
};

TEST_F(Sessions, ServerPicksTheIdentityByTheIndicatedName) {
    auto own = issue("server.example.com");
    auto host = issue("host.example.com", {"host.example.com"});
    auto wildcard = issue("*.example.com", {"*.example.com"});
    // The server has a default certificate and two additional identities. Its list of trusted
    // authorities stays empty, since these clients present no certificate for it to check.
    auto server_credentials = std::make_shared<X509Credentials>(
        cert_of(own), key_of(own), X509Credentials::Certificates{}, X509Credentials::CRLs{},
        X509Credentials::Identities{identity_of(host), identity_of(wildcard)});
    auto server_context = std::make_shared<TLSContext>(server_credentials);

    // A wildcard stands for exactly one label: "mail.example.com" has one before "example.com" and
    // matches, "a.b.example.com" has two and "example.com" has none. A name that matches nothing
    // fails the handshake instead of falling back to the default certificate, which is used when
    // no name is indicated.
    struct Case {
        std::optional<std::string> indicated;
        std::optional<std::string> presented;  // the CN the client sees; nothing: the handshake fails
    } cases[] = {
        {"HOST.EXAMPLE.COM", "host.example.com"},
        {"mail.example.com", "*.example.com"},
        {"a.b.example.com", std::nullopt},
        {"example.com", std::nullopt},
        {std::nullopt, "server.example.com"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.indicated.value_or("(no name)"));
        // Each case needs new sockets and sessions, because a failed handshake leaves both of them
        // shut down.
        auto [client_socket, server_socket] = testing::tcp_pair();
        ClientSession client(client_socket, client_context(), c.indicated);
        ServerSession server(server_socket, server_context);
        auto outcome = handshake_both(client, server);
        if (c.presented) {
            // ASSERT rather than EXPECT, because the lines below dereference the peer certificate,
            // which is there only after a completed handshake.
            ASSERT_FALSE(outcome.client) << message_of(outcome.client);
            ASSERT_FALSE(outcome.server) << message_of(outcome.server);
            EXPECT_EQ(client.peer_certificate()->subject().CN(), *c.presented);
            // The server reports the name as the client sent it, so "HOST.EXAMPLE.COM" comes back
            // in upper case although the lookup ignores case.
            EXPECT_EQ(server.server_name(), c.indicated);
            EXPECT_NO_THROW(client.verify_peer());
        } else {
            EXPECT_TRUE(outcome.client);
            EXPECT_TRUE(outcome.server);
        }
    }
}

TEST_F(Sessions, ServerNameMapLowerCasesAndCoversOneLabelPerWildcard) {
    auto host = issue("Host.Example.COM", {"host.example.com", "alias.example.org"});
    auto wildcard = issue("*.example.com", {"*.example.com"});
    auto other_wildcard = issue("*.com", {"*.com"});
    // Without a certificate and key of its own the credentials have nothing but the identities to
    // search, so the keys below come from these three alone.
    X509Credentials credentials(nullptr, nullptr, {}, {},
                                {identity_of(host), identity_of(wildcard), identity_of(other_wildcard)});
    auto keys = credentials.server_name_identities().keys();
    // Keys follow the order of the identities and, within one, of its names. "Host.Example.COM"
    // and "host.example.com" differ only in case and give a single key.
    EXPECT_EQ(keys, (std::vector<std::string>{"host.example.com", "alias.example.org", "*.example.com", "*.com"}));
    // "example.com" is found through "*.com", whose one label is then "example". For
    // ".example.com" the label in the wildcard's place would be empty, and that does not count as
    // a match.
    struct {
        const char* name;
        const Issued* expected;
    } cases[] = {
        {"HOST.EXAMPLE.COM", &host}, {"alias.example.org", &host}, {"mail.example.com", &wildcard},
        // "*.example.com" entered the map before "*.com".
        {"example.com", &other_wildcard}, {"a.b.example.com", nullptr}, {".example.com", nullptr},
        {"example.org", nullptr},
    };
    for (auto& c : cases) {
        auto identity = credentials.identity_for_server_name(c.name);
        if (!c.expected) {
            EXPECT_EQ(identity, nullptr) << c.name;
        } else {
            ASSERT_NE(identity, nullptr) << c.name;
            // The identity and the expected certificate are parsed into separate objects, so they
            // are compared by serial number; the authority gives each certificate a new one.
            EXPECT_EQ(identity->cert->serial_number(), X509Certificate(c.expected->cert_pem).serial_number()) << c.name;
        }
    }
}

TEST_F(Sessions, OwnCertificateWinsANameSharedWithAnIdentity) {
    auto own = issue("shared.example.com", {"shared.example.com"});
    auto extra = issue("shared.example.com", {"shared.example.com"});
    X509Credentials credentials(cert_of(own), key_of(own), {}, {}, {identity_of(extra)});
    auto identity = credentials.identity_for_server_name("shared.example.com");
    ASSERT_NE(identity, nullptr);
    // Both certificates carry the same names, so a name check could not tell them apart. Comparing
    // the pointers shows that the credentials' own object was chosen.
    EXPECT_EQ(identity->cert, credentials.cert());
}

TEST_F(Sessions, ClientPresentsItsOwnCertificateWhateverItIndicates) {
    auto server_cert = issue("server.example.com", {"server.example.com"});
    auto client_cert = issue("client.example.com");
    auto server_credentials = std::make_shared<X509Credentials>(cert_of(server_cert), key_of(server_cert),
                                                                X509Credentials::Certificates{authority});
    // The server has to demand a certificate, since the default is merely to request one, as
    // SessionParametersAreTestedWhenSet checks.
    auto server_context = std::make_shared<TLSContext>(server_credentials, std::nullopt,
                                                       TLSContextServerOptions{CERT_REQUIRE.value});
    auto client_context = std::make_shared<TLSContext>(std::make_shared<X509Credentials>(
        cert_of(client_cert), key_of(client_cert), X509Credentials::Certificates{authority}));
    auto [client_socket, server_socket] = testing::tcp_pair();
    // The indicated name belongs to the server's certificate and differs from the client's, so a
    // client that chose its certificate by that name would show up in the CN check below.
    ClientSession client(client_socket, client_context, std::string("server.example.com"));
    ServerSession server(server_socket, server_context);
    auto outcome = handshake_both(client, server);
    ASSERT_FALSE(outcome.client) << message_of(outcome.client);
    ASSERT_FALSE(outcome.server) << message_of(outcome.server);
    // The server trusts the issuing authority, which is enough here: the client's certificate is
    // not held against the indicated name "server.example.com", or this would throw.
    EXPECT_NO_THROW(server.verify_peer());
    EXPECT_EQ(server.peer_certificate()->subject().CN(), "client.example.com");
}

TEST_F(Sessions, ServerWithoutCertificatePresentsNone) {
    auto [client_socket, server_socket] = testing::tcp_pair();
    ClientSession client(client_socket, client_context());
    ServerSession server(server_socket, std::make_shared<TLSContext>(std::make_shared<X509Credentials>()));
    // With empty credentials the server has nothing to present, and the failure must reach both
    // sides rather than leave one of them waiting.
    auto outcome = handshake_both(client, server);
    EXPECT_TRUE(outcome.client);
    EXPECT_TRUE(outcome.server);
}

TEST_F(Sessions, CredentialsNeedBothCertificateAndKey) {
    auto own = issue("server.example.com");
    auto stranger = issue("stranger.example.com");
    try {
        X509Credentials credentials(cert_of(own), nullptr);
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Specify neither or both the certificate and private key");
    }
    EXPECT_THROW(X509Credentials(nullptr, key_of(own)), ValueError);
    // Certificate and key are each valid alone but do not belong together. That comes to light
    // when the pair is loaded, hence a GnuTLS error instead of the ValueError for a missing half.
    EXPECT_THROW(X509Credentials(cert_of(own), key_of(stranger)), GNUTLSError);
}

TEST_F(Sessions, TrustedAuthoritiesAppendInOrder) {
    X509Credentials credentials;
    EXPECT_EQ(credentials.max_verify_length(), 5u);
    EXPECT_EQ(credentials.max_verify_bits(), 8200u);
    // Adding an empty list is allowed and changes nothing.
    credentials.add_trusted({});
    EXPECT_TRUE(credentials.trusted().empty());
    // The second authority shares the temporary directory, so it needs a name other than "ca" to
    // get a subdirectory and database of its own.
    TestCA second(dir, "second");
    auto second_authority = std::make_shared<X509Certificate>(second.ca().cert_pem);
    credentials.add_trusted({authority});
    credentials.add_trusted({second_authority});
    // The vectors hold shared pointers, so this checks that the same objects are kept, in the
    // order of the two calls.
    EXPECT_EQ(credentials.trusted(), (X509Credentials::Certificates{authority, second_authority}));
    credentials.set_max_verify_length(3);
    credentials.set_max_verify_bits(4096);
    EXPECT_EQ(credentials.max_verify_length(), 3u);
    EXPECT_EQ(credentials.max_verify_bits(), 4096u);
}

TEST_F(Sessions, CertificateTimeAndRevocationChecks) {
    // Both validity windows lie a full day away from now, one ahead and one behind, so the time
    // the test takes to run cannot change the outcome.
    CertOptions future;
    future.not_before = std::chrono::hours(24);
    future.not_after = std::chrono::hours(48);
    CertOptions past;
    past.not_before = std::chrono::hours(-48);
    past.not_after = std::chrono::hours(-24);
    auto not_yet = cert_of(ca.issue("future", future));
    auto expired = cert_of(ca.issue("past", past));
    auto revoked = ca.issue("revoked", {});
    auto good = cert_of(ca.issue("good", {}));
    // Taken before the revocation, this list does not name the revoked certificate, while the
    // second one does. A check that stopped at the first list would let the certificate pass.
    auto first_crl = std::make_shared<X509CRL>(ca.crl_pem());
    ca.revoke(revoked);
    auto second_crl = std::make_shared<X509CRL>(ca.crl_pem());

    X509Credentials credentials;
    credentials.set_crl_list({first_crl, second_crl});
    struct Case {
        std::shared_ptr<X509Certificate> cert;
        const char* message;
        bool expired_kind;
    } cases[] = {
        {not_yet, "peer certificate is not yet activated", true},
        {expired, "peer certificate has expired", true},
        {cert_of(revoked), "peer certificate was revoked", false},
    };
    for (auto& c : cases) {
        try {
            credentials.verify_callback(c.cert);
            ADD_FAILURE() << c.message;
        } catch (const CertificateExpiredError& e) {
            EXPECT_TRUE(c.expired_kind);
            EXPECT_STREQ(e.what(), c.message);
            // The callback is called without a session here, so the error carries no certificate.
            // Errors from verify_peer do, as ClientVerifiesTheChainAndTheName checks.
            EXPECT_EQ(e.certificate, nullptr);
        } catch (const CertificateRevokedError& e) {
            EXPECT_FALSE(c.expired_kind);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_NO_THROW(credentials.verify_callback(good));
    try {
        credentials.check_certificate(*expired);
        ADD_FAILURE();
    } catch (const CertificateExpiredError& e) {
        // A direct check leaves out the word "peer" that the callback puts in its messages.
        EXPECT_STREQ(e.what(), "certificate has expired");
    }
    // A status from the chain check is raised as it is, before any time check.
    auto status = std::make_exception_ptr(CertificateAuthorityError("peer certificate signer not found"));
    try {
        credentials.verify_callback(expired, status);
        ADD_FAILURE();
    } catch (const CertificateAuthorityError& e) {
        EXPECT_STREQ(e.what(), "peer certificate signer not found");
    }
}

TEST_F(Sessions, ClientVerifiesTheChainAndTheName) {
    auto own = issue("server.example.com", {"server.example.com"});
    // Found by its common name, presented, and refused for its alternative name.
    CertOptions misnamed_options;
    misnamed_options.subject = "/CN=other.example.com";
    misnamed_options.dns = {"server.example.com"};
    auto misnamed = ca.issue("misnamed", misnamed_options);
    // Its certificates are well formed and bear the expected name, but the client does not trust
    // this signer.
    TestCA stranger_ca(dir, "stranger");
    auto strange = stranger_ca.issue("server.example.com", {});
    // A case without a name checks the chain alone. That lets the stranger's certificate fail on
    // its signer, with no name check involved.
    struct Case {
        const Issued* server;
        std::optional<std::string> name;
        const char* message;  // nothing: verified
    } cases[] = {
        {&own, "server.example.com", nullptr},
        {&own, std::nullopt, nullptr},
        {&misnamed, "other.example.com", "peer certificate doesn't match hostname"},
        {&strange, std::nullopt, "peer certificate signer not found"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name.value_or("(no name)"));
        auto [client_socket, server_socket] = testing::tcp_pair();
        auto context = client_context();
        ClientSession client(client_socket, context, c.name);
        ServerSession server(server_socket, std::make_shared<TLSContext>(std::make_shared<X509Credentials>(
                                                cert_of(*c.server), key_of(*c.server))));
        auto outcome = handshake_both(client, server);
        // The handshake completes even for the certificates refused below, since the client judges
        // them only in verify_peer.
        ASSERT_FALSE(outcome.client) << message_of(outcome.client);
        if (!c.message) {
            EXPECT_NO_THROW(client.verify_peer());
            continue;
        }
        try {
            client.verify_peer();
            ADD_FAILURE() << "verified";
        } catch (const CertificateError& e) {
            EXPECT_STREQ(e.what(), c.message);
            ASSERT_NE(e.certificate, nullptr);
            EXPECT_EQ(e.certificate->serial_number(), X509Certificate(c.server->cert_pem).serial_number());
            // Compared as pointers: the error must refer to the very context the client session
            // was made with.
            EXPECT_EQ(e.context, context);
        }
    }
}

TEST_F(Sessions, DataAlertsAndClosure) {
    auto own = issue("server.example.com");
    auto [client_socket, server_socket] = testing::tcp_pair();
    ClientSession client(client_socket, client_context());
    ServerSession server(server_socket,
                         std::make_shared<TLSContext>(std::make_shared<X509Credentials>(cert_of(own), key_of(own))));
    EXPECT_EQ(client.peer_certificate(), nullptr);
    auto outcome = handshake_both(client, server);
    ASSERT_FALSE(outcome.client) << message_of(outcome.client);
    ASSERT_FALSE(outcome.server) << message_of(outcome.server);
    EXPECT_TRUE(client.protocol().has_value());
    EXPECT_TRUE(client.cipher().has_value());
    // The client has no certificate, and the server's default of requesting one lets the handshake
    // go through without it.
    EXPECT_EQ(server.peer_certificate(), nullptr);
    EXPECT_EQ(client.getpeername(), server.getsockname());

    EXPECT_EQ(client.send(""), 0u);
    client.sendall("hello");
    EXPECT_EQ(server.recv(100).data, "hello");

    // An error that is not about certificates must send no alert. If one went out, the client's
    // next read would throw or end instead of returning the data sent after it.
    server.send_alert(ValueError("not a certificate error"));
    server.sendall("still open");
    EXPECT_EQ(client.recv(100).data, "still open");

    // Closes the server's sending direction without waiting for the client to close its own, so a
    // single thread can go on to read. The client sees the closure as empty data, not as an error.
    server.bye(SHUT_WR);
    EXPECT_EQ(client.recv(100).data, "");
}

TEST_F(Sessions, CertificateErrorsSendTheirAlert) {
    auto own = issue("server.example.com");
    // A TLS alert carries a code and no text, so the "x" is lost on the way and the receiver words
    // its message from the code alone.
    struct Case {
        std::exception_ptr error;
        const char* received;
    } cases[] = {
        {std::make_exception_ptr(CertificateError("x")), "peer rejected our certificate as invalid"},
        {std::make_exception_ptr(CertificateAuthorityError("x")), "peer does not trust our certificate authority"},
        {std::make_exception_ptr(CertificateSecurityError("x")), "peer rejected us on insufficient security"},
        {std::make_exception_ptr(CertificateExpiredError("x")), "peer rejected our certificate as expired"},
        {std::make_exception_ptr(CertificateRevokedError("x")), "peer rejected our certificate as revoked"},
    };
    for (auto& c : cases) {
        auto [client_socket, server_socket] = testing::tcp_pair();
        ClientSession client(client_socket, client_context());
        ServerSession server(server_socket,
                             std::make_shared<TLSContext>(std::make_shared<X509Credentials>(cert_of(own), key_of(own))));
        auto outcome = handshake_both(client, server);
        ASSERT_FALSE(outcome.client) << message_of(outcome.client);
        client.send_alert(c.error);
        try {
            // The alert comes to light when the server next reads, as an exception in place of
            // data.
            server.recv(100);
            ADD_FAILURE() << c.received;
        } catch (const CertificateError& e) {
            EXPECT_STREQ(e.what(), c.received);
            // The handler takes the base class and would accept a wrong subclass too, so the
            // dynamic types are compared. Rethrowing is the way to reach the object behind an
            // exception_ptr.
            EXPECT_EQ(typeid(e), typeid(*[&]() -> const std::exception* {
                          try {
                              std::rethrow_exception(c.error);
                          } catch (const std::exception& original) {
                              return &original;
                          }
                      }()));
            EXPECT_EQ(e.certificate, nullptr);
            EXPECT_EQ(e.context, nullptr);
        }
    }
}

TEST_F(Sessions, SessionParametersAreTestedWhenSet) {
    TLSContext context(std::make_shared<X509Credentials>(), std::string("NORMAL"));
    EXPECT_EQ(context.session_parameters(), "NORMAL");
    try {
        context.set_session_parameters("NORMAL:+NO-SUCH-THING");
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "invalid session parameters: NORMAL:+NO-SUCH-THING");
    }
    // A string that is refused leaves the former parameters in place.
    EXPECT_EQ(context.session_parameters(), "NORMAL");
    context.set_session_parameters(std::nullopt);
    EXPECT_EQ(context.session_parameters(), std::nullopt);
    auto copy = context.getContext();
    // The copy shares the credentials object instead of duplicating it, which the pointer
    // comparison shows.
    EXPECT_EQ(copy->credentials(), context.credentials());
    EXPECT_EQ(copy->server_options().certificate_request, CERT_REQUEST.value);
}

TEST_F(Sessions, FactoryAcceptsServerSessions) {
    auto own = issue("server.example.com");
    auto context = std::make_shared<TLSContext>(std::make_shared<X509Credentials>(cert_of(own), key_of(own)));
    ServerSessionFactory factory(Socket::tcp(), context);
    // Port 0 lets the system pick a free port, so the real one has to be read back after binding.
    factory.bind({"127.0.0.1", 0});
    factory.listen(5);
    auto address = factory.getsockname();
    // The kernel completes the connection through the listen queue, so one thread can connect
    // first and accept afterwards.
    auto client_socket = testing::tcp_connect(address.port);
    auto [server, peer] = factory.accept();
    EXPECT_EQ(peer, client_socket->getsockname());
    EXPECT_EQ(server->context(), context);
    ClientSession client(client_socket, client_context());
    // accept returns a session whose handshake has not run yet. If accept ran it, it would wait
    // for a client that is created only after it returns.
    auto outcome = handshake_both(client, *server);
    EXPECT_FALSE(outcome.client) << message_of(outcome.client);
    factory.close();
}

}  // namespace
}  // namespace corvane::tls
