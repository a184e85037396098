// The value types of settings: validated scalars, structured addresses and ranges, lists.
//
// Each type is reached as `T::type()`; its conversion is what the settings model and the
// preferences window use to check a value, and its refusals are value errors with the
// messages the user sees.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/datatype.h"
#include "foundation/object.h"

namespace corvane::configuration::datatypes {

// ---- validated scalars: integers ----

// "non-negative int expected, found %d"
struct NonNegativeInteger {
    static const DatatypePtr& type();
};
// "positive int expected, found %d"
struct PositiveInteger {
    static const DatatypePtr& type();
};
// 0 to 5: "expected an integer number between 0 and 5, found %d"
struct PJSIPLogLevel {
    static const DatatypePtr& type();
};
// "illegal sample rate: %d"
struct SampleRate {
    static constexpr std::array<std::int64_t, 4> valid_values{16000, 32000, 44100, 48000};
    static const DatatypePtr& type();
};
// 0 to 65535, 0 letting the system choose: "illegal port value: %s"
struct Port {
    static const DatatypePtr& type();
};

// ---- validated scalars: texts ----

// "*", or one "/" with something other than "*" before it: "illegal content-type: %s"
struct ContentType {
    static const DatatypePtr& type();
};
// Decimal digits not starting with "0": "illegal country code: %s"
struct CountryCode {
    static const DatatypePtr& type();
};
// "user@domain"; every "@" but the last becomes "%40"; the domain a valid host name:
// "illegal SIP address: %s, must be in user@domain format"
struct SIPAddress {
    static const DatatypePtr& type();
    static std::string username(std::string_view address);
    static std::string domain(std::string_view address);
};
// "baseline", "main" or "high" in any letter case, kept in lower case
struct H264Profile {
    static constexpr std::array<const char*, 3> valid_values{"baseline", "main", "high"};
    static const DatatypePtr& type();
};
// A dotted quad of one to three digits per group, or dot-separated labels of letters,
// digits, "-" and "_": "illegal hostname or ip address: %s"
struct Hostname {
    static const DatatypePtr& type();
    static bool valid(std::string_view text);
};
// Four dot-separated groups of one to three digits: "illegal IP address: %s"
struct IPAddress {
    static const DatatypePtr& type();
    static bool valid(std::string_view text);
};
// An http or https URL without parameters, query or fragment, with a valid host and a port
// from 1 to 65535 when given.
struct XCAPRoot {
    static const DatatypePtr& type();
};
// "relay" or "acm": "illegal value for MSRP NAT model: %s"
struct MSRPConnectionModel {
    static constexpr std::array<const char*, 2> available_values{"relay", "acm"};
    static const DatatypePtr& type();
};
// "tls" or "tcp": "illegal value for MSRP transport: %s"
struct MSRPTransport {
    static constexpr std::array<const char*, 2> available_values{"tls", "tcp"};
    static const DatatypePtr& type();
};
// "udp", "tcp" or "tls": "illegal value for SIP transport: %s"
struct SIPTransport {
    static constexpr std::array<const char*, 3> available_values{"udp", "tcp", "tls"};
    static const DatatypePtr& type();
};
// "illegal value for SRTP key negotiation: %s"
struct SRTPKeyNegotiation {
    static constexpr std::array<const char*, 4> available_values{"opportunistic", "sdes_optional", "sdes_mandatory", "zrtp"};
    static const DatatypePtr& type();
};
// Any path, normalised: repeated separators and "." removed, ".." taking the name before
// it, no trailing separator, "." for nothing.
struct Path {
    static const DatatypePtr& type();
    static std::string normalize(std::string_view path);
    // The path with a leading "~" replaced by the user's home directory; others unchanged.
    static std::string normalized(std::string_view path);
};

// ---- structured values ----

// A range of ports, neither end 0, the start not above the end; stored "%d-%d".
class PortRange final : public Object {
public:
    PortRange(std::int64_t start, std::int64_t end);
    std::int64_t start() const { return start_; }
    std::int64_t end() const { return end_; }

    static const DatatypePtr& type();
    static PortRange parse(std::string_view text);
    std::string get_state() const;

    std::string str() const override { return get_state(); }
    std::string repr() const override;
    bool equals(const Object& other) const override;
    friend bool operator==(const PortRange& a, const PortRange& b) { return a.equals(b); }

private:
    std::int64_t start_;
    std::int64_t end_;
};

// The shared form of the address types: a host, a port and, for some, a transport.
class NetworkAddress : public Object {
public:
    const std::string& host() const { return host_; }
    std::int64_t port() const { return port_; }
    // Empty for the types without a transport.
    const std::string& transport() const { return transport_; }

    // "%s:%d" or "%s:%d;transport=%s".
    std::string get_state() const;
    std::string str() const override { return get_state(); }
    std::string repr() const override;
    bool equals(const Object& other) const override;
    friend bool operator==(const NetworkAddress& a, const NetworkAddress& b) { return a.equals(b); }

    struct Kind;

protected:
    NetworkAddress(const Kind& kind, std::string host, std::optional<std::int64_t> port,
                   std::optional<std::string> transport);
    // The parts of a stored text: host, port and transport, absent ones null; ValueError
    // with the kind's message when the text does not have the form.
    struct Parts {
        std::string host;
        std::optional<std::int64_t> port;
        std::optional<std::string> transport;
    };
    static Parts split(const Kind& kind, std::string_view text);

private:
    const Kind* kind_;
    std::string host_;
    std::int64_t port_;
    std::string transport_;
};

#define CORVANE_ADDRESS_TYPE(Name)                                                                    \
    class Name final : public NetworkAddress {                                                        \
    public:                                                                                           \
        explicit Name(std::string host, std::optional<std::int64_t> port = std::nullopt,             \
                      std::optional<std::string> transport = std::nullopt);                          \
        static const DatatypePtr& type();                                                             \
        /* Parses the stored form; ValueError with the type's message. */                           \
        static Name parse(std::string_view text);                                                     \
        /* Null for an empty or null text, else as parse. */                                         \
        static std::optional<Name> from_description(const std::optional<std::string>& text);         \
        static const Kind& kind();                                                                    \
        /* The port of an address given without one. */                                             \
        static std::int64_t default_port();                                                           \
    }

// Host and port, the port given and not 0: "illegal endpoint address: %s"
CORVANE_ADDRESS_TYPE(EndpointAddress);
// As EndpointAddress with an IP address: "illegal value: %s, must be an IP address"
CORVANE_ADDRESS_TYPE(EndpointIPAddress);
// Port 2855 and transport "tls" unless given; port 0 accepted: "illegal MSRP relay address: %s"
CORVANE_ADDRESS_TYPE(MSRPRelayAddress);
// Port 5060 and transport "udp" unless given; port 0 refused: "illegal SIP proxy address: %s"
CORVANE_ADDRESS_TYPE(SIPProxyAddress);
// Port 3478 unless given; port 0 accepted: "illegal STUN server address: %s"
CORVANE_ADDRESS_TYPE(STUNServerAddress);

#undef CORVANE_ADDRESS_TYPE

// Width and height; made from a pair or from "WxH"; stored as its text form "%dx%d".
class VideoResolution final : public Object {
public:
    VideoResolution(std::int64_t width, std::int64_t height) : width_(width), height_(height) {}
    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }

    static const DatatypePtr& type();

    std::string str() const override;
    std::string repr() const override;
    bool equals(const Object& other) const override;
    friend bool operator==(const VideoResolution& a, const VideoResolution& b) { return a.equals(b); }

private:
    std::int64_t width_;
    std::int64_t height_;
};

// ---- lists ----

// A list of elements of one type (text unless given): stored as the list of the elements'
// stored forms, shown as their text forms joined by ", ". A stored string loads as a list of
// one, the empty string as the empty list.
class ListType : public Datatype {
public:
    ListType(std::string name, DatatypePtr element);
    // A list type over the element type ("List" of texts when none is given: texts()).
    static DatatypePtr of(DatatypePtr element, std::string name = "List");
    static const DatatypePtr& texts();
    const DatatypePtr& element() const { return element_; }

    Value convert(const Value& value) const override;
    Value get_state(const Value& value) const override;
    Value set_state(const Value& stored) const override;
    std::string text(const Value& value) const override;

protected:
    // Checks the whole list once its elements are converted.
    virtual void check(const corvane::List&) const {}

private:
    DatatypePtr element_;
};

struct ContentTypeList {
    static const DatatypePtr& type();
};
// Names among the available ones, in the order given, repeats allowed:
// "illegal codecs: %s must be a subset of %s".
struct CodecList {
    static DatatypePtr make(std::string name, std::vector<std::string> available_values);
};
struct AudioCodecList {
    static constexpr std::array<const char*, 8> available_values{"AMR-WB", "GSM", "G722", "PCMA", "PCMU", "iLBC", "opus", "speex"};
    static const DatatypePtr& type();
};
struct VideoCodecList {
    static constexpr std::array<const char*, 3> available_values{"VP8", "VP9", "H264"};
    static const DatatypePtr& type();
};
// Domains: dot-separated labels of letters, digits, "-" and "_": "illegal domain: %s"
struct DomainList {
    static const DatatypePtr& type();
};
struct SIPTransportList {
    static constexpr std::array<const char*, 3> available_values{"udp", "tcp", "tls"};
    static const DatatypePtr& type();
};
struct STUNServerAddressList {
    static const DatatypePtr& type();
};

}  // namespace corvane::configuration::datatypes
