/*
 * Defines the checked setting types built on the plain ones: bounded integers, texts with a fixed
 * form or a fixed set of values, paths, and lists of any of these. Most plug a predicate or a list
 * of values into a small helper class; those that rewrite or take apart their text override
 * accept() instead. The base classes call these hooks for assigned and for loaded values alike.
 * Lists pass each element to its own type and then check the list as a whole. Each type() function
 * builds its type once and shares it.
 */
#include "configuration/datatypes.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "foundation/format.h"

namespace corvane::configuration::datatypes {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Works for any range whose elements can be appended to a string: arrays of char pointers, strings
// or views.
template <class Names>
std::string joined(const Names& names, const char* separator = ", ") {
    std::string out;
    bool first = true;
    for (const auto& n : names) {
        if (!first) out += separator;
        out += n;
        first = false;
    }
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '_';
}

// Dot-separated labels of letters, digits, "-" and "_", each at least one character long.
bool valid_labels(std::string_view text) {
    if (text.empty()) return false;
    // Length of the label being read. A dot closes it and the end of the text closes the last one,
    // so "a..b" and "example.org." are both refused.
    std::size_t label = 0;
    for (char c : text) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (is_label_char(c)) {
            ++label;
        } else {
            return false;
        }
    }
    return label > 0;
}

// An integer type whose check is a predicate and a message taking the number.
class CheckedInteger final : public IntegerType {
public:
    // The predicate is a plain function pointer, so a lambda passed in must capture nothing. The
    // message pointer is kept uncopied and must live as long as the type, as a string literal
    // does.
    CheckedInteger(std::string name, bool (*accepts)(std::int64_t), const char* message)
        : IntegerType(std::move(name)), accepts_(accepts), message_(message) {}

protected:
    void check(std::int64_t number) const override {
        if (!accepts_(number)) throw ValueError(format(message_, number));
    }

private:
    bool (*accepts_)(std::int64_t);
    const char* message_;
};

// A text type whose value must be one of a fixed set.
class ChoiceText final : public TextType {
public:
    template <std::size_t N>
    ChoiceText(std::string name, const std::array<const char*, N>& values, const char* message)
        : TextType(std::move(name)), values_(values.begin(), values.end()), message_(message) {}

protected:
    // The match is exact, letter case included.
    std::string accept(std::string text) const override {
        if (std::find(values_.begin(), values_.end(), text) == values_.end()) throw ValueError(format(message_, text));
        return text;
    }

private:
    std::vector<std::string> values_;
    const char* message_;
};

// A text type checked by a predicate, refused with a message taking the text.
class CheckedText final : public TextType {
public:
    CheckedText(std::string name, bool (*accepts)(std::string_view), const char* message)
        : TextType(std::move(name)), accepts_(accepts), message_(message) {}

protected:
    // Can only pass or refuse; a type that must rewrite its text overrides accept() in a class of
    // its own, as SIPAddressType does.
    std::string accept(std::string text) const override {
        if (!accepts_(text)) throw ValueError(format(message_, text));
        return text;
    }

private:
    bool (*accepts_)(std::string_view);
    const char* message_;
};

template <class T, class... Args>
DatatypePtr make(Args&&... args) {
    return std::make_shared<T>(std::forward<Args>(args)...);
}

}  // namespace

// ---- integers ----

const DatatypePtr& NonNegativeInteger::type() {
    static const DatatypePtr t = make<CheckedInteger>(
        "NonNegativeInteger", [](std::int64_t n) { return n >= 0; }, "non-negative int expected, found %d");
    return t;
}

const DatatypePtr& PositiveInteger::type() {
    static const DatatypePtr t = make<CheckedInteger>(
        "PositiveInteger", [](std::int64_t n) { return n > 0; }, "positive int expected, found %d");
    return t;
}

const DatatypePtr& PJSIPLogLevel::type() {
    static const DatatypePtr t = make<CheckedInteger>(
        "PJSIPLogLevel", [](std::int64_t n) { return n >= 0 && n <= 5; },
        "expected an integer number between 0 and 5, found %d");
    return t;
}

const DatatypePtr& SampleRate::type() {
    static const DatatypePtr t = make<CheckedInteger>(
        "SampleRate",
        [](std::int64_t n) { return std::find(valid_values.begin(), valid_values.end(), n) != valid_values.end(); },
        "illegal sample rate: %d");
    return t;
}

// Port 0 is accepted here, unlike in an XCAP root, where an explicit 0 is refused.
const DatatypePtr& Port::type() {
    static const DatatypePtr t = make<CheckedInteger>(
        "Port", [](std::int64_t n) { return n >= 0 && n <= 65535; }, "illegal port value: %s");
    return t;
}

// ---- texts ----

const DatatypePtr& ContentType::type() {
    static const DatatypePtr t = make<CheckedText>(
        "ContentType",
        [](std::string_view s) {
            if (s == "*") return true;
            std::size_t slash = s.find('/');
            return slash != std::string_view::npos && s.find('/', slash + 1) == std::string_view::npos &&
                   s.substr(0, slash) != "*";
        },
        "illegal content-type: %s");
    return t;
}

const DatatypePtr& CountryCode::type() {
    static const DatatypePtr t = make<CheckedText>(
        "CountryCode",
        [](std::string_view s) { return !s.empty() && s[0] != '0' && std::all_of(s.begin(), s.end(), is_digit); },
        "illegal country code: %s");
    return t;
}

namespace {
class SIPAddressType final : public TextType {
public:
    SIPAddressType() : TextType("SIPAddress") {}

protected:
    std::string accept(std::string text) const override {
        std::size_t at = text.rfind('@');
        std::string address;
        if (at == std::string::npos) {
            address = text;
        } else {
            for (std::size_t i = 0; i < at; ++i) {
                if (text[i] == '@') address += "%40";
                else address += text[i];
            }
            address += text.substr(at);
        }
        // Searched again because each escape makes the address two characters longer. A text with
        // no "@" at all is refused here too.
        std::size_t last = address.rfind('@');
        if (last == std::string::npos || !Hostname::valid(std::string_view(address).substr(last + 1))) {
            throw ValueError(format("illegal SIP address: %s, must be in user@domain format", address));
        }
        return address;
    }
};
}  // namespace

const DatatypePtr& SIPAddress::type() {
    static const DatatypePtr t = make<SIPAddressType>();
    return t;
}

// Splits at the last "@", as accept() does. Without one the whole text is the user name, and
// domain() gives an empty string.
std::string SIPAddress::username(std::string_view address) {
    std::size_t at = address.rfind('@');
    return std::string(at == std::string_view::npos ? address : address.substr(0, at));
}

std::string SIPAddress::domain(std::string_view address) {
    std::size_t at = address.rfind('@');
    return at == std::string_view::npos ? std::string() : std::string(address.substr(at + 1));
}

namespace {
class H264ProfileType final : public TextType {
public:
    H264ProfileType() : TextType("H264Profile") {}

protected:
    std::string accept(std::string text) const override {
        // Letter case is ignored on input and the lower-case spelling is kept, so an entry of
        // valid_values must itself be in lower case to match.
        std::string profile = lower(text);
        for (const char* v : H264Profile::valid_values) {
            if (profile == v) return profile;
        }
        throw ValueError(format("invalid value, must be one of: {}", joined(H264Profile::valid_values)));
    }
};
}  // namespace

const DatatypePtr& H264Profile::type() {
    static const DatatypePtr t = make<H264ProfileType>();
    return t;
}

// Also decides the domain of a SIP address and the host of an XCAP root, so a change here alters
// what those types accept.
bool Hostname::valid(std::string_view text) { return IPAddress::valid(text) || valid_labels(text); }

const DatatypePtr& Hostname::type() {
    static const DatatypePtr t = make<CheckedText>("Hostname", &Hostname::valid, "illegal hostname or ip address: %s");
    return t;
}

bool IPAddress::valid(std::string_view text) {
    int groups = 0;
    std::size_t digits = 0;
    for (char c : text) {
        if (c == '.') {
            if (digits == 0) return false;
            ++groups;
            digits = 0;
        } else if (is_digit(c) && digits < 3) {
            ++digits;
        } else {
            return false;
        }
    }
    return groups == 3 && digits > 0;
}

const DatatypePtr& IPAddress::type() {
    static const DatatypePtr t = make<CheckedText>("IPAddress", &IPAddress::valid, "illegal IP address: %s");
    return t;
}

namespace {
class XCAPRootType final : public TextType {
public:
    XCAPRootType() : TextType("XCAPRoot") {}

protected:
    std::string accept(std::string text) const override {
        std::string_view url(text);
        std::string scheme;
        std::size_t colon = url.find(':');
        // A colon at position 0 names no scheme, and candidate[0] below needs a character. If
        // scheme stays empty, the test after this block refuses the text.
        if (colon != std::string_view::npos && colon > 0) {
            std::string_view candidate = url.substr(0, colon);
            bool valid = std::isalpha(static_cast<unsigned char>(candidate[0]));
            for (char c : candidate) valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
            if (valid) {
                scheme = lower(candidate);
                url.remove_prefix(colon + 1);
            }
        }
        if (scheme != "http" && scheme != "https") {
            throw ValueError(format("illegal XCAP root scheme (http and https only): %s", scheme));
        }
        std::string_view netloc;
        if (url.substr(0, 2) == "//") {
            url.remove_prefix(2);
            // The authority runs up to the first of these characters. With none of them end is
            // npos: substr() then takes the rest, but remove_prefix() needs the real size.
            std::size_t end = url.find_first_of("/?#");
            netloc = url.substr(0, end);
            url.remove_prefix(end == std::string_view::npos ? url.size() : end);
        }
        std::string_view fragment, query;
        // The fragment comes off before the query because it may itself contain "?": in "/a#b?c"
        // the fragment is "b?c" and there is no query.
        if (std::size_t hash = url.find('#'); hash != std::string_view::npos) {
            fragment = url.substr(hash + 1);
            url = url.substr(0, hash);
        }
        if (std::size_t mark = url.find('?'); mark != std::string_view::npos) {
            query = url.substr(mark + 1);
            url = url.substr(0, mark);
        }
        // Only the last path segment is searched, so "/a;b/c" passes this test and "/a/b;c" is
        // refused with "c" in the message.
        std::size_t last_segment = url.rfind('/');
        std::size_t semicolon = url.find(';', last_segment == std::string_view::npos ? 0 : last_segment);
        if (semicolon != std::string_view::npos) {
            throw ValueError(format("XCAP root must not contain parameters: %s", url.substr(semicolon + 1)));
        }
        if (!query.empty()) throw ValueError(format("XCAP root must not contain query component: %s", query));
        if (!fragment.empty()) throw ValueError(format("XCAP root must not contain fragment component: %s", fragment));

        std::string_view hostport = netloc;
        // User information goes first, since the colon in "user:pass@host" would otherwise be
        // taken for the start of a port.
        if (std::size_t at = hostport.rfind('@'); at != std::string_view::npos) hostport.remove_prefix(at + 1);
        std::string_view host = hostport, port;
        if (std::size_t c = hostport.rfind(':'); c != std::string_view::npos) {
            host = hostport.substr(0, c);
            port = hostport.substr(c + 1);
        }
        if (!port.empty()) {
            // At most five digits reach strtol, so it cannot overflow; -1 stands for any other
            // text and ends in the range error, while 0 has its own message.
            bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), is_digit);
            long number = digits ? std::strtol(std::string(port).c_str(), nullptr, 10) : -1;
            if (number == 0) throw ValueError("illegal port value: 0");
            if (number < 0 || number > 65535) throw ValueError(format("illegal port value: %s", port));
        }
        // Called only for its exception: the lower-case copy is checked and dropped, and the root
        // is returned exactly as given.
        if (!host.empty()) Hostname::type()->convert(Value(lower(host)));
        return text;
    }
};
}  // namespace

const DatatypePtr& XCAPRoot::type() {
    static const DatatypePtr t = make<XCAPRootType>();
    return t;
}

const DatatypePtr& MSRPConnectionModel::type() {
    static const DatatypePtr t =
        make<ChoiceText>("MSRPConnectionModel", available_values, "illegal value for MSRP NAT model: %s");
    return t;
}

const DatatypePtr& MSRPTransport::type() {
    static const DatatypePtr t = make<ChoiceText>("MSRPTransport", available_values, "illegal value for MSRP transport: %s");
    return t;
}

const DatatypePtr& SIPTransport::type() {
    static const DatatypePtr t = make<ChoiceText>("SIPTransport", available_values, "illegal value for SIP transport: %s");
    return t;
}

const DatatypePtr& SRTPKeyNegotiation::type() {
    static const DatatypePtr t =
        make<ChoiceText>("SRTPKeyNegotiation", available_values, "illegal value for SRTP key negotiation: %s");
    return t;
}

namespace {
class PathType final : public TextType {
public:
    PathType() : TextType("Path") {}

protected:
    // normalize() treats "~" as an ordinary name, so the home directory is not written into the
    // value; normalized() expands it.
    std::string accept(std::string text) const override { return Path::normalize(text); }
};
}  // namespace

const DatatypePtr& Path::type() {
    static const DatatypePtr t = make<PathType>();
    return t;
}

// Works on the text alone, so a symbolic link before ".." is not followed. "/a/./b/../c//d"
// becomes "/a/c/d", a relative "../x" keeps its "..", and "/.." gives "/".
std::string Path::normalize(std::string_view path) {
    if (path.empty()) return ".";
    bool absolute = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        // Advanced before the continue statements below, which would otherwise repeat the same
        // part for ever. After the last part it is size + 1, which ends the loop.
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // Cancels the part before it. With nothing to cancel, ".." is dropped at the root but
            // kept in a relative path, where a further ".." must not cancel it.
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!absolute) parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    out += joined(parts, "/");
    return out.empty() ? "." : out;
}

// Expands only "~" and "~/..."; other paths, "~name" included, come back unchanged, as does the
// path when no home directory is found. With HOME set to "/home/u", "~/music" gives
// "/home/u/music".
std::string Path::normalized(std::string_view path) {
    if (path.empty() || path.front() != '~' || (path.size() > 1 && path[1] != '/')) return std::string(path);
    std::string home;
    // An unset or empty HOME falls back to the password database, whose result a later call may
    // overwrite, so the directory is copied at once.
    if (const char* env = std::getenv("HOME"); env && *env) {
        home = env;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    } else {
        return std::string(path);
    }
    return normalize(home + std::string(path.substr(1)));
}

// ---- lists ----

ListType::ListType(std::string name, DatatypePtr element) : Datatype(std::move(name)), element_(std::move(element)) {}

// A single text is not taken as a list of one here, though set_state() does so. check() runs after
// conversion and sees the elements in their final form, in both methods.
Value ListType::convert(const Value& value) const {
    if (!value.is_list()) throw TypeError(format("expected a list, got %s", value.type_name()));
    corvane::List items;
    items.reserve(value.as_list().size());
    for (const auto& item : value.as_list()) items.push_back(element_->convert(item));
    check(items);
    return Value(std::move(items));
}

Value ListType::get_state(const Value& value) const {
    corvane::List stored;
    for (const auto& item : value.as_list()) {
        Value state = element_->get_state(item);
        // A stored list holds strings only, so an element type whose own state is a list cannot be
        // nested.
        if (!state.is_string()) throw TypeError(format("Expected unicode type for list member, got %s", state.type_name()));
        stored.push_back(std::move(state));
    }
    return Value(std::move(stored));
}

Value ListType::set_state(const Value& stored) const {
    corvane::List items;
    if (stored.is_string()) {
        // The empty string is how an empty list is written; any other text is a list of one.
        if (!stored.as_string().empty()) items.push_back(element_->set_state(stored));
    } else if (stored.is_list()) {
        for (const auto& item : stored.as_list()) items.push_back(element_->set_state(item));
    } else {
        throw TypeError(format("expected a list, got %s", stored.type_name()));
    }
    check(items);
    return Value(std::move(items));
}

std::string ListType::text(const Value& value) const {
    std::vector<std::string> texts;
    for (const auto& item : value.as_list()) texts.push_back(element_->text(item));
    return joined(texts);
}

// Each call makes a new type; the static variables in the callers are what turn it into one shared
// instance.
DatatypePtr ListType::of(DatatypePtr element, std::string name) {
    return std::make_shared<ListType>(std::move(name), std::move(element));
}

const DatatypePtr& ListType::texts() {
    static const DatatypePtr t = of(Text::type());
    return t;
}

const DatatypePtr& ContentTypeList::type() {
    static const DatatypePtr t = ListType::of(ContentType::type(), "ContentTypeList");
    return t;
}

namespace {
class CodecListType final : public ListType {
public:
    CodecListType(std::string name, std::vector<std::string> available)
        : ListType(std::move(name), Text::type()), available_(std::move(available)) {}

protected:
    // The loop goes on after a bad codec so that the message can show the whole list offered. An
    // empty list passes, and neither order nor repeats are examined.
    void check(const corvane::List& items) const override {
        std::vector<std::string> offered;
        bool subset = true;
        for (const auto& item : items) {
            offered.push_back(item.as_string());
            subset = subset && std::find(available_.begin(), available_.end(), item.as_string()) != available_.end();
        }
        if (!subset) throw ValueError(format("illegal codecs: %s must be a subset of %s", joined(offered), joined(available_)));
    }

private:
    std::vector<std::string> available_;
};
}  // namespace

DatatypePtr CodecList::make(std::string name, std::vector<std::string> available_values) {
    return std::make_shared<CodecListType>(std::move(name), std::move(available_values));
}

const DatatypePtr& AudioCodecList::type() {
    static const DatatypePtr t = CodecList::make("AudioCodecList", {available_values.begin(), available_values.end()});
    return t;
}

const DatatypePtr& VideoCodecList::type() {
    static const DatatypePtr t = CodecList::make("VideoCodecList", {available_values.begin(), available_values.end()});
    return t;
}

const DatatypePtr& DomainList::type() {
    // Checks with valid_labels directly; the "Domain" element type exists only inside this list.
    static const DatatypePtr t = ListType::of(make<CheckedText>("Domain", &valid_labels, "illegal domain: %s"), "DomainList");
    return t;
}

const DatatypePtr& SIPTransportList::type() {
    // Elements go through the single transport type, so one unknown transport refuses the whole
    // list.
    static const DatatypePtr t = ListType::of(SIPTransport::type(), "SIPTransportList");
    return t;
}

const DatatypePtr& STUNServerAddressList::type() {
    static const DatatypePtr t = ListType::of(STUNServerAddress::type(), "STUNServerAddressList");
    return t;
}

}  // namespace corvane::configuration::datatypes
