// libotr, the reference implementation of the protocol, as an independent peer: it
// holds the same kind of DSA key (imported from ours) and speaks to our sessions
// through queued messages.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libotr/proto.h>
#include <libotr/message.h>
#include <libotr/privkey.h>
#include <libotr/userstate.h>
}

#include "otr/otr.h"
#include "support/testing.h"

namespace corvane::otr::testing {

class LibOTRPeer {
public:
    static constexpr const char* account = "peer@libotr.test";
    static constexpr const char* protocol = "orvex";
    // The name our side goes by in the peer's contexts.
    static constexpr const char* buddy = "we@orvex.test";

    LibOTRPeer(const DSAPrivateKey& key, OtrlPolicy policy);
    ~LibOTRPeer();
    LibOTRPeer(const LibOTRPeer&) = delete;
    LibOTRPeer& operator=(const LibOTRPeer&) = delete;

    // Hands a message from us to libotr; the text it would show, or none when it
    // consumed the message.
    std::optional<std::string> receive(const std::string& message);
    // Sends a text to us through libotr (encrypted when the conversation is); the
    // messages land in the outbox, fragmented when max_message_size is set.
    void send(const std::string& text);
    // Queues libotr's own query.
    void send_query();
    void disconnect();
    void initiate_smp(const std::string& secret, const std::optional<std::string>& question = std::nullopt);
    void respond_smp(const std::string& secret);
    void abort_smp();

    // The context libotr keeps for us: the most recent instance.
    ConnContext* context() const;
    bool encrypted() const;
    std::string fingerprint() const;  // libotr's fingerprint of its own key, 20 bytes
    // The fingerprint libotr holds for our key once the key exchange completed.
    std::optional<std::string> peer_fingerprint() const;

    std::deque<std::string> outbox;
    int max_message_size = 0;
    std::vector<OtrlSMPEvent> smp_events;
    std::optional<std::string> smp_question;
    std::vector<OtrlMessageEvent> message_events;
    std::vector<std::string> received_errors;
    int gone_secure = 0;

    static std::string pop(std::deque<std::string>& queue);

private:
    static const OtrlMessageAppOps* ops();
    ::corvane::testing::TempDir dir_;
    OtrlUserState us_;
    OtrlPolicy policy_;
};

// The libotr private key file ("privkeys" S-expression) of one of our DSA keys.
std::string libotr_key_file(const DSAPrivateKey& key, const std::string& account, const std::string& protocol);

}  // namespace corvane::otr::testing
