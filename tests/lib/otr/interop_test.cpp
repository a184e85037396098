#include <gtest/gtest.h>

#include "libotr_peer.h"
#include "support.h"

namespace corvane::otr::testing {
namespace {

TEST(Interop, SmokeOurQuery) {
    auto out = std::make_shared<QueueTransport>();
    auto ours = OTRSession::create(alice_key(), out, {3});
    LibOTRPeer peer(*bob_key(), OTRL_POLICY_MANUAL);
    ours->start();
    for (int i = 0; i < 20 && (!out->sent.empty() || !peer.outbox.empty()); ++i) {
        while (!out->sent.empty()) peer.receive(out->pop());
        while (!peer.outbox.empty()) {
            auto d = deliver(*ours, LibOTRPeer::pop(peer.outbox));
            printf("ours got kind %d %s\n", (int)d.kind, d.text.c_str());
        }
    }
    EXPECT_TRUE(ours->encrypted());
    EXPECT_TRUE(peer.encrypted());
    peer.send("hello from libotr");
    auto d = deliver(*ours, LibOTRPeer::pop(peer.outbox));
    EXPECT_EQ(d.text, "hello from libotr");
    auto enc = ours->handle_output("hello from us", "text/plain");
    EXPECT_EQ(peer.receive(enc), std::optional<std::string>("hello from us"));
}

}  // namespace
}  // namespace corvane::otr::testing
