// The conversation front end: construction, negotiation, what reaches the caller, and
// the notifications posted again under the session's name.
#include <gtest/gtest.h>

#include "support.h"

namespace corvane::otr::testing {
namespace {

using namespace std::string_literals;
using Kind = Delivery::Kind;

// A test that wants to see what was sent keeps its own pointer to `out`.
std::shared_ptr<OTRSession> make_session(std::shared_ptr<QueueTransport> out, std::set<int> versions = {3}) {
    return OTRSession::create(alice_key(), std::move(out), std::move(versions));
}

// A DH-Commit of that version from a peer that has not seen us yet.
std::string foreign_commit(int version) {
    // The peer answers the query with its commit and is gone on return, so only the text survives
    // and the exchange can't be completed. at(0) throws if nothing was sent.
    auto out = std::make_shared<QueueTransport>();
    auto peer = OTRSession::create(bob_key(), out, {version});
    deliver(*peer, QueryMessage({version}).encode());
    return out->sent.at(0);
}

// Each FAIL() is reached only if create did not throw. An exception of another type passes the
// catch and fails the test as well.
TEST(OTRSession, ConstructionErrors) {
    auto out = std::make_shared<QueueTransport>();
    try {
        OTRSession::create(nullptr, out);
        FAIL();
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "private_key must be a PrivateKey instance");
    }
    try {
        OTRSession::create(alice_key(), nullptr);
        FAIL();
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "transport must be an OTRTransport instance");
    }
    try {
        // One unsupported version is enough to refuse the whole set, even though 3 is fine.
        OTRSession::create(alice_key(), out, {1, 3});
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "unsupported protocol version: 1");
    }
    // With no versions given, both 2 and 3 are on. Before a conversation there is no id and no
    // remote key.
    auto session = OTRSession::create(alice_key(), out);
    EXPECT_EQ(session->supported_versions(), (std::set<int>{2, 3}));
    EXPECT_EQ(session->state(), OTRState::Plaintext);
    EXPECT_FALSE(session->id());
    EXPECT_FALSE(session->remote_public_key());
    EXPECT_FALSE(session->encrypted());
}

TEST(OTRSession, StartSendsAQueryUntilAnEngineExists) {
    auto out = std::make_shared<QueueTransport>();
    auto session = make_session(out, {2, 3});
    session->start();
    // Without an engine, start() is not limited to one query: the second call sends another.
    session->start();
    ASSERT_EQ(out->sent.size(), 2u);
    EXPECT_EQ(out->sent[0].substr(0, 8), "?OTRv23?");
    EXPECT_TRUE(session->sent_query());
    // With no engine to shut down, stop() only clears the flag and sends nothing, so the count
    // stays at 2.
    session->stop();
    EXPECT_FALSE(session->sent_query());
    EXPECT_EQ(out->sent.size(), 2u);
    session->start();
    EXPECT_EQ(out->sent.size(), 3u);
}

TEST(OTRSession, QueryStartsTheHighestSharedVersion) {
    auto out = std::make_shared<QueueTransport>();
    auto session = make_session(out, {3});
    // The only version offered is one this session lacks, so the query is swallowed without a
    // reply.
    EXPECT_EQ(deliver(*session, "?OTRv2?").kind, Kind::Ignored);
    EXPECT_FALSE(session->protocol());
    EXPECT_TRUE(out->sent.empty());

    EXPECT_EQ(deliver(*session, "?OTRv23? please").kind, Kind::Ignored);
    ASSERT_TRUE(session->protocol());
    EXPECT_EQ(session->protocol()->version(), 3);
    ASSERT_EQ(out->sent.size(), 1u);
    // Skips the five characters of "?OTR:". In base64, AAMC is the bytes 00 03 02: version 3,
    // message type 2, the DH-Commit.
    EXPECT_EQ(out->sent[0].substr(5, 4), "AAMC");

    // A second query starts nothing more.
    auto engine = session->protocol();
    EXPECT_EQ(deliver(*session, "?OTRv3?").kind, Kind::Ignored);
    // The same engine pointer and an unchanged count show that the running exchange was not
    // restarted.
    EXPECT_EQ(session->protocol(), engine);
    EXPECT_EQ(out->sent.size(), 1u);

    // This form of the query offers versions 1 and 2. The session speaks 2 and 3, so 2 is the only
    // one in common.
    auto both = make_session(std::make_shared<QueueTransport>(), {2, 3});
    deliver(*both, "?OTR?v2?");
    EXPECT_EQ(both->protocol()->version(), 2);
}

TEST(OTRSession, CommitIsTakenOnlyAfterOurQuery) {
    auto out = std::make_shared<QueueTransport>();
    auto session = make_session(out, {3});
    std::string commit = foreign_commit(3);
    // An unrequested commit is not dropped: it comes back unchanged as text, and no engine is
    // made.
    Delivery before = deliver(*session, commit);
    EXPECT_EQ(before.kind, Kind::Text);
    EXPECT_EQ(before.text, commit);
    EXPECT_FALSE(session->protocol());

    session->start();
    // Drops the query, so the one message counted below is the reply to the commit.
    out->sent.clear();
    EXPECT_EQ(deliver(*session, commit).kind, Kind::Ignored);
    ASSERT_TRUE(session->protocol());
    ASSERT_EQ(out->sent.size(), 1u);
    EXPECT_STREQ(peek(out->sent[0])->name(), "DHKeyMessage");

    // A version this session does not speak comes back as text.
    auto v3_only = make_session(std::make_shared<QueueTransport>(), {3});
    // The query has been sent here, so the version alone is the reason for refusal.
    v3_only->start();
    std::string v2_commit = foreign_commit(2);
    EXPECT_EQ(deliver(*v3_only, v2_commit).text, v2_commit);
    EXPECT_FALSE(v3_only->protocol());
}

TEST(OTRSession, ErrorMessages) {
    auto out = std::make_shared<QueueTransport>();
    auto session = make_session(out, {3});
    // Without an engine, the error is ordinary text and keeps its prefix.
    Delivery plain = deliver(*session, "?OTR Error:You sent rubbish");
    EXPECT_EQ(plain.kind, Kind::Text);
    EXPECT_EQ(plain.text, "?OTR Error:You sent rubbish");

    // The query creates an engine. From then on the same line is reported as an error, with "?OTR
    // Error:" removed.
    deliver(*session, "?OTRv3?");
    Delivery error = deliver(*session, "?OTR Error:You sent rubbish");
    EXPECT_EQ(error.kind, Kind::Error);
    EXPECT_EQ(error.text, "You sent rubbish");
}

TEST(OTRSession, WhitespaceTagStartsAnEngine) {
    // The tag sits in the middle of the text, so the test also shows that both sides of it are
    // joined again: "hello" and " world" become "hello world".
    const std::string tagged = "hello"s + std::string(WhitespaceBaseTag) + std::string(whitespace_version_tag(3)) + " world";
    struct Case {
        const char* content_type;
        bool starts;
    };
    // Only the two text types are searched for a tag. The third must pass through untouched, tag
    // included, and start no engine.
    for (const Case& c : {Case{"text/plain", true}, Case{"text/html", true}, Case{"application/im-iscomposing+xml", false}}) {
        auto out = std::make_shared<QueueTransport>();
        auto session = make_session(out, {3});
        Delivery shown = deliver(*session, tagged, c.content_type);
        EXPECT_EQ(shown.kind, Kind::Text);
        if (c.starts) {
            EXPECT_EQ(shown.text, "hello world") << c.content_type;
            ASSERT_TRUE(session->protocol()) << c.content_type;
            EXPECT_EQ(out->sent.size(), 1u);
        } else {
            EXPECT_EQ(shown.text, tagged);
            EXPECT_FALSE(session->protocol());
        }
    }
    // A tag offering only versions the session lacks is taken off but starts nothing.
    auto session = make_session(std::make_shared<QueueTransport>(), {3});
    std::string v2_tagged = "hi"s + std::string(WhitespaceBaseTag) + std::string(whitespace_version_tag(2));
    EXPECT_EQ(deliver(*session, v2_tagged).text, "hi");
    EXPECT_FALSE(session->protocol());
}

TEST(OTRSession, PlainTextWhileEncryptedIsFlagged) {
    SessionPair pair;
    EXPECT_EQ(deliver(*pair.bob, "plain before").text, "plain before");
    pair.establish();
    // The text still reaches the caller, but under its own kind, so that it can't be taken for
    // part of the encrypted conversation.
    EXPECT_EQ(deliver(*pair.bob, "plain").kind, Kind::Unencrypted);
    EXPECT_EQ(deliver(*pair.bob, "?OTRv3?").kind, Kind::Ignored);
    // Not an OTR message of this version: plain text too.
    EXPECT_EQ(deliver(*pair.bob, "?OTR:AAIK.").kind, Kind::Unencrypted);

    // Alice's notice moves Bob to Finished, not back to Plaintext.
    pair.alice->stop();
    pair.pump();
    EXPECT_EQ(pair.bob->state(), OTRState::Finished);
    EXPECT_EQ(deliver(*pair.bob, "plain after").text, "plain after");
}

TEST(OTRSession, OutputFollowsTheState) {
    SessionPair pair;
    pair.alice->start();
    EXPECT_EQ(pair.alice->handle_output("clear", "text/plain"), "clear");
    // Halfway through the key exchange.
    deliver(*pair.bob, pair.alice_out->pop());
    // Bob's commit reaches Alice, and her answer waits in her queue. Neither side is encrypted
    // yet, and the later pump finishes the exchange from here.
    deliver(*pair.alice, pair.bob_out->pop());
    EXPECT_EQ(pair.bob->handle_output("still clear", "text/plain"), "still clear");
    pair.pump();
    ASSERT_TRUE(pair.alice->encrypted());
    std::string encrypted = pair.alice->handle_output("secret", "text/plain");
    EXPECT_EQ(encrypted.substr(0, 5), "?OTR:");
    EXPECT_EQ(deliver(*pair.bob, encrypted).text, "secret");

    // In Finished, Bob's output is refused instead of sent in the clear, so a message meant to be
    // private does not leak after the other side has left.
    pair.alice->stop();
    pair.pump();
    try {
        pair.bob->handle_output("too late", "text/plain");
        FAIL();
    } catch (const OTRFinishedError& e) {
        EXPECT_STREQ(e.what(), "The other party has ended the private conversation, you should do the same");
    }
    // Only Bob's own stop() brings him back to Plaintext, where output passes unchanged again.
    pair.bob->stop();
    EXPECT_EQ(pair.bob->handle_output("clear again", "text/plain"), "clear again");
}

TEST(OTRSession, EstablishedConversationFacts) {
    SessionPair pair;
    pair.establish();
    ASSERT_TRUE(pair.alice->id());
    // The eight-byte id comes from the shared secret, so equal ids on both sides mean that both
    // ended up with the same one.
    EXPECT_EQ(pair.alice->id()->size(), 8u);
    EXPECT_EQ(pair.alice->id(), pair.bob->id());
    // Each side must hold the other's key; a mix-up with its own would show here.
    EXPECT_EQ(pair.alice->remote_public_key()->fingerprint(), bob_key()->public_key()->fingerprint());
    EXPECT_EQ(pair.bob->remote_public_key()->fingerprint(), alice_key()->public_key()->fingerprint());
}

TEST(OTRSession, StateNotificationsArePostedAgain) {
    SessionPair pair;
    Recorder alice_events(*pair.alice);
    pair.establish();
    auto changes = alice_events.named(OTRSessionStateChanged);
    // The whole key exchange counts as one change. Its intermediate steps are not announced.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].record().get<std::string>("old_state"), "Plaintext");
    EXPECT_EQ(changes[0].record().get<std::string>("new_state"), "Encrypted");

    // Attached before stop(), because the session lets go of its engine there. The engine posts
    // the change once under its own name and the session once under its own.
    Recorder engine_events(*pair.alice->protocol());
    pair.alice->stop();
    ASSERT_EQ(engine_events.named(OTRProtocolStateChanged).size(), 1u);
    changes = alice_events.named(OTRSessionStateChanged);
    // The recorder keeps what it has seen, so index 1 is the change caused by stop().
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(otr_state_from_string(changes[1].record().get<std::string>("new_state")), OTRState::Plaintext);
    EXPECT_FALSE(pair.alice->protocol());
}

TEST(OTRSession, VerificationNeedsEncryption) {
    auto session = make_session(std::make_shared<QueueTransport>());
    Recorder events(*session);
    // A refused verification is announced with its reason; the call does not throw.
    session->smp_verify("secret");
    auto posted = events.named(OTRSessionSMPVerificationDidNotStart);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].record().get<std::string>("reason"), "not encrypted");
    // Answering or aborting without a conversation does nothing.
    session->smp_answer("secret");
    session->smp_abort();
    // Still 1, so neither the answer nor the abort posted anything.
    EXPECT_EQ(events.entries().size(), 1u);
}

TEST(OTRSession, StopDuringTheKeyExchangeSendsNothing) {
    SessionPair pair;
    pair.alice->start();
    deliver(*pair.bob, pair.alice_out->pop());
    ASSERT_TRUE(pair.bob->protocol());
    // Bob's single message is his commit. The count stays at 1 after stop(), since before
    // encryption there is no private conversation whose end must be announced.
    ASSERT_EQ(pair.bob_out->sent.size(), 1u);
    pair.bob->stop();
    EXPECT_FALSE(pair.bob->protocol());
    EXPECT_EQ(pair.bob_out->sent.size(), 1u);
}

TEST(OTRSession, FragmentsReachTheEngine) {
    SessionPair pair;
    pair.establish();
    std::string message = pair.alice->handle_output("a fragmented hello", "text/plain");
    // The cast is valid only while the pair speaks version 3, whose fragments carry both instance
    // tags. They are given as seen from Alice, the sender.
    auto& tags = static_cast<OTRProtocolVersion3&>(*pair.alice->protocol());
    auto pieces = encode_fragments(message, 60, 3, tags.local_tag, tags.remote_tag);
    // More than two pieces means that at least one is neither first nor last.
    ASSERT_GT(pieces.size(), 2u);
    // Every piece but the last is swallowed; the last one completes the message and returns the
    // whole text.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(deliver(*pair.bob, pieces[i]).kind, Kind::Ignored);
    EXPECT_EQ(deliver(*pair.bob, pieces.back()).text, "a fragmented hello");
}

TEST(OTRSession, TransportGoneDropsMessages) {
    auto out = std::make_shared<QueueTransport>();
    auto session = make_session(out);
    // Gives up the test's own reference. With no transport left, start() must not throw and must
    // still note the query as sent.
    out.reset();
    EXPECT_NO_THROW(session->start());
    EXPECT_TRUE(session->sent_query());
}

TEST(OTRSession, GenericTransportCallsItsFunction) {
    std::vector<std::string> sent;
    // The function holds a reference to `sent`, so the vector is declared first and outlives the
    // transport.
    auto transport = std::make_shared<GenericOTRTransport>([&](const std::string& m) { sent.push_back(m); });
    auto session = OTRSession::create(alice_key(), transport, {3});
    session->start();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].substr(0, 7), "?OTRv3?");
}

}  // namespace
}  // namespace corvane::otr::testing
