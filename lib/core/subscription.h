// A SUBSCRIBE dialog that the core refreshes before it expires.
//
// Events, sender the subscription, from the engine thread: SIPSubscriptionDidStart;
// SIPSubscriptionGotNotify (body bytes or null, content_type, headers, event);
// SIPSubscriptionDidEnd; SIPSubscriptionDidFail (code, reason, min_expires). A NOTIFY
// that comes before the answer to the SUBSCRIBE is delivered all the same. A final NOTIFY
// whose reason is rejected, noresource or giveup, and a NOTIFY of a content type that the
// package does not take, fail with the local code 1400 (not worth retrying for a while).
#pragma once

#include <belle-sip/belle-sip.h>

#include <mutex>
#include <optional>
#include <string>

#include "core/sip.h"
#include "core/ua.h"

namespace corvane::core {

class Subscription final : public Object, public TransactionUser, public DialogUser, public NotifyUser {
public:
    // Owned by a shared_ptr. `refresh`: the duration asked for, in seconds.
    Subscription(SIPURI request_uri, FromHeader from_header, ToHeader to_header, ContactHeader contact_header,
                 std::string event, RouteHeader route_header, std::optional<Credentials> credentials = std::nullopt,
                 int refresh = 600);
    ~Subscription() override;

    // SIPCoreError when it cannot be sent (already subscribed, the engine not running).
    void subscribe(std::optional<std::string> body = std::nullopt,
                   std::optional<std::string> content_type = std::nullopt, HeaderList extra_headers = {},
                   std::optional<double> timeout = std::nullopt);
    // SIPCoreError when it cannot be sent; SIPSubscriptionDidEnd follows within about the
    // time-out.
    void end(std::optional<double> timeout = std::nullopt);

    const std::string& event() const { return event_; }
    // "NULL", "SUBSCRIBING", "ACTIVE", "ENDING", "TERMINATED".
    std::string state() const;
    std::string repr() const override;

    void on_response(belle_sip_client_transaction_t* transaction, belle_sip_response_t* response) override;
    void on_local_failure(belle_sip_client_transaction_t* transaction, int code, const std::string& reason) override;
    void on_request(belle_sip_server_transaction_t* transaction, belle_sip_request_t* request) override;
    void on_notify(belle_sip_server_transaction_t* transaction, belle_sip_request_t* request) override;

private:
    enum class State { Null, Subscribing, Active, Ending, Terminated };
    std::shared_ptr<Subscription> self();
    void send(int expires, bool initial, const std::optional<std::string>& body,
              const std::optional<std::string>& content_type);
    void send_request(belle_sip_request_t* request);
    void schedule_refresh(int expires);
    void fail(int code, const std::string& reason, std::optional<int> min_expires);
    void finish();
    void set_state(State state);
    State current() const;

    const SIPURI request_uri_;
    const FromHeader from_;
    const ToHeader to_;
    const ContactHeader contact_;
    const std::string event_;
    const RouteHeader route_;
    const std::optional<Credentials> credentials_;
    const int refresh_;
    const std::string call_id_;
    const std::string local_tag_;

    mutable std::mutex lock_;
    State state_ = State::Null;

    // Engine thread only.
    belle_sip_dialog_t* dialog_ = nullptr;
    belle_sip_client_transaction_t* transaction_ = nullptr;
    belle_sip_source_t* refresh_timer_ = nullptr;
    belle_sip_source_t* timeout_timer_ = nullptr;
    belle_sip_source_t* end_timer_ = nullptr;
    belle_sip_list_t* auth_infos_ = nullptr;
    int auth_attempts_ = 0;
    unsigned cseq_ = 1;
    std::optional<std::string> remote_tag_;  // the notifier's, from the 2xx or a NOTIFY
    bool started_ = false;
    std::optional<double> timeout_;
    HeaderList extra_headers_;
    std::optional<std::string> body_;
    std::optional<std::string> content_type_;
};

}  // namespace corvane::core
