// Interoperation with libotr, the reference implementation of the protocol, as the peer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "libotr_peer.h"
#include "support.h"
#include "support/testing.h"

namespace corvane::otr::testing {
namespace {

using Kind = Delivery::Kind;

// Our session (Alice's key) and libotr (Bob's key), wired through queues.
struct Link {
    Link(std::set<int> versions, OtrlPolicy policy)
        : ours(OTRSession::create(alice_key(), out, std::move(versions))), peer(*bob_key(), policy) {}

    // Carries every queued message both ways until both sides are quiet.
    void pump() {
        for (int round = 0; round < 200 && (!out->sent.empty() || !peer.outbox.empty()); ++round) {
            while (!out->sent.empty()) {
                if (auto text = peer.receive(out->pop())) shown_by_peer.push_back(*text);
            }
            while (!peer.outbox.empty()) shown_by_us.push_back(deliver(*ours, LibOTRPeer::pop(peer.outbox)));
        }
    }
    void establish(bool we_start) {
        if (we_start) ours->start();
        else peer.send_query();
        pump();
        ASSERT_TRUE(ours->encrypted());
        ASSERT_TRUE(peer.encrypted());
        shown_by_us.clear();
        shown_by_peer.clear();
    }
    // One text through libotr to us; what we showed.
    Delivery from_peer(const std::string& text) {
        peer.send(text);
        Delivery last{Kind::Ignored, {}};
        while (!peer.outbox.empty()) last = deliver(*ours, LibOTRPeer::pop(peer.outbox));
        return last;
    }
    // One text from us to libotr; what libotr showed.
    std::optional<std::string> to_peer(const std::string& text) {
        return peer.receive(ours->handle_output(text, "text/plain"));
    }

    std::shared_ptr<QueueTransport> out = std::make_shared<QueueTransport>();
    std::shared_ptr<OTRSession> ours;
    LibOTRPeer peer;
    std::vector<Delivery> shown_by_us;
    std::vector<std::string> shown_by_peer;
};

struct Peering {
    const char* name;
    std::set<int> versions;
    OtrlPolicy policy;
    bool we_start;
    int version;
};

void PrintTo(const Peering& p, std::ostream* os) { *os << p.name; }

class WithLibotr : public ::testing::TestWithParam<Peering> {};

TEST_P(WithLibotr, KeyExchangeAndTwentyMessagesEachWay) {
    const Peering& s = GetParam();
    Link link(s.versions, s.policy);
    link.establish(s.we_start);
    EXPECT_EQ(link.ours->protocol()->version(), s.version);
    EXPECT_EQ(static_cast<int>(link.peer.context()->protocol_version), s.version);
    // Each side authenticated the other's long-term key.
    EXPECT_EQ(link.ours->remote_public_key()->fingerprint(), link.peer.fingerprint());
    EXPECT_EQ(link.peer.peer_fingerprint(), alice_key()->public_key()->fingerprint());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(link.peer.context()->sessionid), link.peer.context()->sessionid_len),
              *link.ours->id());

    for (int i = 0; i < 20; ++i) {
        std::string theirs = "libotr says " + std::to_string(i);
        std::string mine = "we say " + std::to_string(i);
        Delivery shown = link.from_peer(theirs);
        EXPECT_EQ(shown.kind, Kind::Text) << i;
        EXPECT_EQ(shown.text, theirs);
        EXPECT_EQ(link.to_peer(mine), mine) << i;
    }
    auto& engine = *link.ours->protocol();
    EXPECT_GT(engine.dh_local_private_keys.latest()->id, 15u);
    EXPECT_GT(engine.dh_remote_public_keys.latest()->id, 15u);
    // Several messages in a row from one side keep decrypting too.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(link.to_peer("burst " + std::to_string(i)), "burst " + std::to_string(i));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(link.from_peer("burst " + std::to_string(i)).text, "burst " + std::to_string(i));
    EXPECT_TRUE(link.peer.message_events.empty());
    EXPECT_TRUE(link.out->sent.empty());
}

TEST_P(WithLibotr, FragmentsBothWays) {
    const Peering& s = GetParam();
    Link link(s.versions, s.policy);
    // libotr cuts everything it sends, the key exchange included.
    link.peer.max_message_size = 120;
    link.establish(s.we_start);
    std::string long_text(700, 'x');
    for (std::size_t i = 0; i < long_text.size(); ++i) long_text[i] = static_cast<char>('a' + i % 26);

    link.peer.send(long_text);
    ASSERT_GT(link.peer.outbox.size(), 3u);
    for (std::size_t left = link.peer.outbox.size(); left > 1; --left) {
        EXPECT_EQ(deliver(*link.ours, LibOTRPeer::pop(link.peer.outbox)).kind, Kind::Ignored);
    }
    EXPECT_EQ(deliver(*link.ours, LibOTRPeer::pop(link.peer.outbox)).text, long_text);

    std::string message = link.ours->handle_output(long_text, "text/plain");
    std::uint32_t local_tag = 0, remote_tag = 0;
    if (auto* v3 = dynamic_cast<OTRProtocolVersion3*>(link.ours->protocol().get())) {
        local_tag = v3->local_tag;
        remote_tag = v3->remote_tag;
    }
    auto pieces = encode_fragments(message, 120, s.version, local_tag, remote_tag);
    ASSERT_GT(pieces.size(), 3u);
    std::optional<std::string> shown;
    for (auto& piece : pieces) {
        EXPECT_FALSE(shown);
        shown = link.peer.receive(piece);
    }
    EXPECT_EQ(shown, long_text);
}

TEST_P(WithLibotr, VerificationStartedByLibotr) {
    const Peering& s = GetParam();
    Link link(s.versions, s.policy);
    link.establish(s.we_start);
    Recorder events(*link.ours);
    link.peer.initiate_smp("the word");
    link.pump();
    auto started = events.named(OTRSessionSMPVerificationDidStart);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].record().get<std::string>("originator"), "remote");
    link.ours->smp_answer("the word");
    link.pump();
    auto ended = events.named(OTRSessionSMPVerificationDidEnd);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].record().get<std::string>("status"), "Success");
    EXPECT_TRUE(ended[0].record().get<bool>("same_secrets"));
    ASSERT_FALSE(link.peer.smp_events.empty());
    EXPECT_EQ(link.peer.smp_events.back(), OTRL_SMPEVENT_SUCCESS);
}

TEST_P(WithLibotr, VerificationStartedByUs) {
    const Peering& s = GetParam();
    struct Case {
        const char* ours;
        const char* theirs;
        bool same;
    };
    for (const Case& c : {Case{"shared", "shared", true}, Case{"shared", "different", false}}) {
        Link link(s.versions, s.policy);
        link.establish(s.we_start);
        Recorder events(*link.ours);
        link.ours->smp_verify(c.ours, std::string("Which word?"));
        link.pump();
        ASSERT_FALSE(link.peer.smp_events.empty());
        EXPECT_EQ(link.peer.smp_events.back(), OTRL_SMPEVENT_ASK_FOR_ANSWER);
        EXPECT_EQ(link.peer.smp_question, "Which word?");
        link.peer.respond_smp(c.theirs);
        link.pump();
        auto ended = events.named(OTRSessionSMPVerificationDidEnd);
        ASSERT_EQ(ended.size(), 1u) << c.theirs;
        EXPECT_EQ(ended[0].record().get<std::string>("status"), "Success");
        EXPECT_EQ(ended[0].record().get<bool>("same_secrets"), c.same) << c.theirs;
        EXPECT_EQ(link.peer.smp_events.back(), c.same ? OTRL_SMPEVENT_SUCCESS : OTRL_SMPEVENT_FAILURE);
    }
}

TEST_P(WithLibotr, VerificationAbortsAreReported) {
    const Peering& s = GetParam();
    {
        Link link(s.versions, s.policy);
        link.establish(s.we_start);
        Recorder events(*link.ours);
        link.ours->smp_verify("x");
        link.pump();
        link.peer.abort_smp();
        link.pump();
        auto ended = events.named(OTRSessionSMPVerificationDidEnd);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].record().get<std::string>("status"), "Interrupted");
        EXPECT_EQ(ended[0].record().get<std::string>("reason"), "aborted from remote");
    }
    {
        Link link(s.versions, s.policy);
        link.establish(s.we_start);
        link.peer.initiate_smp("x");
        link.pump();
        link.ours->smp_abort();
        link.pump();
        ASSERT_FALSE(link.peer.smp_events.empty());
        EXPECT_EQ(link.peer.smp_events.back(), OTRL_SMPEVENT_ABORT);
    }
}

TEST_P(WithLibotr, ReplaysAreRefusedBothWays) {
    const Peering& s = GetParam();
    Link link(s.versions, s.policy);
    link.establish(s.we_start);
    link.peer.send("only once");
    std::string message = LibOTRPeer::pop(link.peer.outbox);
    EXPECT_EQ(deliver(*link.ours, message).text, "only once");
    Delivery replay = deliver(*link.ours, message);
    EXPECT_EQ(replay.kind, Kind::EncryptedError);
    EXPECT_EQ(replay.text, "The message counter should be monotonically increasing");
    ASSERT_EQ(link.out->sent.size(), 1u);
    EXPECT_FALSE(link.peer.receive(link.out->pop()));
    ASSERT_FALSE(link.peer.received_errors.empty());
    EXPECT_NE(link.peer.received_errors.back().find("The message counter should be monotonically increasing"),
              std::string::npos);

    // libotr refuses our replay and tells us so.
    std::string ours = link.ours->handle_output("mine once", "text/plain");
    EXPECT_EQ(link.peer.receive(ours), "mine once");
    EXPECT_FALSE(link.peer.receive(ours));
    ASSERT_FALSE(link.peer.outbox.empty());
    Delivery error = deliver(*link.ours, LibOTRPeer::pop(link.peer.outbox));
    EXPECT_EQ(error.kind, Kind::Error);
    EXPECT_FALSE(error.text.empty());
    EXPECT_TRUE(link.ours->encrypted());
}

TEST_P(WithLibotr, EndingTheConversation) {
    const Peering& s = GetParam();
    {
        Link link(s.versions, s.policy);
        link.establish(s.we_start);
        link.peer.disconnect();
        link.pump();
        EXPECT_EQ(link.ours->state(), OTRState::Finished);
        EXPECT_THROW(link.ours->handle_output("anyone?", "text/plain"), OTRFinishedError);
    }
    {
        Link link(s.versions, s.policy);
        link.establish(s.we_start);
        link.ours->stop();
        link.pump();
        EXPECT_EQ(link.ours->state(), OTRState::Plaintext);
        EXPECT_EQ(link.peer.context()->msgstate, OTRL_MSGSTATE_FINISHED);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Versions, WithLibotr,
    ::testing::Values(Peering{"V3WeQuery", {3}, OTRL_POLICY_MANUAL, true, 3},
                      Peering{"V3LibotrQueries", {3}, OTRL_POLICY_MANUAL, false, 3},
                      Peering{"V2WeQuery", {2, 3}, OTRL_POLICY_ALLOW_V2, true, 2},
                      Peering{"V2LibotrQueries", {2}, OTRL_POLICY_ALLOW_V2, false, 2}),
    [](const ::testing::TestParamInfo<Peering>& info) { return std::string(info.param.name); });

TEST(KeyFileAndLibotr, SavedKeyReloadsToLibotrsFingerprint) {
    ::corvane::testing::TempDir dir;
    std::string path = dir.file("otr.key");
    alice_key()->save(path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto loaded = DSAPrivateKey::load(path);
    LibOTRPeer peer(*loaded, OTRL_POLICY_MANUAL);
    EXPECT_EQ(loaded->public_key()->fingerprint(), peer.fingerprint());
    EXPECT_EQ(alice_key()->public_key()->fingerprint(), peer.fingerprint());
    char human[OTRL_PRIVKEY_FPRINT_HUMAN_LEN];
    otrl_privkey_hash_to_human(human, reinterpret_cast<const unsigned char*>(peer.fingerprint().data()));
    EXPECT_EQ(std::string(human).size(), 44u);
}

TEST(KeyExchangeWithLibotr, WhitespaceTaggedTextStartsIt) {
    // libotr tags its plain text when its policy says so; our session answers the tag.
    Link link({3}, OTRL_POLICY_OPPORTUNISTIC);
    link.peer.send("hello in the clear");
    Delivery shown = deliver(*link.ours, LibOTRPeer::pop(link.peer.outbox));
    EXPECT_EQ(shown.text, "hello in the clear");
    link.pump();
    EXPECT_TRUE(link.ours->encrypted());
    EXPECT_TRUE(link.peer.encrypted());
}

}  // namespace
}  // namespace corvane::otr::testing
