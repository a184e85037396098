// The wire encodings: primitives, plain-text messages, encoded messages, fragments and
// TLV records.
#include <gtest/gtest.h>

#include "support.h"

namespace corvane::otr::testing {
namespace {

using namespace std::string_literals;

// ---- Primitives

TEST(Primitives, MpiTable) {
    // An MPI is a four-byte big-endian length followed by the number in as few bytes as possible.
    // 256 needs two bytes, 01 00, so its length is 2. Zero is the exception: it is written as one
    // zero byte with length 1. 255 takes a single ff, with no extra byte for a sign.
    struct Case {
        const char* number;
        std::string encoded;
    };
    const Case cases[] = {
        {"0", "\x00\x00\x00\x01\x00"s},
        {"1", "\x00\x00\x00\x01\x01"s},
        {"255", "\x00\x00\x00\x01\xff"s},
        {"256", "\x00\x00\x00\x02\x01\x00"s},
        {"4294967296", "\x00\x00\x00\x05\x01\x00\x00\x00\x00"s},
    };
    for (auto& c : cases) {
        mpz_class n(c.number);
        EXPECT_EQ(pack_mpi(n), c.encoded) << c.number;
        // The extra bytes show that the reader stops where the length says and leaves the rest for
        // the next field.
        const std::string buffer = c.encoded + "tail";
        Reader reader(buffer);
        EXPECT_EQ(reader.mpi(), n) << c.number;
        EXPECT_EQ(reader.rest(), "tail");
    }
}

TEST(Primitives, LongToBytesPadsToLength) {
    // With a length, zeros are added on the left, which fixed-width fields such as key ids and
    // instance tags rely on. Without one the result is as short as possible, but zero still takes
    // one byte.
    EXPECT_EQ(long_to_bytes(mpz_class(1), 4), "\x00\x00\x00\x01"s);
    EXPECT_EQ(long_to_bytes(mpz_class(0x10203)), "\x01\x02\x03"s);
    EXPECT_EQ(long_to_bytes(mpz_class(0)), "\x00"s);
    // Leading zeros don't matter when reading: 00 01 00 is 256. An empty string is refused rather
    // than read as 0.
    EXPECT_EQ(bytes_to_long("\x00\x01\x00"s), 256);
    EXPECT_THROW(bytes_to_long(""), ValueError);
}

TEST(Primitives, DataAndShortReads) {
    // The literal is split after \x02 because a hex escape takes in as many hex digits as follow,
    // and the a and b of the text are hex digits.
    EXPECT_EQ(pack_data("ab"), "\x00\x00\x00\x02" "ab"s);
    EXPECT_EQ(pack_data(""), "\x00\x00\x00\x00"s);
    struct Case {
        std::string buffer;
        std::function<void(Reader&)> read;
    };
    // Each buffer ends before its field does: 3 bytes where 5 are announced, 2 of the 4 in a
    // uint32, 19 of the 20 in a MAC and 7 of the 8 in a counter.
    const Case truncated[] = {
        {"\x00\x00\x00\x05" "abc"s, [](Reader& r) { r.data(); }},
        {"\x00\x00"s, [](Reader& r) { r.uint32(); }},
        {"\x00\x00\x00\x00"s, [](Reader& r) { r.mpi(); }},  // an MPI of length 0 is no number
        {std::string(19, 'm'), [](Reader& r) { r.mac(); }},
        {"1234567"s, [](Reader& r) { r.ctr(); }},
    };
    for (auto& c : truncated) {
        Reader reader(c.buffer);
        EXPECT_THROW(c.read(reader), ValueError) << hex(c.buffer);
    }
    try {
        const std::string one_byte = "\x00"s;
        Reader reader(one_byte);
        reader.uint16();
        // Reached only if the read did not throw; FAIL then leaves the test.
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Not enough data bytes in message");
    }
}

// ---- Query, whitespace tag and error messages

TEST(QueryMessage, DecodeTable) {
    struct Case {
        const char* text;
        std::set<int> versions;
    };
    // After the v, each digit is a version of its own, so v23 offers 2 and 3, not 23. A question
    // mark directly after ?OTR offers version 1, and a v part may follow to add others. Characters
    // that name no version are skipped, and a v part without digits offers nothing, which is still
    // a valid query.
    const Case cases[] = {
        {"?OTRv23?", {2, 3}},
        {"?OTRv3? and some text", {3}},
        {"?OTR?v2?", {1, 2}},
        {"?OTR?", {1}},
        {"?OTRvx3y?", {3}},
        {"?OTRv?", {}},
    };
    for (auto& c : cases) EXPECT_EQ(QueryMessage::decode(c.text), c.versions) << c.text;

    struct Failure {
        const char* text;
        const char* error;
    };
    // Two errors are told apart. Text that begins with ?OTR but doesn't form a complete query is
    // invalid, which takes in error messages and encoded messages; anything else is not a query at
    // all. In the first two entries the closing question mark is missing.
    const Failure failures[] = {
        {"?OTRv3", "Invalid OTR query message"},
        {"?OTR?v23", "Invalid OTR query message"},
        {"?OTR Error:abc", "Invalid OTR query message"},
        {"?OTR:AAMC", "Invalid OTR query message"},
        {"hello", "Not an OTR query message"},
        {"", "Not an OTR query message"},
    };
    for (auto& f : failures) {
        try {
            QueryMessage::decode(f.text);
            // ADD_FAILURE records the miss without leaving the test, so the remaining entries are
            // still tried.
            ADD_FAILURE() << f.text;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), f.error) << f.text;
        }
    }
}

TEST(QueryMessage, EncodeOffersVersionsAscending) {
    const std::string sentence = "I would like to start an Off-the-Record private conversation, but you do not seem to support that.";
    EXPECT_EQ(QueryMessage({3}).encode(), "?OTRv3?  " + sentence);
    // The versions are a set, so the order in which the caller gives them doesn't show in the
    // output.
    EXPECT_EQ(QueryMessage({3, 2}).encode(), "?OTRv23?  " + sentence);
    // Without arguments, versions 2 and 3 are offered.
    EXPECT_EQ(QueryMessage().encode().substr(0, 8), "?OTRv23?");
    EXPECT_EQ(QueryMessage::decode(QueryMessage({2, 3}).encode()), (std::set<int>{2, 3}));
}

TEST(TaggedPlaintextMessage, DecodeTable) {
    // The base tag is 16 blanks and tabs, and each version adds a token of 8 more. The assertions
    // below spell out the bytes, because an error in the constants would go unnoticed if they were
    // checked only against themselves.
    const std::string base = std::string(WhitespaceBaseTag);
    const std::string v2 = std::string(whitespace_version_tag(2));
    const std::string v3 = std::string(whitespace_version_tag(3));
    ASSERT_EQ(base, "\x20\x09\x20\x20\x09\x09\x09\x09\x20\x09\x20\x09\x20\x09\x20\x20"s);
    ASSERT_EQ(v3, "\x20\x20\x09\x09\x20\x20\x09\x09"s);
    struct Case {
        std::string text;
        std::string message;
        std::set<int> versions;
    };
    // The tag is cut out of the text, wherever it stands. In the second case the two version
    // tokens are taken off and reading stops at " there", which is no token, so the parts join to
    // "hi there". Fewer than eight blanks and tabs, as in the last case, stay in the message.
    const Case cases[] = {
        {"hi" + base + v3, "hi", {3}},
        {"hi" + base + v2 + v3 + " there", "hi there", {2, 3}},
        {"hi" + base + "x", "hix", {}},
        // Spaces and tabs that name no version are taken off with the base tag.
        {"hi" + base + " \t \t \t \t", "hi", {}},
        // Eight spaces are no token: they stay.
        {"hi" + base + "        ", "hi        ", {}},
        {"hi" + base + "  \t", "hi  \t", {}},
    };
    for (auto& c : cases) {
        auto tagged = TaggedPlaintextMessage::decode(c.text);
        EXPECT_EQ(tagged.message, c.message) << hex(c.text);
        EXPECT_EQ(tagged.versions, c.versions) << hex(c.text);
    }
    // An encoded message decodes to the same versions, whatever order the tokens are written in.
    EXPECT_EQ(TaggedPlaintextMessage::decode(TaggedPlaintextMessage("x", {2, 3}).encode()).versions,
              (std::set<int>{2, 3}));
    try {
        TaggedPlaintextMessage::decode("plain text");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Not an OTR tagged plaintext message");
    }
}

TEST(ErrorMessage, EncodeAndDecode) {
    EXPECT_EQ(ErrorMessage::decode("?OTR Error:abc"), "abc");
    // The form libotr writes and recognises, with a blank after the colon.
    EXPECT_EQ(ErrorMessage::decode("?OTR Error: spaced"), "spaced");
    // One blank after the colon belongs to the format and is removed; a second one is part of the
    // error text.
    EXPECT_EQ(ErrorMessage::decode("?OTR Error:  two"), " two");
    EXPECT_EQ(ErrorMessage("x").encode(), "?OTR Error: x");
    EXPECT_EQ(ErrorMessage::decode(ErrorMessage("round trip").encode()), "round trip");
    try {
        // The prefix has to be complete: a text cut off inside it is no error message.
        ErrorMessage::decode("?OTR Err");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Not an OTR error message");
    }
}

// ---- Encoded messages

class EncodedMessages : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so the transport must come before
    // the session that uses it, and the session before the two engines built on it.
    std::shared_ptr<QueueTransport> out = std::make_shared<QueueTransport>();
    std::shared_ptr<OTRSession> session = OTRSession::create(alice_key(), out, {2, 3});
    std::shared_ptr<OTRProtocol> v2 = OTRProtocol::create(2, *session);
    std::shared_ptr<OTRProtocol> v3 = OTRProtocol::create(3, *session);
};

TEST_F(EncodedMessages, EveryKindRoundTrips) {
    DataMessage data;
    data.flags = 1;
    data.sender_keyid = 7;
    data.recipient_keyid = 9;
    data.next_public_key = mpz_class("123456789012345678901234567890");
    // Eight different bytes, so that a wrong byte order or a dropped half would change the decoded
    // counter.
    data.counter = 0x0102030405060708ULL;
    data.encrypted_message = "ciphertext";
    data.mac = std::string(20, 'M');
    // Forty bytes are two revealed MAC keys of 20 bytes, stored end to end.
    data.old_macs = std::string(40, 'O');
    std::vector<std::unique_ptr<EncodedMessage>> messages;
    messages.push_back(std::make_unique<DHCommitMessage>("egx", std::string(32, 'h')));
    messages.push_back(std::make_unique<DHKeyMessage>(mpz_class("98765432109876543210")));
    messages.push_back(std::make_unique<RevealSignatureMessage>(std::string(16, 'r'), "esig", std::string(20, 'm')));
    messages.push_back(std::make_unique<SignatureMessage>("esig2", std::string(20, 'n')));
    messages.push_back(std::make_unique<DataMessage>(data));
    for (auto& engine : {v2, v3}) {
        for (auto& message : messages) {
            // The header depends on the engine, not on the message, so it must be set before
            // encoding and set again when the same message is used for the other version.
            message->header = engine->encode_header(message->type());
            std::string text = message->encode();
            ASSERT_EQ(text.substr(0, 5), "?OTR:");
            ASSERT_EQ(text.back(), '.');
            auto decoded = EncodedMessage::decode(text, *engine);
            EXPECT_STREQ(decoded->name(), message->name());
            // repr() shows the field values, as the DataMessage line at the end of this test
            // confirms, so equal strings stand for equal contents without a comparison for each
            // type.
            EXPECT_EQ(decoded->repr(), message->repr());
            EXPECT_EQ(decoded->header, message->header);
            // Two version bytes and one type byte make 3; version 3 adds a sender tag and a
            // receiver tag of four bytes each, which makes 11.
            EXPECT_EQ(decoded->header.size(), engine->version() == 2 ? 3u : 11u);
        }
    }
    EXPECT_EQ(data.repr().substr(0, 41), "DataMessage(flags=1, sender_keyid=7, reci");
}

TEST_F(EncodedMessages, CommitMarkersFollowTheHeader) {
    // The first three header bytes fill exactly four base64 characters, so the version and type
    // can be read off the text without decoding it. 00 02 02 becomes AAIC and 00 03 02 becomes
    // AAMC.
    EXPECT_EQ(OTRProtocol::commit_marker(2), "AAIC");
    EXPECT_EQ(OTRProtocol::commit_marker(3), "AAMC");
    EXPECT_EQ(OTRProtocol::version_with_marker("AAMC"), 3);
    // AAMD is 00 03 03, a version 3 data message. A marker must match a commit, so no version is
    // returned.
    EXPECT_EQ(OTRProtocol::version_with_marker("AAMD"), std::nullopt);
    DHCommitMessage commit("x", "y");
    commit.header = v3->encode_header(MessageType::DHCommit);
    // Skips the five characters of ?OTR: to reach the marker.
    EXPECT_EQ(commit.encode().substr(5, 4), "AAMC");
}

TEST_F(EncodedMessages, DecodingFailures) {
    DHKeyMessage key(mpz_class(5));
    key.header = v3->encode_header(MessageType::DHKey);
    std::string good = key.encode();
    // Takes off the five characters of ?OTR: and the closing dot, six in all, leaving the base64.
    std::string body = good.substr(5, good.size() - 6);
    struct Case {
        std::string text;
        std::shared_ptr<OTRProtocol> engine;
        const char* error;
    };
    // The entries fail at successive stages. First come the frame and the base64: a missing dot, a
    // wrong prefix, and lengths of 5 and 3 characters that are no whole quantum. Then comes the
    // header: a version 3 message given to a version 2 engine, and AAMB, which holds 3 of the 11
    // bytes version 3 needs. Last come the type and the fields behind it.
    const Case cases[] = {
        {"?OTR:" + body, v3, "Not an OTR message"},
        {"OTR:" + body + ".", v3, "Not an OTR message"},
        {"?OTR:AAMKA.", v3, "Not an OTR message"},  // an incomplete base64 quantum
        {"?OTR:AAM.", v3, "Not an OTR message"},
        {good, v2, "Not an OTR version 2 message"},
        {"?OTR:AAMB.", v3, "Not enough data bytes in message"},
        {"?OTR:AAIB.", v2, "Not an OTR version 2 message"},  // type 1 is no message type
        {"?OTR:AAIK.", v2, "Not enough data bytes in message"},  // a DH-Key without its MPI
    };
    for (auto& c : cases) {
        try {
            EncodedMessage::decode(c.text, *c.engine);
            ADD_FAILURE() << c.text;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.error) << c.text;
        }
    }
}

TEST_F(EncodedMessages, LineBreaksInsideTheBase64AreSkipped) {
    DHKeyMessage key(mpz_class("1234567890123456789"));
    key.header = v2->encode_header(MessageType::DHKey);
    std::string text = key.encode();
    // Position 9 is just after the prefix and one group of four base64 characters. The blank that
    // goes in at position 14 falls inside the second group, so skipping has to work in the middle
    // of a group too.
    text.insert(9, "\r\n");
    text.insert(14, " ");
    auto decoded = EncodedMessage::decode(text, *v2);
    EXPECT_EQ(static_cast<DHKeyMessage&>(*decoded).dh_key, mpz_class("1234567890123456789"));
}

TEST_F(EncodedMessages, Version3HeaderChecksInstanceTags) {
    auto& engine = static_cast<OTRProtocolVersion3&>(*v3);
    // Tags below 256 are not valid for an instance; the calls below depend on this when they use
    // 255 and 17 as bad values.
    ASSERT_GE(engine.local_tag, 256u);
    auto message = [&](std::uint32_t sender, std::uint32_t receiver) {
        DHKeyMessage key(mpz_class(5));
        // Version 3, type 0x0a for a DH-Key, then the two tags, written by hand because
        // encode_header would put in the engine's own.
        key.header = "\x00\x03\x0a"s + long_to_bytes(sender, 4) + long_to_bytes(receiver, 4);
        return key.encode();
    };
    EXPECT_THROW(EncodedMessage::decode(message(255, 0), engine), IgnoreMessage);
    EXPECT_THROW(EncodedMessage::decode(message(0x1000, 17), engine), IgnoreMessage);
    // A refused message must not settle who the peer is. The tag stays 0, meaning unknown, until a
    // message passes the checks.
    EXPECT_EQ(engine.remote_tag, 0u);
    EXPECT_NO_THROW(EncodedMessage::decode(message(0x1000, 0), engine));
    // The first accepted message fixes the peer's tag, and later messages are measured against it.
    EXPECT_EQ(engine.remote_tag, 0x1000u);
    EXPECT_NO_THROW(EncodedMessage::decode(message(0x1000, engine.local_tag), engine));
    // Another instance of the peer, or a message for another instance of ours.
    EXPECT_THROW(EncodedMessage::decode(message(0x2000, engine.local_tag), engine), IgnoreMessage);
    EXPECT_THROW(EncodedMessage::decode(message(0x1000, engine.local_tag + 1), engine), IgnoreMessage);
    EXPECT_NO_THROW(EncodedMessage::decode(message(0x2000, 0), engine));
    // The message just before came from another sender with receiver 0, addressed to no particular
    // instance. It is let through, but it doesn't replace the peer that is already known.
    EXPECT_EQ(engine.remote_tag, 0x1000u);
}

// ---- Fragments

TEST(Fragments, ReassemblyTable) {
    struct Step {
        std::string input;
        std::optional<std::string> output;  // none: IgnoreMessage
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // A first piece starts a new message, and each later one must follow the piece before it. With
    // 1 and then 3 of 3, the handler forgets what it had, so 2 of 3 has nothing to join.
    // Impossible numbers such as 0 of 2, 3 of 2 or 2 of 0 are dropped and the collected part is
    // kept. Numbers may have up to five digits and tags up to eight hex digits; text beyond that
    // is no fragment and comes back unchanged. Any such text also ends a collection in progress.
    const Case cases[] = {
        {"in order", {{"?OTR,1,3,ab,", {}}, {"?OTR,2,3,cd,", {}}, {"?OTR,3,3,ef,", "abcdef"}}},
        {"gap forgets", {{"?OTR,1,3,ab,", {}}, {"?OTR,3,3,ef,", {}}, {"?OTR,2,3,cd,", {}}}},
        {"new first piece restarts",
         {{"?OTR,1,3,ab,", {}}, {"?OTR,1,2,xy,", {}}, {"?OTR,2,2,z,", "xyz"}}},
        {"bad numbers keep the state",
         {{"?OTR,1,2,ab,", {}}, {"?OTR,0,2,xx,", {}}, {"?OTR,3,2,xx,", {}}, {"?OTR,2,0,xx,", {}}, {"?OTR,2,2,cd,", "abcd"}}},
        {"single piece", {{"?OTR,00001,00001,whole,", "whole"}}},
        {"piece with commas", {{"?OTR,1,1,a,b,c,", "a,b,c"}}},
        {"tolerated line break", {{"?OTR,1,1,x,\n", "x"}}},
        {"version 3 form", {{"?OTR|1a2B3c4D|00000000,1,2,ab,", {}}, {"?OTR|1a2b3c4d|0,2,2,cd,", "abcd"}}},
        {"no fragment passes", {{"?OTR,1,1,x", "?OTR,1,1,x"}, {"?OTR,1,,x,", "?OTR,1,,x,"}, {"?OTR,123456,1,x,", "?OTR,123456,1,x,"}}},
        {"line break inside", {{"?OTR,1,1,a\nb,", "?OTR,1,1,a\nb,"}}},
        {"no fragment forgets", {{"?OTR,1,2,ab,", {}}, {"hello", "hello"}, {"?OTR,2,2,cd,", {}}}},
        {"nine tag digits", {{"?OTR|123456789|0,1,1,x,", "?OTR|123456789|0,1,1,x,"}}},
    };
    for (auto& c : cases) {
        // One handler for the steps of a case, since it holds the pieces between calls, and a new
        // one for the next case so that nothing carries over.
        MessageFragmentHandler handler;
        for (auto& step : c.steps) {
            if (step.output) {
                // With no engine given, both the version 2 and the version 3 form are accepted and
                // the tags are not compared with anything.
                EXPECT_EQ(handler.process(step.input, nullptr), *step.output) << c.name << ": " << step.input;
            } else {
                EXPECT_THROW(handler.process(step.input, nullptr), IgnoreMessage) << c.name << ": " << step.input;
            }
        }
    }
}

TEST(Fragments, Version3EngineChecksTheReceiverTag) {
    auto session = OTRSession::create(alice_key(), std::make_shared<QueueTransport>(), {3});
    auto engine = std::static_pointer_cast<OTRProtocolVersion3>(OTRProtocol::create(3, *session));
    char own[64], other[64], zero[64];
    // %x writes the tag without leading zeros, so the handler must read it as a number and not as
    // a field of eight characters. Sender 00000100 is 256, the smallest valid tag.
    std::snprintf(own, sizeof own, "?OTR|00000100|%x,1,1,mine,", engine->local_tag);
    std::snprintf(other, sizeof other, "?OTR|00000100|%x,1,1,other,", engine->local_tag + 1);
    std::snprintf(zero, sizeof zero, "?OTR|00000100|0,1,1,any,");
    MessageFragmentHandler handler;
    EXPECT_EQ(handler.process(own, engine.get()), "mine");
    // Receiver 0 is addressed to no particular instance, so the engine takes it just as it takes
    // its own tag.
    EXPECT_EQ(handler.process(zero, engine.get()), "any");
    EXPECT_THROW(handler.process(other, engine.get()), IgnoreMessage);
    // The version 2 form is no fragment for a version 3 conversation.
    EXPECT_EQ(handler.process("?OTR,1,1,v2,", engine.get()), "?OTR,1,1,v2,");
}

TEST(Fragments, EncodedFragmentsReassemble) {
    // 506 characters in all. With 100 to a piece that is at least six pieces before the fragment
    // headers are counted, which is why more than five are expected.
    std::string message = "?OTR:" + std::string(500, 'A') + ".";
    for (int version : {2, 3}) {
        auto pieces = encode_fragments(message, 100, version, 0x1234, 0x5678);
        ASSERT_GT(pieces.size(), 5u);
        MessageFragmentHandler handler;
        std::string whole;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // The limit holds for the whole piece, its header and closing comma included, because
            // that is what the transport has to carry.
            EXPECT_LE(pieces[i].size(), 100u);
            // A piece that completes nothing raises IgnoreMessage; the last one returns the joined
            // text.
            if (i + 1 < pieces.size()) EXPECT_THROW(handler.process(pieces[i], nullptr), IgnoreMessage);
            else whole = handler.process(pieces[i], nullptr);
        }
        EXPECT_EQ(whole, message);
    }
    // A message that fits is returned as it is, without a fragment header.
    EXPECT_EQ(encode_fragments("short", 100, 3), std::vector<std::string>{"short"});
    // Twenty characters leave no room for text beside a version 3 fragment header, so the call is
    // refused instead of producing empty pieces.
    EXPECT_THROW(encode_fragments(message, 20, 3), ValueError);
}

// ---- TLV records

TEST(TLVRecords, EncodingTable) {
    struct Case {
        std::shared_ptr<const TLVRecord> record;
        std::string encoded;
    };
    // A record is a two-byte type, a two-byte length and the value. The extra-key record holds
    // four bytes and then "use", so its length is 7. The SMP record holds a four-byte count and
    // three MPIs of 5 bytes each: 4 + 3 x 5 = 19, written as 13 in hex.
    const Case cases[] = {
        {std::make_shared<DisconnectTLV>(), "\x00\x01\x00\x00"s},
        {std::make_shared<PaddingTLV>("abc"), "\x00\x00\x00\x03" "abc"s},
        {std::make_shared<SMPAbortMessage>(), "\x00\x06\x00\x00"s},
        {std::make_shared<ExtraKeyTLV>("\x00\x00\x00\x01"s, "use"), "\x00\x08\x00\x07\x00\x00\x00\x01use"s},
        {std::make_shared<SMPMessage4>(std::vector<mpz_class>{2, 1, 1}),
         "\x00\x05\x00\x13\x00\x00\x00\x03" "\x00\x00\x00\x01\x02" "\x00\x00\x00\x01\x01" "\x00\x00\x00\x01\x01"s},
        {std::make_shared<UnknownTLV>(42, "zz"), "\x00\x2a\x00\x02zz"s},
    };
    TLVList all;
    std::string joined;
    for (auto& c : cases) {
        EXPECT_EQ(c.record->encode(), c.encoded) << c.record->repr();
        auto decoded = TLVRecord::decode(c.encoded);
        EXPECT_EQ(decoded->repr(), c.record->repr());
        // The records are collected while their bytes are joined, so that the whole table is also
        // tested as one list.
        all.push_back(c.record);
        joined += c.encoded;
    }
    EXPECT_EQ(TLVRecords::encode(all), joined);
    auto decoded = TLVRecords::decode(joined);
    ASSERT_EQ(decoded.size(), all.size());
    // Records come back in their original order, and the type with no class of its own is kept
    // instead of being dropped or stopping the decoder.
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(decoded[i]->repr(), all[i]->repr());
}

TEST(TLVRecords, QuestionRecord) {
    // The 4 and the 9 stand in the places of public keys, where a 1 would be refused on decoding;
    // hashes and exponents may be 1.
    std::vector<mpz_class> values{4, 1, 1, 9, 1, 1};
    SMPMessage1Q record("What?", values);
    std::string value = record.encode_value();
    // A null byte separates the question from the numbers, so the six characters compared include
    // it.
    EXPECT_EQ(value.substr(0, 6), "What?\0"s);
    auto decoded = TLVRecord::decode(record.encode());
    auto& q = dynamic_cast<const SMPMessage1Q&>(*decoded);
    EXPECT_EQ(q.question, "What?");
    EXPECT_EQ(q.values, values);
    EXPECT_EQ(q.type(), 7);
}

TEST(TLVRecords, DecodingFailures) {
    struct Case {
        std::string data;
        std::string error;
    };
    // The length is checked before the value is looked at, as the second entry shows with 5 bytes
    // announced and 2 present. The later entries have a correct length but a bad value: data in a
    // record that must be empty, a count of 4 where three numbers are due, a question without its
    // closing null byte, and 2 bytes where the extra-key record needs 4.
    const Case cases[] = {
        {"\x00\x01\x00"s, "Not enough data bytes in message"},
        {"\x00\x01\x00\x05" "ab"s, "Not enough data bytes in message"},
        {"\x00\x01\x00\x01x"s, "DisconnectTLV must not contain any data (got b'x')"},
        {"\x00\x06\x00\x02yz"s, "SMPAbortMessage must not contain any data (got b'yz')"},
        {"\x00\x05\x00\x04\x00\x00\x00\x04"s, "Expected 3 MPIs, got 4"},
        {"\x00\x07\x00\x03" "abc"s, "Not enough data bytes in message"},
        {"\x00\x08\x00\x02" "ab"s, "Not enough data bytes in message"},
    };
    for (auto& c : cases) {
        try {
            TLVRecords::decode(c.data);
            ADD_FAILURE() << hex(c.data);
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), c.error) << hex(c.data);
        }
    }
}

TEST(TLVRecords, SMPValueRules) {
    const mpz_class p = DHGroup::prime();
    const mpz_class q = DHGroup::order();
    // Encoding accepts any values, which lets the test build records that the decoder has to
    // refuse.
    auto smp4 = [](const mpz_class& ra, const mpz_class& cr, const mpz_class& d7) {
        return SMPMessage4({ra, cr, d7}).encode();
    };
    struct Case {
        std::string data;
        const char* error;  // null: decodes
    };
    // The hashes are 256 bits long, so this is the smallest number that can't be one.
    mpz_class two_256 = mpz_class(1) << 256;
    // The limits are tried from both sides. 4 passes as a public key while 1 and p - 1 do not; a
    // hash may be 2^256 - 1 but not 2^256; an exponent may be q - 1 but not q, the order of the
    // group.
    const Case cases[] = {
        {smp4(4, 1, 1), nullptr},
        {smp4(1, 1, 1), "invalid SMP public key"},
        {smp4(p - 1, 1, 1), "invalid SMP public key"},
        {smp4(4, two_256, 1), "invalid SMP hash"},
        {smp4(4, two_256 - 1, q - 1), nullptr},
        {smp4(4, 1, q), "invalid SMP exponent"},
    };
    for (auto& c : cases) {
        if (!c.error) {
            EXPECT_NO_THROW(TLVRecords::decode(c.data));
            continue;
        }
        try {
            TLVRecords::decode(c.data);
            ADD_FAILURE() << c.error;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(TLVRecords, AttachingToText) {
    TLVList records{std::make_shared<DisconnectTLV>()};
    // A null byte marks the end of the text and the records follow it directly.
    EXPECT_EQ(attach_tlvs("hi", records), "hi\0\x00\x01\x00\x00"s);
    // Without records no separator is added, so plain text stays as it is.
    EXPECT_EQ(attach_tlvs("hi", {}), "hi");
    try {
        // The receiver ends the text at the first null byte, so one inside the text would make "b"
        // look like the start of the records. The call is refused instead.
        attach_tlvs("a\0b"s, records);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "cannot attach TLVs to a message that has Null bytes in it");
    }
}

}  // namespace
}  // namespace corvane::otr::testing
