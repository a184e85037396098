// Reassembly of incoming fragments, and the fragment forms for outgoing messages.
#include <cstdio>

#include "foundation/format.h"
#include "otr/internal.h"

namespace corvane::otr {

namespace {

// Splits long outgoing messages into numbered pieces and joins incoming pieces back into one
// message. parse_fragment() recognizes both header forms, with and without instance tags, and
// process() keeps one partial message, which grows only while pieces arrive in order. process()
// returns text that is not a fragment unchanged, returns the joined message on its last piece, and
// throws IgnoreMessage while there is nothing to hand on. The piece here is a view into the parsed
// text, so it must be copied before that text goes away.
struct Fragment {
    bool has_tags = false;
    std::uint32_t sender_tag = 0;
    std::uint32_t receiver_tag = 0;
    unsigned k = 0;
    unsigned n = 0;
    std::string_view piece;
};

// Reads 1 to `max_digits` digits of the base up to the separator and steps past it.
bool read_number(std::string_view text, std::size_t& pos, int base, std::size_t max_digits, char separator,
                 std::uint64_t& value) {
    std::size_t start = pos;
    value = 0;
    while (pos < text.size() && pos - start < max_digits) {
        char c = text[pos];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) break;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        ++pos;
    }
    // A number with too many digits stops on a digit instead of the separator and so fails here,
    // as does an empty one. With the limits used below, 8 hex or 5 decimal digits, the value fits
    // 32 bits.
    if (pos == start || pos >= text.size() || text[pos] != separator) return false;
    ++pos;
    return true;
}

std::optional<Fragment> parse_fragment(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.size() < 5 || text.back() != ',') return std::nullopt;
    Fragment fragment;
    // Both prefixes are five characters long, so the numbers start at the same place in either
    // form.
    std::size_t pos = 5;
    std::uint64_t value = 0;
    if (text.substr(0, 5) == "?OTR|") {
        fragment.has_tags = true;
        if (!read_number(text, pos, 16, 8, '|', value)) return std::nullopt;
        fragment.sender_tag = static_cast<std::uint32_t>(value);
        if (!read_number(text, pos, 16, 8, ',', value)) return std::nullopt;
        fragment.receiver_tag = static_cast<std::uint32_t>(value);
    } else if (text.substr(0, 5) != "?OTR,") {
        return std::nullopt;
    }
    if (!read_number(text, pos, 10, 5, ',', value)) return std::nullopt;
    fragment.k = static_cast<unsigned>(value);
    if (!read_number(text, pos, 10, 5, ',', value)) return std::nullopt;
    fragment.n = static_cast<unsigned>(value);
    // If the comma after n was also the last character, the closing comma is missing: "?OTR,1,1,"
    // is refused, while "?OTR,1,1,," is a fragment with an empty piece.
    if (pos > text.size() - 1) return std::nullopt;
    fragment.piece = text.substr(pos, text.size() - 1 - pos);
    if (fragment.piece.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    return fragment;
}

}  // namespace

void MessageFragmentHandler::reset() {
    buffer_.clear();
    k_ = 0;
    n_ = 0;
}

std::string MessageFragmentHandler::process(const std::string& data, const OTRProtocol* protocol) {
    auto fragment = parse_fragment(data);
    if (!fragment) {
        reset();
        return data;
    }
    // The cast yields null for a null protocol or another version, and then the tags are not
    // looked at.
    if (auto* v3 = dynamic_cast<const OTRProtocolVersion3*>(protocol)) {
        if (!fragment->has_tags) {
            reset();
            return data;
        }
        // A piece meant for another instance of this account is not ours to collect.
        if (fragment->receiver_tag != 0 && fragment->receiver_tag != v3->local_tag) throw IgnoreMessage();
    }
    // Impossible numbering is dropped without a reset, so the pieces collected so far survive.
    if (fragment->k == 0 || fragment->n == 0 || fragment->k > fragment->n) throw IgnoreMessage();
    if (fragment->k == 1) {
        // Piece 1 starts afresh and discards a partial message.
        buffer_ = std::string(fragment->piece);
        k_ = 1;
        n_ = fragment->n;
    } else if (fragment->k == k_ + 1 && fragment->n == n_) {
        buffer_ += fragment->piece;
        k_ = fragment->k;
    } else {
        // A gap, a repeat or a changed total loses the partial message. After 1 and 2 of 3, a
        // second 2 resets, and the following 3 is then ignored because 1 is expected.
        reset();
    }
    // The test of n_ keeps the reset state, where both counters are 0, from passing as complete.
    if (n_ > 0 && k_ == n_) return buffer_;
    throw IgnoreMessage();
}

std::vector<std::string> encode_fragments(std::string_view message, std::size_t max_size, int version,
                                          std::uint32_t sender_tag, std::uint32_t receiver_tag) {
    if (message.size() <= max_size) return {std::string(message)};
    auto prefix = [&](unsigned k, unsigned n) {
        char head[64];
        if (version >= 3) {
            std::snprintf(head, sizeof head, "?OTR|%08x|%08x,%05u,%05u,", sender_tag, receiver_tag, k, n);
        } else {
            std::snprintf(head, sizeof head, "?OTR,%05u,%05u,", k, n);
        }
        return std::string(head);
    };
    // The zero-padded fields make each header equally long, so one sample gives the overhead for
    // all: 36 characters with tags or 18 without, closing comma included.
    std::size_t overhead = prefix(1, 1).size() + 1;
    if (max_size <= overhead) throw ValueError(format("fragment size %d leaves no room for a piece", max_size));
    std::size_t room = max_size - overhead;
    // Rounds up. With tags and max_size 100, room is 64, and 150 bytes need (150 + 63) / 64 = 3
    // pieces of 64, 64 and 22.
    std::size_t count = (message.size() + room - 1) / room;
    if (count > 65535) throw ValueError(format("a message of %d bytes needs more than 65535 fragments", message.size()));
    std::vector<std::string> fragments;
    fragments.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto k = static_cast<unsigned>(i + 1);
        fragments.push_back(prefix(k, static_cast<unsigned>(count)) + std::string(message.substr(i * room, room)) + ",");
    }
    return fragments;
}

}  // namespace corvane::otr
