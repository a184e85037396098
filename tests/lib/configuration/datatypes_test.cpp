/*
 * Checks the configuration datatypes with two tables and a handful of single tests. An accepted
 * row is converted, stored with get_state, loaded back with set_state and compared at each step; a
 * refused row must raise a ValueError with an exact message, from convert or from set_state as the
 * row says. gtest runs every row as a test of its own, so a new case needs only a new row. The
 * tests after the tables cover wrong kinds of value, list loading and text, comparison of
 * addresses, and path expansion.
 */
#include "configuration/datatypes.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "foundation/repr.h"

namespace corvane::configuration::datatypes {
namespace {

using VList = corvane::List;

// Lets a row write a list of texts briefly: each C string becomes one text Value, in the order
// given, and duplicates stay.
Value strings(std::initializer_list<const char*> items) {
    VList l;
    for (auto* i : items) l.emplace_back(i);
    return Value(std::move(l));
}

// ---- accepted inputs: the value they give, stored and loaded back ----

struct Accepted {
    // Only a reference, so the datatype must outlive the test run. A temporary such as one from
    // ListType::of would be kept alive by the braces of the namespace-scope array it is written
    // in; the copies that ValuesIn makes refer to that same object.
    const DatatypePtr& type;
    Value input;
    Value stored;  // the stored form of the converted value
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Accepted.
// Without it a failing row would be shown as raw bytes.
void PrintTo(const Accepted& c, std::ostream* out) { *out << c.type->name() << " " << c.input.repr(); }

class AcceptedInputs : public ::testing::TestWithParam<Accepted> {};

// Follows one value through assignment, saving and loading. For the Integer row " -12 ", convert
// gives -12, get_state gives the text "-12", and set_state must turn that text into an equal value
// again.
TEST_P(AcceptedInputs, ConvertStoreAndLoadBackEqual) {
    const Accepted& c = GetParam();
    Value value = c.type->convert(c.input);
    Value stored = c.type->get_state(value);
    EXPECT_EQ(stored, c.stored) << stored.repr();
    Value loaded = c.type->set_state(stored);
    // Asks the datatype itself whether the values match, while the check below uses the plain
    // equality of Value.
    EXPECT_TRUE(c.type->equal(loaded, value)) << loaded.repr() << " != " << value.repr();
    EXPECT_EQ(c.type->convert(value), value) << "a value of the type converts to itself";
}

const Accepted kAccepted[] = {
    {Boolean::type(), true, "true"},
    {Boolean::type(), 0, "false"},
    {Integer::type(), " -12 ", "-12"},
    {Float::type(), 2.5, "2.5"},
    {Float::type(), "1000", "1000.0"},
    {Text::type(), "caf\xc3\xa9", "caf\xc3\xa9"},
    {NonNegativeInteger::type(), 0, "0"},
    {NonNegativeInteger::type(), " +7 ", "7"},
    {PositiveInteger::type(), "1", "1"},
    {PJSIPLogLevel::type(), 5, "5"},
    {SampleRate::type(), 44100, "44100"},
    {SampleRate::type(), "48000", "48000"},
    {Port::type(), 0, "0"},
    {Port::type(), 65535, "65535"},
    {ContentType::type(), "*", "*"},
    {ContentType::type(), "text/plain", "text/plain"},
    {ContentType::type(), "text/*", "text/*"},
    {ContentType::type(), "/", "/"},
    {CountryCode::type(), "31", "31"},
    {CountryCode::type(), "1234567", "1234567"},
    {SIPAddress::type(), "alice@example.com", "alice@example.com"},
    {SIPAddress::type(), "a@b@example.com", "a%40b@example.com"},
    {SIPAddress::type(), "@example.com", "@example.com"},
    {H264Profile::type(), "Main", "main"},
    {H264Profile::type(), "HIGH", "high"},
    {Hostname::type(), "example.com", "example.com"},
    {Hostname::type(), "1.2.3.4", "1.2.3.4"},
    {Hostname::type(), "a_b-c.d9", "a_b-c.d9"},
    {IPAddress::type(), "999.1.1.1", "999.1.1.1"},
    {XCAPRoot::type(), "https://xcap.example.com/xcap-root", "https://xcap.example.com/xcap-root"},
    {XCAPRoot::type(), "http://xcap.example.com:8080/", "http://xcap.example.com:8080/"},
    {XCAPRoot::type(), "https://x.example.com/a;b/c", "https://x.example.com/a;b/c"},
    {MSRPConnectionModel::type(), "acm", "acm"},
    {MSRPTransport::type(), "tcp", "tcp"},
    {SIPTransport::type(), "udp", "udp"},
    {SRTPKeyNegotiation::type(), "sdes_mandatory", "sdes_mandatory"},
    {Path::type(), "~/Downloads/", "~/Downloads"},
    {Path::type(), "a//b/./c/../d", "a/b/d"},
    {Path::type(), "", "."},
    {Path::type(), "/../x", "/x"},
    {Path::type(), "../x", "../x"},
    {PortRange::type(), Value(VList{50000, 50500}), "50000-50500"},
    {PortRange::type(), "1-1", "1-1"},
    {EndpointAddress::type(), Value(std::make_shared<EndpointAddress>("host.example.com", 5060)), "host.example.com:5060"},
    {EndpointIPAddress::type(), Value(std::make_shared<EndpointIPAddress>("10.0.0.1", 1)), "10.0.0.1:1"},
    {MSRPRelayAddress::type(), "relay.example.com", "relay.example.com:2855;transport=tls"},
    {MSRPRelayAddress::type(), Value(std::make_shared<MSRPRelayAddress>("r.example.com", 0, "tcp")), "r.example.com:0;transport=tcp"},
    {SIPProxyAddress::type(), "proxy.example.com", "proxy.example.com:5060;transport=udp"},
    {SIPProxyAddress::type(), Value(std::make_shared<SIPProxyAddress>("1.2.3.4", 5061, "tls")), "1.2.3.4:5061;transport=tls"},
    {STUNServerAddress::type(), "stun.example.com", "stun.example.com:3478"},
    {STUNServerAddress::type(), Value(std::make_shared<STUNServerAddress>("s", 0)), "s:0"},
    {VideoResolution::type(), "1280x720", "1280x720"},
    {VideoResolution::type(), Value(VList{640, 480}), "640x480"},
    {ListType::texts(), strings({"a", "b"}), strings({"a", "b"})},
    {ListType::texts(), Value(VList{}), Value(VList{})},
    {ListType::of(Boolean::type()), Value(VList{true, "off"}), strings({"true", "false"})},
    {ListType::of(NonNegativeInteger::type()), Value(VList{1, "2"}), strings({"1", "2"})},
    {ContentTypeList::type(), strings({"text/plain", "*"}), strings({"text/plain", "*"})},
    {AudioCodecList::type(), strings({"opus", "PCMU", "opus"}), strings({"opus", "PCMU", "opus"})},
    {AudioCodecList::type(), Value(VList{}), Value(VList{})},
    {VideoCodecList::type(), strings({"H264", "VP8"}), strings({"H264", "VP8"})},
    {DomainList::type(), strings({"example.com", "a-b_c"}), strings({"example.com", "a-b_c"})},
    {SIPTransportList::type(), strings({"tls", "tcp", "udp"}), strings({"tls", "tcp", "udp"})},
    {STUNServerAddressList::type(), strings({"stun.a.com", "stun.b.com"}), strings({"stun.a.com:3478", "stun.b.com:3478"})},
};

// With no name generator given, gtest numbers the tests by row index, so a row inserted in the
// middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Datatypes, AcceptedInputs, ::testing::ValuesIn(kAccepted));

// ---- refused inputs and their messages ----

struct Refused {
    const DatatypePtr& type;
    Value input;
    // Compared with what() character by character, so rewording an error message in a datatype
    // means changing its row here too.
    const char* message;
    bool load = false;  // refused when loaded from a stored form, rather than assigned
};

// Puts "load" between type and input for rows that go through set_state, which tells apart pairs
// such as the two EndpointAddress rows with the same input.
void PrintTo(const Refused& c, std::ostream* out) {
    *out << c.type->name() << (c.load ? " load " : " ") << c.input.repr();
}

class RefusedInputs : public ::testing::TestWithParam<Refused> {};

// Passes only if a ValueError is thrown. FAIL returns from the test when the input is accepted,
// and an exception of an unrelated type leaves the try block and is reported by gtest as a
// failure.
TEST_P(RefusedInputs, RefusedWithTheMessage) {
    const Refused& c = GetParam();
    try {
        if (c.load) c.type->set_state(c.input);
        else c.type->convert(c.input);
        FAIL() << "accepted";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
}

// Many rows fix the order of the checks as well as the wording. The range 1 to 70000 fails on its
// port, not on its order, and a@b@bad domain is reported with %40, so escaping comes before
// validation. Port takes 0, but a range starting at 0 is refused, as is an endpoint without a
// port, which counts as port 0. The port 99999999999 does not fit a 32-bit int, yet must still be
// quoted in full. A bad codec reports the whole list, a bad domain only itself.
const Refused kRefused[] = {
    {Boolean::type(), "maybe", "invalid boolean value: maybe", true},
    {Integer::type(), "12abc", "invalid literal for int() with base 10: '12abc'"},
    {NonNegativeInteger::type(), -1, "non-negative int expected, found -1"},
    {NonNegativeInteger::type(), "-3", "non-negative int expected, found -3", true},
    {PositiveInteger::type(), 0, "positive int expected, found 0"},
    {PJSIPLogLevel::type(), 6, "expected an integer number between 0 and 5, found 6"},
    {PJSIPLogLevel::type(), -1, "expected an integer number between 0 and 5, found -1"},
    {SampleRate::type(), 22050, "illegal sample rate: 22050"},
    {Port::type(), 65536, "illegal port value: 65536"},
    {Port::type(), -1, "illegal port value: -1"},
    {ContentType::type(), "*/*", "illegal content-type: */*"},
    {ContentType::type(), "text", "illegal content-type: text"},
    {ContentType::type(), "a/b/c", "illegal content-type: a/b/c"},
    {CountryCode::type(), "0", "illegal country code: 0"},
    {CountryCode::type(), "031", "illegal country code: 031"},
    {CountryCode::type(), "31a", "illegal country code: 31a"},
    {SIPAddress::type(), "alice", "illegal SIP address: alice, must be in user@domain format"},
    {SIPAddress::type(), "a@b@bad domain", "illegal SIP address: a%40b@bad domain, must be in user@domain format"},
    {SIPAddress::type(), "alice@", "illegal SIP address: alice@, must be in user@domain format"},
    {H264Profile::type(), "extended", "invalid value, must be one of: baseline, main, high"},
    {Hostname::type(), "1.2.3.4:5060", "illegal hostname or ip address: 1.2.3.4:5060"},
    {Hostname::type(), "1.2.3.4 x", "illegal hostname or ip address: 1.2.3.4 x"},
    {Hostname::type(), "a..b", "illegal hostname or ip address: a..b"},
    {Hostname::type(), "example.com.", "illegal hostname or ip address: example.com."},
    {IPAddress::type(), "1.2.3", "illegal IP address: 1.2.3"},
    {IPAddress::type(), "1.2.3.4.5", "illegal IP address: 1.2.3.4.5"},
    {IPAddress::type(), "1234.1.1.1", "illegal IP address: 1234.1.1.1"},
    {IPAddress::type(), "a.b.c.d", "illegal IP address: a.b.c.d"},
    {XCAPRoot::type(), "ftp://x.example.com/", "illegal XCAP root scheme (http and https only): ftp"},
    {XCAPRoot::type(), "x.example.com/root", "illegal XCAP root scheme (http and https only): "},
    {XCAPRoot::type(), "https://x.example.com/a;p", "XCAP root must not contain parameters: p"},
    {XCAPRoot::type(), "https://x.example.com/a?q=1", "XCAP root must not contain query component: q=1"},
    {XCAPRoot::type(), "https://x.example.com/a#f", "XCAP root must not contain fragment component: f"},
    {XCAPRoot::type(), "https://x.example.com:0/", "illegal port value: 0"},
    {XCAPRoot::type(), "https://x.example.com:99999/", "illegal port value: 99999"},
    {XCAPRoot::type(), "https://bad_host!/", "illegal hostname or ip address: bad_host!"},
    {MSRPConnectionModel::type(), "direct", "illegal value for MSRP NAT model: direct"},
    {MSRPTransport::type(), "udp", "illegal value for MSRP transport: udp"},
    {SIPTransport::type(), "sctp", "illegal value for SIP transport: sctp"},
    {SRTPKeyNegotiation::type(), "sdes", "illegal value for SRTP key negotiation: sdes"},
    {PortRange::type(), Value(VList{0, 5}), "illegal port value: 0"},
    {PortRange::type(), Value(VList{10, 5}), "illegal port range: start port (10) cannot be larger than end port (5)"},
    {PortRange::type(), Value(VList{1, 70000}), "illegal port value: 70000"},
    {PortRange::type(), "5000", "illegal port range: 5000", true},
    {PortRange::type(), "1-2-3", "illegal port range: 1-2-3", true},
    {EndpointAddress::type(), "host.example.com", "illegal port value: 0"},
    {EndpointAddress::type(), "host.example.com", "illegal port value: 0", true},
    {EndpointAddress::type(), "host:x", "illegal endpoint address: host:x", true},
    {EndpointIPAddress::type(), "example.com:5060", "illegal value: example.com:5060, must be an IP address", true},
    {EndpointIPAddress::type(), "example.com", "illegal value: example.com, must be an IP address"},
    {MSRPRelayAddress::type(), "r.example.com:2855;transport=udp", "illegal value for MSRP transport: udp", true},
    {MSRPRelayAddress::type(), "bad host", "illegal MSRP relay address: bad host", true},
    {MSRPRelayAddress::type(), "r:70000", "illegal port value: 70000", true},
    {SIPProxyAddress::type(), "p.example.com:0", "illegal port value: 0", true},
    {SIPProxyAddress::type(), "p.example.com;transport=sctp", "illegal value for SIP transport: sctp", true},
    {SIPProxyAddress::type(), "p.example.com:5060;transport=", "illegal SIP proxy address: p.example.com:5060;transport=", true},
    {SIPProxyAddress::type(), "p.example.com:99999999999", "illegal port value: 99999999999", true},
    {STUNServerAddress::type(), "s:1;transport=udp", "illegal STUN server address: s:1;transport=udp", true},
    {VideoResolution::type(), "1280X720", "invalid video resolution: '1280X720'"},
    {VideoResolution::type(), "1x2x3", "invalid video resolution: '1x2x3'"},
    {VideoResolution::type(), 5, "invalid value: 5"},
    {VideoResolution::type(), "axb", "invalid literal for int() with base 10: 'a'"},
    {AudioCodecList::type(), strings({"opus", "H264"}),
     "illegal codecs: opus, H264 must be a subset of AMR-WB, GSM, G722, PCMA, PCMU, iLBC, opus, speex"},
    {VideoCodecList::type(), strings({"opus"}), "illegal codecs: opus must be a subset of VP8, VP9, H264", true},
    {DomainList::type(), strings({"example.com", "bad domain"}), "illegal domain: bad domain"},
    {SIPTransportList::type(), strings({"tls", "sctp"}), "illegal value for SIP transport: sctp"},
    {STUNServerAddressList::type(), strings({"s:1", "bad!"}), "illegal STUN server address: bad!", true},
    {ListType::of(Boolean::type()), strings({"true", "sometimes"}), "invalid boolean value: sometimes", true},
};

INSTANTIATE_TEST_SUITE_P(Datatypes, RefusedInputs, ::testing::ValuesIn(kRefused));

// ---- what the table cannot show ----

TEST(Datatypes, ValuesOfTheWrongKindAreTypeErrors) {
    EXPECT_THROW(Text::type()->convert(Value(VList{"a"})), TypeError);
    EXPECT_THROW(Integer::type()->set_state(Value(VList{"1"})), TypeError);
    // Assigning a bare string to a list type is refused, although set_state takes the same string
    // as a list of one item, as a later test shows.
    EXPECT_THROW(SIPTransportList::type()->convert(Value("tls")), TypeError);
    EXPECT_THROW(SIPProxyAddress::type()->convert(Value(5)), TypeError);
    EXPECT_THROW(Boolean::type()->convert(Value(VList{})), TypeError);
}

// A list of lists can be converted but not stored: each inner list has a list as its stored form,
// and get_state takes nothing but strings as members.
TEST(Datatypes, ListStoredFormsAreStringsOnly) {
    auto nested = ListType::of(SIPTransportList::type(), "Nested");
    // Stays outside the try block, so a conversion that fails here cannot be mistaken for the
    // expected refusal by get_state.
    Value value = nested->convert(Value(VList{strings({"tls"})}));
    try {
        nested->get_state(value);
        FAIL();
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "Expected unicode type for list member, got list");
    }
}

// Covers the forms a list can have in a file: one string stands for a list of one item, and the
// empty string for a list of none, not for a list holding an empty text.
TEST(Datatypes, ListsLoadASingleStringAsOneItemAndTheEmptyStringAsNone) {
    EXPECT_EQ(SIPTransportList::type()->set_state(Value("tcp")), strings({"tcp"}));
    EXPECT_EQ(SIPTransportList::type()->set_state(Value("")), Value(VList{}));
    EXPECT_EQ(SIPTransportList::type()->text(strings({"tls", "tcp"})), "tls, tcp");
    // Converts first because text works on converted values: "a" becomes an address with port
    // 3478, and that port then shows in the joined text.
    EXPECT_EQ(STUNServerAddressList::type()->text(STUNServerAddressList::type()->convert(strings({"a", "b"}))),
              "a:3478, b:3478");
}

TEST(Datatypes, AddressesCompareByTheirFieldsAndParseDescriptions) {
    // Two separate objects are compared, so equality has to come from host, port and transport and
    // not from the pointers.
    EXPECT_EQ(Value(std::make_shared<SIPProxyAddress>("p.example.com", 5060, "udp")),
              Value(std::make_shared<SIPProxyAddress>(SIPProxyAddress::parse("p.example.com"))));
    EXPECT_NE(Value(std::make_shared<SIPProxyAddress>("p.example.com")),
              Value(std::make_shared<SIPProxyAddress>("p.example.com", 5061)));
    // Host and port are the same on both sides; the differing class alone makes them unequal.
    EXPECT_NE(Value(std::make_shared<STUNServerAddress>("s", 1)), Value(std::make_shared<EndpointAddress>("s", 1)));
    // A missing description and an empty one both mean no relay, which is a normal result. Text
    // that is present but malformed throws instead, as the proxy check below shows.
    EXPECT_EQ(MSRPRelayAddress::from_description(std::nullopt), std::nullopt);
    EXPECT_EQ(MSRPRelayAddress::from_description(std::string()), std::nullopt);
    auto relay = MSRPRelayAddress::from_description(std::string("relay.example.com"));
    // Must stop the test here, since the lines below dereference the optional.
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->port(), 2855);
    EXPECT_EQ(relay->transport(), "tls");
    EXPECT_EQ(relay->repr(), "MSRPRelayAddress('relay.example.com', port=2855, transport='tls')");
    EXPECT_THROW(SIPProxyAddress::from_description(std::string("bad host")), ValueError);
    EXPECT_EQ(PortRange::parse("50000-50500"), PortRange(50000, 50500));
}

TEST(Datatypes, SIPAddressPartsAndPathExpansion) {
    // The user part is returned as stored, with %40 still escaped.
    EXPECT_EQ(SIPAddress::username("a%40b@example.com"), "a%40b");
    EXPECT_EQ(SIPAddress::domain("a%40b@example.com"), "example.com");
    const char* home = std::getenv("HOME");
    // Building a std::string from a null pointer is undefined, so a missing HOME has to end the
    // test before the next line.
    ASSERT_TRUE(home);
    // The expected path goes through normalize as well, so a HOME with a trailing or doubled slash
    // still compares equal.
    EXPECT_EQ(Path::normalized("~/Downloads"), Path::normalize(std::string(home) + "/Downloads"));
    EXPECT_EQ(Path::normalized("~"), Path::normalize(home));
    // A ~ is expanded only as the whole first component: inside a later one, or followed by a user
    // name, it stays as written.
    EXPECT_EQ(Path::normalized("relative/~x"), "relative/~x");
    EXPECT_EQ(Path::normalized("~other/x"), "~other/x");
}

// The text form puts width before height, so 1920x1080 must give width 1920; str returns that same
// text, and repr names both fields.
TEST(Datatypes, VideoResolutionTextForms) {
    Value r = VideoResolution::type()->convert(Value("1920x1080"));
    auto* resolution = r.as<VideoResolution*>();
    EXPECT_EQ(resolution->width(), 1920);
    EXPECT_EQ(resolution->height(), 1080);
    EXPECT_EQ(r.str(), "1920x1080");
    EXPECT_EQ(r.repr(), "VideoResolution(width=1920, height=1080)");
}

}  // namespace
}  // namespace corvane::configuration::datatypes
