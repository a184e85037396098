// Off-the-Record Messaging, versions 2 and 3: the conversation front end, the wire
// encodings, the keys and primitives, the authenticated key exchange, data messages
// and the socialist millionaires' protocol.
//
// Byte strings are std::string octets throughout. One conversation is driven by one
// thread at a time; notifications are posted synchronously in that thread.
#pragma once

#include <gmpxx.h>
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "foundation/notification.h"

namespace corvane::otr {

class OTRProtocol;
class OTRSession;

// ---------------------------------------------------------------------------------
// Failures reported to the callers of a conversation.

// The input was OTR traffic or an incomplete fragment: nothing is to be shown.
CORVANE_DECLARE_EXCEPTION(IgnoreMessage, Exception);
// A plain-text message arrived while the conversation is encrypted.
CORVANE_DECLARE_EXCEPTION(UnencryptedMessage, Exception);
// An OTR error; a received error message carries the peer's text.
CORVANE_DECLARE_EXCEPTION(OTRError, Exception);
// Sending after the peer ended the encrypted conversation.
CORVANE_DECLARE_EXCEPTION(OTRFinishedError, OTRError);
// A received data message was unreadable; the peer has already been told.
CORVANE_DECLARE_EXCEPTION(EncryptedMessageError, OTRError);
// A hash context was used after it was finalized.
CORVANE_DECLARE_EXCEPTION(AlreadyFinalized, Exception);

// ---------------------------------------------------------------------------------
// Notification names.

inline constexpr const char* OTRProtocolStateChanged = "OTRProtocolStateChanged";
inline constexpr const char* OTRProtocolSMPVerificationDidStart = "OTRProtocolSMPVerificationDidStart";
inline constexpr const char* OTRProtocolSMPVerificationDidNotStart = "OTRProtocolSMPVerificationDidNotStart";
inline constexpr const char* OTRProtocolSMPVerificationDidEnd = "OTRProtocolSMPVerificationDidEnd";
inline constexpr const char* OTRSessionStateChanged = "OTRSessionStateChanged";
inline constexpr const char* OTRSessionSMPVerificationDidStart = "OTRSessionSMPVerificationDidStart";
inline constexpr const char* OTRSessionSMPVerificationDidNotStart = "OTRSessionSMPVerificationDidNotStart";
inline constexpr const char* OTRSessionSMPVerificationDidEnd = "OTRSessionSMPVerificationDidEnd";

// ---------------------------------------------------------------------------------
// States. Notification data carry them in their text forms ("Encrypted", "Success").

enum class OTRState { Plaintext, Encrypted, Finished };
enum class AKEState { AwaitingDHKey, AwaitingRevealSignature, AwaitingSignature };
enum class SMPState { ExpectMessage1, ExpectMessage2, ExpectMessage3, ExpectMessage4, AwaitingUserSecret };
enum class SMPStatus { Success, Interrupted, ProtocolError };

std::string_view to_string(OTRState state);
std::string_view to_string(AKEState state);
std::string_view to_string(SMPState state);
std::string_view to_string(SMPStatus status);
// The state named by a text form; ValueError for any other text.
OTRState otr_state_from_string(std::string_view text);
SMPStatus smp_status_from_string(std::string_view text);

// ---------------------------------------------------------------------------------
// Primitive encodings (unsigned, big-endian).

// DATA: INT length, then the bytes.
std::string pack_data(std::string_view data);
// MPI: DATA of the integer in the fewest bytes; zero is one zero byte.
std::string pack_mpi(const mpz_class& number);
// Big-endian, at least `length` bytes (leading zeros), otherwise as few as needed.
std::string long_to_bytes(const mpz_class& number, std::size_t length = 1);
// Big-endian bytes to an integer; ValueError "invalid number" for an empty string.
mpz_class bytes_to_long(std::string_view data);

// Reads the fixed-size fields, DATA and MPI values of a buffer in order. Every read past
// the end fails with ValueError "Not enough data bytes in message".
class Reader {
public:
    explicit Reader(std::string_view buffer) : buffer_(buffer) {}
    // The reader keeps a view of its buffer: a temporary would be gone before the reads.
    explicit Reader(std::string&&) = delete;

    std::uint8_t uint8();
    std::uint16_t uint16();
    std::uint32_t uint32();
    std::uint64_t ctr();  // 8 bytes
    std::string mac();  // 20 bytes
    std::string bytes(std::size_t count);
    std::string data();
    mpz_class mpi();

    std::string_view rest() const { return buffer_.substr(offset_); }
    std::size_t offset() const { return offset_; }
    bool at_end() const { return offset_ == buffer_.size(); }

private:
    std::string_view take(std::size_t count);
    std::string_view buffer_;
    std::size_t offset_ = 0;
};

// ---------------------------------------------------------------------------------
// Hashes, MACs and the random source.

std::string sha1(std::string_view data);
std::string sha256(std::string_view data);
std::string hmac_sha1(std::string_view key, std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
// Bytes from the cryptographic random source.
std::string random_bytes(std::size_t count);

// ---------------------------------------------------------------------------------
// Plain-text messages.

// The sentence every query carries after its version list.
inline constexpr std::string_view QuerySentence =
    "I would like to start an Off-the-Record private conversation, but you do not seem to support that.";

class QueryMessage {
public:
    explicit QueryMessage(std::set<int> versions = {2, 3}) : versions(std::move(versions)) {}

    // "?OTRv" + versions + "?" + two blanks + the sentence; version 1 is never offered.
    std::string encode() const;
    // The offered versions; ValueError "Not an OTR query message" or "Invalid OTR query message".
    static std::set<int> decode(std::string_view message);
    std::string repr() const;

    std::set<int> versions;
};

// The whitespace tag: 16 bytes of base tag, then 8 bytes for each version.
inline constexpr std::string_view WhitespaceBaseTag = " \t  \t\t\t\t \t \t \t  ";
std::string_view whitespace_version_tag(int version);  // versions 1, 2 and 3

class TaggedPlaintextMessage {
public:
    TaggedPlaintextMessage(std::string message, std::set<int> versions)
        : message(std::move(message)), versions(std::move(versions)) {}

    std::string encode() const;
    // The text without the tag and the offered versions; ValueError "Not an OTR tagged
    // plaintext message" when the text holds no base tag.
    static TaggedPlaintextMessage decode(std::string_view message);
    std::string repr() const;

    std::string message;
    std::set<int> versions;
};

class ErrorMessage {
public:
    static constexpr std::string_view prefix = "?OTR Error:";

    explicit ErrorMessage(std::string error) : error(std::move(error)) {}
    // The prefix, a blank and the error text.
    std::string encode() const;
    // The text after the prefix and its blank; ValueError "Not an OTR error message".
    static std::string decode(std::string_view message);
    std::string repr() const;

    std::string error;
};

// ---------------------------------------------------------------------------------
// Encoded messages: "?OTR:" base64(header body) ".".

enum class MessageType : std::uint8_t {
    DHCommit = 0x02,
    Data = 0x03,
    DHKey = 0x0a,
    RevealSignature = 0x11,
    Signature = 0x12,
};
bool is_message_type(std::uint8_t type);

// The header of a received message, read by the engine of its version.
struct DecodedHeader {
    std::uint8_t type = 0;
    std::string header;     // the header bytes as received
    std::string_view body;  // what follows them
};

class EncodedMessage {
public:
    virtual ~EncodedMessage() = default;

    virtual MessageType type() const = 0;
    // The class name; the engine finds its handler by it.
    virtual const char* name() const = 0;
    virtual std::string encode_body() const = 0;
    virtual std::string repr() const = 0;

    // "?OTR:" base64 "." of the header and the body.
    std::string encode() const;

    // Decodes a received text with the header layout of the engine's version. ValueError
    // "Not an OTR message", the engine's header errors and the layout errors; the
    // engine's IgnoreMessage for instance tags it refuses.
    static std::unique_ptr<EncodedMessage> decode(std::string_view text, OTRProtocol& protocol);
    // The message of that type read from its body (bytes after the last field ignored).
    static std::unique_ptr<EncodedMessage> decode_body(std::uint8_t type, std::string_view body);

    // Written by the engine before sending; kept as received otherwise.
    std::string header;
};

class DHCommitMessage final : public EncodedMessage {
public:
    DHCommitMessage(std::string encrypted_gx, std::string hashed_gx)
        : encrypted_gx(std::move(encrypted_gx)), hashed_gx(std::move(hashed_gx)) {}
    MessageType type() const override { return MessageType::DHCommit; }
    const char* name() const override { return "DHCommitMessage"; }
    std::string encode_body() const override;
    std::string repr() const override;

    std::string encrypted_gx;
    std::string hashed_gx;
};

class DHKeyMessage final : public EncodedMessage {
public:
    explicit DHKeyMessage(mpz_class dh_key) : dh_key(std::move(dh_key)) {}
    MessageType type() const override { return MessageType::DHKey; }
    const char* name() const override { return "DHKeyMessage"; }
    std::string encode_body() const override;
    std::string repr() const override;

    mpz_class dh_key;
};

class RevealSignatureMessage final : public EncodedMessage {
public:
    RevealSignatureMessage(std::string revealed_key, std::string encrypted_signature, std::string signature_mac)
        : revealed_key(std::move(revealed_key)),
          encrypted_signature(std::move(encrypted_signature)),
          signature_mac(std::move(signature_mac)) {}
    MessageType type() const override { return MessageType::RevealSignature; }
    const char* name() const override { return "RevealSignatureMessage"; }
    std::string encode_body() const override;
    std::string repr() const override;

    std::string revealed_key;
    std::string encrypted_signature;
    std::string signature_mac;
};

class SignatureMessage final : public EncodedMessage {
public:
    SignatureMessage(std::string encrypted_signature, std::string signature_mac)
        : encrypted_signature(std::move(encrypted_signature)), signature_mac(std::move(signature_mac)) {}
    MessageType type() const override { return MessageType::Signature; }
    const char* name() const override { return "SignatureMessage"; }
    std::string encode_body() const override;
    std::string repr() const override;

    std::string encrypted_signature;
    std::string signature_mac;
};

class DataMessage final : public EncodedMessage {
public:
    DataMessage() = default;
    MessageType type() const override { return MessageType::Data; }
    const char* name() const override { return "DataMessage"; }
    std::string encode_body() const override;
    std::string repr() const override;

    // The header followed by every field before the MAC: what the MAC covers.
    std::string mac_input() const;

    std::uint8_t flags = 0;
    std::uint32_t sender_keyid = 0;
    std::uint32_t recipient_keyid = 0;
    mpz_class next_public_key;
    std::uint64_t counter = 0;
    std::string encrypted_message;
    std::string mac;  // 20 bytes
    std::string old_macs;
};

// ---------------------------------------------------------------------------------
// Fragments.

// Reassembles incoming fragments, piece k of n, of either fragment form.
class MessageFragmentHandler {
public:
    // The whole message when its last piece arrived; the data unchanged when it is no
    // fragment (or, for a version 3 engine, a fragment without instance tags);
    // IgnoreMessage while pieces are missing or for a fragment to drop.
    std::string process(const std::string& data, const OTRProtocol* protocol);
    void reset();

private:
    std::string buffer_;
    unsigned k_ = 0;
    unsigned n_ = 0;
};

// Cuts an encoded message into fragments of at most `max_size` bytes each, in the form
// of the version (3 carries the instance tags). ValueError when the message needs more
// than 65535 pieces or max_size leaves no room for a piece.
std::vector<std::string> encode_fragments(std::string_view message, std::size_t max_size, int version,
                                          std::uint32_t sender_tag = 0, std::uint32_t receiver_tag = 0);

// ---------------------------------------------------------------------------------
// TLV records carried after the text of a data message.

class TLVRecord {
public:
    virtual ~TLVRecord() = default;

    virtual std::uint16_t type() const = 0;
    virtual const char* name() const = 0;
    virtual std::string encode_value() const = 0;
    virtual std::string repr() const = 0;

    // SHORT type, SHORT length, value.
    std::string encode() const;
    // One whole record; the same checks as the list decoding.
    static std::unique_ptr<TLVRecord> decode(std::string_view data);
    // The record of that type read from its value.
    static std::unique_ptr<TLVRecord> decode_value(std::uint16_t type, std::string_view value);
};

using TLVList = std::vector<std::shared_ptr<const TLVRecord>>;

struct TLVRecords {
    static std::string encode(const TLVList& records);
    // ValueError "Not enough data bytes in message" and the record errors.
    static TLVList decode(std::string_view data);
};

// The plaintext of a data message: the text, then one zero byte and the records when
// there are records. ValueError "cannot attach TLVs to a message that has Null bytes in it".
std::string attach_tlvs(std::string_view text, const TLVList& records);

class PaddingTLV final : public TLVRecord {
public:
    explicit PaddingTLV(std::string padding = {}) : padding(std::move(padding)) {}
    std::uint16_t type() const override { return 0; }
    const char* name() const override { return "PaddingTLV"; }
    std::string encode_value() const override { return padding; }
    std::string repr() const override;
    std::string padding;
};

class DisconnectTLV final : public TLVRecord {
public:
    std::uint16_t type() const override { return 1; }
    const char* name() const override { return "DisconnectTLV"; }
    std::string encode_value() const override { return {}; }
    std::string repr() const override;
};

class SMPAbortMessage final : public TLVRecord {
public:
    std::uint16_t type() const override { return 6; }
    const char* name() const override { return "SMPAbortMessage"; }
    std::string encode_value() const override { return {}; }
    std::string repr() const override;
};

// The kind of each value of an SMP record, checked when the record is decoded.
enum class SMPValueKind { Element, Hash, Exponent };

// An SMP record: INT count, then the values as MPIs.
class SMPMessage : public TLVRecord {
public:
    explicit SMPMessage(std::vector<mpz_class> values) : values(std::move(values)) {}
    virtual const std::vector<SMPValueKind>& layout() const = 0;
    virtual const std::vector<const char*>& field_names() const = 0;
    std::string encode_value() const override;
    std::string repr() const override;

    // Reads the values of the layout and checks their kinds; ValueError "Expected N MPIs,
    // got M" and the value errors ("invalid SMP public key", ...).
    static std::vector<mpz_class> decode_values(std::string_view data, const std::vector<SMPValueKind>& layout);

    std::vector<mpz_class> values;
};

// g2a, c2, d2, g3a, c3, d3.
class SMPMessage1 : public SMPMessage {
public:
    using SMPMessage::SMPMessage;
    std::uint16_t type() const override { return 2; }
    const char* name() const override { return "SMPMessage1"; }
    const std::vector<SMPValueKind>& layout() const override;
    const std::vector<const char*>& field_names() const override;
};

// The question, a zero byte, then the values of the first message.
class SMPMessage1Q final : public SMPMessage1 {
public:
    SMPMessage1Q(std::string question, std::vector<mpz_class> values)
        : SMPMessage1(std::move(values)), question(std::move(question)) {}
    std::uint16_t type() const override { return 7; }
    const char* name() const override { return "SMPMessage1Q"; }
    std::string encode_value() const override;
    std::string repr() const override;
    std::string question;
};

// g2a, c2, d2, g3a, c3, d3, pa, qa, cp, d5, d6.
class SMPMessage2 final : public SMPMessage {
public:
    using SMPMessage::SMPMessage;
    std::uint16_t type() const override { return 3; }
    const char* name() const override { return "SMPMessage2"; }
    const std::vector<SMPValueKind>& layout() const override;
    const std::vector<const char*>& field_names() const override;
};

// pa, qa, cp, d5, d6, ra, cr, d7.
class SMPMessage3 final : public SMPMessage {
public:
    using SMPMessage::SMPMessage;
    std::uint16_t type() const override { return 4; }
    const char* name() const override { return "SMPMessage3"; }
    const std::vector<SMPValueKind>& layout() const override;
    const std::vector<const char*>& field_names() const override;
};

// ra, cr, d7.
class SMPMessage4 final : public SMPMessage {
public:
    using SMPMessage::SMPMessage;
    std::uint16_t type() const override { return 5; }
    const char* name() const override { return "SMPMessage4"; }
    const std::vector<SMPValueKind>& layout() const override;
    const std::vector<const char*>& field_names() const override;
};

// The version 3 extra symmetric key record: a 4-byte scope, then use-specific data.
class ExtraKeyTLV final : public TLVRecord {
public:
    ExtraKeyTLV(std::string scope, std::string data) : scope(std::move(scope)), data(std::move(data)) {}
    std::uint16_t type() const override { return 8; }
    const char* name() const override { return "ExtraKeyTLV"; }
    std::string encode_value() const override { return scope + data; }
    std::string repr() const override;
    std::string scope;
    std::string data;
};

// A record of a type the library does not know; kept so that the records after it are
// still read, and passed over.
class UnknownTLV final : public TLVRecord {
public:
    UnknownTLV(std::uint16_t record_type, std::string value) : record_type(record_type), value(std::move(value)) {}
    std::uint16_t type() const override { return record_type; }
    const char* name() const override { return "UnknownTLV"; }
    std::string encode_value() const override { return value; }
    std::string repr() const override;
    std::uint16_t record_type;
    std::string value;
};

// ---------------------------------------------------------------------------------
// The Diffie-Hellman group and its numbers.

struct DHGroup {
    // The 1536-bit MODP group of RFC 3526.
    static const mpz_class& prime();
    // (p - 1) / 2.
    static const mpz_class& order();
    static const mpz_class& generator_value();
    static constexpr unsigned key_size = 1536;
};

// An unsigned integer always reduced modulo the current modulus: p, or the modulus of
// the innermost DHGroupNumberContext active on the calling thread.
class DHGroupNumber {
public:
    DHGroupNumber() = default;
    explicit DHGroupNumber(const mpz_class& value);
    explicit DHGroupNumber(unsigned long value) : DHGroupNumber(mpz_class(value)) {}

    static const mpz_class& current_modulus();
    static DHGroupNumber generator();

    const mpz_class& value() const { return value_; }

    friend DHGroupNumber operator+(const DHGroupNumber& a, const DHGroupNumber& b);
    friend DHGroupNumber operator+(const DHGroupNumber& a, const mpz_class& b);
    friend DHGroupNumber operator+(const mpz_class& a, const DHGroupNumber& b);
    friend DHGroupNumber operator-(const DHGroupNumber& a, const DHGroupNumber& b);
    friend DHGroupNumber operator-(const DHGroupNumber& a, const mpz_class& b);
    friend DHGroupNumber operator-(const mpz_class& a, const DHGroupNumber& b);
    friend DHGroupNumber operator*(const DHGroupNumber& a, const DHGroupNumber& b);
    // a times the modular inverse of b; ValueError when b has none.
    friend DHGroupNumber operator/(const DHGroupNumber& a, const DHGroupNumber& b);
    DHGroupNumber operator-() const;
    DHGroupNumber operator+() const { return *this; }
    DHGroupNumber abs() const { return *this; }
    // (a / b, 0).
    std::pair<DHGroupNumber, DHGroupNumber> divmod(const DHGroupNumber& b) const;

    // this^exponent modulo the current modulus, or modulo the given one.
    DHGroupNumber pow(const mpz_class& exponent) const;
    DHGroupNumber pow(const DHGroupNumber& exponent) const { return pow(exponent.value()); }
    DHGroupNumber pow(const mpz_class& exponent, const mpz_class& modulus) const;
    // base^exponent modulo the current modulus.
    static DHGroupNumber power(const mpz_class& base, const DHGroupNumber& exponent);

    friend bool operator==(const DHGroupNumber& a, const DHGroupNumber& b) { return a.value_ == b.value_; }
    friend bool operator<(const DHGroupNumber& a, const DHGroupNumber& b) { return a.value_ < b.value_; }

    std::string repr() const;

protected:
    mpz_class value_;
};

// Makes its modulus the current one on this thread while it lives; contexts nest.
class DHGroupNumberContext {
public:
    explicit DHGroupNumberContext(const mpz_class& modulus = DHGroup::prime());
    ~DHGroupNumberContext();
    DHGroupNumberContext(const DHGroupNumberContext&) = delete;
    DHGroupNumberContext& operator=(const DHGroupNumberContext&) = delete;

    const mpz_class& modulus() const { return modulus_; }

private:
    mpz_class modulus_;
    DHGroupNumberContext* previous_;
};

// A DH public value: 2 <= value <= p - 2 and a quadratic residue modulo p.
class DHPublicKey : public DHGroupNumber {
public:
    // ValueError "invalid DH public key".
    explicit DHPublicKey(const mpz_class& value);
    static bool is_valid(const mpz_class& value);

    // Given by the key queue that takes it; 0 until then.
    std::uint32_t id = 0;

protected:
    struct Unchecked {};
    DHPublicKey(const mpz_class& value, Unchecked) : DHGroupNumber(value) {}
    friend class DHPrivateKey;
};

// A random DH exponent with its public value g^x mod p.
class DHPrivateKey : public DHGroupNumber {
public:
    explicit DHPrivateKey(unsigned bits = 320);

    DHPublicKey public_key;
    std::uint32_t id = 0;
};

// An SMP group element: the same range and residue rules as a DH public value.
class SMPPublicKey : public DHGroupNumber {
public:
    // ValueError "invalid SMP public key".
    explicit SMPPublicKey(const mpz_class& value);
    static bool is_valid(const mpz_class& value);

private:
    struct Unchecked {};
    SMPPublicKey(const mpz_class& value, Unchecked) : DHGroupNumber(value) {}
    friend class SMPPrivateKey;
};

// A random 1536-bit SMP exponent with generator^x mod p.
class SMPPrivateKey : public DHGroupNumber {
public:
    explicit SMPPrivateKey(const DHGroupNumber& generator = DHGroupNumber::generator());

    SMPPublicKey public_key;
};

// An SMP response value: 1 <= value < q. ValueError "invalid SMP exponent".
class SMPExponent : public DHGroupNumber {
public:
    explicit SMPExponent(const mpz_class& value);
    static bool is_valid(const mpz_class& value);
};

// An SMP hash value: a plain integer of 1 to 256 bits. ValueError "invalid SMP hash".
class SMPHash {
public:
    explicit SMPHash(const mpz_class& value);
    static bool is_valid(const mpz_class& value);
    const mpz_class& value() const { return value_; }

private:
    mpz_class value_;
};

// ---------------------------------------------------------------------------------
// AES in counter mode.

// The initial counter block is the counter in the upper eight bytes and eight zero
// bytes; every call runs a fresh keystream from it, so one object serves one message.
class AESCounterCipher {
public:
    // ValueError for a key that is no AES key length (16, 24 or 32 bytes).
    explicit AESCounterCipher(std::string key, std::uint64_t counter = 0);

    std::string encrypt(std::string_view data) const;
    std::string decrypt(std::string_view data) const { return encrypt(data); }

private:
    std::string key_;
    std::uint64_t counter_;
};

// ---------------------------------------------------------------------------------
// The long-term identity key.

struct KeyType {
    std::string_view name;
    std::uint16_t code;
};
inline constexpr KeyType DSAKey{"dsa", 0};

// The domain parameters and numbers of a DSA key.
struct DSAParameters {
    mpz_class p, q, g;
};
struct DSAPublicNumbers {
    DSAParameters parameters;
    mpz_class y;
};
struct DSAPrivateNumbers {
    DSAPublicNumbers public_numbers;
    mpz_class x;
};

// A 20-byte digest handed to DSA as already computed, not to be hashed again.
struct SHA256HMAC160 {
    static constexpr std::string_view name = "sha256-hmac-160";
    static constexpr std::size_t digest_size = 20;
};

// The hash context of the key-exchange signatures: HMAC-SHA256 under the MAC key, its
// value reduced modulo the DSA key's q.
class DSASignatureHashContext {
public:
    DSASignatureHashContext(std::string_view mac_key, const mpz_class& q);
    ~DSASignatureHashContext();
    DSASignatureHashContext(const DSASignatureHashContext&) = delete;
    DSASignatureHashContext& operator=(const DSASignatureHashContext&) = delete;

    // AlreadyFinalized "Context was already finalized." after finalize.
    void update(std::string_view data);
    std::string finalize();
    std::unique_ptr<DSASignatureHashContext> copy() const;

private:
    DSASignatureHashContext(EVP_MAC_CTX* mac, mpz_class q) : mac_(mac), q_(std::move(q)) {}
    EVP_MAC_CTX* mac_;
    mpz_class q_;
};

class PublicKey {
public:
    virtual ~PublicKey();

    virtual const KeyType& key_type() const = 0;
    unsigned key_size() const;
    // SHORT key type code, then the numbers encoding.
    std::string encode() const;
    virtual std::string encode_numbers() const = 0;
    // SHA-1 over the numbers encoding (over the whole encoding for key types other than DSA).
    std::string fingerprint() const;
    // ValueError "invalid signature"; "Not enough data bytes in message" for a short signature.
    virtual void verify(std::string_view signature, std::string_view data, DSASignatureHashContext& context) const = 0;
    // A hash context keyed with the MAC key for this key's signatures.
    virtual std::unique_ptr<DSASignatureHashContext> hash_context(std::string_view mac_key) const = 0;

    // Reads a key; bytes after its numbers are ignored, and `consumed` receives the length
    // of its encoding. ValueError "Not enough data bytes in message", ValueError for numbers
    // that form no valid key or a key type without a class.
    static std::shared_ptr<PublicKey> decode(std::string_view buffer, std::size_t* consumed = nullptr);

    EVP_PKEY* pkey() const { return pkey_.get(); }

protected:
    explicit PublicKey(std::shared_ptr<EVP_PKEY> pkey);
    std::shared_ptr<EVP_PKEY> pkey_;
};

class DSAPublicKey final : public PublicKey {
public:
    // TypeError "Mismatching key type" for a key that is not DSA.
    explicit DSAPublicKey(std::shared_ptr<EVP_PKEY> pkey);
    static std::shared_ptr<DSAPublicKey> from_numbers(const DSAPublicNumbers& numbers);
    // Reads MPI p, q, g, y; `consumed` receives the bytes read.
    static std::shared_ptr<DSAPublicKey> decode_numbers(std::string_view buffer, std::size_t* consumed = nullptr);

    const KeyType& key_type() const override { return DSAKey; }
    DSAPublicNumbers public_numbers() const;
    DSAParameters parameters() const;
    std::string encode_numbers() const override;
    void verify(std::string_view signature, std::string_view data, DSASignatureHashContext& context) const override;
    std::unique_ptr<DSASignatureHashContext> hash_context(std::string_view mac_key) const override;
};

class PrivateKey {
public:
    virtual ~PrivateKey();

    virtual const KeyType& key_type() const = 0;
    unsigned key_size() const;
    virtual std::shared_ptr<PublicKey> public_key() const = 0;
    // The signature of the data under the hash context.
    virtual std::string sign(std::string_view data, DSASignatureHashContext& context) const = 0;
    // A hash context keyed with the MAC key for this key's signatures.
    virtual std::unique_ptr<DSASignatureHashContext> hash_context(std::string_view mac_key) const = 0;

    // Reads a PEM private key file: the OSError of the file, ValueError when it holds no
    // PEM private key (or one protected by a password), TypeError "Mismatching key type"
    // for a key of no known type.
    static std::shared_ptr<PrivateKey> load(const std::string& path);
    // Writes PEM PKCS#8 without encryption into a file of mode 0600.
    void save(const std::string& path) const;

    EVP_PKEY* pkey() const { return pkey_.get(); }

protected:
    explicit PrivateKey(std::shared_ptr<EVP_PKEY> pkey);
    static std::shared_ptr<EVP_PKEY> read_pem_file(const std::string& path);
    std::shared_ptr<EVP_PKEY> pkey_;
};

class DSAPrivateKey final : public PrivateKey {
public:
    // TypeError "Mismatching key type" for a key that is not DSA.
    explicit DSAPrivateKey(std::shared_ptr<EVP_PKEY> pkey);
    // A new 1024-bit key with a 160-bit q.
    static std::shared_ptr<DSAPrivateKey> generate();
    static std::shared_ptr<DSAPrivateKey> load(const std::string& path);

    const KeyType& key_type() const override { return DSAKey; }
    std::shared_ptr<PublicKey> public_key() const override;
    DSAPrivateNumbers private_numbers() const;
    DSAParameters parameters() const;
    // r then s, each big-endian in (bit length of q) / 8 bytes.
    std::string sign(std::string_view data, DSASignatureHashContext& context) const override;
    std::unique_ptr<DSASignatureHashContext> hash_context(std::string_view mac_key) const override;
};

// ---------------------------------------------------------------------------------
// Data exchange keys.

// At most two keys, oldest first; key ids from a counter that starts at 1.
template <class Key>
class DHKeyQueue {
public:
    static constexpr std::size_t capacity = 2;

    // A key without an id takes the next one; a key with an id keeps it and the counter
    // continues after it. A third key pushes the oldest out.
    void add(Key key) {
        if (key.id == 0) key.id = next_id_;
        next_id_ = key.id + 1;
        keys_.push_back(std::move(key));
        while (keys_.size() > capacity) keys_.pop_front();
        changed = true;
    }
    void clear() {
        keys_.clear();
        next_id_ = 1;
        changed = true;
    }
    const Key* get(std::uint32_t id) const {
        for (auto& key : keys_) {
            if (key.id == id) return &key;
        }
        return nullptr;
    }
    bool contains(std::uint32_t id) const { return get(id) != nullptr; }
    const std::deque<Key>& oldest_first() const { return keys_; }
    std::vector<const Key*> newest_first() const {
        std::vector<const Key*> keys;
        for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) keys.push_back(&*it);
        return keys;
    }
    std::size_t size() const { return keys_.size(); }
    const Key* latest() const { return keys_.empty() ? nullptr : &keys_.back(); }

    // Set by every add and clear; cleared when the session keys have been brought up to date.
    bool changed = false;

private:
    std::deque<Key> keys_;
    std::uint32_t next_id_ = 1;
};

// A MAC key: SHA-1 of an AES key.
struct SessionKeyMAC {
    explicit SessionKeyMAC(std::string_view aes_key);
    std::string key;
    bool used = false;
};

// The keys of one (local DH key, remote DH key) pair.
struct SessionKey {
    static SessionKey make(const DHPrivateKey& private_key, const DHPublicKey& public_key);

    std::string outgoing_key, incoming_key;
    SessionKeyMAC outgoing_mac, incoming_mac;
    std::uint64_t outgoing_counter = 0;
    std::uint64_t incoming_counter = 0;
};

// The session keys of an engine, kept in step with its two key queues on every read.
class SessionKeysMapping {
public:
    using KeyId = std::pair<std::uint32_t, std::uint32_t>;  // (local id, remote id)

    SessionKeysMapping(DHKeyQueue<DHPrivateKey>& local, DHKeyQueue<DHPublicKey>& remote)
        : local_(local), remote_(remote) {}
    SessionKeysMapping(const SessionKeysMapping&) = delete;
    SessionKeysMapping& operator=(const SessionKeysMapping&) = delete;

    // The session key of the pair, or null.
    SessionKey* get(std::uint32_t local_id, std::uint32_t remote_id);
    const std::map<KeyId, SessionKey>& entries();
    // The used incoming MAC keys of pairs that fell out, waiting to be revealed.
    std::vector<std::string>& old_macs();
    // Forgets every session key and every MAC key waiting to be revealed.
    void clear();

private:
    void update();
    DHKeyQueue<DHPrivateKey>& local_;
    DHKeyQueue<DHPublicKey>& remote_;
    std::map<KeyId, SessionKey> keys_;
    std::vector<std::string> old_macs_;
};

// ---------------------------------------------------------------------------------
// The authenticated key exchange.

class AuthenticatedKeyExchange {
public:
    explicit AuthenticatedKeyExchange(DHPrivateKey dh_key);

    const DHPrivateKey dh_key;
    const std::string r;  // the 16-byte commitment key
    const DHPublicKey gx;
    const std::string encrypted_gx;
    const std::string hashed_gx;
    std::optional<std::string> encrypted_gy, hashed_gy;
    std::optional<AKEState> state;

    const std::optional<DHPublicKey>& gy() const { return gy_; }
    // Fixes the shared secret gy^x mod p; none clears it.
    void set_gy(std::optional<DHPublicKey> gy);
    bool has_secret() const { return s_.has_value(); }

    // Keys derived from the shared secret; absent without one.
    std::optional<std::string> session_id() const;
    std::optional<std::string> aes_c() const;
    std::optional<std::string> aes_cp() const;
    std::optional<std::string> mac_m1() const;
    std::optional<std::string> mac_m2() const;
    std::optional<std::string> mac_m1p() const;
    std::optional<std::string> mac_m2p() const;
    std::optional<std::string> extra_key() const;

private:
    std::optional<std::string> h(std::uint8_t b) const;
    std::optional<DHPublicKey> gy_;
    std::optional<mpz_class> s_;
};

// ---------------------------------------------------------------------------------
// The socialist millionaires' protocol of one encrypted conversation.

class SocialistMillionairesProtocol {
public:
    explicit SocialistMillionairesProtocol(OTRProtocol& protocol);

    bool in_progress() const { return state != SMPState::ExpectMessage1; }
    // Every value afresh, with new random exponents; the ignore-next-abort flag stays.
    void reset();

    void verify(std::string_view secret, std::optional<std::string> question);
    void answer(std::string_view secret);
    void abort();
    // Ends the run: sends an abort when asked and encrypted, posts DidEnd when a run was in
    // progress, and resets.
    void terminate(SMPStatus status, std::optional<std::string> reason, std::optional<bool> same_secrets,
                   bool send_abort);

    void handle_message1(const SMPMessage1& message);
    void handle_message2(const SMPMessage2& message);
    void handle_message3(const SMPMessage3& message);
    void handle_message4(const SMPMessage4& message);
    void handle_abort();

    DHGroupNumber g1;
    SMPPrivateKey a2, a3, r;
    std::optional<DHGroupNumber> g2, g3, g2b, g3b, pa, qa, pb, qb, pab, qab, ra, rb, rab;
    std::optional<std::string> question;
    std::optional<mpz_class> secret;
    SMPState state = SMPState::ExpectMessage1;
    bool ignore_next_abort = false;

private:
    mpz_class secret_hash(std::string_view first_fingerprint, std::string_view second_fingerprint,
                          std::string_view secret_bytes) const;
    // Runs one received-record handler: a state mismatch or a failed check ends the run.
    template <class Body>
    void receive(const char* record_name, SMPState expected, Body&& body);
    void send(const TLVRecord& record);

    OTRProtocol& protocol_;
};

// ---------------------------------------------------------------------------------
// The engine of one version for one conversation.

class OTRProtocol : public Object {
public:
    ~OTRProtocol() override;

    virtual int version() const = 0;
    // The header bytes of this version for a message type.
    virtual std::string encode_header(MessageType type) const = 0;
    // The message type, header bytes and body of a decoded message.
    virtual DecodedHeader decode_header(std::string_view message) = 0;

    // The registered versions, {2, 3}, and their DH-Commit markers.
    static const std::set<int>& supported_versions();
    static std::string commit_marker(int version);
    // Where the marker stands in an incoming text: right after "?OTR:".
    static constexpr std::size_t marker_offset = 5;
    static constexpr std::size_t marker_length = 4;
    // The version whose DH-Commit marker it is.
    static std::optional<int> version_with_marker(std::string_view marker);
    // A new engine of that version for the conversation; ValueError for another version.
    static std::shared_ptr<OTRProtocol> create(int version, OTRSession& session);

    OTRState state() const { return state_; }
    // Posts OTRProtocolStateChanged when the state changes.
    void set_state(OTRState state);

    void start();
    void stop();
    // The decrypted text of one encoded message, or the content unchanged when it is no
    // message of this version; IgnoreMessage, UnencryptedMessage, EncryptedMessageError.
    std::string handle_input(const std::string& content, std::string_view content_type);
    std::string handle_output(const std::string& content, std::string_view content_type);
    // Encodes the message with this engine's header and hands it to the transport.
    void send_message(EncodedMessage& message);
    // A data message with an empty text and one record.
    void send_tlv(std::shared_ptr<const TLVRecord> record);

    void smp_verify(std::string_view secret, std::optional<std::string> question = std::nullopt);
    void smp_answer(std::string_view secret);
    void smp_abort();

    // Posts a notification with this engine as sender.
    void notify(const char* name, Value data);

    OTRSession* session;  // cleared when the front end goes away
    std::shared_ptr<PrivateKey> local_private_key;
    std::shared_ptr<PublicKey> remote_public_key;
    DHKeyQueue<DHPrivateKey> dh_local_private_keys;
    DHKeyQueue<DHPublicKey> dh_remote_public_keys;
    SessionKeysMapping session_keys{dh_local_private_keys, dh_remote_public_keys};
    std::optional<std::string> session_id;
    std::optional<std::string> extra_key;
    std::unique_ptr<AuthenticatedKeyExchange> ake;
    std::unique_ptr<SocialistMillionairesProtocol> smp;
    bool stop_requested = false;
    // The content type of the data message being handled.
    std::string content_type;

protected:
    explicit OTRProtocol(OTRSession& session);

private:
    // Message handlers, found by the class name of the message.
    using Result = std::optional<std::string>;
    void MH_DHCommitMessage(const EncodedMessage& message, Result& result);
    void MH_DHKeyMessage(const EncodedMessage& message, Result& result);
    void MH_RevealSignatureMessage(const EncodedMessage& message, Result& result);
    void MH_SignatureMessage(const EncodedMessage& message, Result& result);
    void MH_DataMessage(const EncodedMessage& message, Result& result);

    // Record handlers, found by the class name of the record.
    void TH_DisconnectTLV(const TLVRecord& record);
    void TH_SMPMessage1(const TLVRecord& record);
    void TH_SMPMessage1Q(const TLVRecord& record);
    void TH_SMPMessage2(const TLVRecord& record);
    void TH_SMPMessage3(const TLVRecord& record);
    void TH_SMPMessage4(const TLVRecord& record);
    void TH_SMPAbortMessage(const TLVRecord& record);

    void prepare_ake();
    void send_commit();
    void send_reveal_signature();
    std::string build_identity_block(std::string_view aes_key, std::string_view mac_key) const;
    // The peer's public key and DH key id from its encrypted identity block.
    std::pair<std::shared_ptr<PublicKey>, std::uint32_t> check_identity_block(std::string_view block,
                                                                            std::string_view aes_key,
                                                                            std::string_view mac_key) const;
    void complete_ake(std::shared_ptr<PublicKey> remote_key, std::uint32_t remote_keyid);
    void end_encryption(OTRState next_state);

    std::string build_data_message(std::string_view text, const TLVList& records);
    [[noreturn]] void refuse_data_message(const std::string& reason);

    OTRState state_ = OTRState::Plaintext;
};

class OTRProtocolVersion2 final : public OTRProtocol {
public:
    explicit OTRProtocolVersion2(OTRSession& session) : OTRProtocol(session) {}
    int version() const override { return 2; }
    std::string encode_header(MessageType type) const override;
    DecodedHeader decode_header(std::string_view message) override;
};

class OTRProtocolVersion3 final : public OTRProtocol {
public:
    explicit OTRProtocolVersion3(OTRSession& session);
    int version() const override { return 3; }
    std::string encode_header(MessageType type) const override;
    // Also drops (IgnoreMessage) messages whose instance tags do not fit this conversation.
    DecodedHeader decode_header(std::string_view message) override;

    // Own instance tag, at least 256; the peer's, learnt from its first accepted message.
    std::uint32_t local_tag;
    std::uint32_t remote_tag = 0;
};

// ---------------------------------------------------------------------------------
// The conversation front end.

// What a conversation sends its own protocol messages through.
class OTRTransport {
public:
    virtual ~OTRTransport() = default;
    // Sends an OTR protocol message to the peer outside the user's messages.
    virtual void inject_otr_message(const std::string& message) = 0;
};

// A transport that calls a function with every message.
class GenericOTRTransport final : public OTRTransport {
public:
    explicit GenericOTRTransport(std::function<void(const std::string&)> send_message)
        : send_message_(std::move(send_message)) {}
    void inject_otr_message(const std::string& message) override { send_message_(message); }

private:
    std::function<void(const std::string&)> send_message_;
};

// One OTR conversation between a message stream and the network. The session does not
// own its transport (a stream usually owns the session); messages sent after the
// transport is gone are dropped.
class OTRSession final : public foundation::IObserver {
public:
    // TypeError "private_key must be a PrivateKey instance" or "transport must be an
    // OTRTransport instance" for null arguments; ValueError "unsupported protocol version: N".
    static std::shared_ptr<OTRSession> create(std::shared_ptr<PrivateKey> private_key,
                                              std::shared_ptr<OTRTransport> transport,
                                              std::set<int> supported_versions = {2, 3});
    ~OTRSession() override;

    const std::shared_ptr<PrivateKey>& local_private_key() const { return local_private_key_; }
    std::shared_ptr<OTRTransport> transport() const { return transport_.lock(); }
    const std::set<int>& supported_versions() const { return supported_versions_; }
    const std::shared_ptr<OTRProtocol>& protocol() const { return protocol_; }
    bool sent_query() const { return sent_query_; }
    MessageFragmentHandler fragment_handler;

    // The 8-byte session id once the key exchange completed; none otherwise.
    std::optional<std::string> id() const;
    OTRState state() const;
    // The peer's authenticated key while the conversation is encrypted.
    std::shared_ptr<PublicKey> remote_public_key() const;
    bool encrypted() const { return state() == OTRState::Encrypted; }

    void start();
    void stop();
    void smp_verify(std::string_view secret, std::optional<std::string> question = std::nullopt);
    void smp_answer(std::string_view secret);
    void smp_abort();

    // The text to show, or IgnoreMessage, UnencryptedMessage, OTRError (and its kinds).
    std::string handle_input(const std::string& content, std::string_view content_type);
    // The content, or its encrypted form while encrypted; OTRFinishedError when finished.
    std::string handle_output(const std::string& content, std::string_view content_type);
    void send_message(const std::string& message);

    void handle_notification(const foundation::Notification& notification) override;
    std::string repr() const override;

private:
    OTRSession(std::shared_ptr<PrivateKey> private_key, std::shared_ptr<OTRTransport> transport,
               std::set<int> supported_versions);

    void set_protocol(std::shared_ptr<OTRProtocol> protocol);
    // An engine of the highest version both sides offer, started; none when they share none.
    void start_protocol_for(const std::set<int>& offered);

    void NH_OTRProtocolStateChanged(const foundation::Notification& notification);
    void NH_OTRProtocolSMPVerificationDidStart(const foundation::Notification& notification);
    void NH_OTRProtocolSMPVerificationDidNotStart(const foundation::Notification& notification);
    void NH_OTRProtocolSMPVerificationDidEnd(const foundation::Notification& notification);

    std::shared_ptr<PrivateKey> local_private_key_;
    std::weak_ptr<OTRTransport> transport_;
    std::set<int> supported_versions_;
    std::shared_ptr<OTRProtocol> protocol_;
    bool sent_query_ = false;
};

}  // namespace corvane::otr
