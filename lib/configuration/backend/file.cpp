/*
 * Reads and writes the configuration tree as indented text. Loading splits the content at line
 * feeds, decodes each line to UTF-8, lets LineParser take it apart and places the result by
 * comparing its indentation with a stack of open groups. Saving walks the tree recursively, quotes
 * what the reader would take differently, and encodes the finished text before the file is
 * touched. Both directions rest on the same octet table and white space tests, so a change of
 * syntax on one side has to be matched on the other.
 */
#include "configuration/backend/file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "foundation/format.h"
#include "foundation/system.h"

namespace corvane::configuration {

namespace {

#ifdef _WIN32
// Concerns the writer only. The reader splits at the line feed and drops a carriage return as
// trailing white space, so it reads files with either ending.
constexpr std::string_view kLineSeparator = "\r\n";
#else
constexpr std::string_view kLineSeparator = "\n";
#endif

// In each of these the octet 0x0A occurs only as a line feed, which lets parse split the content
// before decoding it. An encoding such as UTF-16 would not fit that scheme.
enum class Encoding { UTF8, ASCII, Latin1 };

// Case is folded for ASCII letters only, independent of the locale, and underscores count as
// dashes, so "UTF_8" is found as "utf-8".
Encoding encoding_of(std::string_view name) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::replace(lower.begin(), lower.end(), '_', '-');
    if (lower == "utf-8" || lower == "utf8") return Encoding::UTF8;
    if (lower == "ascii" || lower == "us-ascii") return Encoding::ASCII;
    if (lower == "latin-1" || lower == "latin1" || lower == "iso-8859-1" || lower == "iso8859-1") return Encoding::Latin1;
    throw ValueError(format("unknown encoding: %s", name));
}

const char* encoding_name(Encoding e) {
    switch (e) {
        case Encoding::UTF8: return "utf-8";
        case Encoding::ASCII: return "ascii";
        case Encoding::Latin1: return "latin-1";
    }
    return "utf-8";
}

// Length of the UTF-8 sequence at p, or 0 when it is not a valid one.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    // Needs p < end. Lead octets 0xC0 and 0xC1 could only begin overlong forms, and those above
    // 0xF4 only code points past 0x10FFFF, so they get no length.
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    std::size_t n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return 0;
    // A sequence cut off by the end is invalid; this must be known before the loop reads beyond
    // p[0].
    if (static_cast<std::size_t>(end - p) < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The lead octet does not settle the range: E0 80 80 has the shape of three octets but yields
    // 0, which is below 0x800.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;  // overlong, too large
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;                                           // surrogates
    return n;
}

// Offset of the first byte that does not start a valid sequence, or npos.
std::size_t invalid_utf8(std::string_view text) {
    auto* p = reinterpret_cast<const unsigned char*>(text.data());
    auto* end = p + text.size();
    for (auto* q = p; q < end;) {
        // Runs of ASCII, eight octets at a time.
        while (end - q >= 8) {
            // The mask tests the top bit of eight octets at once, and memcpy allows the read at
            // any alignment. When one is set, the code below advances by a single character and
            // then tries this loop again.
            std::uint64_t word;
            std::memcpy(&word, q, 8);
            if (word & 0x8080808080808080ULL) break;
            q += 8;
        }
        if (q == end) break;
        if (*q < 0x80) {
            ++q;
            continue;
        }
        std::size_t n = utf8_sequence(q, end);
        if (n == 0) return static_cast<std::size_t>(q - p);
        q += n;
    }
    return std::string_view::npos;
}

// The line as UTF-8 text: the raw line itself when it is valid, else a conversion kept in
// `converted`.
std::string_view decode_line(std::string_view raw, Encoding encoding, int line_number, std::string& converted) {
    // The position counts octets from 0 within the line, as each line is decoded by itself.
    auto fail = [&](std::size_t position) {
        return UnicodeDecodeError(format("'%s' codec can't decode byte 0x%02x in position %d of line %d",
                                         encoding_name(encoding),
                                         static_cast<std::int64_t>(static_cast<unsigned char>(raw[position])),
                                         static_cast<std::int64_t>(position), line_number));
    };
    // The view returned points into raw or into converted, so it holds only until the caller
    // reuses converted for the next line.
    switch (encoding) {
        case Encoding::UTF8: {
            std::size_t bad = invalid_utf8(raw);
            if (bad != std::string_view::npos) throw fail(bad);
            return raw;
        }
        case Encoding::ASCII:
            for (std::size_t i = 0; i < raw.size(); ++i) {
                if (static_cast<unsigned char>(raw[i]) >= 0x80) throw fail(i);
            }
            return raw;
        case Encoding::Latin1: {
            std::string& out = converted;
            out.clear();
            for (char ch : raw) {
                // In Latin-1 the octet is the code point, so the upper half becomes two octets:
                // 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
                auto c = static_cast<unsigned char>(ch);
                if (c < 0x80) {
                    out += ch;
                } else {
                    out += static_cast<char>(0xC0 | (c >> 6));
                    out += static_cast<char>(0x80 | (c & 0x3F));
                }
            }
            return out;
        }
    }
    return raw;
}

std::string encode_text(std::string_view text, Encoding encoding) {
    // Checked for each encoding, and first, because the Latin-1 branch relies on whole sequences.
    if (invalid_utf8(text) != std::string_view::npos) {
        throw FileBuilderError("the configuration holds text that is not valid UTF-8");
    }
    switch (encoding) {
        case Encoding::UTF8: return std::string(text);
        case Encoding::ASCII:
            for (char c : text) {
                if (static_cast<unsigned char>(c) >= 0x80) {
                    throw FileBuilderError("the configuration holds text that ascii cannot encode");
                }
            }
            return std::string(text);
        case Encoding::Latin1: {
            std::string out;
            out.reserve(text.size());
            auto* p = reinterpret_cast<const unsigned char*>(text.data());
            auto* end = p + text.size();
            while (p < end) {
                if (*p < 0x80) {
                    out += static_cast<char>(*p++);
                } else if (*p < 0xC4 && p + 1 < end) {
                    // Only the leads 0xC2 and 0xC3 get here, covering U+0080 to U+00FF: 0xC3 0xA9
                    // gives (3 << 6) | 0x29 = 0xE9. Higher leads lie outside Latin-1 and throw.
                    out += static_cast<char>(((p[0] & 0x1F) << 6) | (p[1] & 0x3F));
                    p += 2;
                } else {
                    throw FileBuilderError("the configuration holds text that latin-1 cannot encode");
                }
            }
            return out;
        }
    }
    return std::string(text);
}

// How the reader and the writer see each octet.
enum Octet : unsigned char { Plain, Space, Special, NonASCII };

// Octets not listed stay 0, which is Plain. A character that gains a meaning in LineParser must be
// entered as Special too, or needs_quotes will let it be written bare.
constexpr std::array<unsigned char, 256> kOctets = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0x80; c < 256; ++c) t[c] = NonASCII;
    for (int c : {int(' '), int('\t'), int('\n'), int('\v'), int('\f'), int('\r'), 0x1C, 0x1D, 0x1E, 0x1F}) t[c] = Space;
    for (int c : {',', '"', '\'', '=', ':', '#', '\\'}) t[c] = Special;
    return t;
}();

inline unsigned char octet(char c) { return kOctets[static_cast<unsigned char>(c)]; }

// Byte length of a white space character of more than one octet at i, or 0.
std::size_t wide_space_at(std::string_view s, std::size_t i) {
    // Matches U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
    // No continuation octet equals one of the leads tested, so callers may step octet by octet
    // without a false match inside a character.
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t left = s.size() - i;
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (c == 0xC2 && left >= 2) return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    if (left < 3) return 0;
    if (c == 0xE1) return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;
    if (c == 0xE2 && b(1) == 0x80) return (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) ? 3 : 0;
    if (c == 0xE2 && b(1) == 0x81) return b(2) == 0x9F ? 3 : 0;
    if (c == 0xE3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
    return 0;
}

// Byte length of the white space character at i (as the reader counts white space), or 0.
inline std::size_t space_at(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return kOctets[c] == Space ? 1 : 0;
    return wide_space_at(s, i);
}

// Trusts the lead octet, which is enough for decoded text; the minimum keeps the length within the
// line.
std::size_t char_length(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return std::min(n, s.size() - i);
}

// One line of the file, already decoded, being taken apart.
class LineParser {
public:
    // When named is false the line was blank or a comment and the rest means nothing. With '=' as
    // separator, a false has_value stands for null, and is_list tells a list of one item from a
    // string.
    struct Result {
        bool named = false;
        // Counted in characters, so a tab adds 1 just as a space does.
        int indentation = 0;
        std::string name;
        char separator = 0;
        bool has_value = false;
        bool is_list = false;
        std::vector<std::string> tokens;
    };

    // Takes the line apart into r, which is reused from line to line.
    void parse(std::string_view text, int number, Result& r) {
        // As an example, "a = b, c" gives the name a, the separator '=' and the tokens b and c
        // with is_list set.
        number_ = number;
        pos_ = 0;
        line_ = without_trailing_space(text);
        r.named = r.has_value = r.is_list = false;
        r.indentation = 0;
        r.separator = 0;
        r.tokens.clear();
        while (pos_ < line_.size()) {
            std::size_t ws = space_at(line_, pos_);
            if (!ws) break;
            pos_ += ws;
            ++r.indentation;
        }
        if (pos_ == line_.size() || line_[pos_] == '#') return;
        token(":=", r.name);
        skip();
        if (done() || (line_[pos_] != ':' && line_[pos_] != '=')) fail("expected one of `:' or `=' at line %d");
        // Happens when the line starts with the separator or the name is a quoted empty text. The
        // writer refuses empty names for the same reason.
        if (r.name.empty()) fail("missing setting/section name at line %d");
        r.named = true;
        r.separator = line_[pos_++];
        skip();
        // Nothing after '=' is null, whereas a quoted empty text goes on and yields an empty
        // string. For ':' this is the only valid ending.
        if (done()) return;
        if (r.separator == ':') fail("unexpected characters after `:' at line %d");
        r.has_value = true;
        token(",", r.tokens.emplace_back());
        skip();
        while (!done()) {
            if (line_[pos_] != ',') fail("unexpected characters after value at line %d");
            ++pos_;
            // The comma alone makes the list, so "a = b," is a list of one. An empty item between
            // commas is kept: "a = b,,c" gives three items.
            r.is_list = true;
            skip();
            if (done()) break;
            token(",", r.tokens.emplace_back());
            skip();
        }
    }

private:
    bool done() const { return pos_ >= line_.size(); }

    [[noreturn]] void fail(std::string_view message) const { throw FileParserError(format(message, number_)); }

    // White space, and a comment that follows it.
    void skip() {
        while (!done()) {
            std::size_t ws = space_at(line_, pos_);
            if (!ws) break;
            pos_ += ws;
        }
        if (!done() && line_[pos_] == '#') pos_ = line_.size();
    }

    void escape(std::string& out) {
        // Entered with pos_ on the backslash and left with it past the escaped character. Apart
        // from n and r a character stands for itself, so a backslash before t gives the letter t.
        // This holds inside and outside quotes.
        if (pos_ + 1 >= line_.size()) fail("unexpected `\\' at end of line %d");
        ++pos_;
        char c = line_[pos_];
        if (c == 'n') {
            out += '\n';
        } else if (c == 'r') {
            out += '\r';
        } else {
            // A character of several octets is taken whole, so an escaped wide space becomes text
            // and does not end the token.
            std::size_t n = char_length(line_, pos_);
            out.append(line_.substr(pos_, n));
            pos_ += n - 1;
        }
        ++pos_;
    }

    // Trailing white space (a carriage return included) does not count.
    static std::string_view without_trailing_space(std::string_view text) {
        while (!text.empty()) {
            // An octet of 0x80 or more is the tail of a longer character, so the test begins two
            // or three octets back and must match up to the very end.
            auto last = static_cast<unsigned char>(text.back());
            std::size_t n = 0;
            if (last < 0x80) n = space_at(text, text.size() - 1);
            else if (text.size() >= 2 && static_cast<unsigned char>(text[text.size() - 2]) == 0xC2) n = space_at(text, text.size() - 2) ? 2 : 0;
            else if (text.size() >= 3) n = space_at(text, text.size() - 3) == 3 ? 3 : 0;
            if (!n) break;
            text.remove_suffix(n);
        }
        return text;
    }

    // Stops, outside quotes, at a delimiter, white space or a comment. Quotes may open and close
    // in the middle: ab"c d"e gives abc de, and the other quote character inside them is ordinary
    // text. An empty result is no error here; parse decides what it means.
    void token(std::string_view delimiters, std::string& out) {
        out.clear();
        char quote = 0;
        while (!done()) {
            char c = line_[pos_];
            // Tested before the quotes, so that an escaped quote neither opens nor closes them.
            if (c == '\\') {
                escape(out);
                continue;
            }
            if (quote) {
                if (c == quote) quote = 0;
                else out += c;
                ++pos_;
                continue;
            }
            if (space_at(line_, pos_)) break;
            if (c == '#') {
                pos_ = line_.size();  // the rest of the line is a comment
                break;
            }
            if (delimiters.find(c) != std::string_view::npos) break;
            if (c == '"' || c == '\'') quote = c;
            else out += c;
            ++pos_;
        }
        if (quote) fail("missing ending quote at line %d");
    }

    // Refers to the text passed to parse, so it is valid only during that call.
    std::string_view line_;
    std::size_t pos_ = 0;
    int number_ = 0;
};

// Leans towards quoting: '=' or ':' in a value is quoted although the reader would accept it bare
// there.
bool needs_quotes(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (octet(text[i])) {
            case Plain: break;
            case Space:
            case Special: return true;
            case NonASCII:
                if (space_at(text, i)) return true;
                break;
        }
    }
    return false;
}

void append_quoted(std::string& out, std::string_view text) {
    // Written out because nothing after '=' would load as null.
    if (text.empty()) {
        out += "\"\"";
        return;
    }
    if (!needs_quotes(text)) {
        out += text;
        return;
    }
    out += '"';
    // Start of the stretch not yet copied; text between escapes is appended in one piece.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* escape = nullptr;
        switch (text[i]) {
            case '\\': escape = "\\\\"; break;
            case '"': escape = "\\\""; break;
            // The reader splits lines before it looks at quotes, so a raw line feed would cut the
            // entry in two.
            case '\n': escape = "\\n"; break;
            case '\r': escape = "\\r"; break;
            default: continue;
        }
        out.append(text.substr(run, i - run));
        out += escape;
        run = i + 1;
    }
    out.append(text.substr(run));
    out += '"';
}

void build_level(const ConfigMap& level, int depth, std::string& out) {
    // Pointers are sorted in place of the entries, leaving the level as it is. Names are ordered
    // by their octets, so trees that differ only in the order of names produce the same file.
    std::vector<const ConfigMap::value_type*> settings, groups;
    for (auto& entry : level) {
        if (entry.first.empty()) throw FileBuilderError("the configuration holds an empty name, which the file cannot hold");
        (entry.second.is_map() ? groups : settings).push_back(&entry);
    }
    auto by_name = [](auto* a, auto* b) { return a->first < b->first; };
    std::sort(settings.begin(), settings.end(), by_name);
    std::sort(groups.begin(), groups.end(), by_name);
    std::string indentation(static_cast<std::size_t>(depth) * 4, ' ');
    for (auto* entry : settings) {
        out += indentation;
        append_quoted(out, entry->first);
        const ConfigValue& value = entry->second;
        if (value.is_null()) {
            out += " =";
        } else if (value.is_string()) {
            out += " = ";
            append_quoted(out, value.string());
        } else {
            out += " = ";
            const auto& items = value.list();
            // There is no list form without an item: an empty list is written as the
            // empty string, which list settings load as an empty list and no reader
            // confuses with null.
            if (items.empty()) out += "\"\"";
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i) out += ", ";
                append_quoted(out, items[i]);
            }
            // Without the trailing comma a list of one item would load as a string.
            if (items.size() == 1) out += ',';
        }
        out += kLineSeparator;
    }
    for (auto* entry : groups) {
        out += indentation;
        append_quoted(out, entry->first);
        out += ':';
        out += kLineSeparator;
        // An empty group leaves just its header line, which loads as an empty map again.
        build_level(entry->second.map(), depth + 1, out);
        out += kLineSeparator;
    }
}

}  // namespace

FileBackend::FileBackend(std::string filename, std::string encoding)
    : filename_(std::move(filename)), encoding_(std::move(encoding)) {
    // Called only for the ValueError it throws, so that an unknown encoding shows at construction
    // and not at the first load or save.
    encoding_of(encoding_);
}

ConfigMap FileBackend::parse(std::string_view content, std::string_view encoding_name_) {
    Encoding encoding = encoding_of(encoding_name_);
    ConfigMap top;
    struct Open {
        int indentation;
        ConfigMap* map;
    };
    // The chain of open groups, outermost first. The entry with -1 is the top level, which no line
    // can close. The pointers survive additions to a parent because ConfigValue holds its map
    // through a unique_ptr: when the entries move, the map itself stays in place.
    std::vector<Open> stack{{-1, &top}};
    int number = 0;
    std::size_t start = 0;
    LineParser parser;
    LineParser::Result line;
    std::string converted;
    // The equality gives a last pass to the text after the final line feed; if that is empty it
    // counts as a blank line.
    while (start <= content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        ++number;
        std::string_view text = decode_line(content.substr(start, end - start), encoding, number, converted);
        start = end + 1;
        parser.parse(text, number, line);
        if (!line.named) continue;
        while (stack.size() > 1 && stack.back().indentation >= line.indentation) stack.pop_back();
        // The parent is the innermost open group whose header is indented less than this line.
        // With headers at 0 and 2, a line at 1 closes the second and lands in the first.
        ConfigMap& group = *stack.back().map;
        if (line.separator == ':') {
            // A repeated name replaces the earlier value, so a second header of the same group
            // starts empty. The map that is dropped is no longer on the stack, since the loop
            // above has closed everything below this group.
            ConfigValue& made = group.insert_or_assign(line.name, ConfigValue(ConfigMap{}));
            stack.push_back({line.indentation, &made.map()});
        } else if (!line.has_value) {
            group.insert_or_assign(line.name, ConfigValue());
        } else if (line.is_list) {
            group.insert_or_assign(line.name, ConfigValue(line.tokens));
        } else {
            group.insert_or_assign(line.name, ConfigValue(std::move(line.tokens.front())));
        }
    }
    return top;
}

std::string FileBackend::build(const ConfigMap& tree, std::string_view encoding) {
    Encoding e = encoding_of(encoding);
    std::string out;
    build_level(tree, 0, out);
    // An empty tree still gives one line ending, so the content is never empty.
    if (out.empty()) out.append(kLineSeparator);
    return encode_text(out, e);
}

ConfigMap FileBackend::load() {
    std::string content;
    try {
        auto file = foundation::openfile(filename_, "rb");
        content = file.read();
    } catch (const OSError& e) {
        // A missing file counts as an empty configuration; other read errors are reported.
        if (e.error_number() == ENOENT) return ConfigMap{};
        throw ConfigurationBackendError(format("failed to read configuration file: %s", e.what()));
    }
    // Outside the try block, so errors in the content keep their own types. UnicodeDecodeError is
    // a ValueError, and a handler for ConfigurationBackendError does not catch it.
    return parse(content, encoding_);
}

void FileBackend::save(const ConfigMap& tree) {
    // Done before anything on disk changes, so a tree that cannot be written leaves the existing
    // file alone.
    std::string content = build(tree, encoding_);
    try {
        std::size_t slash = filename_.find_last_of('/');
        // A name without a slash, or with its only slash at the front, has no directory to create.
        if (slash != std::string::npos && slash > 0) foundation::makedirs(filename_.substr(0, slash));
#ifdef _WIN32
        foundation::unlink(filename_);
#endif
        foundation::replace_file(filename_, content, 0600);
    } catch (const OSError& e) {
        throw ConfigurationBackendError(format("failed to write configuration file: %s", e.what()));
    }
}

}  // namespace corvane::configuration
