// Data messages: their fields, key rotation, revealed MAC keys, the refusals of
// unreadable messages and the records they carry.
#include <gtest/gtest.h>

#include "support.h"

namespace corvane::otr::testing {
namespace {

using namespace std::string_literals;
using Kind = Delivery::Kind;

// Returns a copy, and throws if the text decodes to some other kind of message.
DataMessage data_of(const std::string& text) { return dynamic_cast<DataMessage&>(*peek(text)); }

// The message again after a change, with a MAC made with the sender's outgoing MAC key.
std::string forged(OTRProtocol& sender, const std::string& text, const std::function<void(DataMessage&)>& change) {
    DataMessage message = data_of(text);
    // Look the key up before the change, which may put in a key id that has no session key.
    SessionKey* key = sender.session_keys.get(message.sender_keyid, message.recipient_keyid);
    change(message);
    // The MAC is made after the change and so covers it. Bob's MAC check then passes, and the
    // error he reports comes from the altered field.
    message.mac = hmac_sha1(key->outgoing_mac.key, message.mac_input());
    return message.encode();
}

TEST(DHKeyQueue, IdsAndCapacity) {
    DHKeyQueue<DHPublicKey> queue;
    EXPECT_FALSE(queue.latest());
    auto key = [] { return DHPrivateKey().public_key; };
    queue.add(key());
    EXPECT_EQ(queue.latest()->id, 1u);
    DHPublicKey given = key();
    // A nonzero id set by the caller is kept, whereas the first key was numbered by the queue.
    given.id = 7;
    queue.add(given);
    queue.add(key());  // the counter continues after a given id; the oldest falls out
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.oldest_first()[0].id, 7u);
    EXPECT_EQ(queue.newest_first()[0]->id, 8u);
    EXPECT_TRUE(queue.contains(7));
    EXPECT_FALSE(queue.contains(1));
    // Lookup by id and latest() reach the same key: ids 7 and 8 remain, and 8 is the newest.
    EXPECT_EQ(queue.get(8)->value(), queue.latest()->value());
    EXPECT_TRUE(queue.changed);
    // add and clear both raise this flag, and the queue leaves it to its user to lower it;
    // resetting it here makes the check after clear() meaningful.
    queue.changed = false;
    queue.clear();
    EXPECT_TRUE(queue.changed);
    EXPECT_EQ(queue.size(), 0u);
    queue.add(key());
    // Clearing also restarts the numbering, so the next key is 1 and not 9.
    EXPECT_EQ(queue.latest()->id, 1u);
}

// Starts each test with a fresh pair that has completed its key exchange. alice() and bob() fetch
// the engine from the session on each call.
class DataExchange : public ::testing::Test {
protected:
    void SetUp() override { pair.establish(); }
    OTRProtocol& alice() { return *pair.alice->protocol(); }
    OTRProtocol& bob() { return *pair.bob->protocol(); }

    SessionPair pair;
};

TEST_F(DataExchange, FirstMessageFields) {
    DataMessage first = data_of(pair.alice->handle_output("hello", "text/plain"));
    EXPECT_EQ(first.flags, 0);
    EXPECT_EQ(first.sender_keyid, 1u);
    EXPECT_EQ(first.recipient_keyid, alice().dh_remote_public_keys.latest()->id);
    EXPECT_EQ(first.counter, 1u);
    // Local key 1 sends this message, and it announces key 2, which the peer needs before it can
    // address a message to that key.
    EXPECT_EQ(first.next_public_key, alice().dh_local_private_keys.oldest_first()[1].public_key.value());
    EXPECT_TRUE(first.old_macs.empty());
    EXPECT_EQ(first.mac.size(), 20u);
    // Alice has heard nothing from Bob, so both messages use the same pair of keys and the counter
    // goes from 1 to 2.
    EXPECT_EQ(data_of(pair.alice->handle_output("again", "text/plain")).counter, 2u);
}

TEST_F(DataExchange, MessagesBothWaysRotateKeys) {
    for (int i = 0; i < 20; ++i) {
        std::string a = "from alice " + std::to_string(i);
        std::string b = "from bob " + std::to_string(i);
        EXPECT_EQ(deliver(*pair.bob, pair.alice->handle_output(a, "text/plain")).text, a);
        EXPECT_EQ(deliver(*pair.alice, pair.bob->handle_output(b, "text/plain")).text, b);
    }
    // Keys rotate only as the conversation changes direction. Twenty round trips are ample to pass
    // id 10, while a one-sided stream would stay on the first keys.
    EXPECT_GT(alice().dh_local_private_keys.latest()->id, 10u);
    EXPECT_GT(bob().dh_remote_public_keys.latest()->id, 10u);
    // Two local keys and two remote keys are kept, so there can be at most 2 x 2 = 4 session keys,
    // however long the conversation runs.
    EXPECT_LE(alice().session_keys.entries().size(), 4u);
    EXPECT_TRUE(pair.alice_out->sent.empty());
    EXPECT_TRUE(pair.bob_out->sent.empty());
}

TEST_F(DataExchange, UsedMacKeysAreRevealedAfterRotation) {
    // Bob speaks under (B1, A1); Alice answers under (A1, B2); Bob answers under (B2, A2).
    deliver(*pair.alice, pair.bob->handle_output("b1", "text/plain"));
    // Copied now, because this session key is discarded with Alice's key 1 further down.
    std::string used_mac = alice().session_keys.get(1, 1)->incoming_mac.key;
    ASSERT_TRUE(alice().session_keys.get(1, 1)->incoming_mac.used);
    DataMessage a1 = data_of(pair.alice->handle_output("a1", "text/plain"));
    // The MAC key has been used but its DH key is still held, so revealing it would be too early:
    // whoever knows it can make messages that pass the check.
    EXPECT_TRUE(a1.old_macs.empty());
    deliver(*pair.bob, a1.encode());
    deliver(*pair.alice, pair.bob->handle_output("b2", "text/plain"));
    // Bob named Alice's key 2: key 3 is made and key 1 falls out.
    auto& local = alice().dh_local_private_keys.oldest_first();
    ASSERT_EQ(local.size(), 2u);
    EXPECT_EQ(local[0].id, 2u);
    EXPECT_EQ(local[1].id, 3u);
    DataMessage a2 = data_of(pair.alice->handle_output("a2", "text/plain"));
    // With key 1 gone the old MAC key can verify nothing more, and the next outgoing message
    // publishes it.
    EXPECT_EQ(a2.old_macs, used_mac);
    EXPECT_EQ(a2.sender_keyid, 2u);
    DataMessage a3 = data_of(pair.alice->handle_output("a3", "text/plain"));
    // Keys are revealed once; a2 emptied the list.
    EXPECT_TRUE(a3.old_macs.empty());
    EXPECT_EQ(deliver(*pair.bob, a2.encode()).text, "a2");
}

TEST_F(DataExchange, UnreadableMessagesAreRefused) {
    std::string good = pair.alice->handle_output("good", "text/plain");
    struct Case {
        const char* what;
        std::string message;
        const char* error;
    };
    std::string changed_text = [&] {
        DataMessage m = data_of(good);
        // The MAC is left as it was, so this case stops at the MAC check, unlike the forged ones.
        m.encrypted_message[1] ^= 1;
        return m.encode();
    }();
    // Id 99 fails at the key lookup, which comes before any MAC can be checked. The next key 1 and
    // the counter 0 have a valid MAC and fail on their own rules: 1 lies outside the DH range, and
    // 0 can't exceed an earlier counter when the first message carries 1.
    const Case cases[] = {
        {"changed byte", changed_text, "The message MAC doesn't match"},
        {"unknown key", forged(alice(), good, [](DataMessage& m) { m.sender_keyid = 99; }),
         "Invalid session key requested"},
        {"invalid next key", forged(alice(), good, [](DataMessage& m) { m.next_public_key = 1; }),
         "The next DH public key is invalid"},
        {"counter zero", forged(alice(), good, [](DataMessage& m) { m.counter = 0; }),
         "The message counter should be monotonically increasing"},
    };
    auto keys_before = bob().session_keys.entries().size();
    auto latest_before = bob().dh_local_private_keys.latest()->id;
    for (auto& c : cases) {
        Delivery d = deliver(*pair.bob, c.message);
        EXPECT_EQ(d.kind, Kind::EncryptedError) << c.what;
        EXPECT_EQ(d.text, c.error) << c.what;
        ASSERT_EQ(pair.bob_out->sent.size(), 1u) << c.what;
        // The peer is told as well: the same text goes out behind the error prefix.
        EXPECT_EQ(pair.bob_out->pop(), "?OTR Error: "s + c.error);
    }
    // Nothing moved: the good message is still readable.
    EXPECT_EQ(bob().session_keys.entries().size(), keys_before);
    EXPECT_EQ(bob().dh_local_private_keys.latest()->id, latest_before);
    // The good message has counter 1, so it would be refused here if one of the cases had advanced
    // the counter.
    EXPECT_EQ(deliver(*pair.bob, good).text, "good");
}

TEST_F(DataExchange, ReplayIsRefused) {
    std::string message = pair.alice->handle_output("once", "text/plain");
    EXPECT_EQ(deliver(*pair.bob, message).text, "once");
    // The MAC and the keys are still right the second time; the counter 1 is refused because it
    // isn't greater than the last one accepted.
    Delivery replay = deliver(*pair.bob, message);
    EXPECT_EQ(replay.kind, Kind::EncryptedError);
    EXPECT_EQ(replay.text, "The message counter should be monotonically increasing");
    ASSERT_EQ(pair.bob_out->sent.size(), 1u);
    // The sender learns of it as an OTR error.
    Delivery error = deliver(*pair.alice, pair.bob_out->pop());
    EXPECT_EQ(error.kind, Kind::Error);
    EXPECT_EQ(error.text, "The message counter should be monotonically increasing");
}

TEST_F(DataExchange, RotatedOutKeysAreRefused) {
    std::string old = pair.alice->handle_output("old", "text/plain");
    // Three round trips push key id 1 out of the two-key queues, so the pair of keys that protects
    // the old message no longer exists on Bob's side.
    for (int i = 0; i < 3; ++i) {
        deliver(*pair.bob, pair.alice->handle_output("x", "text/plain"));
        deliver(*pair.alice, pair.bob->handle_output("y", "text/plain"));
    }
    Delivery late = deliver(*pair.bob, old);
    EXPECT_EQ(late.kind, Kind::EncryptedError);
    EXPECT_EQ(late.text, "Invalid session key requested");
}

TEST_F(DataExchange, DisconnectRecordFinishesTheConversation) {
    // The first null byte ends an empty text; the remaining four are a record of type 1 with
    // length 0.
    const std::string only_disconnect = "\0\x00\x01\x00\x00"s;
    // Another content type carries no records: the plaintext is shown as it is.
    EXPECT_EQ(deliver(*pair.bob, pair.alice->handle_output(only_disconnect, "text/plain"), "application/octet-stream").text,
              only_disconnect);
    EXPECT_TRUE(pair.bob->encrypted());
    Recorder events(*pair.bob);
    EXPECT_EQ(deliver(*pair.bob, pair.alice->handle_output(only_disconnect, "text/plain")).kind, Kind::Ignored);
    EXPECT_EQ(pair.bob->state(), OTRState::Finished);
    // Finishing forgets who the peer was and which conversation it was.
    EXPECT_FALSE(pair.bob->remote_public_key());
    EXPECT_FALSE(pair.bob->id());
    ASSERT_EQ(events.named(OTRSessionStateChanged).size(), 1u);

    // From then on data messages are unreadable.
    Delivery late = deliver(*pair.bob, pair.alice->handle_output("late", "text/plain"));
    // Alice was not told that her records ended the conversation, so her engine still encrypts;
    // Bob has no keys left and answers with an error.
    EXPECT_EQ(late.kind, Kind::EncryptedError);
    EXPECT_EQ(late.text, "Received an unreadable encrypted message while unencrypted");
}

TEST_F(DataExchange, RecordsAfterText) {
    // Text, padding, an extra-key request and an unknown record: the text is shown, the rest passed over.
    std::string records = PaddingTLV("pad").encode() + ExtraKeyTLV("\x00\x00\x00\x01"s, "").encode() +
                          UnknownTLV(77, "?").encode();
    EXPECT_EQ(deliver(*pair.bob, pair.alice->handle_output("hi\0"s + records, "text/plain")).text, "hi");
    EXPECT_TRUE(pair.bob->encrypted());
    // Bytes that form no record leave the whole plaintext as the message.
    std::string broken = "hello\0\x00\x01"s;
    // After the separator come two bytes, fewer than the four of a record header. The separator is
    // then treated as part of the text and nothing is cut off.
    EXPECT_EQ(deliver(*pair.bob, pair.alice->handle_output(broken, "text/plain")).text, broken);
    EXPECT_TRUE(pair.bob->encrypted());
    // An empty text with no records is shown as nothing.
    EXPECT_EQ(deliver(*pair.bob, pair.alice->handle_output("", "text/plain")).kind, Kind::Ignored);
}

TEST_F(DataExchange, DisconnectAfterTextShowsTheText) {
    std::string plaintext = "bye\0"s + DisconnectTLV().encode();
    // The text is returned even though the record behind it ends the conversation in the same
    // delivery.
    EXPECT_EQ(deliver(*pair.bob, pair.alice->handle_output(plaintext, "text/plain")).text, "bye");
    EXPECT_EQ(pair.bob->state(), OTRState::Finished);
}

TEST_F(DataExchange, SessionKeysOfAPair) {
    auto& a_local = alice().dh_local_private_keys.oldest_first()[0];
    auto& b_local = bob().dh_local_private_keys.oldest_first()[0];
    SessionKey a = SessionKey::make(a_local, b_local.public_key);
    SessionKey b = SessionKey::make(b_local, a_local.public_key);
    // Both sides derive the same shared secret, and comparing the public values tells each which
    // half is its own. What one sends under, the other must receive under.
    EXPECT_EQ(a.outgoing_key, b.incoming_key);
    EXPECT_EQ(a.incoming_key, b.outgoing_key);
    EXPECT_NE(a.outgoing_key, a.incoming_key);
    // The MAC key follows from the encryption key, so revealing it later does not disclose the
    // encryption key.
    EXPECT_EQ(a.outgoing_mac.key, sha1(a.outgoing_key));
    EXPECT_FALSE(a.incoming_mac.used);
    // The side with the greater public value sends under SHA-1(0x01, secret).
    mpz_class s = b_local.public_key.pow(a_local.value()).value();
    // An AES-128 key is 16 bytes, so the 20-byte SHA-1 digest is cut.
    std::string key1 = sha1("\x01"s + pack_mpi(s)).substr(0, 16);
    // The test must make the same comparison as the code, because the keys are random and either
    // side can have the greater value.
    bool alice_high = a_local.public_key.value() > b_local.public_key.value();
    EXPECT_EQ(alice_high ? a.outgoing_key : b.outgoing_key, key1);
}

}  // namespace
}  // namespace corvane::otr::testing
