// The authenticated key exchange between two engines of ours.
//
// In a SessionPair Alice sends the query, so Bob's engine sends the DH-Commit and the
// Reveal Signature, and Alice's engine answers with the DH-Key and the Signature.
#include <gtest/gtest.h>

#include "support.h"

namespace corvane::otr::testing {
namespace {

using namespace std::string_literals;
using Kind = Delivery::Kind;

// Runs the exchange until Bob has sent his Reveal Signature; returns it undelivered.
std::string until_reveal_signature(SessionPair& pair) {
    // Order matters: each pop takes the single reply that the delivery before it queued.
    // Afterwards Alice awaits the Reveal Signature and Bob awaits the Signature.
    pair.alice->start();
    deliver(*pair.bob, pair.alice_out->pop());          // query -> commit
    deliver(*pair.alice, pair.bob_out->pop());          // commit -> DH-Key
    deliver(*pair.bob, pair.alice_out->pop());          // DH-Key -> Reveal Signature
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so can't be
    // used in a function that returns a string.
    EXPECT_EQ(pair.bob_out->sent.size(), 1u);
    return pair.bob_out->pop();
}

// Gives nullopt both when the session has no engine and when the engine has no exchange in
// progress. An engine drops its exchange on completion, so nullopt after a finished exchange is
// the normal result.
std::optional<AKEState> ake_state(OTRSession& session) {
    auto& engine = session.protocol();
    if (!engine || !engine->ake) return std::nullopt;
    return engine->ake->state;
}

TEST(KeyExchange, RolesAndMessages) {
    SessionPair pair;
    pair.alice->start();
    deliver(*pair.bob, pair.alice_out->pop());
    EXPECT_EQ(ake_state(*pair.bob), AKEState::AwaitingDHKey);
    std::string commit = pair.bob_out->pop();
    EXPECT_STREQ(peek(commit)->name(), "DHCommitMessage");
    // auto without a reference copies the message, so c doesn't depend on how long the object from
    // peek lives.
    auto c = static_cast<DHCommitMessage&>(*peek(commit));
    // The commitment is a SHA-256 digest, hence 32 bytes; it is recomputed below.
    EXPECT_EQ(c.hashed_gx.size(), 32u);

    deliver(*pair.alice, commit);
    EXPECT_EQ(ake_state(*pair.alice), AKEState::AwaitingRevealSignature);
    std::string key = pair.alice_out->pop();
    EXPECT_STREQ(peek(key)->name(), "DHKeyMessage");

    deliver(*pair.bob, key);
    EXPECT_EQ(ake_state(*pair.bob), AKEState::AwaitingSignature);
    std::string reveal = pair.bob_out->pop();
    EXPECT_STREQ(peek(reveal)->name(), "RevealSignatureMessage");
    // The revealed key opens the commitment.
    auto r = static_cast<RevealSignatureMessage&>(*peek(reveal));
    // The commit carried the DH value encrypted, together with its hash. Decrypting with the key
    // that is revealed now must give bytes that hash to the committed digest, which proves that
    // Bob did not change his value after seeing Alice's.
    std::string gx = AESCounterCipher(r.revealed_key).decrypt(c.encrypted_gx);
    EXPECT_EQ(sha256(gx), c.hashed_gx);

    // Ignored means there is no text to show the user, not that the message had no effect: this
    // delivery completes Alice's side and queues her Signature.
    EXPECT_EQ(deliver(*pair.alice, reveal).kind, Kind::Ignored);
    EXPECT_TRUE(pair.alice->encrypted());
    std::string signature = pair.alice_out->pop();
    EXPECT_STREQ(peek(signature)->name(), "SignatureMessage");
    deliver(*pair.bob, signature);
    EXPECT_TRUE(pair.bob->encrypted());
    EXPECT_TRUE(pair.alice_out->sent.empty());
    EXPECT_TRUE(pair.bob_out->sent.empty());
}

TEST(KeyExchange, KeyQueuesAfterwards) {
    SessionPair pair;
    pair.establish();
    for (auto* session : {pair.alice.get(), pair.bob.get()}) {
        auto& engine = *session->protocol();
        // Key 1 took part in the exchange; key 2 is made ahead of need, to be announced as the
        // next key in the first data message.
        ASSERT_EQ(engine.dh_local_private_keys.size(), 2u);
        EXPECT_EQ(engine.dh_local_private_keys.oldest_first()[0].id, 1u);
        EXPECT_EQ(engine.dh_local_private_keys.oldest_first()[1].id, 2u);
        ASSERT_EQ(engine.dh_remote_public_keys.size(), 1u);
        EXPECT_EQ(engine.dh_remote_public_keys.latest()->id, 1u);
        // The exchange state is gone once it has succeeded, while the SMP state and the 32-byte
        // extra key exist from here on.
        EXPECT_FALSE(engine.ake);
        EXPECT_TRUE(engine.smp);
        EXPECT_EQ(engine.extra_key->size(), 32u);
    }
    // Each side holds the other's committed DH value.
    EXPECT_EQ(pair.alice->protocol()->dh_remote_public_keys.latest()->value(),
              pair.bob->protocol()->dh_local_private_keys.oldest_first()[0].public_key.value());
}

TEST(KeyExchange, SimultaneousCommitsCompleteOnce) {
    SessionPair pair;
    // Attached before either side starts, so that a second state change caused by the crossing
    // commits would be counted.
    Recorder alice_events(*pair.alice), bob_events(*pair.bob);
    pair.alice->start();
    pair.bob->start();
    deliver(*pair.bob, pair.alice_out->pop());   // Bob starts an engine and commits
    // Bob's queue holds his query followed by the commit he just made, so this pop takes the query
    // and the next one takes the commit.
    deliver(*pair.alice, pair.bob_out->pop());   // so does Alice
    std::string commit_b = pair.bob_out->pop();
    std::string commit_a = pair.alice_out->pop();
    ASSERT_EQ(ake_state(*pair.alice), AKEState::AwaitingDHKey);
    ASSERT_EQ(ake_state(*pair.bob), AKEState::AwaitingDHKey);

    std::string hash_a = static_cast<DHCommitMessage&>(*peek(commit_a)).hashed_gx;
    std::string hash_b = static_cast<DHCommitMessage&>(*peek(commit_b)).hashed_gx;
    // The digests are compared as big-endian numbers, the same order in which the engines settle
    // which commit wins.
    bool alice_greater = bytes_to_long(hash_a) > bytes_to_long(hash_b);

    deliver(*pair.alice, commit_b);
    deliver(*pair.bob, commit_a);
    std::string from_alice = pair.alice_out->pop();
    std::string from_bob = pair.bob_out->pop();
    const std::string& greater = alice_greater ? from_alice : from_bob;
    const std::string& smaller = alice_greater ? from_bob : from_alice;
    // The greater hash repeats its commitment (now addressed to the peer's instance); the
    // other answers with the value it had committed to.
    auto repeated = dynamic_cast<DHCommitMessage&>(*peek(greater));
    // alice_greater picks the commit that its own sender repeated: if Alice's hash is greater,
    // that is commit_a. The header is left out of the comparison since the receiver tag in it may
    // now differ.
    auto first = dynamic_cast<DHCommitMessage&>(*peek(alice_greater ? commit_a : commit_b));
    EXPECT_EQ(repeated.encrypted_gx, first.encrypted_gx);
    EXPECT_EQ(repeated.hashed_gx, first.hashed_gx);
    // A dynamic_cast to a reference throws when the type is wrong, so the cast itself checks that
    // this side gave up its commit and sent a DH-Key.
    auto key = dynamic_cast<DHKeyMessage&>(*peek(smaller));
    // If Alice's hash is greater, the smaller side is Bob, so his DH value must match hash_b. The
    // hash covers the MPI form, length prefix included.
    EXPECT_EQ(sha256(pack_mpi(key.dh_key)), alice_greater ? hash_b : hash_a);

    // The replies were popped for inspection; they go back to the front of their queues so that
    // pump can deliver them as the next messages.
    pair.alice_out->sent.push_front(from_alice);
    pair.bob_out->sent.push_front(from_bob);
    pair.pump();
    EXPECT_TRUE(pair.alice->encrypted());
    EXPECT_TRUE(pair.bob->encrypted());
    // One change on each side shows that the two crossing attempts merged into a single
    // conversation.
    EXPECT_EQ(alice_events.named(OTRSessionStateChanged).size(), 1u);
    EXPECT_EQ(bob_events.named(OTRSessionStateChanged).size(), 1u);
}

TEST(KeyExchange, RepeatedDHKeyWhileAwaitingSignature) {
    SessionPair pair;
    pair.alice->start();
    deliver(*pair.bob, pair.alice_out->pop());
    deliver(*pair.alice, pair.bob_out->pop());
    std::string key = pair.alice_out->pop();
    deliver(*pair.bob, key);
    std::string reveal = pair.bob_out->pop();

    // The same DH-Key again is taken as a sign that the Reveal Signature got lost, so Bob sends it
    // once more.
    EXPECT_EQ(deliver(*pair.bob, key).kind, Kind::Ignored);
    ASSERT_EQ(pair.bob_out->sent.size(), 1u);
    EXPECT_STREQ(peek(pair.bob_out->pop())->name(), "RevealSignatureMessage");

    auto other = static_cast<DHKeyMessage&>(*peek(key));
    // A freshly made key is a valid group value, so the refusal below comes from its differing
    // from the first one and not from a range check.
    other.dh_key = DHPrivateKey().public_key.value();
    EXPECT_EQ(deliver(*pair.bob, other.encode()).kind, Kind::Ignored);
    EXPECT_TRUE(pair.bob_out->sent.empty());
    EXPECT_EQ(ake_state(*pair.bob), AKEState::AwaitingSignature);

    // The saved first copy is delivered; the resent one was popped above and goes nowhere. pump
    // then carries Alice's Signature to Bob.
    deliver(*pair.alice, reveal);
    pair.pump();
    EXPECT_TRUE(pair.bob->encrypted());
}

TEST(KeyExchange, MalformedMessagesAreDroppedAndChangeNothing) {
    SessionPair pair;
    std::string reveal = until_reveal_signature(pair);
    auto original = dynamic_cast<RevealSignatureMessage&>(*peek(reveal));
    // Bob's live exchange state supplies the real keys. The reference stays valid because nothing
    // is delivered to Bob from here on, so his exchange can't complete and be dropped.
    auto& bob_ake = *pair.bob->protocol()->ake;

    // An identity block of Bob's own making, with the exchange's real keys.
    auto identity = [&](std::uint32_t keyid, const DSAPrivateKey& signer) {
        // The block names Bob's public key whoever signs it, which is how passing Alice's key as
        // signer makes a signature that doesn't fit.
        std::string pub = bob_key()->public_key()->encode();
        std::string id = long_to_bytes(keyid, 4);
        auto context = signer.hash_context(*bob_ake.mac_m1());
        // What is signed is Bob's DH value, then Alice's, then the public key and the key id,
        // hashed under the m1 key. Another order would give a signature that Alice refuses.
        std::string sig = signer.sign(pack_mpi(bob_ake.gx.value()) + pack_mpi(bob_ake.gy()->value()) + pub + id, *context);
        std::string encrypted = AESCounterCipher(*bob_ake.aes_c()).encrypt(pub + id + sig);
        // The MAC is computed over the encrypted block with its length prefix and cut to 20 bytes.
        // It is correct for whatever block was built, so a refusal has to come from the id or the
        // signature inside.
        RevealSignatureMessage m(bob_ake.r, encrypted,
                                 hmac_sha256(*bob_ake.mac_m2(), pack_data(encrypted)).substr(0, 20));
        // Borrowing the real header keeps the instance tags right; otherwise the message could be
        // dropped before its contents are looked at.
        m.header = original.header;
        return m.encode();
    };
    auto variant = [&](auto change) {
        // Each variant starts from a new copy, so one change never carries over into the next
        // case.
        RevealSignatureMessage m = original;
        change(m);
        return m.encode();
    };
    struct Case {
        const char* what;
        std::string message;
    };
    // The first four cases damage the genuine message in one place each, leaving the other fields
    // as they were. The last two are well formed outside and wrong only in the identity they
    // carry.
    const Case cases[] = {
        {"wrong revealed key", variant([](auto& m) { m.revealed_key[0] ^= 1; })},
        {"revealed key of no AES length", variant([](auto& m) { m.revealed_key.pop_back(); })},
        {"signature MAC mismatch", variant([](auto& m) { m.signature_mac[3] ^= 1; })},
        {"encrypted signature changed", variant([](auto& m) { m.encrypted_signature[10] ^= 1; })},
        {"key id 0", identity(0, *bob_key())},
        {"signed by another key", identity(1, *alice_key())},
    };
    // Our own identity block builder is right: the same block with key id 1 would pass.
    ASSERT_NE(identity(1, *bob_key()), reveal);
    for (auto& c : cases) {
        // A good Reveal Signature gives Ignored as well, so the unchanged state and the empty
        // queue are what show that the message was dropped.
        EXPECT_EQ(deliver(*pair.alice, c.message).kind, Kind::Ignored) << c.what;
        EXPECT_EQ(ake_state(*pair.alice), AKEState::AwaitingRevealSignature) << c.what;
        EXPECT_TRUE(pair.alice_out->sent.empty()) << c.what;
    }
    // Built by the same helper with key id 1 and Bob's own signer, the message is accepted. That
    // shows both that the helper's last two cases failed for the intended reason and that six
    // refusals left Alice's exchange usable.
    EXPECT_EQ(deliver(*pair.alice, identity(1, *bob_key())).kind, Kind::Ignored);
    EXPECT_TRUE(pair.alice->encrypted());
}

TEST(KeyExchange, InvalidDHKeyAndSignatureAreDropped) {
    SessionPair pair;
    pair.alice->start();
    deliver(*pair.bob, pair.alice_out->pop());
    deliver(*pair.alice, pair.bob_out->pop());
    std::string key = pair.alice_out->pop();
    // These are the values just outside the accepted range of 2 to p - 2; either would make the
    // shared secret predictable. The explicit mpz_class turns the GMP expression into a number so
    // that both list entries have one type.
    for (const mpz_class& bad : {mpz_class(1), mpz_class(DHGroup::prime() - 1)}) {
        auto m = static_cast<DHKeyMessage&>(*peek(key));
        m.dh_key = bad;
        EXPECT_EQ(deliver(*pair.bob, m.encode()).kind, Kind::Ignored);
        EXPECT_EQ(ake_state(*pair.bob), AKEState::AwaitingDHKey);
        EXPECT_TRUE(pair.bob_out->sent.empty());
    }
    // The genuine key still works, since the refused ones left Bob awaiting a DH-Key.
    deliver(*pair.bob, key);
    deliver(*pair.alice, pair.bob_out->pop());
    std::string signature = pair.alice_out->pop();
    auto bad = static_cast<SignatureMessage&>(*peek(signature));
    bad.signature_mac[0] ^= 1;
    EXPECT_EQ(deliver(*pair.bob, bad.encode()).kind, Kind::Ignored);
    EXPECT_EQ(ake_state(*pair.bob), AKEState::AwaitingSignature);
    // The untouched Signature completes the exchange, so the altered one had not used it up.
    deliver(*pair.bob, signature);
    EXPECT_TRUE(pair.bob->encrypted());
}

TEST(KeyExchange, CommitWhileEncryptedChangesNothing) {
    SessionPair pair;
    pair.establish();
    auto& bob_engine = static_cast<OTRProtocolVersion3&>(*pair.bob->protocol());
    auto other_out = std::make_shared<QueueTransport>();
    auto other = OTRSession::create(alice_key(), other_out, {3});
    // The query makes this third session start an engine and produce a real commit.
    deliver(*other, "?OTRv3?");
    // Relabelled as coming from the instance Bob already talks to, with receiver 0 as in a first
    // commit. The tag check lets it through, so it is the encrypted state that has to turn it
    // away.
    std::string commit = retag(other_out->pop(), bob_engine.remote_tag, 0);
    auto keys = bob_engine.session_id;
    EXPECT_EQ(deliver(*pair.bob, commit).kind, Kind::Ignored);
    EXPECT_TRUE(pair.bob_out->sent.empty());
    EXPECT_TRUE(pair.bob->encrypted());
    EXPECT_EQ(bob_engine.session_id, keys);
    EXPECT_FALSE(bob_engine.ake);
}

TEST(KeyExchange, MessagesFromAnotherInstanceAreDropped) {
    SessionPair pair;
    pair.establish();
    auto& bob_engine = static_cast<OTRProtocolVersion3&>(*pair.bob->protocol());
    std::string message = pair.alice->handle_output("hello", "text/plain");
    // Three different tag errors: a sender that is not the known peer, a sender below the minimum
    // of 256, and a receiver that is neither 0 nor a possible tag.
    EXPECT_EQ(deliver(*pair.bob, retag(message, bob_engine.remote_tag + 1, bob_engine.local_tag)).kind, Kind::Ignored);
    EXPECT_EQ(deliver(*pair.bob, retag(message, 255, 0)).kind, Kind::Ignored);
    EXPECT_EQ(deliver(*pair.bob, retag(message, bob_engine.remote_tag, 17)).kind, Kind::Ignored);
    EXPECT_TRUE(pair.bob_out->sent.empty());
    // The same message under its own tags is still readable, so the dropped copies didn't use up
    // its counter.
    EXPECT_EQ(deliver(*pair.bob, message).text, "hello");
}

TEST(KeyExchange, StopDuringTheExchangeEndsItOnceComplete) {
    SessionPair pair;
    pair.alice->start();
    deliver(*pair.bob, pair.alice_out->pop());
    // The handle is copied so that the engine can still be examined after its conversation has
    // ended.
    auto engine = pair.bob->protocol();
    Recorder events(*engine);
    // Stopping in mid-exchange only sets a flag; no state change and no message follow until the
    // exchange completes.
    engine->stop();
    EXPECT_TRUE(engine->stop_requested);
    EXPECT_EQ(pair.bob_out->sent.size(), 1u);  // only the commit sent before
    EXPECT_TRUE(events.entries().empty());
    pair.pump();
    auto changes = events.named(OTRProtocolStateChanged);
    // The engine passes through Encrypted before it returns to Plaintext, because the Disconnect
    // record travels in a data message and needs the finished keys.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].record().get<std::string>("new_state"), "Encrypted");
    EXPECT_EQ(changes[1].record().get<std::string>("new_state"), "Plaintext");
    EXPECT_FALSE(engine->stop_requested);
    // The Disconnect record went out at once.
    EXPECT_EQ(pair.alice->state(), OTRState::Finished);
}

TEST(KeyExchange, StopWithoutAnExchangeDoesNothing) {
    auto out = std::make_shared<QueueTransport>();
    auto session = OTRSession::create(alice_key(), out, {3});
    // Made directly and given no message, this engine has no exchange to wait for. stop()
    // therefore must not leave the flag set, or a later exchange would end as soon as it
    // completed.
    auto engine = OTRProtocol::create(3, *session);
    Recorder events(*engine);
    engine->stop();
    engine->stop();
    EXPECT_FALSE(engine->stop_requested);
    EXPECT_TRUE(out->sent.empty());
    EXPECT_TRUE(events.entries().empty());
    EXPECT_EQ(engine->state(), OTRState::Plaintext);
}

TEST(KeyExchange, Version2Conversation) {
    SessionPair pair({2});
    pair.establish();
    EXPECT_EQ(pair.alice->protocol()->version(), 2);
    std::string message = pair.alice->handle_output("over version 2", "text/plain");
    // The version 2 header is two version bytes and the type, 3 for data, with no instance tags
    // after them.
    EXPECT_EQ(peek(message)->header, "\x00\x02\x03"s);
    EXPECT_EQ(deliver(*pair.bob, message).text, "over version 2");
}

}  // namespace
}  // namespace corvane::otr::testing
