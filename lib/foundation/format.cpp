/*
 * Expands one template that may mix printf directives and brace fields over a single vector of
 * arguments. vformat scans the text, copies literal runs and passes each directive to
 * printf_directive or brace_directive, which append to the output and return the index where
 * scanning resumes. Both draw on the same ArgCursor, so "%s {}" takes arguments 0 and 1. Numeric
 * printf conversions are rewritten as fmt specifications, and fmt does the digits.
 */
#include "foundation/format.h"

#include <cctype>
#include <cmath>

#include <fmt/args.h>
#include <fmt/format.h>

#include "foundation/repr.h"

namespace corvane {

namespace {

// next() hands out arguments in order, while at() picks one by index without moving the position,
// so "{0} {}" prints argument 0 twice. Running out throws; surplus arguments are ignored.
class ArgCursor {
public:
    explicit ArgCursor(const std::vector<Value>& args) : args_(args) {}
    const Value& next() {
        if (next_ >= args_.size()) throw TypeError("not enough arguments for format string");
        return args_[next_++];
    }
    const Value& at(std::size_t index) const {
        if (index >= args_.size()) throw IndexError("Replacement index " + std::to_string(index) + " out of range");
        return args_[index];
    }

private:
    // Held by reference, so the vector must outlive the cursor.
    const std::vector<Value>& args_;
    std::size_t next_ = 0;
};

std::int64_t integer_of(const Value& v, char conversion) {
    if (v.is_int() || v.is_bool()) return v.as_int();
    if (v.is_double()) return static_cast<std::int64_t>(std::trunc(v.as_double()));
    throw TypeError(fmt::format("%{} format: a number is required, not {}", conversion, v.type_name()));
}

double real_of(const Value& v, char conversion) {
    if (v.is_number() || v.is_bool()) return v.is_bool() ? double(v.as_int()) : v.as_double();
    throw TypeError(fmt::format("must be real number, not {}", v.type_name()));
}

// Pads text to the width of a printf directive.
std::string pad(std::string text, bool left, std::size_t width) {
    // The width is a minimum counted in bytes; longer text is returned whole.
    if (text.size() >= width) return text;
    if (left) return text + std::string(width - text.size(), ' ');
    return std::string(width - text.size(), ' ') + text;
}

// One printf directive, starting after its '%'. Returns the position after it.
std::size_t printf_directive(std::string_view lit, std::size_t i, ArgCursor& args, std::string& out) {
    std::string flags;
    while (i < lit.size() && std::string_view("-+ #0").find(lit[i]) != std::string_view::npos) flags += lit[i++];
    std::string width;
    if (i < lit.size() && lit[i] == '*') {
        // The width is taken from the arguments before the value itself: "%*d" with 5 and 42 gives
        // 42 after three spaces.
        width = std::to_string(integer_of(args.next(), '*'));
        ++i;
    } else {
        while (i < lit.size() && std::isdigit(static_cast<unsigned char>(lit[i]))) width += lit[i++];
    }
    std::string precision;
    bool has_precision = false;
    if (i < lit.size() && lit[i] == '.') {
        has_precision = true;
        ++i;
        while (i < lit.size() && std::isdigit(static_cast<unsigned char>(lit[i]))) precision += lit[i++];
        // A bare point means precision zero, so "%.f" prints no decimals and "%.s" prints nothing.
        if (precision.empty()) precision = "0";
    }
    while (i < lit.size() && (lit[i] == 'l' || lit[i] == 'h' || lit[i] == 'L')) ++i;  // length modifiers mean nothing here
    // Reached when the template ends inside a directive, as with "%" or "%5" at the very end.
    if (i >= lit.size()) throw ValueError("incomplete format");
    char conv = lit[i++];
    bool left = flags.find('-') != std::string::npos;
    std::size_t w = width.empty() ? 0 : std::stoul(width);

    std::string spec;  // the fmt specification for numeric conversions
    // Pieces are added in the order fmt's grammar requires: alignment, sign, '#', '0', width,
    // precision, type. "%-8.3f" becomes "{:<8.3f}", and "%+05d" becomes "{:+05d}", which prints 42
    // as "+0042".
    auto numeric_spec = [&](char type) {
        spec = "{:";
        if (left) spec += '<';
        if (flags.find('+') != std::string::npos) spec += '+';
        else if (flags.find(' ') != std::string::npos) spec += ' ';
        if (flags.find('#') != std::string::npos) spec += '#';
        // Left alignment overrides zero padding, as in printf.
        if (!left && flags.find('0') != std::string::npos) spec += '0';
        spec += width;
        // fmt rejects a precision on integer types, so it is passed on for floating conversions
        // only.
        if (has_precision && std::string_view("feEgG").find(type) != std::string_view::npos) spec += "." + precision;
        if (type) spec += type;
        spec += '}';
    };

    switch (conv) {
        // Takes no argument, so the cursor stays where it is.
        case '%': out += '%'; break;
        case 's':
        case 'r':
        case 'a': {
            const Value& v = args.next();
            std::string text = conv == 's' ? v.str() : v.repr();
            // The cut comes before the padding: "%5.2s" with "abc" gives "ab" after three spaces.
            if (has_precision) text = text.substr(0, std::stoul(precision));
            out += pad(std::move(text), left, w);
            break;
        }
        case 'd':
        case 'i':
        case 'u': {
            std::int64_t n = integer_of(args.next(), conv);
            numeric_spec('d');
            std::string text = fmt::format(fmt::runtime(spec), n);
            out += text;
            break;
        }
        case 'x':
        case 'X':
        case 'o': {
            // The value stays signed, so -255 under "%x" prints as "-ff" and not as a two's
            // complement pattern.
            std::int64_t n = integer_of(args.next(), conv);
            numeric_spec(conv);
            out += fmt::format(fmt::runtime(spec), n);
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G': {
            double d = real_of(args.next(), conv);
            // "%f" prints 2.5 as 2.500000. The flag must be set along with the text, since
            // numeric_spec tests it; g and G without a precision leave the digits to fmt.
            if (!has_precision && conv != 'g' && conv != 'G') {
                has_precision = true;
                precision = "6";
            }
            // F is passed as f because the precision test in numeric_spec does not list F and
            // would drop the precision.
            numeric_spec(conv == 'F' ? 'f' : conv);
            out += fmt::format(fmt::runtime(spec), d);
            break;
        }
        case 'c': {
            const Value& v = args.next();
            // A string gives its first byte, or nothing when empty; another value is taken as a
            // character code, so 65 gives "A".
            std::string text = v.is_string() ? v.as_string().substr(0, 1) : std::string(1, static_cast<char>(v.as_int()));
            out += pad(std::move(text), left, w);
            break;
        }
        default:
            // i has already moved past the conversion character, so i - 1 is its index in the
            // template.
            throw ValueError(fmt::format("unsupported format character '{}' (0x{:x}) at index {}", conv,
                                         static_cast<unsigned char>(conv), i - 1));
    }
    return i;
}

// Formats one brace field's value with a format specification.
std::string brace_field(const Value& v, char conversion, std::string_view spec) {
    if (conversion == 'r') return spec.empty() ? v.repr() : fmt::format(fmt::runtime("{:" + std::string(spec) + "}"), v.repr());
    if (conversion == 's' || spec.empty()) {
        return spec.empty() ? v.str() : fmt::format(fmt::runtime("{:" + std::string(spec) + "}"), v.str());
    }
    std::string full = "{:" + std::string(spec) + "}";
    if (v.is_bool()) return fmt::format(fmt::runtime(full), v.as_bool());
    if (v.is_int()) return fmt::format(fmt::runtime(full), v.as_int());
    if (v.is_double()) return fmt::format(fmt::runtime(full), v.as_double());
    // Other kinds are formatted as text, so a numeric type such as "d" in the specification makes
    // fmt throw.
    return fmt::format(fmt::runtime(full), v.str());
}

std::size_t brace_directive(std::string_view lit, std::size_t i, ArgCursor& args, std::string& out) {
    // i is after the '{'
    std::size_t close = lit.find('}', i);
    // The first '}' ends the field, so a specification cannot itself contain braces.
    if (close == std::string_view::npos) throw ValueError("Single '{' encountered in format string");
    std::string_view field = lit.substr(i, close - i);
    std::string_view index_part = field;
    char conversion = 0;
    std::string_view spec;
    // The colon is split off before the '!' is sought, so a '!' inside the specification stays
    // there. "{0!r:>8}" yields index 0, conversion r and specification ">8".
    if (auto colon = field.find(':'); colon != std::string_view::npos) {
        spec = field.substr(colon + 1);
        index_part = field.substr(0, colon);
    }
    if (auto bang = index_part.find('!'); bang != std::string_view::npos) {
        if (bang + 1 < index_part.size()) conversion = index_part[bang + 1];
        index_part = index_part.substr(0, bang);
    }
    const Value* v;
    if (index_part.empty()) {
        v = &args.next();
    } else {
        std::size_t idx = 0;
        // Builds the index digit by digit: "12" gives 1, then 12. Any other character means a
        // named field and throws.
        for (char c : index_part) {
            if (!std::isdigit(static_cast<unsigned char>(c))) throw ValueError("named fields are not supported: " + std::string(field));
            idx = idx * 10 + static_cast<std::size_t>(c - '0');
        }
        v = &args.at(idx);
    }
    out += brace_field(*v, conversion, spec);
    return close + 1;
}

}  // namespace

std::string vformat(std::string_view lit, const std::vector<Value>& args) {
    ArgCursor cursor(args);
    std::string out;
    out.reserve(lit.size() + 16 * args.size());
    std::size_t i = 0;
    while (i < lit.size()) {
        char c = lit[i];
        if (c == '%') {
            i = printf_directive(lit, i + 1, cursor, out);
        } else if (c == '{') {
            // A doubled brace stands for one literal brace and takes no argument; the same holds
            // for "}}" below.
            if (i + 1 < lit.size() && lit[i + 1] == '{') {
                out += '{';
                i += 2;
            } else {
                i = brace_directive(lit, i + 1, cursor, out);
            }
        } else if (c == '}') {
            if (i + 1 < lit.size() && lit[i + 1] == '}') {
                out += '}';
                i += 2;
            } else {
                throw ValueError("Single '}' encountered in format string");
            }
        } else {
            // The current character is none of the three searched for, so next is greater than i
            // and the loop always advances.
            std::size_t next = lit.find_first_of("%{}", i);
            if (next == std::string_view::npos) next = lit.size();
            out.append(lit.substr(i, next - i));
            i = next;
        }
    }
    return out;
}

}  // namespace corvane
