/*
 * Checks the SIP value types without an engine or network: URIs, address headers, other structured
 * headers, dialog identifiers, credentials and status lines. The usual pattern is to parse a text,
 * look at the fields, print, and where it matters parse again, since what the library prints is
 * what a peer has to read. Malformed URIs and headers throw SIPCoreError, whereas the matching
 * helpers answer with false or an empty optional.
 */
#include "core/sip.h"

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

// One row of the URI table: the text and what its parts must come out as. A port of 0 means the
// text gave none, and the transport is udp where no parameter names one, even for sips.
struct URICase {
    const char* text;
    const char* user;  // nullptr: none
    const char* host;
    int port;
    const char* transport;
    bool secure;
};

// RFC 3261 19.1.3's examples, and the forms the library builds.
const URICase kURIs[] = {
    {"sip:alice@atlanta.com", "alice", "atlanta.com", 0, "udp", false},
    {"sips:alice@atlanta.com:5061", "alice", "atlanta.com", 5061, "udp", true},
    {"sip:+1-212-555-1212:1234@gateway.com;user=phone", "+1-212-555-1212", "gateway.com", 0, "udp", false},
    {"sip:alice@192.0.2.4", "alice", "192.0.2.4", 0, "udp", false},
    {"sip:atlanta.com;method=REGISTER?to=alice%40atlanta.com", nullptr, "atlanta.com", 0, "udp", false},
    {"sip:127.0.0.1:5080;transport=TCP", nullptr, "127.0.0.1", 5080, "tcp", false},
    {"sip:192.0.2.1:5061;transport=tls;tls_name", nullptr, "192.0.2.1", 5061, "tls", false},
};

// In the row with +1-212-555-1212:1234 the part after the colon is a password, so it must not show
// up in user(). The transport is lowered in case: TCP reads back as tcp.
TEST(SIPURI, ParsesTheRFCExamples) {
    for (const auto& c : kURIs) {
        SCOPED_TRACE(c.text);
        SIPURI uri = SIPURI::parse(c.text);
        EXPECT_EQ(uri.user(), c.user ? std::optional<std::string>(c.user) : std::nullopt);
        EXPECT_EQ(uri.host(), c.host);
        EXPECT_EQ(uri.port(), c.port);
        EXPECT_EQ(uri.transport(), c.transport);
        EXPECT_EQ(uri.secure(), c.secure);
        // What it prints parses back to the same URI.
        EXPECT_TRUE(SIPURI::parse(uri.str()).equals(uri)) << uri.str();
    }
}

TEST(SIPURI, RefusesWhatIsNoSIPURI) {
    // The texts fail for different reasons: no scheme or a foreign one, no host after the scheme,
    // and in the last one a port that is not a number.
    for (const char* text : {"", "http://example.com", "alice@example.com", "sip:", "sip:@", "tel:+123", "sip:a@b:x"}) {
        EXPECT_THROW(SIPURI::parse(text), SIPCoreError) << text;
    }
}

TEST(SIPURI, BuildsAndPrintsWithParametersInOrder) {
    // Parameters print in the order they were inserted. One without a value prints as a bare name,
    // so lr gets no equals sign.
    SIPURI uri("127.0.0.1", 5080, {{"transport", std::string("tcp")}, {"lr", std::nullopt}});
    EXPECT_EQ(uri.str(), "sip:127.0.0.1:5080;transport=tcp;lr");
    uri.set_user(std::string("bob"));
    // Header values are stored and printed in escaped form. The %3B must stay as it is, since
    // decoding it would put a bare semicolon into the URI.
    uri.headers().insert_or_assign("Replaces", std::string("a%3Bb"));
    EXPECT_EQ(uri.str(), "sip:bob@127.0.0.1:5080;transport=tcp;lr?Replaces=a%3Bb");
    // The copy is independent: clearing its user leaves bob in the source.
    SIPURI copy = SIPURI::new_(uri);
    copy.set_user(std::nullopt);
    EXPECT_EQ(uri.user(), "bob");
    FrozenSIPURI frozen(uri);
    EXPECT_EQ(frozen.str(), uri.str());
    EXPECT_EQ(frozen.transport(), "tcp");
}

// The host is compared without regard to case, and the transport parameter of the URI does not
// stand in the way of a match.
TEST(SIPURI, MatchesAddressesWithOrWithoutScheme) {
    SIPURI uri = SIPURI::parse("sip:alice@Example.com;transport=tcp");
    EXPECT_TRUE(uri.matches("alice@example.com"));
    EXPECT_TRUE(uri.matches("sip:alice@example.com"));
    EXPECT_FALSE(uri.matches("bob@example.com"));
    // Text that is no address simply does not match; the caller needs no exception handling.
    EXPECT_FALSE(uri.matches("not an address"));
}

TEST(Headers, AddressHeadersParseAndPrint) {
    auto contact = ContactHeader::parse(
        "\"Alice \\\"A\\\"\" <sip:alice@192.0.2.4:5070;transport=tcp>;expires=3600;"
        "+sip.instance=\"<urn:uuid:6b3e>\";isfocus");
    // The display name is unquoted and its escapes are resolved, whereas a quoted parameter value,
    // as checked below, keeps its quotes.
    EXPECT_EQ(contact.display_name, "Alice \"A\"");
    EXPECT_EQ(contact.uri.port(), 5070);
    EXPECT_EQ(contact.expires(), 3600);
    EXPECT_EQ(*contact.parameters.at("+sip.instance"), "\"<urn:uuid:6b3e>\"");
    EXPECT_TRUE(contact.parameters.contains("isfocus"));
    // Present but without a value: the entry exists and its optional is empty, so a lookup has to
    // separate the two questions.
    EXPECT_FALSE(contact.parameters.at("isfocus"));
    // body() leaves out the header name that str() puts in front, so it can be fed straight back
    // to parse().
    auto again = ContactHeader::parse(contact.body());
    EXPECT_TRUE(again.equals(contact)) << contact.body();

    FromHeader from(SIPURI("alice", "example.com"), std::string("Alice"));
    from.set_tag(std::string("abc"));
    EXPECT_EQ(from.str(), "From: \"Alice\" <sip:alice@example.com>;tag=abc");
    // Turning a From into a To drops the tag, because the To tag is for the other side to choose.
    ToHeader to(from);
    EXPECT_EQ(to.tag(), std::nullopt);
    EXPECT_EQ(to.str(), "To: \"Alice\" <sip:alice@example.com>");
    EXPECT_THROW(FromHeader::parse("<not a uri"), SIPCoreError);
}

TEST(Headers, ReplacesReferToReasonAndWarning) {
    // RFC 3891's example.
    auto replaces = ReplacesHeader::parse("425928@bobster.example.org;to-tag=7743;from-tag=6472");
    EXPECT_EQ(replaces.call_id, "425928@bobster.example.org");
    EXPECT_EQ(replaces.to_tag, "7743");
    EXPECT_EQ(replaces.from_tag, "6472");
    EXPECT_FALSE(replaces.early_only);
    // The tags may come in either order, but both are required, as the next check shows.
    EXPECT_TRUE(ReplacesHeader::parse("a@b;from-tag=0;to-tag=1;early-only").early_only);
    EXPECT_THROW(ReplacesHeader::parse("a@b;to-tag=1"), SIPCoreError);

    auto refer = ReferToHeader::parse("<sip:bob@example.com?Replaces=x%3Bto-tag%3D1>;method=INVITE");
    // The target stays as raw text with its escapes. Only what follows the closing angle bracket
    // is a parameter of the header itself.
    EXPECT_EQ(refer.uri, "sip:bob@example.com?Replaces=x%3Bto-tag%3D1");
    EXPECT_EQ(*refer.parameters.at("method"), "INVITE");
    EXPECT_EQ(ReferToHeader("sip:x@y", {{"method", std::string("BYE")}}).str(), "Refer-To: <sip:x@y>;method=BYE");

    ReasonHeader reason("SIP", 500, std::string("Missing ACK"));
    EXPECT_EQ(reason.str(), "Reason: SIP;cause=500;text=\"Missing ACK\"");
    auto parsed = ReasonHeader::parse(reason.body());
    EXPECT_EQ(parsed->cause, 500);
    EXPECT_EQ(parsed->text, "Missing ACK");
    EXPECT_EQ(WarningHeader(399, "corvane", "Streams cannot be deleted from the SDP").str(),
              "Warning: 399 corvane \"Streams cannot be deleted from the SDP\"");
}

// This equality is not transitive: optional equals both early and known, yet those two differ.
// Containers that need a consistent key cannot mix optional tags with the other kinds.
TEST(DialogID, AnOptionalRemoteTagAlsoEqualsAnAbsentOne) {
    DialogID known("c", "l", std::string("r"));
    DialogID early("c", "l", std::monostate{});
    DialogID optional("c", "l", OptionalTag{"r"});
    EXPECT_EQ(known, DialogID("c", "l", std::string("r")));
    EXPECT_FALSE(known == early);
    EXPECT_TRUE(optional == early);
    EXPECT_TRUE(optional == known);
    EXPECT_FALSE(optional == DialogID("c", "l", std::string("other")));
    EXPECT_FALSE(known == DialogID("c", "x", std::string("r")));
}

// The printed form may end up in logs, so the password must not be part of it.
TEST(Credentials, PrintTheUserNameOnly) {
    Credentials c(std::string("alice"), "s3cret");
    EXPECT_EQ(c.repr().find("s3cret"), std::string::npos);
    EXPECT_NE(c.repr().find("alice"), std::string::npos);
}

TEST(StatusMessages, PhrasesAndSipfrag) {
    EXPECT_EQ(sip_status_message(487), "Request Terminated");
    EXPECT_EQ(sip_status_message(603), "Decline");
    // A code without a known phrase gives an empty string, not an error.
    EXPECT_EQ(sip_status_message(799), "");
    // Only the status line at the start is read; the header after it is ignored. A request line or
    // an empty text yields no status.
    auto status = match_sipfrag("SIP/2.0 180 Ringing\r\nContact: <sip:x@y>\r\n");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 180);
    EXPECT_EQ(status->reason, "Ringing");
    EXPECT_FALSE(match_sipfrag("INVITE sip:x@y SIP/2.0"));
    EXPECT_FALSE(match_sipfrag(""));
}

}  // namespace
}  // namespace corvane::core
