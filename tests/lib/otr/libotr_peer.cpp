/*
 * Runs libotr as the far end of a conversation, with no network between the two sides. Every
 * libotr message call gets one shared callback table plus the peer itself as opdata, and the
 * callbacks record what libotr does in the peer's public members. The constructor has to load a
 * DSA key first; after that, messages enter through receive and leave through outbox, which the
 * caller empties and carries across. The conversation is looked up by its names on each use, so no
 * context pointer is kept between calls.
 */
#include "libotr_peer.h"

#include <fstream>
#include <mutex>
#include <stdexcept>

#include "support.h"

#ifdef ORVEX_SANITIZE
// libotr and libgcrypt keep no frame pointers, so the sanitizer's fast unwinder stops at
// libotr's allocator. Unwinding from the unwind tables shows which libotr call a lost
// allocation came from, and tests/lsan.supp names those calls.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

namespace corvane::otr::testing {

namespace {

// The cast holds because each libotr call that takes the callback table also passes `this` as
// opdata.
LibOTRPeer& peer_of(void* opdata) { return *static_cast<LibOTRPeer*>(opdata); }

std::string sexp_number(const mpz_class& number) {
    // A leading zero byte keeps the number unsigned whichever way libgcrypt reads it.
    return "#00" + hex(long_to_bytes(number)) + "#";
}

}  // namespace

// Neither name is escaped. The account sits between quotes and the protocol is a bare token, so a
// quote in the first or a space in the second would change the structure libotr reads.
std::string libotr_key_file(const DSAPrivateKey& key, const std::string& account, const std::string& protocol) {
    DSAPrivateNumbers n = key.private_numbers();
    const DSAParameters& params = n.public_numbers.parameters;
    return "(privkeys\n (account\n  (name \"" + account + "\")\n  (protocol " + protocol +
           ")\n  (private-key\n   (dsa\n    (p " + sexp_number(params.p) + ")\n    (q " + sexp_number(params.q) +
           ")\n    (g " + sexp_number(params.g) + ")\n    (y " + sexp_number(n.public_numbers.y) + ")\n    (x " +
           sexp_number(n.x) + ")\n   )\n  )\n )\n)\n";
}

// The table is built once and shared by all peers, so its lambdas capture nothing and reach their
// peer through opdata alone.
const OtrlMessageAppOps* LibOTRPeer::ops() {
    static const OtrlMessageAppOps table = [] {
    OtrlMessageAppOps ops{};
    ops.policy = [](void* opdata, ConnContext*) -> OtrlPolicy { return peer_of(opdata).policy_; };
    // Can stay empty because the constructor has already loaded a key for this account.
    ops.create_privkey = [](void*, const char*, const char*) {};
    // libotr sends its disconnect notice only to a buddy reported as online, so disconnect()
    // depends on this 1.
    ops.is_logged_in = [](void*, const char*, const char*, const char*) { return 1; };
    // The message pointer belongs to libotr, so the text is copied into the outbox.
    ops.inject_message = [](void* opdata, const char*, const char*, const char*, const char* message) {
        peer_of(opdata).outbox.emplace_back(message);
    };
    ops.update_context_list = [](void*) {};
    ops.new_fingerprint = [](void*, OtrlUserState, const char*, const char*, const char*, unsigned char*) {};
    ops.write_fingerprints = [](void*) {};
    // Counts entries into a secure session. When an exchange merely refreshes the session, libotr
    // calls still_secure instead, and the count stays as it is.
    ops.gone_secure = [](void* opdata, ConnContext*) { ++peer_of(opdata).gone_secure; };
    ops.gone_insecure = [](void*, ConnContext*) {};
    ops.still_secure = [](void*, ConnContext*, int) {};
    // Read again on each call, so a test may change the limit between sends; 0 turns fragmenting
    // off.
    ops.max_message_size = [](void* opdata, ConnContext*) { return peer_of(opdata).max_message_size; };
    ops.account_name = [](void*, const char* account, const char*) -> const char* { return account; };
    // Nothing to free: account_name hands back the caller's own pointer.
    ops.account_name_free = [](void*, const char*) {};
    ops.received_symkey = [](void*, ConnContext*, unsigned int, const unsigned char*, size_t, const unsigned char*) {};
    ops.otr_error_message = [](void*, ConnContext*, OtrlErrorCode code) -> const char* {
        switch (code) {
            case OTRL_ERRCODE_ENCRYPTION_ERROR: return "Error occurred encrypting message.";
            case OTRL_ERRCODE_MSG_NOT_IN_PRIVATE: return "You sent encrypted data to a peer that is not in private.";
            case OTRL_ERRCODE_MSG_UNREADABLE: return "You transmitted an unreadable encrypted message.";
            case OTRL_ERRCODE_MSG_MALFORMED: return "You transmitted a malformed data message.";
            default: return "Unknown error.";
        }
    };
    // The error texts are string literals, so there is nothing to release.
    ops.otr_error_message_free = [](void*, const char*) {};
    ops.resent_msg_prefix = nullptr;
    ops.resent_msg_prefix_free = nullptr;
    ops.handle_smp_event = [](void* opdata, OtrlSMPEvent event, ConnContext*, unsigned short, char* question) {
        auto& peer = peer_of(opdata);
        peer.smp_events.push_back(event);
        // An event without a question leaves the previous one in place.
        if (question) peer.smp_question = question;
    };
    ops.handle_msg_event = [](void* opdata, OtrlMessageEvent event, ConnContext*, const char* message, gcry_error_t) {
        auto& peer = peer_of(opdata);
        peer.message_events.push_back(event);
        if (event == OTRL_MSGEVENT_RCVDMSG_GENERAL_ERR && message) peer.received_errors.emplace_back(message);
    };
    // libotr asks for this when the account has no instance tag yet. The call both records the tag
    // in us_ and writes the file.
    ops.create_instag = [](void* opdata, const char* accountname, const char* protocol) {
        auto& peer = peer_of(opdata);
        otrl_instag_generate(peer.us_, peer.dir_.file("instags").c_str(), accountname, protocol);
    };
    ops.convert_msg = nullptr;
    ops.convert_free = nullptr;
    ops.timer_control = nullptr;
    return ops;
    }();
    return &table;
}

LibOTRPeer::LibOTRPeer(const DSAPrivateKey& key, OtrlPolicy policy) : policy_(policy) {
    static std::once_flag initialised;
    // libotr is initialised once per process. If the lambda throws, the flag stays unset and the
    // next peer tries again.
    std::call_once(initialised, [] {
        if (otrl_init(OTRL_VERSION_MAJOR, OTRL_VERSION_MINOR, OTRL_VERSION_SUB) != 0) {
            throw std::runtime_error("libotr refused to initialise");
        }
    });
    us_ = otrl_userstate_create();
    std::string path = dir_.file("private.key");
    // The temporary stream is closed at the end of this statement, so the key is fully written
    // before libotr opens the file.
    std::ofstream(path) << libotr_key_file(key, account, protocol);
    if (otrl_privkey_read(us_, path.c_str()) != 0) throw std::runtime_error("libotr could not read the key file");
    // A successful read only means the file parsed; this checks that the key is filed under the
    // names used by the later calls.
    if (!otrl_privkey_find(us_, account, protocol)) throw std::runtime_error("libotr did not take the key");
}

// This also frees the contexts, so a pointer from context() must not outlive the peer.
LibOTRPeer::~LibOTRPeer() { otrl_userstate_free(us_); }

// The queue must not be empty, since front() on an empty deque is undefined.
std::string LibOTRPeer::pop(std::deque<std::string>& queue) {
    std::string message = std::move(queue.front());
    queue.pop_front();
    return message;
}

std::optional<std::string> LibOTRPeer::receive(const std::string& message) {
    char* shown = nullptr;
    OtrlTLV* tlvs = nullptr;
    int ignore = otrl_message_receiving(us_, ops(), this, account, protocol, buddy, message.c_str(), &shown, &tlvs,
                                        nullptr, nullptr, nullptr);
    std::optional<std::string> text;
    // A nonzero result marks an internal protocol message with nothing to show. With zero, a null
    // `shown` means the text is to be displayed exactly as it arrived.
    if (!ignore) text = shown ? std::string(shown) : message;
    if (shown) otrl_message_free(shown);
    if (tlvs) otrl_tlv_free(tlvs);
    return text;
}

void LibOTRPeer::send(const std::string& text) {
    char* encoded = nullptr;
    // Growth of the outbox shows whether libotr injected the message itself. If it goes from 2 to
    // 5 entries, three fragments went out and nothing more is added.
    std::size_t before = outbox.size();
    gcry_error_t err = otrl_message_sending(us_, ops(), this, account, protocol, buddy, OTRL_INSTAG_BEST, text.c_str(),
                                            nullptr, &encoded, OTRL_FRAGMENT_SEND_ALL, nullptr, nullptr, nullptr);
    if (err) throw std::runtime_error("libotr could not send the message");
    // libotr injects what it sends itself; a message it hands back instead goes out as it is.
    if (outbox.size() == before) outbox.emplace_back(encoded ? encoded : text);
    if (encoded) otrl_message_free(encoded);
}

void LibOTRPeer::send_query() {
    // The versions offered follow from the policy. The string is allocated with malloc, hence the
    // plain free below.
    char* query = otrl_proto_default_query_msg(account, policy_);
    outbox.emplace_back(query);
    free(query);
}

void LibOTRPeer::disconnect() {
    otrl_message_disconnect_all_instances(us_, ops(), this, account, protocol, buddy);
}

// The 0 tells libotr not to create a missing context, so the result is null until libotr knows the
// buddy.
ConnContext* LibOTRPeer::context() const {
    return otrl_context_find(us_, buddy, account, protocol, OTRL_INSTAG_RECENT, 0, nullptr, nullptr, nullptr);
}

bool LibOTRPeer::encrypted() const {
    ConnContext* c = context();
    return c && c->msgstate == OTRL_MSGSTATE_ENCRYPTED;
}

// Needs an existing conversation, as the context is passed on unchecked. The secret goes with its
// length and may contain zero bytes; the question goes as a C string and ends at the first one.
void LibOTRPeer::initiate_smp(const std::string& secret, const std::optional<std::string>& question) {
    auto* bytes = reinterpret_cast<const unsigned char*>(secret.data());
    if (question) {
        otrl_message_initiate_smp_q(us_, ops(), this, context(), question->c_str(), bytes, secret.size());
    } else {
        otrl_message_initiate_smp(us_, ops(), this, context(), bytes, secret.size());
    }
}

// Meant for after smp_events has shown that libotr is asking for the secret.
void LibOTRPeer::respond_smp(const std::string& secret) {
    otrl_message_respond_smp(us_, ops(), this, context(), reinterpret_cast<const unsigned char*>(secret.data()),
                             secret.size());
}

void LibOTRPeer::abort_smp() {
    otrl_message_abort_smp(us_, ops(), this, context());
}

std::string LibOTRPeer::fingerprint() const {
    unsigned char hash[20];
    if (!otrl_privkey_fingerprint_raw(us_, hash, account, protocol)) throw std::runtime_error("no libotr key");
    // These are raw bytes, not hex, and may include zeros, so the length is given explicitly.
    return std::string(reinterpret_cast<char*>(hash), 20);
}

std::optional<std::string> LibOTRPeer::peer_fingerprint() const {
    ConnContext* c = context();
    // A context can exist before any key exchange has given it a fingerprint, so each pointer is
    // checked in turn.
    if (!c || !c->active_fingerprint || !c->active_fingerprint->fingerprint) return std::nullopt;
    return std::string(reinterpret_cast<char*>(c->active_fingerprint->fingerprint), 20);
}

}  // namespace corvane::otr::testing
