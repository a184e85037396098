/*
 * Converts setting values between their assigned, typed and stored forms for booleans, integers,
 * reals and texts. Assigned values enter through convert() and stored ones through set_state();
 * within a type both use the same parsing, so a derived type's check() or accept() governs both
 * paths. get_state() goes the other way. convert() raises TypeError for a kind it cannot take and
 * ValueError for content it cannot read.
 */
#include "configuration/datatype.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "foundation/format.h"
#include "foundation/repr.h"

namespace corvane::configuration::datatypes {

namespace {

// The range from tab to carriage return also takes in line feed, vertical tab and form feed; no
// locale is consulted.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

[[noreturn]] void wrong_kind(const char* wanted, const Value& value) {
    throw TypeError(format("expected %s, got %s", wanted, value.type_name()));
}

}  // namespace

// ---- booleans ----

namespace {
// The whole text must match, as nothing is trimmed: "Yes" gives true, "yes " gives nothing.
std::optional<bool> boolean_word(std::string_view text) {
    std::string word = lower(text);
    if (word == "true" || word == "yes" || word == "on" || word == "1") return true;
    if (word == "false" || word == "no" || word == "off" || word == "0") return false;
    return std::nullopt;
}
}  // namespace

Value BooleanType::convert(const Value& value) const {
    switch (value.kind()) {
        case Value::Kind::Bool: return value;
        case Value::Kind::Int:
        case Value::Kind::Double: return Value(value.truth());
        case Value::Kind::String: return set_state(value);
        default: wrong_kind("bool", value);
    }
}

Value BooleanType::get_state(const Value& value) const { return Value(value.as_bool() ? "true" : "false"); }

Value BooleanType::set_state(const Value& stored) const {
    std::optional<bool> flag;
    if (stored.is_string()) flag = boolean_word(stored.as_string());
    if (!flag) throw ValueError(format("invalid boolean value: %s", stored));
    return Value(*flag);
}

// ---- integers ----

std::int64_t to_integer(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Bool: return value.as_bool() ? 1 : 0;
        case Value::Kind::Int: return value.as_int();
        case Value::Kind::Double: {
            double d = value.as_double();
            // The bound lies just under 2^63, about 9.223e18, from where the cast would be
            // undefined; NaN and infinities fail the first test. The cast cuts toward zero, so 2.9
            // gives 2 and -2.9 gives -2.
            if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw ValueError(format("cannot convert float %r to integer", value));
            return static_cast<std::int64_t>(d);
        }
        case Value::Kind::String: {
            std::string_view text = trimmed(value.as_string());
            std::string digits(text);
            std::size_t start = !digits.empty() && (digits[0] == '+' || digits[0] == '-') ? 1 : 0;
            // Checked by hand because strtoll would stop at the first bad character and read
            // "12ab" as 12. A lone sign fails too, since nothing follows start.
            bool valid = digits.size() > start;
            for (std::size_t i = start; i < digits.size(); ++i) valid = valid && digits[i] >= '0' && digits[i] <= '9';
            // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE
            // would refuse a good number.
            errno = 0;
            long long number = valid ? std::strtoll(digits.c_str(), nullptr, 10) : 0;
            if (!valid || errno == ERANGE) {
                throw ValueError(format("invalid literal for int() with base 10: %r", value.as_string()));
            }
            return number;
        }
        default: wrong_kind("int", value);
    }
}

Value IntegerType::convert(const Value& value) const {
    std::int64_t number = to_integer(value);
    // set_state() comes through here as well, so loaded text meets the same range as an assigned
    // number.
    check(number);
    return Value(number);
}

Value IntegerType::get_state(const Value& value) const { return Value(std::to_string(value.as_int())); }

Value IntegerType::set_state(const Value& stored) const {
    if (!stored.is_string()) wrong_kind("str", stored);
    return convert(stored);
}

// ---- reals ----

Value FloatType::convert(const Value& value) const {
    switch (value.kind()) {
        case Value::Kind::Bool: return Value(value.as_bool() ? 1.0 : 0.0);
        case Value::Kind::Int:
        case Value::Kind::Double: return Value(value.as_double());
        case Value::Kind::String: {
            std::string text(trimmed(value.as_string()));
            char* end = nullptr;
            double d = text.empty() ? 0 : std::strtod(text.c_str(), &end);
            // strtod must have consumed the whole text. It also reads hexadecimal reals such as
            // "0x1p3", which the search for x and p keeps out.
            if (text.empty() || end != text.c_str() + text.size() || text.find_first_of("xXpP") != std::string::npos) {
                throw ValueError(format("could not convert string to float: %r", value.as_string()));
            }
            return Value(d);
        }
        default: wrong_kind("float", value);
    }
}

Value FloatType::get_state(const Value& value) const { return Value(text(value)); }

std::string FloatType::text(const Value& value) const { return repr(value.as_double()); }

// ---- texts ----

Value TextType::convert(const Value& value) const {
    switch (value.kind()) {
        case Value::Kind::String: return Value(accept(value.as_string()));
        case Value::Kind::Bool:
        case Value::Kind::Int:
        // Numbers and booleans become text first, and accept() then judges that text like any
        // other.
        case Value::Kind::Double: return Value(accept(value.str()));
        default: wrong_kind("str", value);
    }
}

Value TextType::set_state(const Value& stored) const {
    if (!stored.is_string()) wrong_kind("str", stored);
    return Value(accept(stored.as_string()));
}

// ---- the plain types ----

const DatatypePtr& Boolean::type() {
    static const DatatypePtr t = std::make_shared<BooleanType>();
    return t;
}
const DatatypePtr& Integer::type() {
    static const DatatypePtr t = std::make_shared<IntegerType>();
    return t;
}
const DatatypePtr& Float::type() {
    static const DatatypePtr t = std::make_shared<FloatType>();
    return t;
}
const DatatypePtr& Text::type() {
    static const DatatypePtr t = std::make_shared<TextType>();
    return t;
}

}  // namespace corvane::configuration::datatypes
