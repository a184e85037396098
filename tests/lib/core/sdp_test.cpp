/*
 * Exercises the SDP model from text to objects and back: parsing, printing, editing copies and
 * refusing bad input. Most tests start from the one shared offer, whose lines were picked to reach
 * different branches, such as a payload type without rtpmap, a connection that overrides the
 * session's, and a media line with port 0. The objects are plain values compared with ==, which is
 * what the round-trip tests rest on. No engine is started here.
 */
#include "core/sdp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvane::core {
namespace {

// An offer as a softphone sends it: audio with static and dynamic payload types,
// a chat line with MSRP's "*" format, a refused video line, session-level ICE.
const char* const kOffer =
    "v=0\r\n"
    "o=alice 3901893284123456789 3901893284123456790 IN IP4 192.0.2.10\r\n"
    "s=corvane\r\n"
    "c=IN IP4 192.0.2.10\r\n"
    "b=AS:256\r\n"
    "t=0 0\r\n"
    "a=ice-ufrag:F7gI\r\n"
    "a=ice-pwd:x9cml/YzichV2+XlhiMu8g\r\n"
    "m=audio 49170 RTP/AVP 9 0 101\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=sendonly\r\n"
    "a=candidate:1 1 UDP 2130706431 192.0.2.10 49170 typ host\r\n"
    "m=message 2855 TCP/TLS/MSRP *\r\n"
    "c=IN IP4 192.0.2.11\r\n"
    "a=path:msrps://192.0.2.11:2855/kjh;tcp\r\n"
    "a=accept-types:message/cpim text/plain\r\n"
    "a=setup:active\r\n"
    "m=video 0 RTP/AVP 96\r\n";

// Goes through the offer from the session level down to each media line, so a failure names the
// field that was misread.
TEST(SDPSession, ParsesEveryField) {
    SDPSession s = SDPSession::parse(kOffer);
    EXPECT_EQ(s.user, "alice");
    // The origin numbers are far beyond 32 bits and must survive without loss.
    EXPECT_EQ(s.id, 3901893284123456789ULL);
    EXPECT_EQ(s.version, 3901893284123456790ULL);
    EXPECT_EQ(s.address, "192.0.2.10");
    EXPECT_EQ(s.name, "corvane");
    ASSERT_TRUE(s.connection);
    EXPECT_EQ(s.connection->address, "192.0.2.10");
    ASSERT_EQ(s.bandwidth_info.size(), 1u);
    EXPECT_EQ(s.bandwidth_info[0].modifier, "AS");
    EXPECT_EQ(s.bandwidth_info[0].value, 256);
    EXPECT_TRUE(s.has_ice_attributes());
    ASSERT_EQ(s.media.size(), 3u);

    const auto& audio = s.media[0];
    EXPECT_EQ(audio.media, "audio");
    EXPECT_EQ(audio.port, 49170);
    EXPECT_EQ(audio.transport, "RTP/AVP");
    EXPECT_EQ(audio.formats, (std::vector<std::string>{"9", "0", "101"}));
    EXPECT_EQ(audio.direction(), "sendonly");
    // The ufrag and password stand at session level and are not copied down to the stream, whose
    // candidates are its own. Code that looks for ICE has to ask both levels.
    EXPECT_FALSE(audio.has_ice_attributes());
    EXPECT_TRUE(audio.has_ice_candidates());
    // The list follows the order of the formats on the m= line, 9 0 101, which is the order of
    // preference, and joins each number with its rtpmap and fmtp lines. For 101 that gives
    // telephone-event at 8000 with the parameters 0-16.
    auto codecs = audio.codec_list();
    ASSERT_EQ(codecs.size(), 3u);
    EXPECT_EQ(codecs[0], (SDPCodec{9, "G722", 8000, "", ""}));
    EXPECT_EQ(codecs[1], (SDPCodec{0, "PCMU", 8000, "", ""}));  // static, no rtpmap
    EXPECT_EQ(codecs[2], (SDPCodec{101, "telephone-event", 8000, "", "0-16"}));

    const auto& chat = s.media[1];
    EXPECT_EQ(chat.formats, (std::vector<std::string>{"*"}));
    EXPECT_EQ(chat.transport, "TCP/TLS/MSRP");
    ASSERT_TRUE(chat.connection);
    EXPECT_EQ(chat.connection->address, "192.0.2.11");
    EXPECT_EQ(chat.attributes.getfirst("path"), "msrps://192.0.2.11:2855/kjh;tcp");
    EXPECT_EQ(chat.attributes.getall("accept-types"), (std::vector<std::string>{"message/cpim text/plain"}));
    // No direction attribute is present, and SDP's default is then sendrecv.
    EXPECT_EQ(chat.direction(), "sendrecv");

    // A refused stream stays in the list with port 0, because offer and answer match media lines
    // by position.
    EXPECT_EQ(s.media[2].port, 0);
    EXPECT_TRUE(s.media[2].attributes.empty());
}

// The text must come back byte for byte, so the printer has to keep attribute order and line
// endings exactly as parsed.
TEST(SDPSession, PrintsWhatItParsed) {
    SDPSession s = SDPSession::parse(kOffer);
    EXPECT_EQ(s.print(), kOffer);
    EXPECT_EQ(SDPSession::parse(s.print()), s);
}

// Builds the session in code instead of parsing it first, so the printer is tested on objects that
// never had a source text.
TEST(SDPSession, ValueAttributesAndFlagsRoundTrip) {
    SDPMediaStream chat("message", 0, "TCP/MSRP", {"*"});
    chat.attributes.append(SDPAttribute("path", "msrp://10.0.0.1:7777/abc;tcp"));
    chat.attributes.append(SDPAttribute("accept-types", "*"));
    SDPSession s("10.0.0.1", 1, 1, "-", "IN", "IP4", "x", SDPConnection("10.0.0.1"));
    s.media.push_back(chat);
    SDPSession back = SDPSession::parse(s.print());
    EXPECT_EQ(back.media.at(0).attributes.getfirst("accept-types"), "*");
    EXPECT_EQ(back, s);
}

// A copy is deep: media and attributes of the new version can be edited while the old one stays as
// it was, ready for comparison.
TEST(SDPSession, CopiesAreIndependentAndChangeByIndex) {
    SDPSession s = SDPSession::parse(kOffer);
    SDPSession next = s;
    next.version += 1;
    next.media[0].set_direction("recvonly");
    next.media[1].disable();
    EXPECT_EQ(s.media[0].direction(), "sendonly");
    EXPECT_EQ(next.media[0].direction(), "recvonly");
    // Setting a direction replaces the old attribute. Were sendonly left next to recvonly, the
    // stream would state two directions.
    EXPECT_EQ(next.media[0].attributes.getall("sendonly").size(), 0u);
    EXPECT_EQ(next.media[1].port, 0);
    // Disabling sets the port to 0 and drops the attributes, but the entry keeps its index in the
    // list.
    EXPECT_TRUE(next.media[1].attributes.empty());
    EXPECT_EQ(s.media[1].port, 2855);
    EXPECT_NE(next, s);
    // Only the direction words of SDP are accepted; anything else throws.
    EXPECT_THROW(next.media[0].set_direction("both"), ValueError);
}

// Without numbers given, id and version start out equal. Numbers passed in are kept as they are,
// here 7 and 9.
TEST(SDPSession, NewSessionsTakeOriginNumbersFromTheClock) {
    SDPSession s("10.0.0.1");
    EXPECT_GT(s.id, 3900000000ULL);
    EXPECT_EQ(s.id, s.version);
    SDPSession explicit_numbers("10.0.0.1", 7, 9);
    EXPECT_EQ(explicit_numbers.id, 7u);
    EXPECT_EQ(explicit_numbers.version, 9u);
}

// Bad input from the network fails cleanly with a reason.
TEST(SDPSession, RefusesMalformedDescriptions) {
    // Apart from the first two, the cases are close to a minimal valid description with one thing
    // wrong. In the last three, port 99999 is above 65535, b=AS has no value, and the version is
    // not 0.
    const char* const cases[] = {
        "",
        "garbage\r\n",
        "v=0\r\ns=x\r\nt=0 0\r\n",                                           // no origin
        "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=x\r\n",                          // no time
        "v=0\r\no=- x 1 IN IP4 1.2.3.4\r\ns=x\r\nt=0 0\r\n",                 // origin not numeric
        "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=x\r\nt=0 0\r\nm=audio\r\n",      // short media line
        "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=x\r\nt=0 0\r\nm=audio 99999 RTP/AVP 0\r\n",
        "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=x\r\nt=0 0\r\nb=AS\r\n",
        "v=1\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=x\r\nt=0 0\r\n",
    };
    for (const char* text : cases) {
        try {
            SDPSession::parse(text);
            // Records the failure without leaving the loop, so the remaining cases still run. An
            // exception of another type is not caught below and fails the test.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const SIPCoreError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Invalid SDP: ", 0), 0u) << e.what();
        }
    }
}

// Parsing must not depend on state shared between calls. Eight threads with 200 rounds each have
// to give 8 * 200 = 1600 good results; an exception escaping a thread would end the whole process.
TEST(SDPSession, ParsesFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> parsed{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (SDPSession::parse(kOffer).media.size() == 3) ++parsed;
            }
        });
    }
    // The threads hold references to locals of this test, so all must be joined before the count
    // is read and the locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(parsed, 1600);
}

TEST(SDPAttributeList, FirstAllAndMembership) {
    SDPAttributeList list{{"rtpmap", "0 PCMU/8000"}, {"rtpmap", "8 PCMA/8000"}, {"rtcp-mux"}};
    EXPECT_EQ(list.getfirst("rtpmap"), "0 PCMU/8000");
    EXPECT_EQ(list.getall("rtpmap").size(), 2u);
    EXPECT_TRUE(list.contains("rtcp-mux"));
    // A flag has the empty string as its value, while a missing attribute gives nullopt. Callers
    // that test only for emptiness would confuse the two.
    EXPECT_EQ(list.getfirst("rtcp-mux"), "");
    EXPECT_FALSE(list.contains("crypto"));
    EXPECT_EQ(list.getfirst("crypto"), std::nullopt);
    // Removes every entry of that name: both rtpmap lines go, and of three entries one is left.
    list.remove("rtpmap");
    EXPECT_EQ(list.size(), 1u);
}

}  // namespace
}  // namespace corvane::core
