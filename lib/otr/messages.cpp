// The plain-text messages (query, whitespace tag, error) and the encoded messages.
#include "foundation/format.h"
#include "foundation/repr.h"
#include "otr/internal.h"

namespace corvane::otr {

using detail::pack_byte;
using detail::pack_ctr;
using detail::pack_int;
using detail::starts_with;

namespace {

// The set iterates in ascending order, so the text is stable: {3, 2} prints as "{2, 3}" and an
// empty set as "{}". The size test sees the opening brace, so the separator is written only once a
// number is there.
std::string versions_repr(const std::set<int>& versions) {
    std::string out = "{";
    for (int v : versions) {
        if (out.size() > 1) out += ", ";
        out += std::to_string(v);
    }
    return out + "}";
}

std::string number_repr(const mpz_class& number) { return number.get_str(); }

}  // namespace

// ---- States

std::string_view to_string(OTRState state) {
    switch (state) {
        case OTRState::Plaintext: return "Plaintext";
        case OTRState::Encrypted: return "Encrypted";
        case OTRState::Finished: return "Finished";
    }
    // Reached only by a value that names no enumerator, such as one made by a cast; the result is
    // then an empty view.
    return {};
}

std::string_view to_string(AKEState state) {
    switch (state) {
        case AKEState::AwaitingDHKey: return "AwaitingDHKey";
        case AKEState::AwaitingRevealSignature: return "AwaitingRevealSignature";
        case AKEState::AwaitingSignature: return "AwaitingSignature";
    }
    return {};
}

std::string_view to_string(SMPState state) {
    switch (state) {
        case SMPState::ExpectMessage1: return "ExpectMessage1";
        case SMPState::ExpectMessage2: return "ExpectMessage2";
        case SMPState::ExpectMessage3: return "ExpectMessage3";
        case SMPState::ExpectMessage4: return "ExpectMessage4";
        case SMPState::AwaitingUserSecret: return "AwaitingUserSecret";
    }
    return {};
}

std::string_view to_string(SMPStatus status) {
    switch (status) {
        case SMPStatus::Success: return "Success";
        case SMPStatus::Interrupted: return "Interrupted";
        case SMPStatus::ProtocolError: return "ProtocolError";
    }
    return {};
}

// Inverts to_string by comparing the text with each listed state, so the match is exact and
// case-sensitive. A new state has to join this list as well as the switch, or its own text form is
// refused here.
OTRState otr_state_from_string(std::string_view text) {
    for (OTRState s : {OTRState::Plaintext, OTRState::Encrypted, OTRState::Finished}) {
        if (to_string(s) == text) return s;
    }
    throw ValueError(format("invalid OTR state: {!r}", text));
}

SMPStatus smp_status_from_string(std::string_view text) {
    for (SMPStatus s : {SMPStatus::Success, SMPStatus::Interrupted, SMPStatus::ProtocolError}) {
        if (to_string(s) == text) return s;
    }
    throw ValueError(format("invalid SMP status: {!r}", text));
}

// ---- Query

std::string QueryMessage::encode() const {
    std::string out = "?OTRv";
    // Versions are written in ascending order without separators: {2, 3} starts the message with
    // "?OTRv23?". decode reads one digit at a time, so only single-digit versions survive the
    // round trip.
    for (int v : versions) {
        if (v != 1) out += std::to_string(v);
    }
    out += "?  ";
    out += QuerySentence;
    return out;
}

std::set<int> QueryMessage::decode(std::string_view message) {
    if (!starts_with(message, "?OTR")) throw ValueError("Not an OTR query message");
    // The set is taken by value, so each caller passes the versions its prefix already implies and
    // gets them back with the listed ones added.
    auto digits_until_mark = [&](std::size_t from, std::set<int> versions) {
        // The search starts behind the prefix; in "?OTR?v2?" it must pass the mark at index 4 and
        // find the closing one at 7.
        std::size_t end = message.find('?', from);
        if (end == std::string_view::npos) throw ValueError("Invalid OTR query message");
        for (char c : message.substr(from, end - from)) {
            // Characters other than digits are skipped rather than refused, and repeated digits
            // collapse in the set.
            if (c >= '0' && c <= '9') versions.insert(c - '0');
        }
        return versions;
    };
    // The longest form goes first: "?OTR?v2?" also starts with "?OTR?", and testing that earlier
    // would return {1} and lose version 2.
    if (starts_with(message, "?OTR?v")) return digits_until_mark(6, {1});
    if (starts_with(message, "?OTRv")) return digits_until_mark(5, {});
    if (starts_with(message, "?OTR?")) return {1};
    // Other texts that begin with "?OTR", such as "?OTR:" and "?OTR Error:", end up here.
    throw ValueError("Invalid OTR query message");
}

std::string QueryMessage::repr() const { return "QueryMessage(versions=" + versions_repr(versions) + ")"; }

// ---- Whitespace tag

std::string_view whitespace_version_tag(int version) {
    // Each tag is exactly 8 bytes, the step decode advances by. An unknown version gives an empty
    // view, so encode adds nothing for it.
    switch (version) {
        case 1: return " \t \t  \t ";
        case 2: return "  \t\t  \t ";
        case 3: return "  \t\t  \t\t";
        default: return {};
    }
}

std::string TaggedPlaintextMessage::encode() const {
    std::string out = message;
    out += WhitespaceBaseTag;
    for (int v : versions) out += whitespace_version_tag(v);
    return out;
}

TaggedPlaintextMessage TaggedPlaintextMessage::decode(std::string_view message) {
    // The first base tag counts wherever it stands, so text may follow the tag as well as precede
    // it.
    std::size_t base = message.find(WhitespaceBaseTag);
    if (base == std::string_view::npos) throw ValueError("Not an OTR tagged plaintext message");
    std::size_t end = base + WhitespaceBaseTag.size();
    std::set<int> versions;
    // Only whole 8-byte blocks can be version tags; a shorter tail stays part of the text.
    while (end + 8 <= message.size()) {
        std::string_view token = message.substr(end, 8);
        if (token.find_first_not_of(" \t") != std::string_view::npos) break;
        // Every version tag mixes blanks and tabs, so a block of eight equal characters is taken
        // as the user's own spacing and kept.
        if (token.find(' ') == std::string_view::npos || token.find('\t') == std::string_view::npos) break;
        // A mixed block that matches no known version adds nothing to the set but is still stepped
        // over, so it does not show up in the text.
        for (int v : {1, 2, 3}) {
            if (token == whitespace_version_tag(v)) versions.insert(v);
        }
        end += 8;
    }
    // The text is what surrounds the tag. For "Hi", the base tag, the tags of 2 and 3 and " all",
    // base is 2 and end moves from 18 to 34, giving "Hi all" with {2, 3}.
    std::string text(message.substr(0, base));
    text += message.substr(end);
    return TaggedPlaintextMessage(std::move(text), std::move(versions));
}

std::string TaggedPlaintextMessage::repr() const {
    return "TaggedPlaintextMessage(message=" + bytes_repr(message) + ", versions=" + versions_repr(versions) + ")";
}

// ---- Error

// libotr takes a message for an error only when a blank follows the colon, as in the
// errors it writes itself; the blank is no part of the error text.
std::string ErrorMessage::encode() const { return std::string(prefix) + " " + error; }

std::string ErrorMessage::decode(std::string_view message) {
    if (!starts_with(message, prefix)) throw ValueError("Not an OTR error message");
    std::string_view text = message.substr(prefix.size());
    // At most one blank goes; a text without it is accepted too, and further blanks belong to the
    // error.
    if (starts_with(text, " ")) text.remove_prefix(1);
    return std::string(text);
}

std::string ErrorMessage::repr() const { return "ErrorMessage(error=" + bytes_repr(error) + ")"; }

// ---- Encoded messages

bool is_message_type(std::uint8_t type) {
    // MessageType has a fixed underlying type, so casting any byte is well defined; values without
    // an enumerator fall through to false.
    switch (static_cast<MessageType>(type)) {
        case MessageType::DHCommit:
        case MessageType::Data:
        case MessageType::DHKey:
        case MessageType::RevealSignature:
        case MessageType::Signature:
            return true;
    }
    return false;
}

std::string EncodedMessage::encode() const {
    // Header and body are joined before the base64 step, since encoding them apart could leave
    // padding in the middle. The header must already be set.
    return "?OTR:" + detail::base64_encode(header + encode_body()) + ".";
}

std::unique_ptr<EncodedMessage> EncodedMessage::decode(std::string_view text, OTRProtocol& protocol) {
    // The length test keeps size() - 6 below from wrapping around. Of an 18-byte text, five bytes
    // of prefix and the final dot are dropped, leaving 12 base64 characters.
    if (!starts_with(text, "?OTR:") || text.size() < 6 || text.back() != '.') throw ValueError("Not an OTR message");
    auto bytes = detail::base64_decode(text.substr(5, text.size() - 6));
    if (!bytes) throw ValueError("Not an OTR message");
    // header.body is a view, not a copy, so the decoded bytes must stay alive until decode_body
    // has read them.
    DecodedHeader header = protocol.decode_header(*bytes);
    auto message = decode_body(header.type, header.body);
    // The received header bytes are kept because DataMessage::mac_input begins with them.
    message->header = std::move(header.header);
    return message;
}

std::unique_ptr<EncodedMessage> EncodedMessage::decode_body(std::uint8_t type, std::string_view body) {
    Reader reader(body);
    switch (static_cast<MessageType>(type)) {
        case MessageType::DHCommit: {
            // The fields are read into locals first because C++ leaves the evaluation order of
            // function arguments open, while each read advances the reader.
            auto encrypted_gx = reader.data();
            auto hashed_gx = reader.data();
            return std::make_unique<DHCommitMessage>(std::move(encrypted_gx), std::move(hashed_gx));
        }
        case MessageType::DHKey:
            return std::make_unique<DHKeyMessage>(reader.mpi());
        case MessageType::RevealSignature: {
            auto revealed_key = reader.data();
            auto encrypted_signature = reader.data();
            auto signature_mac = reader.mac();
            return std::make_unique<RevealSignatureMessage>(std::move(revealed_key), std::move(encrypted_signature),
                                                            std::move(signature_mac));
        }
        case MessageType::Signature: {
            auto encrypted_signature = reader.data();
            auto signature_mac = reader.mac();
            return std::make_unique<SignatureMessage>(std::move(encrypted_signature), std::move(signature_mac));
        }
        case MessageType::Data: {
            auto message = std::make_unique<DataMessage>();
            // These reads follow the order in which DataMessage::encode_body writes; changing one
            // side means changing the other. A short body throws from the reader, and the
            // half-filled message is freed.
            message->flags = reader.uint8();
            message->sender_keyid = reader.uint32();
            message->recipient_keyid = reader.uint32();
            message->next_public_key = reader.mpi();
            message->counter = reader.ctr();
            message->encrypted_message = reader.data();
            message->mac = reader.mac();
            message->old_macs = reader.data();
            return message;
        }
    }
    throw ValueError(format("unknown OTR message type: %d", static_cast<int>(type)));
}

std::string DHCommitMessage::encode_body() const { return pack_data(encrypted_gx) + pack_data(hashed_gx); }

std::string DHCommitMessage::repr() const {
    return "DHCommitMessage(encrypted_gx=" + bytes_repr(encrypted_gx) + ", hashed_gx=" + bytes_repr(hashed_gx) + ")";
}

std::string DHKeyMessage::encode_body() const { return pack_mpi(dh_key); }

std::string DHKeyMessage::repr() const { return "DHKeyMessage(dh_key=" + number_repr(dh_key) + ")"; }

std::string RevealSignatureMessage::encode_body() const {
    // The MAC goes out without a length, and decode_body reads exactly 20 bytes for it, so it has
    // to be that long.
    return pack_data(revealed_key) + pack_data(encrypted_signature) + signature_mac;
}

std::string RevealSignatureMessage::repr() const {
    return "RevealSignatureMessage(revealed_key=" + bytes_repr(revealed_key) +
           ", encrypted_signature=" + bytes_repr(encrypted_signature) + ", signature_mac=" + bytes_repr(signature_mac) +
           ")";
}

std::string SignatureMessage::encode_body() const { return pack_data(encrypted_signature) + signature_mac; }

std::string SignatureMessage::repr() const {
    return "SignatureMessage(encrypted_signature=" + bytes_repr(encrypted_signature) +
           ", signature_mac=" + bytes_repr(signature_mac) + ")";
}

std::string DataMessage::mac_input() const {
    // Needs the header and all fields up to encrypted_message in their final form, so the MAC is
    // computed after they are set. The field order must match encode_body, or the two sides would
    // authenticate different bytes.
    return header + pack_byte(flags) + pack_int(sender_keyid) + pack_int(recipient_keyid) + pack_mpi(next_public_key) +
           pack_ctr(counter) + pack_data(encrypted_message);
}

std::string DataMessage::encode_body() const {
    // The header is absent because encode puts it in front. old_macs follows the MAC and is not
    // covered by it.
    return pack_byte(flags) + pack_int(sender_keyid) + pack_int(recipient_keyid) + pack_mpi(next_public_key) +
           pack_ctr(counter) + pack_data(encrypted_message) + mac + pack_data(old_macs);
}

std::string DataMessage::repr() const {
    // flags is a character-sized type, so it is widened to int to be printed as a number.
    return format("DataMessage(flags={}, sender_keyid={}, recipient_keyid={}, next_public_key={}, counter={}, "
                  "encrypted_message={}, mac={}, old_macs={})",
                  static_cast<int>(flags), static_cast<std::int64_t>(sender_keyid),
                  static_cast<std::int64_t>(recipient_keyid), number_repr(next_public_key),
                  static_cast<std::int64_t>(counter), bytes_repr(encrypted_message), bytes_repr(mac),
                  bytes_repr(old_macs));
}

}  // namespace corvane::otr
