// Shared pieces of the OTR test suites: keys made once per test binary, a transport
// that queues what it is given, a recorder of notifications and a pair of sessions.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "otr/otr.h"

namespace corvane::otr::testing {

// Long-term keys generated on first use; never written anywhere but temporary files.
const std::shared_ptr<DSAPrivateKey>& alice_key();
const std::shared_ptr<DSAPrivateKey>& bob_key();

class QueueTransport final : public OTRTransport {
public:
    void inject_otr_message(const std::string& message) override { sent.push_back(message); }
    std::string pop() {
        std::string message = std::move(sent.front());
        sent.pop_front();
        return message;
    }
    std::deque<std::string> sent;
};

// Records every notification posted by one sender while it lives.
class Recorder {
public:
    explicit Recorder(const Object& sender);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    struct Entry {
        std::string name;
        Value data;
        const foundation::NotificationData& record() const;
    };
    const std::vector<Entry>& entries() const;
    std::vector<std::string> names() const;
    // The entries of that name.
    std::vector<Entry> named(const std::string& name) const;
    void clear();

private:
    class Observer;
    std::shared_ptr<Observer> observer_;
    ObjectRef sender_;
};

// The outcome of delivering one message to a session.
struct Delivery {
    enum class Kind { Text, Ignored, Unencrypted, Finished, EncryptedError, Error } kind;
    std::string text;  // the text shown, or the error text
};
Delivery deliver(OTRSession& session, const std::string& message, std::string_view content_type = "text/plain");

// Two sessions of ours wired back to back.
struct SessionPair {
    explicit SessionPair(std::set<int> versions = {3});
    SessionPair(std::set<int> alice_versions, std::set<int> bob_versions);

    // Delivers every queued message both ways until neither side has anything to send;
    // returns what each side showed (alice's first).
    std::pair<std::vector<Delivery>, std::vector<Delivery>> pump();
    // Alice starts, Bob answers, and both end encrypted.
    void establish();

    std::shared_ptr<QueueTransport> alice_out = std::make_shared<QueueTransport>();
    std::shared_ptr<QueueTransport> bob_out = std::make_shared<QueueTransport>();
    std::shared_ptr<OTRSession> alice;
    std::shared_ptr<OTRSession> bob;
};

// The decoded message inside an encoded text, read without any engine's checks.
std::unique_ptr<EncodedMessage> peek(const std::string& text);
// The encoded text again, with the header's instance tags replaced (version 3).
std::string retag(const std::string& text, std::uint32_t sender_tag, std::uint32_t receiver_tag);
// The plaintext of a data message, decrypted with the receiving engine's keys.
std::string open_data_message(OTRProtocol& receiver, const std::string& text);
// The records of a data message sent by the engine's peer.
TLVList records_of(OTRProtocol& receiver, const std::string& text);

std::string hex(std::string_view bytes);
std::string unhex(std::string_view text);

}  // namespace corvane::otr::testing
