// Primitive encodings: integers, DATA and MPI values, base64, and the buffer reader.
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <array>

#include "foundation/format.h"
#include "otr/internal.h"

namespace corvane::otr {

namespace detail {

// Turns integers, byte strings and big numbers into their big-endian wire form and reads them
// back, with base64 and small string helpers alongside. DATA values are a four-byte length
// followed by the bytes, and an MPI is a DATA value holding a big-endian number. Reader walks a
// buffer through take(), which checks the remaining length and moves the offset, so a short buffer
// ends in a ValueError from whichever read ran out.
std::string pack_byte(std::uint8_t value) { return std::string(1, static_cast<char>(value)); }

// The high byte goes first: 0x0102 becomes the bytes 01 02.
std::string pack_short(std::uint16_t value) {
    return {static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string pack_int(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// The high word is packed first, so the eight bytes read as one big-endian number, as
// Reader::ctr() expects.
std::string pack_ctr(std::uint64_t value) {
    return pack_int(static_cast<std::uint32_t>(value >> 32)) + pack_int(static_cast<std::uint32_t>(value));
}

namespace {
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64_encode(std::string_view data) {
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t n = static_cast<std::uint8_t>(data[i]) << 16 | static_cast<std::uint8_t>(data[i + 1]) << 8 |
                          static_cast<std::uint8_t>(data[i + 2]);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    std::size_t left = data.size() - i;
    if (left == 1) {
        // One byte fills two sextets, the second padded with zero bits: "M" is 77, giving 19 and
        // 16, so "TQ==".
        std::uint32_t n = static_cast<std::uint8_t>(data[i]) << 16;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (left == 2) {
        std::uint32_t n = static_cast<std::uint8_t>(data[i]) << 16 | static_cast<std::uint8_t>(data[i + 1]) << 8;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Collects six bits per character in acc and writes three bytes after every fourth one. The
// leftover characters are settled after the loop.
std::optional<std::string> base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int count = 0;
    std::size_t pos = 0;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c == '=') break;
        int v = sextet(c);
        if (v < 0) continue;
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            out += static_cast<char>(acc >> 16);
            out += static_cast<char>(acc >> 8);
            out += static_cast<char>(acc);
            acc = 0;
            count = 0;
        }
    }
    // After a whole quantum nothing more is needed, so a stray '=' and whatever follows it are
    // ignored.
    if (count == 0) return out;
    // A single sextet holds six bits, too few for a byte.
    if (count == 1) return std::nullopt;
    // An incomplete quantum needs its padding: two '=' after two sextets, one after three.
    int pads = 0;
    for (; pos < text.size() && pads < 4 - count; ++pos) {
        if (text[pos] == '=') ++pads;
        else if (sextet(text[pos]) >= 0) return std::nullopt;
    }
    if (pads != 4 - count) return std::nullopt;
    if (count == 2) {
        // Two sextets are 12 bits, of which the low 4 are filler: "TQ==" gives 19 * 64 + 16 =
        // 1232, and 1232 >> 4 is 77, "M".
        out += static_cast<char>(acc >> 4);
    } else {
        // Three sextets are 18 bits: two bytes and 2 filler bits.
        out += static_cast<char>(acc >> 10);
        out += static_cast<char>(acc >> 2);
    }
    return out;
}

std::string openssl_error(std::string_view fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

std::string hex(std::string_view data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    // The unsigned loop variable keeps both digit indexes within 0 to 15 for bytes from 0x80 up.
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool equal_secrets(std::string_view a, std::string_view b) {
    // The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both sides.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// substr clamps to the text's end, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace detail

std::string pack_data(std::string_view data) {
    return detail::pack_int(static_cast<std::uint32_t>(data.size())) + std::string(data);
}

std::string long_to_bytes(const mpz_class& number, std::size_t length) {
    // mpz_sizeinbase reports 1 for zero, hence the separate case that gives zero no bytes of its
    // own.
    std::size_t size = number == 0 ? 0 : (mpz_sizeinbase(number.get_mpz_t(), 2) + 7) / 8;
    // length is a minimum: shorter numbers get leading zeros and longer ones are kept whole. 258
    // with length 4 becomes 00 00 01 02.
    std::string out(std::max(size, length), '\0');
    if (size > 0) {
        std::size_t written = 0;
        mpz_export(out.data() + (out.size() - size), &written, 1, 1, 1, 0, number.get_mpz_t());
    }
    return out;
}

mpz_class bytes_to_long(std::string_view data) {
    if (data.empty()) throw ValueError("invalid number");
    mpz_class number;
    mpz_import(number.get_mpz_t(), data.size(), 1, 1, 1, 0, data.data());
    return number;
}

std::string pack_mpi(const mpz_class& number) { return pack_data(long_to_bytes(number)); }

std::string_view Reader::take(std::size_t count) {
    // Subtracting from the size avoids the overflow that offset_ + count could have with a huge
    // count. On failure the offset stays where it was.
    if (buffer_.size() - offset_ < count) throw ValueError(detail::NotEnoughData);
    std::string_view part = buffer_.substr(offset_, count);
    offset_ += count;
    return part;
}

std::uint8_t Reader::uint8() { return static_cast<std::uint8_t>(take(1)[0]); }

std::uint16_t Reader::uint16() {
    auto b = take(2);
    // Without the casts to unsigned bytes, a byte from 0x80 up could be sign-extended and
    // overwrite the other half.
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[0]) << 8 | static_cast<std::uint8_t>(b[1]));
}

std::uint32_t Reader::uint32() {
    auto b = take(4);
    std::uint32_t value = 0;
    for (char c : b) value = value << 8 | static_cast<std::uint8_t>(c);
    return value;
}

std::uint64_t Reader::ctr() {
    auto b = take(8);
    std::uint64_t value = 0;
    for (char c : b) value = value << 8 | static_cast<std::uint8_t>(c);
    return value;
}

std::string Reader::mac() { return std::string(take(20)); }

std::string Reader::bytes(std::size_t count) { return std::string(take(count)); }

std::string Reader::data() {
    std::uint32_t length = uint32();
    // If the body is short this throws with the length already consumed, so the reader does not
    // return to the start of the value.
    return std::string(take(length));
}

mpz_class Reader::mpi() {
    std::uint32_t length = uint32();
    // A zero length throws too, since bytes_to_long() refuses empty input.
    return bytes_to_long(take(length));
}

}  // namespace corvane::otr
