/*
 * Converts SIP values between wire text, belle-sip objects and the plain value types of the core.
 * Addresses and URIs are parsed by belle-sip and then copied field by field into SIPURI and the
 * address headers, while Replaces, Refer-To and Reason are split by the small text helpers at the
 * top. Printing is done here by str() and body(), and uri_to_belle() relies on that printed form
 * to get back to belle-sip. Failed parses of URIs, address headers, Replaces and Refer-To surface
 * as SIPCoreError. Dialog id comparison, the status phrases and sipfrag matching complete the set.
 */
#include "core/sip.h"

#include <charconv>

#include "core/belle_convert.h"
#include "core/belle_util.h"
#include "foundation/format.h"
#include "foundation/repr.h"

namespace corvane::core {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which
    // bytes above 0x7F become where char is signed.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // Line ends are stripped at the back only; a leading CR or LF stays.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Characters that a user part may carry as they are (RFC 3261 unreserved and
// user-unreserved); others are escaped.
bool user_char(unsigned char c) {
    // '%' passes as it stands, so a user that already holds "%20" is not escaped a second time.
    // '@' and ':' are not in the set and come out as "%40" and "%3A".
    return std::isalnum(c) || std::string_view("-_.!~*'()&=+$,;?/%").find(static_cast<char>(c)) != std::string_view::npos;
}

// In URI parameters and headers (RFC 3261 25.1: paramchar, hnv-unreserved).
bool parameter_char(unsigned char c) {
    // ';', '=', '?' and ',' are left out because they would end or split the parameter in the
    // printed URI.
    return std::isalnum(c) || std::string_view("-_.!~*'()[]/:&+$%").find(static_cast<char>(c)) != std::string_view::npos;
}
bool header_char(unsigned char c) {
    // '&' and '=' must stay out of this set, since they separate the headers after the '?' and
    // their names from their values.
    return std::isalnum(c) || std::string_view("-_.!~*'()[]/?:+$%").find(static_cast<char>(c)) != std::string_view::npos;
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte: "é" (C3 A9) is written
// "%C3%A9".
std::string escape(std::string_view text, bool (*allowed)(unsigned char)) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned bytes keep c >> 4 within 0 to 15, the range of the hex table.
    for (unsigned char c : text) {
        if (allowed(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string escape_user(std::string_view user) { return escape(user, user_char); }

// Builds a quoted-string with '"' and '\' escaped by a backslash: a"b becomes "a\"b".
std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Splits "a;b=1;c" on the separator outside quotes.
std::vector<std::string_view> split_outside_quotes(std::string_view text, char separator) {
    // The parts are views into the text and keep their spaces and quotes. There is at least one
    // part, even for empty text, which lets callers read parts[0] unchecked. For example
    // a;b="x;y";c gives a, b="x;y" and c.
    std::vector<std::string_view> parts;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A quote straight after a backslash belongs to the quoted text and does not open or close
        // it.
        if (text[i] == '"' && (i == 0 || text[i - 1] != '\\')) quoted = !quoted;
        if (text[i] == separator && !quoted) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // The rest after the last separator; a quote that is never closed keeps everything up to the
    // end in this part.
    parts.push_back(text.substr(start));
    return parts;
}

// Callers pass 1 as the start to step over the leading value, such as the call id. Quotes around a
// value are kept, and when a name is repeated the last one wins.
SIPParameters parse_parameter_list(const std::vector<std::string_view>& parts, std::size_t from) {
    SIPParameters out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        auto p = trim(parts[i]);
        // Empty parts, as in "a;;b", are dropped.
        if (p.empty()) continue;
        // Only the first '=' splits, so "x=a=b" gives x the value "a=b". A name without '=' has no
        // value, whereas "x=" has an empty one; the two print differently.
        auto eq = p.find('=');
        if (eq == std::string_view::npos)
            out.insert_or_assign(std::string(p), std::nullopt);
        else
            out.insert_or_assign(std::string(trim(p.substr(0, eq))), std::string(trim(p.substr(eq + 1))));
    }
    return out;
}

// H needs the members uri, display_name and parameters, as AddressHeader has them. They are
// written only after parsing succeeded, so a throw leaves the header as it was.
template <class H>
void parse_address_into(std::string_view name, std::string_view body, H& header) {
    ObjectPool pool;
    // The belle-sip parsers take a whole header line, so the name is put back in front of the
    // body.
    std::string text = std::string(name) + ": " + std::string(body);
    belle_sip_header_address_t* address = nullptr;
    if (name == "From")
        address = BELLE_SIP_HEADER_ADDRESS(belle_sip_header_from_parse(text.c_str()));
    else if (name == "To")
        address = BELLE_SIP_HEADER_ADDRESS(belle_sip_header_to_parse(text.c_str()));
    else
        address = BELLE_SIP_HEADER_ADDRESS(belle_sip_header_contact_parse(text.c_str()));
    if (!address || !belle_sip_header_address_get_uri(address))
        throw SIPCoreError(format("Invalid %s header: %r", name, body));
    BelleRef<belle_sip_header_address_t> hold(address);
    address_from_belle(address, header.uri, header.display_name, header.parameters);
}

}  // namespace

// --- conversions -------------------------------------------------------------------------

SIPParameters parameters_from_belle(const belle_sip_parameters_t* parameters) {
    SIPParameters out;
    // A null list gives an empty map, so callers can pass on what belle-sip returned without
    // checking it.
    if (!parameters) return out;
    for (auto* l = belle_sip_parameters_get_parameter_names(parameters); l; l = l->next) {
        const char* name = static_cast<const char*>(l->data);
        const char* value = belle_sip_parameters_get_parameter(parameters, name);
        // A null value marks a parameter without one, like ";lr", and is kept apart from an empty
        // string.
        if (value)
            out.insert_or_assign(name, std::string(value));
        else
            out.insert_or_assign(name, std::nullopt);
    }
    return out;
}

SIPURI uri_from_belle(const belle_sip_uri_t* uri) {
    SIPURIFields f;
    if (const char* user = belle_sip_uri_get_user(uri)) f.user = user;
    if (const char* host = belle_sip_uri_get_host(uri)) f.host = host;
    // Port 0 means none given, and str() leaves it out; negative values are folded into that.
    f.port = std::max(0, belle_sip_uri_get_port(uri));
    f.parameters = parameters_from_belle(BELLE_SIP_PARAMETERS(uri));
    f.headers = parameters_from_belle(belle_sip_uri_get_headers(uri));
    f.secure = belle_sip_uri_is_secure(uri) != 0;
    return SIPURI(std::move(f));
}

// Goes through the printed form, so the escaping in str() also decides what belle-sip gets to
// parse. Throws when belle-sip refuses the text.
belle_sip_uri_t* uri_to_belle(const BaseSIPURI& uri) {
    belle_sip_uri_t* out = belle_sip_uri_parse(uri.str().c_str());
    if (!out) throw SIPCoreError(format("Invalid SIP URI: %r", uri.str()));
    return out;
}

// Overwrites all three outputs, so nothing of their earlier content remains.
void address_from_belle(const belle_sip_header_address_t* address, SIPURI& uri,
                        std::optional<std::string>& display_name, SIPParameters& parameters) {
    uri = uri_from_belle(belle_sip_header_address_get_uri(address));
    const char* display = belle_sip_header_address_get_displayname(address);
    // An empty display name counts as none; otherwise body() would print a needless "" before the
    // URI.
    if (display && *display)
        display_name = display;
    else
        display_name.reset();
    parameters = parameters_from_belle(BELLE_SIP_PARAMETERS(address));
}

// `first` goes before the first parameter and `separator` before each later one. Values are
// written as they stand, so one that needs quotes must already contain them.
std::string print_parameters(const SIPParameters& parameters, char first, char separator) {
    std::string out;
    bool at_first = true;
    for (const auto& [name, value] : parameters) {
        out += at_first ? first : separator;
        at_first = false;
        out += name;
        if (value) out += "=" + *value;
    }
    return out;
}

// --- URIs --------------------------------------------------------------------------------

std::string BaseSIPURI::transport() const {
    // The lookup gives a pointer to an optional, hence the two checks: a missing parameter and one
    // without a value both fall back to "udp". "TCP" is returned as "tcp".
    const auto* t = f_.parameters.find("transport");
    return t && *t ? lower(**t) : std::string("udp");
}

std::string BaseSIPURI::str() const {
    std::string out = f_.secure ? "sips:" : "sip:";
    if (f_.user) out += escape_user(*f_.user) + "@";
    // A colon in the host means an IPv6 literal, which needs brackets to keep its colons apart
    // from the port: host "::1" with port 5080 prints "[::1]:5080". A host that already has
    // brackets is left alone. The find() also guards front(), which must not be called on an empty
    // host.
    bool ipv6 = f_.host.find(':') != std::string::npos && f_.host.front() != '[';
    out += ipv6 ? "[" + f_.host + "]" : f_.host;
    if (f_.port > 0) out += ":" + std::to_string(f_.port);
    // belle-sip hands parameter and header values unescaped; they are escaped again here.
    for (const auto& [name, value] : f_.parameters) {
        out += ";" + escape(name, parameter_char);
        if (value) out += "=" + escape(*value, parameter_char);
    }
    bool first = true;
    for (const auto& [name, value] : f_.headers) {
        out += first ? "?" : "&";
        first = false;
        out += escape(name, header_char);
        if (value) out += "=" + escape(*value, header_char);
    }
    return out;
}

std::string BaseSIPURI::repr() const { return format("%s(%r)", type_name(), str()); }

bool BaseSIPURI::equals(const Object& other) const {
    // The cast is to the base, so a SIPURI and a FrozenSIPURI with the same fields are equal.
    // Hosts compare without case, users with case.
    auto* o = dynamic_cast<const BaseSIPURI*>(&other);
    return o && o->f_.user == f_.user && lower(o->f_.host) == lower(f_.host) && o->f_.port == f_.port &&
           o->f_.parameters == f_.parameters && o->f_.headers == f_.headers && o->f_.secure == f_.secure;
}

bool BaseSIPURI::matches(std::string_view address) const {
    std::string text(address);
    if (text.rfind("sip:", 0) != 0 && text.rfind("sips:", 0) != 0) text = "sip:" + text;
    try {
        SIPURI other = SIPURI::parse(text);
        // Port, parameters, headers and the sip/sips difference are ignored on purpose of the
        // match: only user and host count, and a missing user matches only a missing user.
        return other.user() == f_.user && lower(other.host()) == lower(f_.host);
    } catch (const SIPCoreError&) {
        // Text that does not parse names no URI, so callers get false rather than an exception.
        return false;
    }
}

SIPURI::SIPURI(std::string host, int port, SIPParameters parameters)
    : SIPURI(std::nullopt, std::move(host), port, std::move(parameters)) {}

SIPURI::SIPURI(std::optional<std::string> user, std::string host, int port, SIPParameters parameters,
               SIPParameters headers, bool secure)
    : BaseSIPURI(SIPURIFields{std::move(user), std::move(host), port, std::move(parameters), std::move(headers),
                              secure}) {}

SIPURI SIPURI::parse(std::string_view text) {
    std::string copy(trim(text));
    // The scheme is checked before belle-sip sees the text, so "tel:" and the like are refused
    // here. Without a colon the whole text is taken as the scheme.
    std::string scheme = lower(copy.substr(0, copy.find(':')));
    if (scheme != "sip" && scheme != "sips") throw SIPCoreError(format("Not a SIP URI: %r", text));
    ObjectPool pool;
    belle_sip_uri_t* uri = belle_sip_uri_parse(copy.c_str());
    if (!uri || !belle_sip_uri_get_host(uri)) throw SIPCoreError(format("Not a SIP URI: %r", text));
    BelleRef<belle_sip_uri_t> hold(uri);
    return uri_from_belle(uri);
}

// --- headers -----------------------------------------------------------------------------

std::string BaseHeader::repr() const { return format("%s(%r)", type_name(), str()); }

bool Header::equals(const Object& other) const {
    auto* o = dynamic_cast<const Header*>(&other);
    // Header names compare without case, so "expires" equals "Expires"; the body must match
    // exactly.
    return o && lower(o->name_) == lower(name_) && o->body_ == body_;
}

// Reads the member `value`, since `v` has been moved from by then. "Text/Plain; charset=utf-8"
// gives "text/plain". The type is worked out once, so a later change to `value` does not reach
// content_type.
ContentTypeHeader::ContentTypeHeader(std::string v) : value(std::move(v)) {
    content_type = lower(trim(std::string_view(value).substr(0, value.find(';'))));
}

std::string AddressHeader::body() const {
    std::string out;
    if (display_name) out += quote(*display_name) + " ";
    // The angle brackets are always written: they keep the URI's own parameters apart from the
    // header parameters that follow, such as the tag.
    out += "<" + uri.str() + ">";
    out += print_parameters(parameters);
    return out;
}

bool AddressHeader::equals(const Object& other) const {
    auto* o = dynamic_cast<const AddressHeader*>(&other);
    // The name is compared too, so a From never equals a To with the same address.
    return o && o->name() == name() && o->uri.equals(uri) && o->display_name == display_name &&
           o->parameters == parameters;
}

namespace {
// A missing tag and a tag without a value both read as nullopt.
std::optional<std::string> get_tag(const SIPParameters& p) {
    const auto* tag = p.find("tag");
    return tag ? *tag : std::nullopt;
}
// Setting nullopt removes the parameter, so no bare ";tag" is printed.
void put_tag(SIPParameters& p, std::optional<std::string> tag) {
    if (tag)
        p.insert_or_assign("tag", std::move(tag));
    else
        p.erase("tag");
}
}  // namespace

std::optional<std::string> FromHeader::tag() const { return get_tag(parameters); }
void FromHeader::set_tag(std::optional<std::string> tag) { put_tag(parameters, std::move(tag)); }
std::optional<std::string> ToHeader::tag() const { return get_tag(parameters); }
void ToHeader::set_tag(std::optional<std::string> tag) { put_tag(parameters, std::move(tag)); }

ToHeader::ToHeader(const FromHeader& from) : AddressHeader(from.uri, from.display_name) {
    parameters = from.parameters;
    // The tag belongs to the From side; a To copied from it must start without one.
    parameters.erase("tag");
}

FromHeader FromHeader::parse(std::string_view body) {
    // The "invalid" host only fills the URI that the constructor demands. Parsing replaces it or
    // throws, so it never reaches the caller.
    FromHeader h(SIPURI("invalid"));
    parse_address_into("From", body, h);
    return h;
}

ToHeader ToHeader::parse(std::string_view body) {
    ToHeader h(SIPURI("invalid"));
    parse_address_into("To", body, h);
    return h;
}

ContactHeader ContactHeader::parse(std::string_view body) {
    ContactHeader h(SIPURI("invalid"));
    parse_address_into("Contact", body, h);
    return h;
}

std::optional<int> ContactHeader::expires() const {
    const auto* e = parameters.find("expires");
    if (!e || !*e) return std::nullopt;
    int value = 0;
    auto [ptr, ec] = std::from_chars((*e)->data(), (*e)->data() + (*e)->size(), value);
    // The whole value must be a number: "3600" gives 3600, while "3600s", an empty value or one
    // too large for int gives nullopt.
    if (ec != std::errc() || ptr != (*e)->data() + (*e)->size()) return std::nullopt;
    return value;
}

std::string ReplacesHeader::body() const {
    std::string out = call_id + ";from-tag=" + from_tag + ";to-tag=" + to_tag;
    if (early_only) out += ";early-only";
    return out;
}

ReplacesHeader ReplacesHeader::parse(std::string_view body) {
    auto parts = split_outside_quotes(trim(body), ';');
    std::string call_id(trim(parts[0]));
    auto params = parse_parameter_list(parts, 1);
    const auto* from = params.find("from-tag");
    const auto* to = params.find("to-tag");
    // The tags may come in either order, but both need a value. early-only counts by its presence
    // alone.
    if (call_id.empty() || !from || !*from || !to || !*to)
        throw SIPCoreError(format("Invalid Replaces header: %r", body));
    return ReplacesHeader(call_id, **from, **to, params.contains("early-only"));
}

std::string ReferToHeader::body() const { return "<" + uri + ">" + print_parameters(parameters); }

ReferToHeader ReferToHeader::parse(std::string_view body) {
    body = trim(body);
    std::string uri;
    std::string_view rest;
    if (!body.empty() && body.front() == '<') {
        auto close = body.find('>');
        if (close == std::string_view::npos) throw SIPCoreError(format("Invalid Refer-To header: %r", body));
        uri = std::string(body.substr(1, close - 1));
        rest = body.substr(close + 1);
    } else {
        // Without brackets the first ';' ends the URI, so what follows belongs to the header, even
        // a "transport=tcp".
        auto semi = body.find(';');
        uri = std::string(body.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view() : body.substr(semi);
    }
    // `rest` begins at the ';', so its first part is what stands before it and is skipped. An
    // empty rest yields no parameters.
    return ReferToHeader(uri, parse_parameter_list(split_outside_quotes(rest, ';'), 1));
}

std::string ReasonHeader::body() const {
    std::string out = protocol + ";cause=" + std::to_string(cause);
    if (text) out += ";text=" + quote(*text);
    return out;
}

std::optional<ReasonHeader> ReasonHeader::parse(std::string_view body) {
    auto parts = split_outside_quotes(trim(body), ';');
    auto params = parse_parameter_list(parts, 1);
    // The cause starts at 0 and keeps that value when the parameter is missing or has no leading
    // number, as from_chars leaves its target alone on failure.
    ReasonHeader reason(std::string(trim(parts[0])), 0);
    if (const auto* cause = params.find("cause"); cause && *cause) {
        std::from_chars((*cause)->data(), (*cause)->data() + (*cause)->size(), reason.cause);
    }
    if (const auto* text = params.find("text"); text && *text) {
        std::string t = **text;
        // The parameter parser keeps the quotes, so they are taken off here, before the escapes
        // inside are undone.
        if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
        std::string unescaped;
        for (std::size_t i = 0; i < t.size(); ++i) {
            // Skips the backslash and takes the next character as it is, so \" becomes ". A lone
            // backslash at the end is kept.
            if (t[i] == '\\' && i + 1 < t.size()) ++i;
            unescaped += t[i];
        }
        reason.text = unescaped;
    }
    return reason;
}

std::string WarningHeader::body() const { return std::to_string(code) + " " + agent + " " + quote(text); }

std::string Credentials::repr() const {
    // The password is masked with a fixed text, so not even its length shows. The qualified
    // corvane::repr is needed because the member repr() hides the free function.
    return format("Credentials(username=%s, password='********')", username ? corvane::repr(*username) : "None");
}

// --- dialogs -----------------------------------------------------------------------------

bool operator==(const DialogID& a, const DialogID& b) {
    if (a.call_id != b.call_id || a.local_tag != b.local_tag) return false;
    // Gives the tag's text for both kinds of tag, or null when there is none. The pointers refer
    // into a and b.
    auto text = [](const DialogID::RemoteTag& t) -> const std::string* {
        if (auto* s = std::get_if<std::string>(&t)) return s;
        if (auto* o = std::get_if<OptionalTag>(&t)) return &o->text;
        return nullptr;
    };
    bool a_optional = std::holds_alternative<OptionalTag>(a.remote_tag);
    bool b_optional = std::holds_alternative<OptionalTag>(b.remote_tag);
    const std::string* ta = text(a.remote_tag);
    const std::string* tb = text(b.remote_tag);
    // This makes equality non-transitive: OptionalTag "0" equals both an absent tag and the plain
    // tag "0", yet those two differ. Don't use it where equal values must be interchangeable, as
    // in hashing.
    if ((a_optional && !tb) || (b_optional && !ta)) return true;  // an optional tag equals an absent one
    // With one side null the pointers differ and the ids are unequal; both null means neither tag
    // is known yet, and they are equal.
    if (!ta || !tb) return ta == tb;
    return *ta == *tb;
}

bool DialogID::equals(const Object& other) const {
    auto* o = dynamic_cast<const DialogID*>(&other);
    return o && *o == *this;
}

std::string DialogID::repr() const {
    std::string remote = "None";
    if (auto* s = std::get_if<std::string>(&remote_tag)) remote = corvane::repr(*s);
    if (auto* o = std::get_if<OptionalTag>(&remote_tag)) remote = "OptionalTag(" + corvane::repr(o->text) + ")";
    return format("DialogID(%r, %r, %s)", call_id, local_tag, remote);
}

// --- status phrases and sipfrag -----------------------------------------------------------

const std::map<int, std::string>& sip_status_messages() {
    // Built on the first call and shared afterwards, so the returned reference stays valid for
    // callers.
    static const std::map<int, std::string> messages = {
        {100, "Trying"},
        {180, "Ringing"},
        {181, "Call Is Being Forwarded"},
        {182, "Queued"},
        {183, "Session Progress"},
        {200, "OK"},
        {202, "Accepted"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Moved Temporarily"},
        {305, "Use Proxy"},
        {380, "Alternative Service"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {410, "Gone"},
        {412, "Conditional Request Failed"},
        {413, "Request Entity Too Large"},
        {414, "Request-URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Unsupported URI Scheme"},
        {420, "Bad Extension"},
        {421, "Extension Required"},
        {423, "Interval Too Brief"},
        {480, "Temporarily Unavailable"},
        {481, "Call/Transaction Does Not Exist"},
        {482, "Loop Detected"},
        {483, "Too Many Hops"},
        {484, "Address Incomplete"},
        {485, "Ambiguous"},
        {486, "Busy Here"},
        {487, "Request Terminated"},
        {488, "Not Acceptable Here"},
        {489, "Bad Event"},
        {491, "Request Pending"},
        {493, "Undecipherable"},
        {500, "Server Internal Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Server Time-out"},
        {505, "Version Not Supported"},
        {513, "Message Too Large"},
        {600, "Busy Everywhere"},
        {603, "Decline"},
        {604, "Does Not Exist Anywhere"},
        {606, "Not Acceptable"},
    };
    return messages;
}

std::string sip_status_message(int code) {
    const auto& m = sip_status_messages();
    auto it = m.find(code);
    return it == m.end() ? std::string() : it->second;
}

const std::regex& sipfrag_re() {
    // Compiled once, on first use, as building a std::regex is costly. The reason group stops at
    // CR or LF, so later lines of the body stay out of it.
    static const std::regex re(R"(^SIP/2\.0\s+(\d{3})\s+([^\r\n]*))");
    return re;
}

std::optional<SipfragStatus> match_sipfrag(std::string_view body) {
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(body.begin(), body.end(), m, sipfrag_re())) return std::nullopt;
    // The pattern admits exactly three digits, so stoi can neither fail nor overflow. The groups
    // are copied out, and the result does not depend on the body: "SIP/2.0 180 Ringing" gives 180
    // and "Ringing".
    return SipfragStatus{std::stoi(m[1].str()), m[2].str()};
}

}  // namespace corvane::core
