// REGISTER over TLS to kamailio: the certificate is checked against the CA file and the
// route's tls_name. One case per process (the engine takes its TLS options at start).
#include <gtest/gtest.h>

#include "core/request.h"
#include "kamailio.h"
#include "peers.h"

namespace corvane::core {
namespace {

using testing::Recorder;

class TLSRegister : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<testing::Kamailio>(dir_, "s3cret", false, 1, true);
        testing::start_engine({{"udp_port", Value(0)},
                               {"tls_port", Value(0)},
                               {"tls_verify_server", Value(true)},
                               {"tls_ca_file", Value(server_->certificate())}});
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

    ::corvane::testing::TempDir dir_;
    std::unique_ptr<testing::Kamailio> server_;
};

TEST_F(TLSRegister, SucceedsWhenThePeerPresentsTheTLSName) {
    auto ok = register_with(std::string("sip.example.com"), "SIPRequestDidSucceed");
    ASSERT_TRUE(ok.data.is_object()) << server_->log();
    EXPECT_EQ(ok.get<std::int64_t>("code"), 200);
    EXPECT_EQ(ok.get<std::int64_t>("expires"), 60);
}

TEST_F(TLSRegister, FailsWhenThePeerPresentsAnotherName) {
    auto failed = register_with(std::string("other.example.com"), "SIPRequestDidFail");
    ASSERT_TRUE(failed.data.is_object());
    EXPECT_EQ(failed.get<std::int64_t>("code"), 503);
    EXPECT_FALSE(failed.has("headers"));
}

}  // namespace
}  // namespace corvane::core
