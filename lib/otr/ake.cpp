// The authenticated key exchange: DH-Commit, DH-Key, Reveal Signature and Signature.
//
// The side that sends the DH-Commit ("Bob" in the protocol's own words) commits to g^x
// under a random key r, learns g^y from the DH-Key, then reveals r with its signed
// identity; the other side checks the commitment and answers with its own signature.
#include "otr/internal.h"

namespace corvane::otr {

using detail::pack_int;

namespace {

// The MAC covers the packed form of the encrypted signature, and only the first 20 of the 32
// digest bytes are kept. Sender and receiver both come through here, so the two values can be
// compared directly.
std::string signature_mac(std::string_view mac_key, std::string_view encrypted_signature) {
    return hmac_sha256(mac_key, pack_data(encrypted_signature)).substr(0, 20);
}

}  // namespace

// ---- The exchange's own values

AuthenticatedKeyExchange::AuthenticatedKeyExchange(DHPrivateKey key)
    : dh_key(std::move(key)),
      r(random_bytes(16)),
      gx(dh_key.public_key),
      encrypted_gx(AESCounterCipher(r).encrypt(pack_mpi(gx.value()))),
      hashed_gx(sha256(pack_mpi(gx.value()))) {}

// Also computes the shared secret, the peer's value raised to our private key modulo the group
// prime. Every derived key below comes from that secret, so this must run before any of them is
// dereferenced. Passing nothing clears the secret too, which lets a failed check be rolled back
// completely.
void AuthenticatedKeyExchange::set_gy(std::optional<DHPublicKey> gy) {
    gy_ = std::move(gy);
    if (gy_) {
        s_ = gy_->pow(dh_key.value(), DHGroup::prime()).value();
    } else {
        s_.reset();
    }
}

// One secret yields many independent keys: the byte b is hashed in front of it, so each purpose
// gets its own 32-byte digest. Gives nothing until the peer's value is set.
std::optional<std::string> AuthenticatedKeyExchange::h(std::uint8_t b) const {
    if (!s_) return std::nullopt;
    return sha256(detail::pack_byte(b) + pack_mpi(*s_));
}

std::optional<std::string> AuthenticatedKeyExchange::session_id() const {
    auto v = h(0x00);
    return v ? std::optional(v->substr(0, 8)) : std::nullopt;
}
std::optional<std::string> AuthenticatedKeyExchange::aes_c() const {
    auto v = h(0x01);
    return v ? std::optional(v->substr(0, 16)) : std::nullopt;
}
// Takes bytes 16 to 31 of the digest whose bytes 0 to 15 form aes_c, so the two directions encrypt
// under different halves of one hash.
std::optional<std::string> AuthenticatedKeyExchange::aes_cp() const {
    auto v = h(0x01);
    return v ? std::optional(v->substr(16, 16)) : std::nullopt;
}
// The m1 keys go into the signed identity block and the m2 keys authenticate its encrypted form.
// The plain pair serves the Reveal Signature, the pair ending in p the Signature.
std::optional<std::string> AuthenticatedKeyExchange::mac_m1() const { return h(0x02); }
std::optional<std::string> AuthenticatedKeyExchange::mac_m2() const { return h(0x03); }
std::optional<std::string> AuthenticatedKeyExchange::mac_m1p() const { return h(0x04); }
std::optional<std::string> AuthenticatedKeyExchange::mac_m2p() const { return h(0x05); }
std::optional<std::string> AuthenticatedKeyExchange::extra_key() const { return h(0xFF); }

// ---- The engine's side of the exchange

void OTRProtocol::prepare_ake() {
    // Key material of an earlier conversation is dropped first. The fresh key pair then does
    // double duty: it drives the exchange and stays in the list as the first local key for data
    // messages.
    dh_local_private_keys.clear();
    dh_remote_public_keys.clear();
    session_keys.clear();
    dh_local_private_keys.add(DHPrivateKey());
    ake = std::make_unique<AuthenticatedKeyExchange>(*dh_local_private_keys.latest());
}

void OTRProtocol::send_commit() {
    DHCommitMessage commit(ake->encrypted_gx, ake->hashed_gx);
    send_message(commit);
}

// Needs the peer's DH value to be set already. The block holds public key, key id and signature;
// the two DH values are signed but left out, because the receiver puts in its own copies and a
// mismatch breaks the signature.
std::string OTRProtocol::build_identity_block(std::string_view aes_key, std::string_view mac_key) const {
    std::string pub = local_private_key->public_key()->encode();
    std::string keyid = pack_int(ake->dh_key.id);
    auto context = local_private_key->hash_context(mac_key);
    // Each side signs its own DH value first.
    std::string signed_data = pack_mpi(ake->gx.value()) + pack_mpi(ake->gy()->value()) + pub + keyid;
    std::string signature = local_private_key->sign(signed_data, *context);
    return AESCounterCipher(std::string(aes_key)).encrypt(pub + keyid + signature);
}

std::pair<std::shared_ptr<PublicKey>, std::uint32_t> OTRProtocol::check_identity_block(std::string_view block,
                                                                                    std::string_view aes_key,
                                                                                    std::string_view mac_key) const {
    std::string plain = AESCounterCipher(std::string(aes_key)).decrypt(block);
    // The public key has no fixed size, so decode reports how many bytes it took; the key id
    // follows it and the rest is the signature.
    std::size_t key_length = 0;
    auto key = PublicKey::decode(plain, &key_length);
    Reader reader(std::string_view(plain).substr(key_length));
    std::uint32_t keyid = reader.uint32();
    if (keyid == 0) throw ValueError("invalid key id (must be strictly positive)");
    // The peer signed its own DH value first; the key is checked in the form it was sent.
    std::string signed_data = pack_mpi(ake->gy()->value()) + pack_mpi(ake->gx.value()) +
                              plain.substr(0, key_length) + pack_int(keyid);
    auto context = key->hash_context(mac_key);
    key->verify(reader.rest(), signed_data, *context);
    return {std::move(key), keyid};
}

// Sending r lets the peer open the commitment it has held since the DH-Commit. Calling this again
// repeats the message for the same exchange.
void OTRProtocol::send_reveal_signature() {
    std::string encrypted_signature = build_identity_block(*ake->aes_c(), *ake->mac_m1());
    std::string mac = signature_mac(*ake->mac_m2(), encrypted_signature);
    RevealSignatureMessage reveal(ake->r, std::move(encrypted_signature), std::move(mac));
    send_message(reveal);
}

void OTRProtocol::MH_DHCommitMessage(const EncodedMessage& message, Result&) {
    const auto& commit = static_cast<const DHCommitMessage&>(message);
    // Both sides committed at once: the greater hash keeps its commitment and repeats it.
    if (ake && ake->state == AKEState::AwaitingDHKey &&
        bytes_to_long(ake->hashed_gx) > bytes_to_long(commit.hashed_gx)) {
        // With our hash 9 against the peer's 5 we repeat our commitment and ignore theirs. With 5
        // against 9 we fall through, give up our commitment and answer as the responder.
        send_commit();
        return;
    }
    // No new exchange runs inside an encrypted or finished conversation.
    if (state_ != OTRState::Plaintext) return;
    // An exchange already begun is kept, so the side that lost a simultaneous commit answers with
    // the DH key it had already made.
    if (!ake) prepare_ake();
    ake->encrypted_gy = commit.encrypted_gx;
    ake->hashed_gy = commit.hashed_gx;
    DHKeyMessage reply(ake->gx.value());
    send_message(reply);
    ake->state = AKEState::AwaitingRevealSignature;
}

void OTRProtocol::MH_DHKeyMessage(const EncodedMessage& message, Result&) {
    const auto& key = static_cast<const DHKeyMessage&>(message);
    if (!ake || !ake->state) return;
    switch (*ake->state) {
        case AKEState::AwaitingDHKey:
            // The value must be set before the reply is built, because the reply's keys derive
            // from the shared secret.
            ake->set_gy(DHPublicKey(key.dh_key));
            send_reveal_signature();
            ake->state = AKEState::AwaitingSignature;
            break;
        case AKEState::AwaitingSignature:
            // The peer missed our Reveal Signature and repeated its key.
            if (ake->gy() && ake->gy()->value() == key.dh_key) send_reveal_signature();
            break;
        // In this state we are the responder and have sent a DH-Key ourselves, so one arriving
        // here is ignored.
        case AKEState::AwaitingRevealSignature:
            break;
    }
}

void OTRProtocol::MH_RevealSignatureMessage(const EncodedMessage& message, Result&) {
    const auto& reveal = static_cast<const RevealSignatureMessage&>(message);
    if (!ake || ake->state != AKEState::AwaitingRevealSignature || !ake->encrypted_gy || !ake->hashed_gy) return;
    // The commitment is opened with the revealed key and must hash to the value received earlier.
    // The peer sent that hash before it saw our DH-Key, so it cannot have picked its value to suit
    // ours.
    std::string gy_mpi = AESCounterCipher(reveal.revealed_key).decrypt(*ake->encrypted_gy);
    if (sha256(gy_mpi) != *ake->hashed_gy) throw ValueError("gy hash mismatch");
    DHPublicKey gy(Reader(gy_mpi).mpi());

    // A failed check leaves the exchange as it was.
    std::optional<DHPublicKey> previous = ake->gy();
    std::pair<std::shared_ptr<PublicKey>, std::uint32_t> peer;
    try {
        // The keys that check this message depend on the value it reveals, so the value is
        // installed before it is proven and taken back if a check throws.
        ake->set_gy(gy);
        if (!detail::equal_secrets(signature_mac(*ake->mac_m2(), reveal.encrypted_signature), reveal.signature_mac)) {
            throw ValueError("The signature's MAC doesn't match");
        }
        peer = check_identity_block(reveal.encrypted_signature, *ake->aes_c(), *ake->mac_m1());
    } catch (...) {
        ake->set_gy(previous);
        throw;
    }
    std::string encrypted_signature = build_identity_block(*ake->aes_cp(), *ake->mac_m1p());
    std::string mac = signature_mac(*ake->mac_m2p(), encrypted_signature);
    SignatureMessage signature(std::move(encrypted_signature), std::move(mac));
    // The reply has to be built and sent before complete_ake, which destroys the exchange its keys
    // come from.
    send_message(signature);
    complete_ake(std::move(peer.first), peer.second);
}

void OTRProtocol::MH_SignatureMessage(const EncodedMessage& message, Result&) {
    const auto& signature = static_cast<const SignatureMessage&>(message);
    if (!ake || ake->state != AKEState::AwaitingSignature) return;
    // The MAC is compared before anything is decrypted or parsed, so an altered block is turned
    // away early.
    if (!detail::equal_secrets(signature_mac(*ake->mac_m2p(), signature.encrypted_signature), signature.signature_mac)) {
        throw ValueError("The signature's MAC doesn't match");
    }
    auto peer = check_identity_block(signature.encrypted_signature, *ake->aes_cp(), *ake->mac_m1p());
    complete_ake(std::move(peer.first), peer.second);
}

void OTRProtocol::complete_ake(std::shared_ptr<PublicKey> remote_key, std::uint32_t remote_keyid) {
    remote_public_key = std::move(remote_key);
    DHPublicKey gy = *ake->gy();
    // Data messages name keys by id, so the value takes the id the peer signed before it joins the
    // remote keys.
    gy.id = remote_keyid;
    // Together with the key from prepare_ake this makes the two local keys build_data_message
    // insists on: one to send under, one to announce.
    dh_local_private_keys.add(DHPrivateKey());
    dh_remote_public_keys.add(gy);
    // Both values are derived from the exchange, so they are read before it is reset.
    session_id = ake->session_id();
    extra_key = ake->extra_key();
    ake.reset();
    smp = std::make_unique<SocialistMillionairesProtocol>(*this);
    set_state(OTRState::Encrypted);
    if (stop_requested) {
        // Cleared before the call so that the pending stop is carried out once.
        stop_requested = false;
        stop();
    }
}

}  // namespace corvane::otr
