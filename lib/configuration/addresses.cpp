// The structured datatypes: port ranges, network addresses and video resolutions.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "configuration/datatypes.h"
#include "foundation/format.h"

namespace corvane::configuration::datatypes {

namespace {

// Marked as never returning, so the conversions below can end in this call without a return
// statement.
[[noreturn]] void wrong_kind(const char* wanted, const Value& value) {
    throw TypeError(format("expected %s, got %s", wanted, value.type_name()));
}

// A value type whose values are immutable objects of class T.
template <class T>
class ObjectType : public Datatype {
public:
    using Datatype::Datatype;

protected:
    // Where held answers null for a value of another kind, this throws, so callers may use the
    // reference without a test. The reference points into the object the value holds and must not
    // outlive it.
    static const T& object(const Value& value) {
        auto* o = value.is_object() ? value.as_object().template as<T>() : nullptr;
        if (!o) wrong_kind(short_type_name(typeid(T)).c_str(), value);
        return *o;
    }
    static const T* held(const Value& value) { return value.is_object() ? value.as_object().template as<T>() : nullptr; }
};

// Objects with a stored form of their own, loaded through T::parse.
template <class T>
class ParsedObjectType : public ObjectType<T> {
public:
    using ObjectType<T>::ObjectType;

    // Base members are reached through this-> because the base class depends on T, and a bare name
    // would not be looked up in it.
    Value get_state(const Value& value) const override { return Value(this->object(value).get_state()); }
    // Loading is stricter than assigning: only a string is taken, while convert also accepts ready
    // objects.
    Value set_state(const Value& stored) const override {
        if (!stored.is_string()) wrong_kind("str", stored);
        return Value(std::make_shared<T>(T::parse(stored.as_string())));
    }
};

// Assigning a plain text to an address setting gives the host alone.
template <class T>
class AddressType final : public ParsedObjectType<T> {
public:
    using ParsedObjectType<T>::ParsedObjectType;

    // The whole text becomes the host, with port and transport left to the defaults of the kind: a
    // host name assigned to a SIPProxyAddress setting gets port 5060 and transport udp. T::parse
    // is not involved here, only in set_state.
    Value convert(const Value& value) const override {
        if (this->held(value)) return value;
        if (value.is_string()) return Value(std::make_shared<T>(value.as_string()));
        wrong_kind(this->name().c_str(), value);
    }
};

// The two integers of a value given as a list of two; null for any other value.
std::optional<std::pair<std::int64_t, std::int64_t>> integer_pair(const Value& value) {
    // A null result speaks only of the shape of the list. The items go to to_integer whatever
    // their kind.
    if (!value.is_list() || value.as_list().size() != 2) return std::nullopt;
    // Converted in a statement of its own so that the first item is handled before the second; C++
    // leaves the order of evaluation of call arguments open.
    std::int64_t first = to_integer(value.as_list()[0]);
    return std::make_pair(first, to_integer(value.as_list()[1]));
}

// Returns the port unchanged so that the check can stand in an initializer list. With zero_allowed
// false the range is 1 to 65535, otherwise 0 to 65535.
std::int64_t checked_port(std::int64_t port, bool zero_allowed) {
    if (port < 0 || port > 65535) throw ValueError(format("illegal port value: %s", port));
    if (port == 0 && !zero_allowed) throw ValueError("illegal port value: 0");
    return port;
}

}  // namespace

// ---- port ranges ----

PortRange::PortRange(std::int64_t start, std::int64_t end)
    : start_(checked_port(start, false)), end_(checked_port(end, false)) {
    // Equal ends pass, so 5000-5000 is a range, while 6000-5000 throws.
    if (start_ > end_) {
        throw ValueError(format("illegal port range: start port (%d) cannot be larger than end port (%d)", start_, end_));
    }
}

// Exactly one dash is required: "5000-6000" splits into 5000 and 6000, but "-1-5" has two dashes
// and is refused before any number is read. Limits and order are left to the constructor.
PortRange PortRange::parse(std::string_view text) {
    std::size_t dash = text.find('-');
    if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos) {
        throw ValueError(format("illegal port range: %s", text));
    }
    std::int64_t start = to_integer(Value(text.substr(0, dash)));
    return PortRange(start, to_integer(Value(text.substr(dash + 1))));
}

// Can be read back by parse, since the constructor admits no negative port that would bring in a
// second dash.
std::string PortRange::get_state() const { return format("%d-%d", start_, end_); }

std::string PortRange::repr() const { return format("%s(start=%d, end=%d)", type_name(), start_, end_); }

// The cast of a pointer gives null for an object of another class, so such a comparison is false
// and does not throw.
bool PortRange::equals(const Object& other) const {
    auto* r = dynamic_cast<const PortRange*>(&other);
    return r && r->start_ == start_ && r->end_ == end_;
}

namespace {
class PortRangeType final : public ParsedObjectType<PortRange> {
public:
    PortRangeType() : ParsedObjectType("PortRange") {}
    // A ready range is passed on as it is; "5000-6000" and the list [5000, 6000] give equal
    // objects, both checked by the constructor. Unlike an address setting, a text is parsed in
    // full here.
    Value convert(const Value& value) const override {
        if (held(value)) return value;
        if (value.is_string()) return Value(std::make_shared<PortRange>(PortRange::parse(value.as_string())));
        if (auto pair = integer_pair(value)) return Value(std::make_shared<PortRange>(pair->first, pair->second));
        wrong_kind("PortRange", value);
    }
};
}  // namespace

const DatatypePtr& PortRange::type() {
    // Made on the first call and shared from then on. Initialization of a function-local static is
    // thread-safe and does not depend on the order in which source files are initialized.
    static const DatatypePtr t = std::make_shared<PortRangeType>();
    return t;
}

// ---- network addresses ----

struct NetworkAddress::Kind {
    const char* name;
    // Refuses a stored text that does not have the form, and, for the IP-only kind, a host
    // that is no IP address.
    const char* message;
    // Used when no port is given, and checked like a given one. A default of 0 with zero_port
    // false therefore makes the port mandatory.
    std::int64_t default_port;
    bool zero_port;
    // Selects the host check: IPAddress when true, Hostname when false.
    bool ip_host;
    // Null for kinds without a transport.
    const DatatypePtr* transport_type;
    // Read only when transport_type is set.
    const char* default_transport;
};

// Host, port and transport are checked in this order, so the first bad one decides the error. The
// kind is kept by address and must outlive the object, which the static kinds of the derived
// classes do. For a kind without a transport type the transport argument is not looked at and
// transport_ stays empty.
NetworkAddress::NetworkAddress(const Kind& kind, std::string host, std::optional<std::int64_t> port,
                               std::optional<std::string> transport)
    : kind_(&kind), host_(std::move(host)) {
    if (kind.ip_host) {
        if (!IPAddress::valid(host_)) throw ValueError(format(kind.message, host_));
    } else {
        // What is kept is the result of the Hostname conversion, not the text as given.
        host_ = Hostname::type()->convert(Value(host_)).as_string();
    }
    port_ = checked_port(port.value_or(kind.default_port), kind.zero_port);
    if (kind.transport_type) {
        transport_ = (*kind.transport_type)->convert(Value(transport.value_or(kind.default_transport))).as_string();
    }
}

// Takes the text apart from left to right, with i at the first octet not yet consumed. For
// SIPProxyAddress, "host:5061;transport=tls" gives the host, 5061 and "tls". Parts that are absent
// are left for the constructor to fill from the kind.
NetworkAddress::Parts NetworkAddress::split(const Kind& kind, std::string_view text) {
    auto refuse = [&] { return ValueError(format(kind.message, text)); };
    // The host runs up to the first octet outside this set. The cast matters because std::isalnum
    // is undefined for negative char values.
    std::size_t i = 0;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-' || text[i] == '_' || text[i] == '.')) ++i;
    Parts parts;
    parts.host = std::string(text.substr(0, i));
    if (!(kind.ip_host ? IPAddress::valid(parts.host) : Hostname::valid(parts.host))) throw refuse();
    if (i < text.size() && text[i] == ':') {
        std::size_t start = ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        // A colon needs at least one digit after it, so "host:" is refused although "host" has a
        // valid form.
        if (i == start) throw refuse();
        // Nine digits cannot overflow the conversion below. The count includes leading zeros. A
        // shorter number beyond the range, such as 70000, passes here and is refused by
        // checked_port.
        std::string_view digits = text.substr(start, i - start);
        // A number too long for any port is refused as a port above 65535 is.
        if (digits.size() > 9) throw ValueError(format("illegal port value: %s", digits));
        parts.port = std::strtoll(std::string(digits).c_str(), nullptr, 10);
    }
    constexpr std::string_view marker = ";transport=";
    // With nothing after the marker, or for a kind without transports, this does not match and the
    // text is refused as having a remainder. Whether the name is a known transport is decided by
    // the constructor.
    if (kind.transport_type && text.substr(i, marker.size()) == marker && text.size() > i + marker.size()) {
        parts.transport = std::string(text.substr(i + marker.size()));
        i = text.size();
    }
    if (i != text.size()) throw refuse();
    return parts;
}

// The port is written even when it equals the default, so a stored address keeps its port should
// the default change.
std::string NetworkAddress::get_state() const {
    if (transport_.empty()) return format("%s:%d", host_, port_);
    return format("%s:%d;transport=%s", host_, port_, transport_);
}

std::string NetworkAddress::repr() const {
    if (transport_.empty()) return format("%s(%r, port=%d)", type_name(), host_, port_);
    return format("%s(%r, port=%d, transport=%r)", type_name(), host_, port_, transport_);
}

// Comparing kinds by address works because each class has a single static Kind. An EndpointAddress
// and a STUNServerAddress with the same host and port are thus unequal.
bool NetworkAddress::equals(const Object& other) const {
    auto* a = dynamic_cast<const NetworkAddress*>(&other);
    return a && a->kind_ == kind_ && a->host_ == host_ && a->port_ == port_ && a->transport_ == transport_;
}

// Supplies the members that differ between address classes only by their Kind. The arguments after
// Name fill Kind in the order of its fields, so a field added there needs a value at the same
// place in each use below. In from_description a null or empty text means no address, while a
// malformed one throws.
#define CORVANE_ADDRESS_DEFINITIONS(Name, ...)                                                                    \
    const NetworkAddress::Kind& Name::kind() {                                                                    \
        static const Kind k{__VA_ARGS__};                                                                         \
        return k;                                                                                                 \
    }                                                                                                             \
    Name::Name(std::string host, std::optional<std::int64_t> port, std::optional<std::string> transport)         \
        : NetworkAddress(kind(), std::move(host), port, std::move(transport)) {}                                  \
    Name Name::parse(std::string_view text) {                                                                     \
        Parts parts = split(kind(), text);                                                                        \
        return Name(std::move(parts.host), parts.port, std::move(parts.transport));                               \
    }                                                                                                             \
    std::optional<Name> Name::from_description(const std::optional<std::string>& text) {                         \
        if (!text || text->empty()) return std::nullopt;                                                          \
        return parse(*text);                                                                                      \
    }                                                                                                             \
    std::int64_t Name::default_port() { return kind().default_port; }                                             \
    const DatatypePtr& Name::type() {                                                                             \
        static const DatatypePtr t = std::make_shared<AddressType<Name>>(#Name);                                  \
        return t;                                                                                                 \
    }

// Default 0 with zero refused: both endpoint kinds need an explicit port, and a host alone ends in
// "illegal port value: 0". The MSRP and STUN kinds accept 0 when it is given.
CORVANE_ADDRESS_DEFINITIONS(EndpointAddress, "EndpointAddress", "illegal endpoint address: %s", 0, false, false, nullptr, "")
CORVANE_ADDRESS_DEFINITIONS(EndpointIPAddress, "EndpointIPAddress", "illegal value: %s, must be an IP address", 0, false,
                            true, nullptr, "")
CORVANE_ADDRESS_DEFINITIONS(MSRPRelayAddress, "MSRPRelayAddress", "illegal MSRP relay address: %s", 2855, true, false,
                            &MSRPTransport::type(), "tls")
CORVANE_ADDRESS_DEFINITIONS(SIPProxyAddress, "SIPProxyAddress", "illegal SIP proxy address: %s", 5060, false, false,
                            &SIPTransport::type(), "udp")
CORVANE_ADDRESS_DEFINITIONS(STUNServerAddress, "STUNServerAddress", "illegal STUN server address: %s", 3478, true, false,
                            nullptr, "")

#undef CORVANE_ADDRESS_DEFINITIONS

// ---- video resolutions ----

std::string VideoResolution::str() const { return format("%dx%d", width_, height_); }

std::string VideoResolution::repr() const { return format("%s(width=%d, height=%d)", type_name(), width_, height_); }

bool VideoResolution::equals(const Object& other) const {
    auto* r = dynamic_cast<const VideoResolution*>(&other);
    return r && r->width_ == width_ && r->height_ == height_;
}

namespace {
class VideoResolutionType final : public ObjectType<VideoResolution> {
public:
    VideoResolutionType() : ObjectType("VideoResolution") {}

    // The list [1280, 720] and the text "1280x720" give equal objects. Only a lowercase x
    // separates, and it must occur once.
    Value convert(const Value& value) const override {
        if (held(value)) return value;
        if (auto pair = integer_pair(value)) return Value(std::make_shared<VideoResolution>(pair->first, pair->second));
        if (value.is_string()) {
            const std::string& text = value.as_string();
            std::size_t x = text.find('x');
            if (x == std::string::npos || text.find('x', x + 1) != std::string::npos) {
                throw ValueError(format("invalid video resolution: %r", text));
            }
            std::int64_t width = to_integer(Value(text.substr(0, x)));
            return Value(std::make_shared<VideoResolution>(width, to_integer(Value(text.substr(x + 1)))));
        }
        // Other kinds end in a ValueError here, not in the TypeError that the port range and
        // address types throw.
        throw ValueError(format("invalid value: %r", value));
    }
    // Stored as its text form and loaded through the conversion.
    Value get_state(const Value& value) const override { return Value(object(value).str()); }
    // The test is needed because convert alone would also let a list or a ready object through.
    Value set_state(const Value& stored) const override {
        if (!stored.is_string()) wrong_kind("str", stored);
        return convert(stored);
    }
};
}  // namespace

const DatatypePtr& VideoResolution::type() {
    static const DatatypePtr t = std::make_shared<VideoResolutionType>();
    return t;
}

}  // namespace corvane::configuration::datatypes
