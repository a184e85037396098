// The socialist millionaires' protocol between two engines of ours.
#include <gtest/gtest.h>

#include "support.h"

namespace corvane::otr::testing {
namespace {

using namespace std::string_literals;

// Each test gets a freshly encrypted pair and drives it by hand: messages wait in the two
// transports until pump() or deliver() moves them, so a test can stop a run between messages and
// inspect both engines.
class Verification : public ::testing::Test {
protected:
    void SetUp() override {
        pair.establish();
        alice_events = std::make_unique<Recorder>(*pair.alice);
        bob_events = std::make_unique<Recorder>(*pair.bob);
    }
    OTRProtocol& alice() { return *pair.alice->protocol(); }
    OTRProtocol& bob() { return *pair.bob->protocol(); }

    static std::vector<std::string> names_of(const TLVList& records) {
        std::vector<std::string> names;
        for (auto& r : records) names.emplace_back(r->name());
        return names;
    }

    // Declared before the recorders: members are destroyed in reverse order, so each recorder
    // unregisters while the session it watches still exists.
    SessionPair pair;
    std::unique_ptr<Recorder> alice_events, bob_events;
};

// Unequal secrets make a finished run, not an error: status is Success both times and only
// same_secrets differs. Running both cases on one pair also shows that a completed run leaves the
// engines ready for the next.
TEST_F(Verification, SameAndDifferentSecrets) {
    struct Case {
        std::string alice_secret, bob_secret;
        bool same;
    };
    for (const Case& c : {Case{"our secret", "our secret", true}, Case{"our secret", "another", false}}) {
        // The exact counts below need empty recorders, or the second case would find two starts
        // and two ends.
        alice_events->clear();
        bob_events->clear();
        pair.alice->smp_verify(c.alice_secret);
        // Bob's engine waits for his user to supply a secret, so the pump runs dry here with him
        // in AwaitingUserSecret.
        pair.pump();
        auto started = bob_events->named(OTRSessionSMPVerificationDidStart);
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0].record().get<std::string>("originator"), "remote");
        EXPECT_TRUE(started[0].record().get("question").is_none());
        EXPECT_EQ(bob().smp->state, SMPState::AwaitingUserSecret);
        pair.bob->smp_answer(c.bob_secret);
        pair.pump();
        for (auto* events : {alice_events.get(), bob_events.get()}) {
            auto ended = events->named(OTRSessionSMPVerificationDidEnd);
            ASSERT_EQ(ended.size(), 1u);
            EXPECT_EQ(ended[0].record().get<std::string>("status"), "Success");
            EXPECT_TRUE(ended[0].record().get("reason").is_none());
            EXPECT_EQ(ended[0].record().get<bool>("same_secrets"), c.same);
        }
        auto local_start = alice_events->named(OTRSessionSMPVerificationDidStart);
        ASSERT_EQ(local_start.size(), 1u);
        EXPECT_EQ(local_start[0].record().get<std::string>("originator"), "local");
        EXPECT_EQ(alice().smp->state, SMPState::ExpectMessage1);
        EXPECT_EQ(bob().smp->state, SMPState::ExpectMessage1);
    }
}

// The question decides the record type: 7 carries one, 2 is the first message without it.
TEST_F(Verification, QuestionTravelsInTheFirstRecord) {
    pair.alice->smp_verify("secret", "What is our word?"s);
    // Copied, not popped, so the message stays queued and the pump below still delivers it to Bob.
    std::string message = pair.alice_out->sent.at(0);
    auto records = records_of(bob(), message);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->type(), 7);
    pair.pump();
    auto started = bob_events->named(OTRSessionSMPVerificationDidStart);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].record().get<Bytes>("question"), Bytes("What is our word?"));
    EXPECT_EQ(alice_events->named(OTRSessionSMPVerificationDidStart)[0].record().get<Bytes>("question"),
              Bytes("What is our word?"));

    pair.bob->smp_answer("secret");
    pair.pump();
    EXPECT_TRUE(bob_events->named(OTRSessionSMPVerificationDidEnd)[0].record().get<bool>("same_secrets"));

    // The pump left Alice's queue empty, so index 0 is the first message of this new run.
    pair.alice->smp_verify("secret");
    EXPECT_EQ(records_of(bob(), pair.alice_out->sent.at(0))[0]->type(), 2);
}

// The number compared is not the typed text but a SHA-256 over the byte 1, the initiator's
// fingerprint, the responder's, the session id and the text. Both sides must use this order: Bob,
// as responder, puts his own fingerprint second, or equal secrets would compare as different.
TEST_F(Verification, SecretIsBoundToTheInitiatorsFingerprintFirst) {
    pair.alice->smp_verify("s");
    pair.pump();
    pair.bob->smp_answer("s");
    std::string a_fp = alice_key()->public_key()->fingerprint();
    std::string b_fp = bob_key()->public_key()->fingerprint();
    auto expected = bytes_to_long(sha256("\x01"s + a_fp + b_fp + *pair.bob->id() + "s"));
    EXPECT_EQ(*bob().smp->secret, expected);
    EXPECT_EQ(*alice().smp->secret, expected);
    pair.pump();
}

// Both first messages are queued before either is delivered, so each engine meets a first message
// while its own run is open. Each ends its run and sends an abort; the peer's abort then arrives
// for a run already ended and must be swallowed, which is why exactly one end is posted per side.
TEST_F(Verification, BothStartAtOnce) {
    pair.alice->smp_verify("x");
    pair.bob->smp_verify("x");
    pair.pump();
    for (auto* events : {alice_events.get(), bob_events.get()}) {
        auto ended = events->named(OTRSessionSMPVerificationDidEnd);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].record().get<std::string>("status"), "ProtocolError");
        EXPECT_EQ(ended[0].record().get<std::string>("reason"), "startup collision");
    }
    // Each flag must be used up by the one abort it was set for; left set, it would hide a genuine
    // abort in a later run.
    EXPECT_FALSE(alice().smp->ignore_next_abort);
    EXPECT_FALSE(bob().smp->ignore_next_abort);
    EXPECT_FALSE(alice().smp->in_progress());
    // A later run works.
    pair.alice->smp_verify("x");
    pair.pump();
    pair.bob->smp_answer("x");
    pair.pump();
    // The recorder still holds the end of the collided run, so the last entry is the one to read.
    EXPECT_TRUE(alice_events->named(OTRSessionSMPVerificationDidEnd).back().record().get<bool>("same_secrets"));
}

// Stepping by hand stops the exchange halfway: Alice has seen Bob's first message but not his
// abort, so her flag is still set.
TEST_F(Verification, CollisionSendsOneAbortEach) {
    pair.alice->smp_verify("x");
    pair.bob->smp_verify("x");
    std::string first_from_bob = pair.bob_out->pop();
    deliver(*pair.alice, first_from_bob);
    ASSERT_EQ(pair.alice_out->sent.size(), 2u);  // Alice's first message, then her abort
    EXPECT_EQ(names_of(records_of(bob(), pair.alice_out->sent[1])), std::vector<std::string>{"SMPAbortMessage"});
    EXPECT_TRUE(alice().smp->ignore_next_abort);
}

TEST_F(Verification, RequestsOutsideARun) {
    pair.alice->smp_verify("x");
    pair.alice->smp_verify("x");
    auto refused = alice_events->named(OTRSessionSMPVerificationDidNotStart);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].record().get<std::string>("reason"), "in progress");
    // Dropping Alice's first message keeps Bob idle, which the rest of the test depends on.
    pair.alice_out->sent.clear();

    // Answering with nothing asked changes nothing; aborting while idle sends and posts nothing.
    pair.bob->smp_answer("x");
    EXPECT_TRUE(pair.bob_out->sent.empty());
    EXPECT_EQ(bob().smp->state, SMPState::ExpectMessage1);
    bob_events->clear();
    pair.bob->smp_abort();
    EXPECT_TRUE(pair.bob_out->sent.empty());
    EXPECT_TRUE(bob_events->entries().empty());
}

// Both sides report Interrupted, and the reason tells who stopped: "cancelled" on the side that
// called smp_abort(), "aborted from remote" on the other.
TEST_F(Verification, AbortIsReported) {
    pair.alice->smp_verify("x");
    pair.pump();
    pair.alice->smp_abort();
    auto ended = alice_events->named(OTRSessionSMPVerificationDidEnd);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].record().get<std::string>("status"), "Interrupted");
    EXPECT_EQ(ended[0].record().get<std::string>("reason"), "cancelled");
    // None, not false: the run stopped before the secrets were compared.
    EXPECT_TRUE(ended[0].record().get("same_secrets").is_none());
    pair.pump();
    ended = bob_events->named(OTRSessionSMPVerificationDidEnd);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].record().get<std::string>("status"), "Interrupted");
    EXPECT_EQ(ended[0].record().get<std::string>("reason"), "aborted from remote");
    EXPECT_TRUE(pair.bob_out->sent.empty());
}

// The stale record is wrapped in a fresh data message by handle_output(), so it decrypts normally
// and it is the SMP state that rejects it. The s suffix on the literal matters: without it the
// string would end at the NUL and no separator would precede the record.
TEST_F(Verification, MessagesOutOfOrder) {
    pair.alice->smp_verify("x");
    pair.pump();
    pair.bob->smp_answer("x");
    std::string second = pair.bob_out->pop();
    const std::string second_record = records_of(alice(), second).at(0)->encode();
    deliver(*pair.alice, second);  // Alice sends the third message and waits for the fourth
    ASSERT_EQ(alice().smp->state, SMPState::ExpectMessage4);
    // Throws away the third message, so that only the abort is counted below.
    pair.alice_out->sent.clear();

    // The second message once more does not fit.
    deliver(*pair.alice, pair.bob->handle_output("\0"s + second_record, "text/plain"));
    auto ended = alice_events->named(OTRSessionSMPVerificationDidEnd);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].record().get<std::string>("status"), "ProtocolError");
    EXPECT_EQ(ended[0].record().get<std::string>("reason"), "received SMPMessage2 out of order");
    ASSERT_EQ(pair.alice_out->sent.size(), 1u);
    EXPECT_EQ(names_of(records_of(bob(), pair.alice_out->pop())), std::vector<std::string>{"SMPAbortMessage"});

    // While idle, it is answered with an abort and nothing is posted.
    alice_events->clear();
    // The first replay ended the run, so the same record now meets an idle engine.
    deliver(*pair.alice, pair.bob->handle_output("\0"s + second_record, "text/plain"));
    EXPECT_TRUE(alice_events->entries().empty());
    ASSERT_EQ(pair.alice_out->sent.size(), 1u);
    EXPECT_EQ(names_of(records_of(bob(), pair.alice_out->pop())), std::vector<std::string>{"SMPAbortMessage"});
}

TEST_F(Verification, FailedCoordinatesProof) {
    pair.alice->smp_verify("x");
    pair.pump();
    pair.bob->smp_answer("x");
    // Popped, so the genuine message does not reach Alice; the altered one goes straight to her
    // state machine, past encryption.
    auto records = records_of(alice(), pair.bob_out->pop());
    auto values = dynamic_cast<const SMPMessage2&>(*records[0]).values;
    // d5 changed: still a valid exponent, but the proof no longer holds.
    values[9] = values[9] == 1 ? mpz_class(2) : mpz_class(values[9] - 1);
    alice().smp->handle_message2(SMPMessage2(values));
    auto ended = alice_events->named(OTRSessionSMPVerificationDidEnd);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].record().get<std::string>("status"), "ProtocolError");
    EXPECT_EQ(ended[0].record().get<std::string>("reason"), "failed to verify proof of knowledge of discrete coordinates");
    ASSERT_EQ(pair.alice_out->sent.size(), 1u);
    EXPECT_EQ(names_of(records_of(bob(), pair.alice_out->pop())), std::vector<std::string>{"SMPAbortMessage"});
}

TEST_F(Verification, FailedLogarithmProofs) {
    pair.alice->smp_verify("x");
    auto values = dynamic_cast<const SMPMessage1&>(*records_of(bob(), pair.alice_out->pop())[0]).values;
    // The value drops by one, 5 becoming 4 for example, except that 1 becomes 2 so that the result
    // is not 0. Wrapping both branches in mpz_class gives the conditional one type, since gmpxx
    // subtraction alone yields an expression object.
    values[2] = values[2] == 1 ? mpz_class(2) : mpz_class(values[2] - 1);  // d2
    // The proof is checked before the start is announced, so Bob's user is not asked for a secret.
    bob().smp->handle_message1(SMPMessage1(values));
    auto ended = bob_events->named(OTRSessionSMPVerificationDidEnd);
    // Bob had no run in progress: he sends an abort and posts nothing.
    EXPECT_TRUE(ended.empty());
    EXPECT_TRUE(bob_events->named(OTRSessionSMPVerificationDidStart).empty());
    ASSERT_EQ(pair.bob_out->sent.size(), 1u);
}

TEST_F(Verification, StoppingDuringARun) {
    pair.alice->smp_verify("x");
    pair.pump();
    std::shared_ptr<OTRProtocol> bob_engine = pair.bob->protocol();
    pair.alice_out->sent.clear();
    pair.bob->stop();
    auto ended = bob_events->named(OTRSessionSMPVerificationDidEnd);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].record().get<std::string>("status"), "Interrupted");
    EXPECT_EQ(ended[0].record().get<std::string>("reason"), "encryption ended");
    // The abort goes out before the Disconnect record.
    ASSERT_EQ(pair.bob_out->sent.size(), 2u);
    EXPECT_EQ(names_of(records_of(alice(), pair.bob_out->sent[0])), std::vector<std::string>{"SMPAbortMessage"});
    EXPECT_EQ(names_of(records_of(alice(), pair.bob_out->sent[1])), std::vector<std::string>{"DisconnectTLV"});
    // Alice handles the abort first and so reports "aborted from remote"; were the Disconnect
    // first, her reason would be "encryption ended".
    pair.pump();
    ended = alice_events->named(OTRSessionSMPVerificationDidEnd);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].record().get<std::string>("reason"), "aborted from remote");
    EXPECT_EQ(pair.alice->state(), OTRState::Finished);
    EXPECT_FALSE(alice().smp);
}

// Here the Disconnect arrives with no abort before it, so Bob's run ends for loss of encryption.
// The record is made by hand because stop() on Alice's session would send an abort first.
TEST_F(Verification, DisconnectDuringARunEndsIt) {
    pair.alice->smp_verify("x");
    pair.pump();
    deliver(*pair.bob, pair.alice->handle_output("\0"s + DisconnectTLV().encode(), "text/plain"));
    auto ended = bob_events->named(OTRSessionSMPVerificationDidEnd);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].record().get<std::string>("reason"), "encryption ended");
    // Unlike stop(), this path sends no abort.
    EXPECT_TRUE(pair.bob_out->sent.empty());
    EXPECT_EQ(pair.bob->state(), OTRState::Finished);
    bob_events->clear();
    pair.bob->smp_verify("x");
    EXPECT_EQ(bob_events->named(OTRSessionSMPVerificationDidNotStart)[0].record().get<std::string>("reason"),
              "not encrypted");
}

}  // namespace
}  // namespace corvane::otr::testing
