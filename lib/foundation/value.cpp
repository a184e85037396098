/*
 * Implements the checked reads, truth, text forms and equality of Value. Most operations switch on
 * kind() and then take the matching alternative out of the shared variant storage_. The as_
 * methods check the kind first and end in type_mismatch, which throws a TypeError. Lists and maps
 * recurse into their elements for repr and equality, while objects answer through their own
 * methods. The free repr functions below supply the text of the scalars, and Value::repr puts the
 * nested text together from them.
 */
#include "foundation/value.h"

#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "foundation/repr.h"

namespace corvane {

namespace {

const char* kind_name(Value::Kind kind) {
    switch (kind) {
        case Value::Kind::None: return "NoneType";
        case Value::Kind::Bool: return "bool";
        case Value::Kind::Int: return "int";
        case Value::Kind::Double: return "float";
        case Value::Kind::String: return "str";
        case Value::Kind::Bytes: return "bytes";
        case Value::Kind::List: return "list";
        case Value::Kind::Map: return "dict";
        case Value::Kind::Object: return "object";
        case Value::Kind::Exception: return "exception";
    }
    return "unknown";
}

// Containers that meet themselves while their text form is made show "[...]" or "{...}".
thread_local std::vector<const void*> repr_in_progress;

// Marks a container as being printed for as long as the guard lives. Only a guard that added its
// pointer removes it, so the nested guard that found a repeat leaves the outer entry alone. The
// same list standing twice side by side is printed in full both times, because its first guard is
// gone by then.
struct ReprGuard {
    const void* self;
    bool recursive;
    explicit ReprGuard(const void* p) : self(p) {
        recursive = std::find(repr_in_progress.begin(), repr_in_progress.end(), p) != repr_in_progress.end();
        if (!recursive) repr_in_progress.push_back(p);
    }
    ~ReprGuard() {
        if (!recursive) repr_in_progress.pop_back();
    }
};

}  // namespace

std::string Value::type_name() const {
    // An object or exception answers with its own type name, so messages are more exact than the
    // generic names in kind_name.
    if (is_object()) return as_object()->type_name();
    if (is_exception()) return exception_type_name(as_exception());
    return kind_name(kind());
}

void Value::type_mismatch(std::string_view wanted) const {
    throw TypeError(fmt::format("expected {}, got {}", wanted, type_name()));
}

bool Value::as_bool() const {
    if (!is_bool()) type_mismatch("bool");
    return std::get<bool>(storage_);
}

std::int64_t Value::as_int() const {
    if (is_int()) return std::get<std::int64_t>(storage_);
    // A bool reads as 1 or 0 here, but as_double refuses it, because is_int is false for a bool.
    if (is_bool()) return std::get<bool>(storage_) ? 1 : 0;
    type_mismatch("int");
}

double Value::as_double() const {
    if (is_double()) return std::get<double>(storage_);
    if (is_int()) return static_cast<double>(std::get<std::int64_t>(storage_));
    type_mismatch("float");
}

// The reference points into this Value, so it must not be used after the Value is destroyed or
// assigned anew. The same holds for as_bytes.
const std::string& Value::as_string() const {
    if (!is_string()) type_mismatch("str");
    return std::get<std::string>(storage_);
}

const Bytes& Value::as_bytes() const {
    if (!is_bytes()) type_mismatch("bytes");
    return std::get<Bytes>(storage_);
}

const List& Value::as_list() const {
    if (!is_list()) type_mismatch("list");
    return *std::get<std::shared_ptr<const List>>(storage_);
}

const Map& Value::as_map() const {
    if (!is_map()) type_mismatch("dict");
    return *std::get<std::shared_ptr<const Map>>(storage_);
}

const ObjectRef& Value::as_object() const {
    if (!is_object()) type_mismatch("object");
    return std::get<ObjectRef>(storage_);
}

std::exception_ptr Value::as_exception() const {
    if (!is_exception()) type_mismatch("exception");
    return std::get<std::exception_ptr>(storage_);
}

bool Value::truth() const {
    switch (kind()) {
        case Kind::None: return false;
        case Kind::Bool: return std::get<bool>(storage_);
        case Kind::Int: return std::get<std::int64_t>(storage_) != 0;
        // NaN differs from 0.0 and therefore counts as true; -0.0 equals it and counts as false.
        case Kind::Double: return std::get<double>(storage_) != 0.0;
        case Kind::String: return !std::get<std::string>(storage_).empty();
        case Kind::Bytes: return !std::get<Bytes>(storage_).empty();
        case Kind::List: return !as_list().empty();
        case Kind::Map: return !as_map().empty();
        case Kind::Object: return as_object()->truth();
        case Kind::Exception: return true;
    }
    return false;
}

std::string Value::repr() const {
    switch (kind()) {
        case Kind::None: return "None";
        case Kind::Bool: return corvane::repr(std::get<bool>(storage_));
        case Kind::Int: return corvane::repr(std::get<std::int64_t>(storage_));
        case Kind::Double: return corvane::repr(std::get<double>(storage_));
        case Kind::String: return corvane::repr(std::get<std::string>(storage_));
        case Kind::Bytes: return bytes_repr(std::get<Bytes>(storage_).data);
        case Kind::List: {
            const List& list = as_list();
            // The address of the shared list identifies it, so copies of a Value that share one
            // list are recognised as the same container.
            ReprGuard guard(&list);
            if (guard.recursive) return "[...]";
            std::string out = "[";
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i) out += ", ";
                out += list[i].repr();
            }
            return out + "]";
        }
        case Kind::Map: {
            const Map& map = as_map();
            ReprGuard guard(&map);
            if (guard.recursive) return "{...}";
            std::string out = "{";
            bool first = true;
            for (auto& [k, v] : map) {
                if (!first) out += ", ";
                first = false;
                // Keys go through the text form as well, so they come out quoted: {'a': 1}.
                out += corvane::repr(k) + ": " + v.repr();
            }
            return out + "}";
        }
        case Kind::Object: return as_object()->repr();
        case Kind::Exception: return exception_repr(as_exception());
    }
    return "?";
}

std::string Value::str() const {
    switch (kind()) {
        case Kind::String: return std::get<std::string>(storage_);
        case Kind::Object: return as_object()->str();
        case Kind::Exception: return exception_message(as_exception());
        // Only a string at the top loses its quotes. A list falls through to repr, so its strings
        // keep them: ['a'].
        default: return repr();
    }
}

bool operator==(const Value& a, const Value& b) {
    using K = Value::Kind;
    if (a.is_number() && b.is_number()) {
        if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
        // Reached when at least one side is a double, so int 1 equals double 1.0. A bool is no
        // number here: true and int 1 differ in kind and compare unequal below.
        return a.as_double() == b.as_double();
    }
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case K::None: return true;
        case K::Bool: return a.as_bool() == b.as_bool();
        case K::Int:
        case K::Double: return false;  // handled above
        case K::String: return a.as_string() == b.as_string();
        case K::Bytes: return a.as_bytes() == b.as_bytes();
        case K::List: return a.as_list() == b.as_list();
        case K::Map: {
            const Map& ma = a.as_map();
            const Map& mb = b.as_map();
            // With equal sizes and unique keys, finding each key of one map in the other is
            // enough; no second pass in the other direction is needed.
            if (ma.size() != mb.size()) return false;
            for (auto& [k, v] : ma) {
                const Value* other = mb.find(k);
                if (!other || !(*other == v)) return false;
            }
            return true;
        }
        case K::Object: {
            const ObjectRef& oa = a.as_object();
            const ObjectRef& ob = b.as_object();
            // The same object is equal without being asked. Otherwise the left one decides through
            // its equals method.
            return oa == ob || oa->equals(*ob);
        }
        // Two exception pointers are equal only when they refer to the same exception object;
        // equal type and message are not enough.
        case K::Exception: return a.as_exception() == b.as_exception();
    }
    return false;
}

// ---- repr ----

namespace {

// Quotes text as the system shows it: single quotes unless the text holds a single quote
// and no double one; controls escaped, and for octets every byte outside printable ASCII.
std::string quoted(std::string_view text, bool octets) {
    bool has_single = text.find('\'') != std::string_view::npos;
    bool has_double = text.find('"') != std::string_view::npos;
    // The text it's comes out in double quotes with nothing escaped. If both kinds of quote occur,
    // single quotes enclose the text and the inner single ones get a backslash.
    char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out;
    // Three more for the b prefix and the two quotes; escapes may still make the string grow.
    out.reserve(text.size() + 3);
    if (octets) out += 'b';
    out += quote;
    // Taken as unsigned char so that bytes above 0x7f compare as large numbers, not as negative
    // ones.
    for (unsigned char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c == static_cast<unsigned char>(quote)) {
                    out += '\\';
                    out += static_cast<char>(c);
                } else if (c < 0x20 || c == 0x7f || (octets && c > 0x7f)) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += quote;
    return out;
}

}  // namespace

std::string repr(std::string_view text) { return quoted(text, false); }

std::string bytes_repr(std::string_view octets) { return quoted(octets, true); }

std::string repr(std::int64_t number) { return std::to_string(number); }

std::string repr(double number) {
    if (std::isnan(number)) return "nan";
    if (std::isinf(number)) return number > 0 ? "inf" : "-inf";
    std::string text = fmt::format("{}", number);
    // Keeps a whole double apart from an int: when the formatter gives "5", the result is "5.0".
    // Text with a point or an exponent, such as "1e+20", stays as it is.
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

std::string repr(bool flag) { return flag ? "True" : "False"; }

std::string repr(const Object& object) { return object.repr(); }

std::string repr(const Value& value) { return value.repr(); }

std::string str(const Value& value) { return value.str(); }

}  // namespace corvane
