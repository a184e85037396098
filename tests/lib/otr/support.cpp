/*
 * Gives the OTR tests keys, a notification recorder, a way to run two sessions against each other,
 * and readers for messages in transit. SessionPair joins two sessions through queue transports;
 * pump() moves what is queued through deliver(), which turns OTR exceptions into Delivery values.
 * The readers build on one another: peek() parses the encoded text, open_data_message() decrypts
 * it with the receiver's keys, and records_of() splits off the records. They bypass
 * handle_input(), so a message can be read and still be delivered afterwards.
 */
#include "support.h"

#include <stdexcept>

#include "foundation/notification.h"

namespace corvane::otr::testing {

const std::shared_ptr<DSAPrivateKey>& alice_key() {
    static const std::shared_ptr<DSAPrivateKey> key = DSAPrivateKey::generate();
    return key;
}

const std::shared_ptr<DSAPrivateKey>& bob_key() {
    static const std::shared_ptr<DSAPrivateKey> key = DSAPrivateKey::generate();
    return key;
}

class Recorder::Observer final : public foundation::IObserver {
public:
    void handle_notification(const foundation::Notification& notification) override {
        entries.push_back({notification.name, notification.data});
    }
    std::vector<Entry> entries;
};

// Throws on data of another type, so an unexpected notification fails the test instead of
// dereferencing null. The reference points into the data this entry holds; do not keep it longer
// than the entry.
const foundation::NotificationData& Recorder::Entry::record() const {
    auto* record = data.as_object().as<foundation::NotificationData>();
    if (!record) throw std::logic_error("notification data is no record");
    return *record;
}

// Any stands in the place of the name, so the sender alone selects what is recorded. The
// destructor repeats the same three arguments to undo this registration.
Recorder::Recorder(const Object& sender) : observer_(std::make_shared<Observer>()), sender_(sender) {
    foundation::NotificationCenter::instance().add_observer(std::static_pointer_cast<foundation::IObserver>(observer_),
                                                            Any, sender_);
}

Recorder::~Recorder() {
    foundation::NotificationCenter::instance().discard_observer(
        std::static_pointer_cast<foundation::IObserver>(observer_), Any, sender_);
}

const std::vector<Recorder::Entry>& Recorder::entries() const { return observer_->entries; }

std::vector<std::string> Recorder::names() const {
    std::vector<std::string> names;
    for (auto& e : observer_->entries) names.push_back(e.name);
    return names;
}

// Returns copies, so a result survives a later clear().
std::vector<Recorder::Entry> Recorder::named(const std::string& name) const {
    std::vector<Entry> found;
    for (auto& e : observer_->entries) {
        if (e.name == name) found.push_back(e);
    }
    return found;
}

void Recorder::clear() { observer_->entries.clear(); }

// Handlers are tried in order, so OTRError must stay last: placed earlier, it would catch anything
// derived from it. Exceptions of other kinds pass through to the test.
Delivery deliver(OTRSession& session, const std::string& message, std::string_view content_type) {
    try {
        return {Delivery::Kind::Text, session.handle_input(message, content_type)};
    } catch (const IgnoreMessage&) {
        return {Delivery::Kind::Ignored, {}};
    } catch (const UnencryptedMessage&) {
        return {Delivery::Kind::Unencrypted, {}};
    } catch (const OTRFinishedError& e) {
        return {Delivery::Kind::Finished, e.what()};
    } catch (const EncryptedMessageError& e) {
        return {Delivery::Kind::EncryptedError, e.what()};
    } catch (const OTRError& e) {
        return {Delivery::Kind::Error, e.what()};
    }
}

SessionPair::SessionPair(std::set<int> versions) : SessionPair(versions, versions) {}

// The transports exist before create() receives them, because the struct declares them ahead of
// the sessions.
SessionPair::SessionPair(std::set<int> alice_versions, std::set<int> bob_versions)
    : alice(OTRSession::create(alice_key(), alice_out, std::move(alice_versions))),
      bob(OTRSession::create(bob_key(), bob_out, std::move(bob_versions))) {}

std::pair<std::vector<Delivery>, std::vector<Delivery>> SessionPair::pump() {
    std::vector<Delivery> shown_by_alice, shown_by_bob;
    // Replies are queued during delivery, so one round may create work for the next. The limit of
    // 100 stops two sessions that keep answering each other; pump() then returns normally with
    // messages still queued.
    for (int round = 0; round < 100 && (!alice_out->sent.empty() || !bob_out->sent.empty()); ++round) {
        while (!alice_out->sent.empty()) shown_by_bob.push_back(deliver(*bob, alice_out->pop()));
        while (!bob_out->sent.empty()) shown_by_alice.push_back(deliver(*alice, bob_out->pop()));
    }
    return {shown_by_alice, shown_by_bob};
}

void SessionPair::establish() {
    alice->start();
    pump();
    if (!alice->encrypted() || !bob->encrypted()) throw std::logic_error("the sessions did not reach encryption");
}

namespace {

std::string payload(const std::string& text) {
    if (text.substr(0, 5) != "?OTR:" || text.back() != '.') throw std::logic_error("no encoded message: " + text);
    // The engines' own decoder skips characters outside the alphabet; the tests write none.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text.substr(5, text.size() - 6)) {
        auto pos = alphabet.find(c);
        if (pos == std::string::npos) continue;
        // Six bits enter per character and a byte leaves once eight are held. For "TWFu", T is 19
        // and W is 22: acc is 1238 with 12 bits, and 1238 >> 4 is 77, the letter M. Bits already
        // written remain above and are cut off by the cast to char.
        acc = acc << 6 | static_cast<std::uint32_t>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits);
        }
    }
    return out;
}

// Two version bytes and a type byte, plus two four-byte instance tags in version 3: 3 + 8 = 11.
std::size_t header_size(const std::string& bytes) { return bytes.size() > 1 && bytes[1] == 3 ? 11 : 3; }

}  // namespace

std::unique_ptr<EncodedMessage> peek(const std::string& text) {
    std::string bytes = payload(text);
    std::size_t size = header_size(bytes);
    auto message = EncodedMessage::decode_body(static_cast<std::uint8_t>(bytes.at(2)), std::string_view(bytes).substr(size));
    message->header = bytes.substr(0, size);
    return message;
}

std::string retag(const std::string& text, std::uint32_t sender_tag, std::uint32_t receiver_tag) {
    auto message = peek(text);
    message->header = message->header.substr(0, 3) + long_to_bytes(sender_tag, 4) + long_to_bytes(receiver_tag, 4);
    return message->encode();
}

std::string open_data_message(OTRProtocol& receiver, const std::string& text) {
    auto message = peek(text);
    auto& data = dynamic_cast<DataMessage&>(*message);
    // Key ids are taken from the receiver's side: its own first, the sender's second.
    SessionKey* key = receiver.session_keys.get(data.recipient_keyid, data.sender_keyid);
    if (!key) throw std::logic_error("no session key for the data message");
    return AESCounterCipher(key->incoming_key, data.counter).decrypt(data.encrypted_message);
}

TLVList records_of(OTRProtocol& receiver, const std::string& text) {
    std::string plaintext = open_data_message(receiver, text);
    // The first NUL separates text from records: with the text "hi", zero is 2 and decoding starts
    // at 3.
    auto zero = plaintext.find('\0');
    if (zero == std::string::npos) return {};
    return TLVRecords::decode(std::string_view(plaintext).substr(zero + 1));
}

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, or bytes from 0x80 up would give a negative index where char is signed.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(std::string_view text) {
    std::string out;
    // An odd last digit is ignored: "0aff1" gives the two bytes 0a and ff.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    }
    return out;
}

}  // namespace corvane::otr::testing
