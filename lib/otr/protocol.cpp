// The engine's base: versions and their headers, state, message dispatch, start and stop.
#include "foundation/format.h"
#include "foundation/handlers.h"
#include "otr/internal.h"

namespace corvane::otr {

using foundation::NotificationData;

// Forms the part of the OTR engine that the protocol versions share: it picks a version, writes
// and reads that version's headers, and moves between the plaintext, encrypted and finished
// states. Incoming text is decoded with the version's own decode_header and then dispatched by
// message name to a handler, while outgoing messages get their header just before they leave
// through the session. State changes are posted as notifications with the engine as sender, which
// is how the session hears of them. The session pointer may be cleared while the engine lives on,
// so it is tested before use.
OTRProtocol::OTRProtocol(OTRSession& owner) : session(&owner), local_private_key(owner.local_private_key()) {}

OTRProtocol::~OTRProtocol() = default;

// ---- Versions

const std::set<int>& OTRProtocol::supported_versions() {
    static const std::set<int> versions{2, 3};
    return versions;
}

// Gives the base64 text with which a DH-Commit of this version begins, so the version can be told
// before anything is decoded. The two version bytes and one type byte make exactly four characters
// without padding, so the marker doesn't depend on the bytes that follow. In OTR, DH-Commit is
// type 2, which gives "AAIC" for version 2 and "AAMC" for version 3.
std::string OTRProtocol::commit_marker(int version) {
    std::string header = detail::pack_short(static_cast<std::uint16_t>(version)) +
                         detail::pack_byte(static_cast<std::uint8_t>(MessageType::DHCommit));
    return detail::base64_encode(header);
}

std::optional<int> OTRProtocol::version_with_marker(std::string_view marker) {
    for (int version : supported_versions()) {
        if (commit_marker(version) == marker) return version;
    }
    return std::nullopt;
}

std::shared_ptr<OTRProtocol> OTRProtocol::create(int version, OTRSession& session) {
    switch (version) {
        case 2: return std::make_shared<OTRProtocolVersion2>(session);
        case 3: return std::make_shared<OTRProtocolVersion3>(session);
        default: throw ValueError(format("unsupported protocol version: %d", version));
    }
}

std::string OTRProtocolVersion2::encode_header(MessageType type) const {
    return detail::pack_short(2) + detail::pack_byte(static_cast<std::uint8_t>(type));
}

DecodedHeader OTRProtocolVersion2::decode_header(std::string_view message) {
    Reader reader(message);
    std::uint16_t version = reader.uint16();
    std::uint8_t type = reader.uint8();
    if (version != 2 || !is_message_type(type)) throw ValueError("Not an OTR version 2 message");
    // The header is returned as the exact bytes received, here 2 + 1 = 3 of them, and the rest is
    // left for the message's own decoder.
    return {type, std::string(message.substr(0, reader.offset())), reader.rest()};
}

OTRProtocolVersion3::OTRProtocolVersion3(OTRSession& session) : OTRProtocol(session) {
    std::string bytes = random_bytes(4);
    local_tag = Reader(bytes).uint32();
    // Tags below 256 are reserved.
    if (local_tag < 256) local_tag = 256;
}

// Adds both instance tags to the version and type, 11 bytes in all. Until a message from the peer
// has been read, remote_tag is still 0, which tells the receiver that its tag isn't known yet.
std::string OTRProtocolVersion3::encode_header(MessageType type) const {
    return detail::pack_short(3) + detail::pack_byte(static_cast<std::uint8_t>(type)) + detail::pack_int(local_tag) +
           detail::pack_int(remote_tag);
}

DecodedHeader OTRProtocolVersion3::decode_header(std::string_view message) {
    Reader reader(message);
    std::uint16_t version = reader.uint16();
    std::uint8_t type = reader.uint8();
    std::uint32_t sender_tag = reader.uint32();
    std::uint32_t receiver_tag = reader.uint32();
    if (version != 3 || !is_message_type(type)) throw ValueError("Not an OTR version 3 message");
    // A sender must have a real tag, while a receiver tag of 0 is allowed because the peer may not
    // know ours yet. So sender 300 with receiver 0 passes here, but receiver 17 is dropped.
    if (sender_tag < 256 || (receiver_tag >= 1 && receiver_tag <= 255)) throw IgnoreMessage();
    // The first sender tag seen is kept as the peer's, and later headers are compared with it and
    // carry it back.
    if (remote_tag == 0) remote_tag = sender_tag;
    // A message addressed to another instance of this account, or sent by another
    // instance of the peer than the one this conversation is with, is not ours.
    if (receiver_tag != 0 && (receiver_tag != local_tag || sender_tag != remote_tag)) throw IgnoreMessage();
    return {type, std::string(message.substr(0, reader.offset())), reader.rest()};
}

// ---- State

void OTRProtocol::notify(const char* name, Value data) {
    foundation::NotificationCenter::instance().post_notification(name, ObjectRef(*this), std::move(data));
}

void OTRProtocol::set_state(OTRState state) {
    // Setting the same state again posts nothing, so observers hear of real changes only.
    if (state == state_) return;
    OTRState old_state = state_;
    // The new state is stored before the notice goes out, so an observer that asks the engine for
    // its state gets the new one.
    state_ = state;
    notify(OTRProtocolStateChanged,
           NotificationData::make({{"old_state", to_string(old_state)}, {"new_state", to_string(state)}}));
}

// ---- Messages

void OTRProtocol::send_message(EncodedMessage& message) {
    // The header is built at sending time and not when the message is made, because in version 3
    // it holds the remote tag, which may have been learned in between.
    message.header = encode_header(message.type());
    if (session) session->send_message(message.encode());
}

// Returns the text to show, or throws IgnoreMessage when there is nothing to show. Content that
// doesn't decode as an OTR message is returned as it came, except in the encrypted state, where it
// is reported as UnencryptedMessage.
std::string OTRProtocol::handle_input(const std::string& content, std::string_view content_type) {
    std::unique_ptr<EncodedMessage> message;
    try {
        message = EncodedMessage::decode(content, *this);
    } catch (const ValueError&) {
        if (state_ == OTRState::Encrypted) throw UnencryptedMessage();
        return content;
    }
    // Only data messages carry user text, so key exchange messages leave the remembered content
    // type alone.
    if (message->type() == MessageType::Data) this->content_type = std::string(content_type);

    static const HandlerTable<OTRProtocol, const EncodedMessage&, Result&> handlers{
        CORVANE_HANDLER(OTRProtocol, MH_, DHCommitMessage),
        CORVANE_HANDLER(OTRProtocol, MH_, DHKeyMessage),
        CORVANE_HANDLER(OTRProtocol, MH_, RevealSignatureMessage),
        CORVANE_HANDLER(OTRProtocol, MH_, SignatureMessage),
        CORVANE_HANDLER(OTRProtocol, MH_, DataMessage),
    };
    // Handlers fill this in when they have text for the user. One that leaves it empty has done
    // its work inside the engine, and the check below turns that into IgnoreMessage.
    Result result;
    try {
        handlers.dispatch(*this, message->name(), *message, result);
    } catch (const ValueError&) {
        // A malformed or unverifiable message is dropped without a word to the peer.
        throw IgnoreMessage();
    }
    if (!result) throw IgnoreMessage();
    return *result;
}

// ---- Start and stop

void OTRProtocol::start() {
    // A second start during an exchange, or one outside plaintext, does nothing, so a running
    // exchange isn't replaced.
    if (state_ != OTRState::Plaintext || ake) return;
    // This must leave ake set, since the state is written through it after the commit has gone
    // out.
    prepare_ake();
    send_commit();
    ake->state = AKEState::AwaitingDHKey;
}

void OTRProtocol::stop() {
    switch (state_) {
        case OTRState::Encrypted:
            // Verification is ended first, while the state is still Encrypted: terminate sends its
            // abort record only in that state, and its final notice would be lost once
            // end_encryption destroys the smp object.
            if (smp) smp->terminate(SMPStatus::Interrupted, "encryption ended", std::nullopt, smp->in_progress());
            // The disconnect record has to go out before end_encryption, because it travels as
            // part of the encrypted conversation.
            send_tlv(std::make_shared<DisconnectTLV>());
            end_encryption(OTRState::Plaintext);
            break;
        case OTRState::Finished:
            // Nothing is sent in this state; leaving Finished is a local step that lets the
            // conversation go on in plaintext.
            set_state(OTRState::Plaintext);
            break;
        case OTRState::Plaintext:
            // The exchange under way completes first, then the conversation ends at once.
            if (ake) stop_requested = true;
            break;
    }
}

// Drops what belongs to the encrypted conversation and then changes state. The state comes last so
// that observers of the change no longer find the old session id or the peer's key.
void OTRProtocol::end_encryption(OTRState next_state) {
    remote_public_key.reset();
    session_id.reset();
    extra_key.reset();
    smp.reset();
    set_state(next_state);
}

// ---- Verification entry points

void OTRProtocol::smp_verify(std::string_view secret, std::optional<std::string> question) {
    // A refused request is answered with a notification, because the caller is waiting for a
    // verification to begin. Answering or aborting without encryption is silently ignored instead.
    if (state_ != OTRState::Encrypted || !smp) {
        notify(OTRProtocolSMPVerificationDidNotStart, NotificationData::make({{"reason", "not encrypted"}}));
        return;
    }
    smp->verify(secret, std::move(question));
}

void OTRProtocol::smp_answer(std::string_view secret) {
    if (state_ == OTRState::Encrypted && smp) smp->answer(secret);
}

void OTRProtocol::smp_abort() {
    if (state_ == OTRState::Encrypted && smp) smp->abort();
}

}  // namespace corvane::otr
