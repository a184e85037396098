// Encrypted data exchange: session keys, building and checking data messages, key
// rotation, revealed MAC keys, error replies and the received TLV records.
#include "foundation/handlers.h"
#include "otr/internal.h"

namespace corvane::otr {

// ---- Session keys

SessionKeyMAC::SessionKeyMAC(std::string_view aes_key) : key(sha1(aes_key)) {}

// Both sides reach the same secret and the same two 16-byte keys, and comparing public values
// decides who sends under which. With ours 7 and theirs 5, we send under key1 and receive under
// key2; the peer finds 5 > 7 false, so it sends under key2 and receives under key1.
SessionKey SessionKey::make(const DHPrivateKey& private_key, const DHPublicKey& public_key) {
    mpz_class s = public_key.pow(private_key.value(), DHGroup::prime()).value();
    std::string secbytes = pack_mpi(s);
    std::string key1 = sha1(detail::pack_byte(0x01) + secbytes).substr(0, 16);
    std::string key2 = sha1(detail::pack_byte(0x02) + secbytes).substr(0, 16);
    // The side with the greater public value sends under the first key.
    bool high = private_key.public_key.value() > public_key.value();
    std::string outgoing = high ? key1 : key2;
    std::string incoming = high ? key2 : key1;
    return SessionKey{outgoing, incoming, SessionKeyMAC(outgoing), SessionKeyMAC(incoming)};
}

// Brings the table in line with every pairing of a local and a remote key, and does nothing while
// neither list has changed. If locals 1, 2 become 2, 3 beside remote 1, the entry (1,1) is
// dropped, (2,1) stays and (3,1) is made.
void SessionKeysMapping::update() {
    if (!local_.changed && !remote_.changed) return;
    std::set<KeyId> pairs;
    for (auto& local : local_.oldest_first()) {
        for (auto& remote : remote_.oldest_first()) pairs.emplace(local.id, remote.id);
    }
    for (auto it = keys_.begin(); it != keys_.end();) {
        if (pairs.count(it->first)) {
            ++it;
            continue;
        }
        // Only incoming MAC keys that verified a message are ever revealed.
        for (const SessionKeyMAC* mac : {&it->second.outgoing_mac, &it->second.incoming_mac}) {
            if (mac->used) old_macs_.push_back(mac->key);
        }
        it = keys_.erase(it);
    }
    for (auto& local : local_.oldest_first()) {
        for (auto& remote : remote_.oldest_first()) {
            KeyId id{local.id, remote.id};
            // Surviving entries must not be rebuilt: they carry the message counters, and starting
            // those over would reuse cipher stream under the same key.
            if (!keys_.count(id)) keys_.emplace(id, SessionKey::make(local, remote));
        }
    }
    local_.changed = false;
    remote_.changed = false;
}

// Null when no such pair of keys is current. The pointer leads into the table, so it holds only
// until a later update drops that entry.
SessionKey* SessionKeysMapping::get(std::uint32_t local_id, std::uint32_t remote_id) {
    update();
    auto it = keys_.find({local_id, remote_id});
    return it == keys_.end() ? nullptr : &it->second;
}

const std::map<SessionKeysMapping::KeyId, SessionKey>& SessionKeysMapping::entries() {
    update();
    return keys_;
}

std::vector<std::string>& SessionKeysMapping::old_macs() {
    // Updating first moves the MAC keys of freshly retired pairs into the list before the caller
    // sees it.
    update();
    return old_macs_;
}

void SessionKeysMapping::clear() {
    keys_.clear();
    old_macs_.clear();
    // Marking both lists as changed forces a rebuild on the next access, even if nobody touches
    // the key lists in between.
    local_.changed = true;
    remote_.changed = true;
}

// ---- Sending

std::string OTRProtocol::build_data_message(std::string_view text, const TLVList& records) {
    std::string plaintext = attach_tlvs(text, records);
    const auto& local_keys = dh_local_private_keys.oldest_first();
    const DHPublicKey* remote = dh_remote_public_keys.latest();
    if (local_keys.size() != 2 || !remote) throw RuntimeError("the conversation holds no keys to encrypt with");
    // Messages go out under the older key while the newer one is only announced. The peer can
    // address the newer key once it has read this message.
    const DHPrivateKey& current = local_keys.front();
    const DHPrivateKey& next = local_keys.back();
    SessionKey* key = session_keys.get(current.id, remote->id);
    if (!key) throw RuntimeError("the conversation holds no keys to encrypt with");
    // Raised before encrypting, so no two messages under this key share a counter; the receiver
    // refuses a counter that does not grow.
    key->outgoing_counter += 1;

    DataMessage message;
    message.header = encode_header(MessageType::Data);
    message.flags = 0;
    message.sender_keyid = current.id;
    message.recipient_keyid = remote->id;
    message.next_public_key = next.public_key.value();
    message.counter = key->outgoing_counter;
    message.encrypted_message = AESCounterCipher(key->outgoing_key, message.counter).encrypt(plaintext);
    auto& waiting = session_keys.old_macs();
    for (auto& mac : waiting) message.old_macs += mac;
    // Emptied once copied into the message, so each retired MAC key is revealed a single time.
    waiting.clear();
    // Computed last, since its input is read from the message fields filled in above.
    message.mac = hmac_sha1(key->outgoing_mac.key, message.mac_input());
    return message.encode();
}

std::string OTRProtocol::handle_output(const std::string& content, std::string_view) {
    switch (state_) {
        case OTRState::Encrypted: return build_data_message(content, {});
        case OTRState::Finished:
            // Throwing here keeps text from going out unencrypted after the private conversation
            // has ended.
            throw OTRFinishedError("The other party has ended the private conversation, you should do the same");
        case OTRState::Plaintext: return content;
    }
    return content;
}

void OTRProtocol::send_tlv(std::shared_ptr<const TLVRecord> record) {
    // The text is left empty, so the receiving side acts on the record and shows no message.
    std::string message = build_data_message({}, {std::move(record)});
    if (session) session->send_message(message);
}

// ---- Receiving

void OTRProtocol::refuse_data_message(const std::string& reason) {
    // The peer is told first, then the throw ends handling. This function does not return, which
    // is why callers go on to use the key without another check.
    if (session) session->send_message(ErrorMessage(reason).encode());
    throw EncryptedMessageError(reason);
}

void OTRProtocol::MH_DataMessage(const EncodedMessage& received, Result& result) {
    const auto& message = static_cast<const DataMessage&>(received);
    if (state_ != OTRState::Encrypted) refuse_data_message("Received an unreadable encrypted message while unencrypted");
    // The ids swap roles on receipt: the recipient id names our key and the sender id the peer's.
    SessionKey* key = session_keys.get(message.recipient_keyid, message.sender_keyid);
    if (!key) refuse_data_message("Invalid session key requested");
    // After counter 5 has been accepted, 4 and 5 are refused, while 6 or 9 passes; gaps are
    // allowed, so a lost message does not block later ones.
    if (message.counter <= key->incoming_counter) {
        refuse_data_message("The message counter should be monotonically increasing");
    }
    if (!detail::equal_secrets(hmac_sha1(key->incoming_mac.key, message.mac_input()), message.mac)) {
        refuse_data_message("The message MAC doesn't match");
    }
    if (!DHPublicKey::is_valid(message.next_public_key)) refuse_data_message("The next DH public key is invalid");

    // State changes only from here on, after every check has passed, so a refused message leaves
    // counters and keys as they were.
    key->incoming_mac.used = true;
    key->incoming_counter = message.counter;
    // Built before the rotation below, which can retire the very pair of keys this message was
    // sent under.
    AESCounterCipher cipher(key->incoming_key, message.counter);

    // The peer used our newest key: it has seen it, so the next one is made.
    if (message.recipient_keyid == dh_local_private_keys.latest()->id) dh_local_private_keys.add(DHPrivateKey());
    // The peer sent under its newest key: the key it announces becomes its next one.
    if (message.sender_keyid == dh_remote_public_keys.latest()->id) {
        dh_remote_public_keys.add(DHPublicKey(message.next_public_key));
    }

    std::string plaintext = cipher.decrypt(message.encrypted_message);
    std::string text = plaintext;
    TLVList records;
    std::size_t zero = plaintext.find('\0');
    if (detail::starts_with(content_type, "text/") && zero != std::string::npos) {
        try {
            // For "hi", a zero byte and then records, the zero is at index 2: decoding starts at
            // index 3 and the text becomes "hi". For content that is not text the whole plaintext
            // is kept, as zero bytes may belong to it.
            records = TLVRecords::decode(std::string_view(plaintext).substr(zero + 1));
            text = plaintext.substr(0, zero);
        } catch (const ValueError&) {
            // Records that cannot be read leave the whole plaintext as the message.
            records.clear();
        }
    }

    static const HandlerTable<OTRProtocol, const TLVRecord&> handlers{
        CORVANE_HANDLER(OTRProtocol, TH_, DisconnectTLV),  CORVANE_HANDLER(OTRProtocol, TH_, SMPMessage1),
        CORVANE_HANDLER(OTRProtocol, TH_, SMPMessage1Q),   CORVANE_HANDLER(OTRProtocol, TH_, SMPMessage2),
        CORVANE_HANDLER(OTRProtocol, TH_, SMPMessage3),    CORVANE_HANDLER(OTRProtocol, TH_, SMPMessage4),
        CORVANE_HANDLER(OTRProtocol, TH_, SMPAbortMessage),
    };
    // Records are handled before the text is handed over, so an exception from a handler also
    // withholds the text.
    for (auto& record : records) handlers.dispatch(*this, record->name(), *record);

    // A message that carried only records leaves the result untouched.
    if (!text.empty()) result = std::move(text);
}

void OTRProtocol::TH_DisconnectTLV(const TLVRecord&) {
    // A second disconnect finds the state already changed and does nothing.
    if (state_ != OTRState::Encrypted) return;
    if (smp) smp->terminate(SMPStatus::Interrupted, "encryption ended", std::nullopt, false);
    end_encryption(OTRState::Finished);
}

void OTRProtocol::TH_SMPMessage1(const TLVRecord& record) {
    if (smp) smp->handle_message1(static_cast<const SMPMessage1&>(record));
}

// Shares the first-step handler with the plain form. The cast relies on the table having chosen
// this method by the record's name.
void OTRProtocol::TH_SMPMessage1Q(const TLVRecord& record) {
    if (smp) smp->handle_message1(static_cast<const SMPMessage1Q&>(record));
}

void OTRProtocol::TH_SMPMessage2(const TLVRecord& record) {
    if (smp) smp->handle_message2(static_cast<const SMPMessage2&>(record));
}

void OTRProtocol::TH_SMPMessage3(const TLVRecord& record) {
    if (smp) smp->handle_message3(static_cast<const SMPMessage3&>(record));
}

void OTRProtocol::TH_SMPMessage4(const TLVRecord& record) {
    if (smp) smp->handle_message4(static_cast<const SMPMessage4&>(record));
}

void OTRProtocol::TH_SMPAbortMessage(const TLVRecord&) {
    if (smp) smp->handle_abort();
}

}  // namespace corvane::otr
