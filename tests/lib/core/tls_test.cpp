// REGISTER over TLS to kamailio: the server's certificate is checked against the CA file
// and the route's tls_name (no name when it is valueless), and our client certificate is
// presented when the server asks for one. One case per process: each starts the engine
// with TLS options of its own.
#include <gtest/gtest.h>

#include <fstream>

#include "core/request.h"
#include "kamailio.h"
#include "peers.h"

namespace corvane::core {
namespace {

using testing::Recorder;

// A self-signed certificate and its key, made for the test.
struct Certificate {
    std::string cert;
    std::string key;
};

Certificate make_certificate(const ::corvane::testing::TempDir& dir, const std::string& name) {
    Certificate c{dir.file(name + "-cert.pem"), dir.file(name + "-key.pem")};
    testing::Process openssl({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name,
                              "-keyout", c.key, "-out", c.cert, "-days", "1"},
                             dir.file(name + "-openssl.log"));
    EXPECT_EQ(openssl.wait(std::chrono::seconds(30)), 0) << openssl.log();
    return c;
}

class TLSRegister : public ::testing::Test {
protected:
    // kamailio over TLS, asking for a client certificate that `client_ca` verifies when given,
    // and the engine with TLS on, verifying the server against `ca_file` (kamailio's own
    // certificate when not given).
    void start(Map options = {}, const std::string& client_ca = {}, std::optional<std::string> ca_file = {}) {
        server_ = std::make_unique<testing::Kamailio>(dir_, "s3cret", false, 1, true, client_ca);
        Map o{{"udp_port", Value(0)},
              {"tls_port", Value(0)},
              {"tls_verify_server", Value(true)},
              {"tls_ca_file", Value(ca_file.value_or(server_->certificate()))}};
        for (const auto& [name, value] : options) o.insert_or_assign(name, value);
        testing::start_engine(o);
    }

    Recorder::Event register_with(const std::optional<std::string>& tls_name, const char* outcome) {
        auto recorder = Recorder::create();
        FromHeader from(SIPURI("alice", "example.com"));
        SIPURI route("127.0.0.1", server_->tls_port(), {{"transport", std::string("tls")}});
        route.parameters().insert_or_assign("tls_name", tls_name);
        auto request = std::make_shared<Request>(
            "REGISTER", SIPURI("example.com"), from, ToHeader(from), RouteHeader(route), Credentials("alice", "s3cret"),
            ContactHeader(SIPURI(std::string("alice"), "127.0.0.1", *Engine::instance().tls_port(),
                                 {{"transport", std::string("tls")}})),
            std::nullopt, std::nullopt, HeaderList{std::make_shared<Header>("Expires", "60")});
        request->send(5.0);
        return recorder->next(outcome, request.get());
    }

    // What kamailio saw of the connection, from the headers of its answer.
    static std::string seen(const Recorder::Event& answer, const char* header) {
        auto headers = answer.get<Map>("headers");
        const Value* h = headers.find(header);
        return h ? h->as<std::shared_ptr<const Header>>()->body() : std::string("(none)");
    }

    ::corvane::testing::TempDir dir_;
    std::unique_ptr<testing::Kamailio> server_;
};

TEST_F(TLSRegister, SucceedsWhenThePeerPresentsTheTLSName) {
    start();
    auto ok = register_with(std::string("sip.example.com"), "SIPRequestDidSucceed");
    ASSERT_TRUE(ok.data.is_object()) << server_->log();
    EXPECT_EQ(ok.get<std::int64_t>("code"), 200);
    EXPECT_EQ(ok.get<std::int64_t>("expires"), 60);
    EXPECT_EQ(seen(ok, "X-TLS-SNI"), "sip.example.com");
    EXPECT_EQ(seen(ok, "X-TLS-Peer"), "<null>");  // no client certificate configured
}

TEST_F(TLSRegister, FailsWhenThePeerPresentsAnotherName) {
    start();
    auto failed = register_with(std::string("other.example.com"), "SIPRequestDidFail");
    ASSERT_TRUE(failed.data.is_object());
    EXPECT_EQ(failed.get<std::int64_t>("code"), 503);
    EXPECT_FALSE(failed.has("headers"));
}

// The certificate names sip.example.com, not the address it is reached at: with no name
// known, only its chain counts, and the server is asked for no name.
TEST_F(TLSRegister, AValuelessTLSNameChecksTheChainButNoName) {
    start();
    auto ok = register_with(std::string(), "SIPRequestDidSucceed");
    ASSERT_TRUE(ok.data.is_object()) << server_->log();
    EXPECT_EQ(ok.get<std::int64_t>("code"), 200);
    EXPECT_EQ(seen(ok, "X-TLS-SNI"), "<null>");
}

TEST_F(TLSRegister, AValuelessTLSNameStillRefusesACertificateOfAnUnknownCA) {
    auto other = make_certificate(dir_, "other.example.com");
    start({}, {}, other.cert);
    auto failed = register_with(std::string(), "SIPRequestDidFail");
    ASSERT_TRUE(failed.data.is_object());
    EXPECT_EQ(failed.get<std::int64_t>("code"), 503);
    EXPECT_FALSE(failed.has("headers"));
}

TEST_F(TLSRegister, TheClientCertificateOfTheStartOptionsIsPresented) {
    auto client = make_certificate(dir_, "alice.example.com");
    start({{"tls_cert_file", Value(client.cert)}, {"tls_privkey_file", Value(client.key)}}, client.cert);
    auto ok = register_with(std::string("sip.example.com"), "SIPRequestDidSucceed");
    ASSERT_TRUE(ok.data.is_object()) << server_->log();
    EXPECT_EQ(seen(ok, "X-TLS-Peer"), "alice.example.com");
}

TEST_F(TLSRegister, SetTLSOptionsTakesTheCertificateAndKeyFromOnePEMFile) {
    auto client = make_certificate(dir_, "alice.example.com");
    std::string both = dir_.file("alice-both.pem");
    std::ofstream(both) << testing::read_file(client.key) << testing::read_file(client.cert);
    start({}, client.cert);
    auto& engine = Engine::instance();
    EXPECT_THROW(engine.set_tls_options(0, true, server_->certificate(), dir_.file("missing.pem"), std::nullopt),
                 SIPCoreError);
    EXPECT_THROW(engine.set_tls_options(0, true, server_->certificate(), std::nullopt, client.key), SIPCoreError);
    engine.set_tls_options(0, true, server_->certificate(), both, std::nullopt);
    auto ok = register_with(std::string("sip.example.com"), "SIPRequestDidSucceed");
    ASSERT_TRUE(ok.data.is_object()) << server_->log();
    EXPECT_EQ(seen(ok, "X-TLS-Peer"), "alice.example.com");
}

TEST_F(TLSRegister, WithoutAClientCertificateAServerThatWantsOneRefuses) {
    auto client = make_certificate(dir_, "alice.example.com");
    start({}, client.cert);
    auto failed = register_with(std::string("sip.example.com"), "SIPRequestDidFail");
    ASSERT_TRUE(failed.data.is_object());
    EXPECT_EQ(failed.get<std::int64_t>("code"), 503);
    EXPECT_FALSE(failed.has("headers"));
}

}  // namespace
}  // namespace corvane::core
