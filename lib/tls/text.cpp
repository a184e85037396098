/*
 * Checks that octets form valid UTF-8 and lower-cases ASCII text. The check rebuilds each
 * multi-byte code point so that it can refuse bad values as well as bad byte patterns.
 */
#include "tls/text.h"

#include "foundation/errors.h"
#include "foundation/format.h"
#include "foundation/repr.h"

namespace corvane::tls::detail {

bool is_utf8(std::string_view octets) {
    std::size_t i = 0;
    const std::size_t n = octets.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(octets[i]);
        std::size_t length;
        char32_t code;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, code = c & 0x07;
        } else {
            // A stray continuation byte or a lead byte from F8 up lands here.
            return false;
        }
        if (i + length > n) return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto d = static_cast<unsigned char>(octets[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            code = (code << 6) | (d & 0x3F);
        }
        static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // E2 82 AC gives 0x20AC, which is at least 0x800 and passes; C0 80 gives 0, below 0x80,
        // and is refused as overlong.
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

const std::string_view& decode_utf8(const std::string_view& octets) {
    if (!is_utf8(octets)) throw ValueError(format("invalid UTF-8 text: %s", bytes_repr(octets)));
    // The result refers to the caller's own view object, so it must be used before that view goes
    // away.
    return octets;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace corvane::tls::detail
