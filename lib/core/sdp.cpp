/*
 * Turns SDP text into session and media stream objects and prints them back. SDPSession::parse()
 * first has belle-sdp check the grammar, then reads the lines itself, handing each value to a
 * small parser that throws SIPCoreError on bad input. Lines before the first m= fill the session,
 * later ones the latest stream. print() writes the fields in the order SDP prescribes, so lines
 * that parse() drops do not come back. Questions about codecs, direction and ICE are answered from
 * the attribute list at each call, with nothing cached.
 */
#include "core/sdp.h"

#include <belle-sip/belle-sdp.h>
#include <belle-sip/belle-sip.h>

#include <chrono>
#include <charconv>
#include <mutex>

#include "core/belle_util.h"
#include "foundation/format.h"
#include "foundation/repr.h"

namespace corvane::core {

namespace {

bool is_direction(std::string_view name) {
    return name == "sendrecv" || name == "sendonly" || name == "recvonly" || name == "inactive";
}

// An empty value prints as a bare flag, "a=sendrecv", without a colon.
std::string print_attributes(const SDPAttributeList& attributes) {
    std::string out;
    for (const auto& a : attributes) {
        out += "a=" + a.name;
        if (!a.value.empty()) out += ":" + a.value;
        out += "\r\n";
    }
    return out;
}

// Writes network type, address type, address, which is not the order of the SDPConnection
// constructor: there the address comes first.
std::string print_connection(const std::optional<SDPConnection>& c) {
    if (!c) return {};
    return "c=" + c->net_type + " " + c->address_type + " " + c->address + "\r\n";
}

std::string print_bandwidth(const std::vector<SDPBandwidthInfo>& info) {
    std::string out;
    for (const auto& b : info) out += "b=" + b.modifier + ":" + std::to_string(b.value) + "\r\n";
    return out;
}

std::string repr_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + corvane::repr(items[i]);
    return out + "]";
}

// Runs of spaces and tabs count as one separator, and blanks at either end give no empty words.
// The views point into `text`, which must outlive them.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// The whole text must be a number: "12" passes, while "12a", "", "+5" and a value too large for N
// fail. After a failure `out` may still have changed ("12a" leaves 12 in it), so use it only when
// the result is true.
template <class N>
bool to_number(std::string_view text, N& out) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

[[noreturn]] void invalid(std::string_view why) { throw SIPCoreError(format("Invalid SDP: %s", why)); }

// The line has the address last and the constructor takes it first, hence words 2, 0, 1.
SDPConnection parse_connection(std::string_view value) {
    auto words = split_words(value);
    if (words.size() != 3) invalid(format("bad connection line %r", value));
    return SDPConnection(std::string(words[2]), std::string(words[0]), std::string(words[1]));
}

// "AS:128" gives modifier "AS" and value 128. A missing colon or a value that is not a number
// throws.
SDPBandwidthInfo parse_bandwidth(std::string_view value) {
    auto colon = value.find(':');
    SDPBandwidthInfo info;
    if (colon == std::string_view::npos || !to_number(value.substr(colon + 1), info.value))
        invalid(format("bad bandwidth line %r", value));
    info.modifier = std::string(value.substr(0, colon));
    return info;
}

// Splits at the first colon only, so a value may hold colons itself. Without a colon the whole
// text is the name, as in "sendrecv".
SDPAttribute parse_attribute(std::string_view value) {
    auto colon = value.find(':');
    if (colon == std::string_view::npos) return SDPAttribute(std::string(value));
    return SDPAttribute(std::string(value.substr(0, colon)), std::string(value.substr(colon + 1)));
}

// "audio 49170/2 RTP/AVP 0 8" gives port 49170, count 2, transport "RTP/AVP" and formats "0" and
// "8". Without a slash the count is 1. Formats stay text because they need not be numbers, and the
// list may be empty.
SDPMediaStream parse_media(std::string_view value) {
    auto words = split_words(value);
    if (words.size() < 3) invalid(format("bad media line %r", value));
    int port = 0, count = 1;
    std::string_view port_text = words[1];
    auto slash = port_text.find('/');
    if (slash != std::string_view::npos) {
        if (!to_number(port_text.substr(slash + 1), count)) invalid(format("bad media line %r", value));
        port_text = port_text.substr(0, slash);
    }
    if (!to_number(port_text, port) || port < 0 || port > 65535) invalid(format("bad media line %r", value));
    std::vector<std::string> formats;
    for (std::size_t i = 3; i < words.size(); ++i) formats.emplace_back(words[i]);
    return SDPMediaStream(std::string(words[0]), port, std::string(words[2]), std::move(formats), std::nullopt, {},
                          {}, count);
}

// belle-sdp checks the grammar; the fields are read from the lines themselves, since
// belle-sdp keeps neither 64-bit origin numbers nor non-numeric formats ("*" of MSRP).
// Its parser is one shared instance that two threads must not run at once.
void check_grammar(std::string_view text) {
    static std::mutex parser_lock;
    std::lock_guard lock(parser_lock);
    // Declared after the lock, so it is destroyed first, while the parser is still locked.
    ObjectPool pool;
    // The parser wants a string ending in NUL, which a string_view does not promise.
    std::string copy(text);
    auto* parsed = belle_sdp_session_description_parse(copy.c_str());
    if (!parsed) invalid("the session description does not parse");
    // Only success or failure matters here. The parsed object starts unowned, so taking a
    // reference and dropping it frees it.
    belle_sip_object_ref(parsed);
    belle_sip_object_unref(parsed);
}

}  // namespace

// nullopt means the attribute is absent; a flag attribute that is present gives an empty string.
// contains() relies on that difference.
std::optional<std::string> SDPAttributeList::getfirst(std::string_view name) const {
    for (const auto& a : items_)
        if (a.name == name) return a.value;
    return std::nullopt;
}

// Keeps the order of the list, which lets codec_list() take the first match.
std::vector<std::string> SDPAttributeList::getall(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& a : items_)
        if (a.name == name) out.push_back(a.value);
    return out;
}

bool SDPAttributeList::contains(std::string_view name) const { return getfirst(name).has_value(); }

// Removes every attribute of that name, and does nothing when there is none.
void SDPAttributeList::remove(std::string_view name) {
    std::erase_if(items_, [&](const SDPAttribute& a) { return a.name == name; });
}

std::string SDPAttribute::repr() const { return format("SDPAttribute(%r, %r)", name, value); }

// An object of another type compares unequal rather than throwing.
bool SDPAttribute::equals(const Object& other) const {
    auto* o = dynamic_cast<const SDPAttribute*>(&other);
    return o && *o == *this;
}

std::string SDPConnection::repr() const {
    return format("SDPConnection(%r, %r, %r)", address, net_type, address_type);
}

bool SDPConnection::equals(const Object& other) const {
    auto* o = dynamic_cast<const SDPConnection*>(&other);
    return o && *o == *this;
}

SDPMediaStream::SDPMediaStream(std::string media, int port, std::string transport, std::vector<std::string> formats,
                               std::optional<SDPConnection> connection, SDPAttributeList attributes,
                               std::vector<SDPBandwidthInfo> bandwidth_info, int port_count)
    : media(std::move(media)),
      port(port),
      transport(std::move(transport)),
      port_count(port_count),
      formats(std::move(formats)),
      connection(std::move(connection)),
      attributes(std::move(attributes)),
      bandwidth_info(std::move(bandwidth_info)) {}

// Builds one entry per numeric format, in the order of the m= line, which is the order of
// preference. Name and rate come from the matching rtpmap, else from the table of static payload
// types. A number found in neither place is left out, so the result can be shorter than `formats`.
std::vector<SDPCodec> SDPMediaStream::codec_list() const {
    struct Static {
        int pt;
        const char* name;
        int rate;
    };
    static const Static statics[] = {{0, "PCMU", 8000},  {3, "GSM", 8000},   {4, "G723", 8000}, {8, "PCMA", 8000},
                                     {9, "G722", 8000},  {13, "CN", 8000},   {18, "G729", 8000},
                                     {26, "JPEG", 90000}, {31, "H261", 90000}, {34, "H263", 90000}};
    std::vector<SDPCodec> codecs;
    for (const auto& f : formats) {
        SDPCodec codec;
        if (!to_number(std::string_view(f), codec.payload_type)) continue;
        bool known = false;
        for (const auto& value : attributes.getall("rtpmap")) {
            auto words = split_words(value);
            int pt;
            // The order of the tests matters: pt has a value only once to_number() has succeeded.
            if (words.size() < 2 || !to_number(words[0], pt) || pt != codec.payload_type) continue;
            std::string_view encoding = words[1];
            auto s1 = encoding.find('/');
            // "96 opus/48000/2" gives name "opus", rate 48000 and channels "2". With no slash the
            // whole word is the name and the rate keeps its default.
            codec.name = std::string(encoding.substr(0, s1));
            if (s1 != std::string_view::npos) {
                std::string_view rest = encoding.substr(s1 + 1);
                auto s2 = rest.find('/');
                to_number(rest.substr(0, s2), codec.rate);
                if (s2 != std::string_view::npos) codec.channels = std::string(rest.substr(s2 + 1));
            }
            known = true;
            break;
        }
        // Reached only without an rtpmap, so a peer's own mapping of a static number wins over the
        // table. Format "8" alone gives PCMA at 8000.
        if (!known) {
            for (const auto& s : statics) {
                if (s.pt == codec.payload_type) {
                    codec.name = s.name;
                    codec.rate = s.rate;
                    known = true;
                }
            }
        }
        if (!known) continue;
        // The first fmtp for this payload type counts. Everything after the first space is kept as
        // one string, so parameters that contain spaces survive.
        for (const auto& value : attributes.getall("fmtp")) {
            auto space = value.find(' ');
            int pt;
            if (space != std::string::npos && to_number(std::string_view(value).substr(0, space), pt) &&
                pt == codec.payload_type) {
                codec.parameters = value.substr(space + 1);
                break;
            }
        }
        codecs.push_back(std::move(codec));
    }
    return codecs;
}

// The first direction attribute wins, and without one SDP's default "sendrecv" holds. Only the
// stream's own attributes are read, not those of the session.
std::string SDPMediaStream::direction() const {
    for (const auto& a : attributes)
        if (is_direction(a.name)) return a.name;
    return "sendrecv";
}

// The name is checked before anything is removed, so a bad one leaves the stream as it was.
// Removing all four names first leaves exactly one direction, now at the end of the list.
void SDPMediaStream::set_direction(std::string_view direction) {
    if (!is_direction(direction)) throw ValueError(format("invalid direction: %r", direction));
    for (const char* name : {"sendrecv", "sendonly", "recvonly", "inactive"}) attributes.remove(name);
    attributes.append(SDPAttribute(std::string(direction)));
}

// ICE needs both the user fragment and the password. The session has the same test for its own
// level, and neither looks at the other.
bool SDPMediaStream::has_ice_attributes() const {
    return attributes.contains("ice-pwd") && attributes.contains("ice-ufrag");
}

bool SDPMediaStream::has_ice_candidates() const { return attributes.contains("candidate"); }

// Port 0 marks a stream as refused or switched off. Media, transport and formats stay, because the
// m= line must keep its place for offer and answer to match up line by line.
void SDPMediaStream::disable() {
    port = 0;
    attributes.clear();
    bandwidth_info.clear();
}

// SDP fixes the order m, c, b, a within a stream. The port count shows only above 1, so "49170/1"
// comes back as "49170".
std::string SDPMediaStream::print() const {
    std::string out = "m=" + media + " " + std::to_string(port);
    if (port_count > 1) out += "/" + std::to_string(port_count);
    out += " " + transport;
    for (const auto& f : formats) out += " " + f;
    out += "\r\n";
    out += print_connection(connection);
    out += print_bandwidth(bandwidth_info);
    out += print_attributes(attributes);
    return out;
}

std::string SDPMediaStream::repr() const {
    return format("SDPMediaStream(%r, %d, %r, formats=%s, connection=%s, attributes=%d)", media, port, transport,
                  repr_list(formats), connection ? connection->repr() : "None",
                  static_cast<std::int64_t>(attributes.size()));
}

// Compares every field; formats in another order make two streams unequal.
bool operator==(const SDPMediaStream& a, const SDPMediaStream& b) {
    return a.media == b.media && a.port == b.port && a.transport == b.transport && a.port_count == b.port_count &&
           a.formats == b.formats && a.connection == b.connection && a.attributes == b.attributes &&
           a.bandwidth_info == b.bandwidth_info;
}

bool SDPMediaStream::equals(const Object& other) const {
    auto* o = dynamic_cast<const SDPMediaStream*>(&other);
    return o && *o == *this;
}

namespace {
// Whole seconds only: two calls within the same second give the same number.
std::uint64_t clock_number() {
    using namespace std::chrono;
    // Seconds of the NTP era: the Unix epoch is 2208988800 s after it.
    return static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count()) +
           2208988800ULL;
}
}  // namespace

// The clock is used only for an id or version left out; an explicit 0 is kept. The class does not
// raise the version when a field changes, so whoever alters a session to send it again must do so.
SDPSession::SDPSession(std::string address, std::optional<std::uint64_t> id, std::optional<std::uint64_t> version,
                       std::string user, std::string net_type, std::string address_type, std::string name,
                       std::optional<SDPConnection> connection, std::int64_t start_time, std::int64_t stop_time,
                       SDPAttributeList attributes, std::vector<SDPBandwidthInfo> bandwidth_info,
                       std::vector<SDPMediaStream> media)
    : address(std::move(address)),
      id(id ? *id : clock_number()),
      version(version ? *version : clock_number()),
      user(std::move(user)),
      net_type(std::move(net_type)),
      address_type(std::move(address_type)),
      name(std::move(name)),
      connection(std::move(connection)),
      start_time(start_time),
      stop_time(stop_time),
      attributes(std::move(attributes)),
      bandwidth_info(std::move(bandwidth_info)),
      media(std::move(media)) {}

bool SDPSession::has_ice_attributes() const {
    return attributes.contains("ice-pwd") && attributes.contains("ice-ufrag");
}

// Accepts LF and CRLF line ends, a last line without one, and blank lines. When an o=, s=, t= or
// same-level c= line repeats, the last one wins, while b= and a= lines add up. Any error throws,
// so no half-filled session gets out.
SDPSession SDPSession::parse(std::string_view text) {
    check_grammar(text);
    // Placeholder values, replaced by the o= line, which is required below.
    SDPSession session("0.0.0.0", 0, 0);
    bool have_origin = false, have_time = false;
    // Null while session-level lines are read; from the first m= on, the stream that c=, b= and a=
    // lines belong to.
    SDPMediaStream* current = nullptr;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol == std::string_view::npos ? text.size() : eol + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (line.size() < 2 || line[1] != '=') invalid(format("bad line %r", line));
        char type = line[0];
        std::string_view value = line.substr(2);
        switch (type) {
            case 'v':
                if (value != "0") invalid(format("unsupported version %r", value));
                break;
            case 'o': {
                auto words = split_words(value);
                // Exactly six words: user, id, version, network type, address type, address. The
                // numbers go straight into the 64-bit fields.
                if (words.size() != 6 || !to_number(words[1], session.id) || !to_number(words[2], session.version))
                    invalid(format("bad origin line %r", value));
                session.user = std::string(words[0]);
                session.net_type = std::string(words[3]);
                session.address_type = std::string(words[4]);
                session.address = std::string(words[5]);
                have_origin = true;
                break;
            }
            case 's':
                session.name = std::string(value);
                break;
            case 'c':
                if (current)
                    current->connection = parse_connection(value);
                else
                    session.connection = parse_connection(value);
                break;
            case 'b':
                (current ? current->bandwidth_info : session.bandwidth_info).push_back(parse_bandwidth(value));
                break;
            case 't': {
                auto words = split_words(value);
                if (words.size() != 2 || !to_number(words[0], session.start_time) ||
                    !to_number(words[1], session.stop_time))
                    invalid(format("bad time line %r", value));
                have_time = true;
                break;
            }
            case 'a':
                (current ? current->attributes : session.attributes).append(parse_attribute(value));
                break;
            case 'm':
                session.media.push_back(parse_media(value));
                // Taken anew after each push_back(), since a growing vector moves its streams and
                // would leave the old pointer dangling.
                current = &session.media.back();
                break;
            default:
                break;  // i=, u=, e=, p=, r=, z=, k=: kept by nobody
        }
    }
    // Without this check the placeholder address and ids would pass for the peer's.
    if (!have_origin) invalid("no origin line");
    if (!have_time) invalid("no time line");
    return session;
}

// The order v, o, s, c, b, t, a, then the streams is fixed by SDP. It also keeps session
// attributes ahead of the first m=, after which they would read as the stream's.
std::string SDPSession::print() const {
    std::string out = "v=0\r\n";
    out += "o=" + user + " " + std::to_string(id) + " " + std::to_string(version) + " " + net_type + " " +
           address_type + " " + address + "\r\n";
    // SDP wants a non-empty s= value, so an empty name goes out as one space. parse() returns that
    // space, so such a session does not equal its own round trip.
    out += "s=" + (name.empty() ? std::string(" ") : name) + "\r\n";
    out += print_connection(connection);
    out += print_bandwidth(bandwidth_info);
    out += "t=" + std::to_string(start_time) + " " + std::to_string(stop_time) + "\r\n";
    out += print_attributes(attributes);
    for (const auto& m : media) out += m.print();
    return out;
}

// The id and version go in as text, which keeps the full unsigned 64-bit range.
std::string SDPSession::repr() const {
    return format("SDPSession(%r, id=%s, version=%s, name=%r, connection=%s, media=%d)", address, std::to_string(id),
                  std::to_string(version), name, connection ? connection->repr() : "None",
                  static_cast<std::int64_t>(media.size()));
}

// The id and version count too, so two sessions with the same media but another version are
// unequal.
bool operator==(const SDPSession& a, const SDPSession& b) {
    return a.address == b.address && a.id == b.id && a.version == b.version && a.user == b.user &&
           a.net_type == b.net_type && a.address_type == b.address_type && a.name == b.name &&
           a.connection == b.connection && a.start_time == b.start_time && a.stop_time == b.stop_time &&
           a.attributes == b.attributes && a.bandwidth_info == b.bandwidth_info && a.media == b.media;
}

bool SDPSession::equals(const Object& other) const {
    auto* o = dynamic_cast<const SDPSession*>(&other);
    return o && *o == *this;
}

}  // namespace corvane::core
