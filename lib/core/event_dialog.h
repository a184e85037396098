// The dialog of an event subscription, explicit (SUBSCRIBE) or implicit (REFER): its
// Call-ID and tags, its NOTIFYs, refreshes and ending. Subscription and Referral are its
// two kinds; each names its events with its own prefix (SIPSubscription..., SIPReferral...).
// The dialog is kept here, not by belle-sip: every NOTIFY, those before the answer and
// after an unsubscription included, reaches it through the user agent's NOTIFY routes.
#pragma once

#include <belle-sip/belle-sip.h>

#include <mutex>
#include <optional>
#include <string>

#include "core/sip.h"
#include "core/ua.h"

namespace corvane::core {

class EventDialog : public Object, public TransactionUser, public DialogUser, public NotifyUser {
public:

    const std::string& event() const { return event_; }
    // "NULL", "SUBSCRIBING", "ACTIVE", "ENDING", "TERMINATED".
    std::string state() const;
    std::string repr() const override;

    void on_response(belle_sip_client_transaction_t* transaction, belle_sip_response_t* response) override;
    void on_local_failure(belle_sip_client_transaction_t* transaction, int code, const std::string& reason) override;
    void on_request(belle_sip_server_transaction_t* transaction, belle_sip_request_t* request) override;
    void on_notify(belle_sip_server_transaction_t* transaction, belle_sip_request_t* request) override;

protected:
    struct Kind {
        const char* prefix;        // "SIPSubscription", "SIPReferral"
        const char* method;        // of the first request: "SUBSCRIBE", "REFER"
        bool refreshes;            // subscribes again before the grant runs out
        bool rejection_fails;      // a final NOTIFY "rejected" is a failure (1400)
        bool reports_min_expires;  // DidFail carries min_expires
    };
    EventDialog(Kind kind, SIPURI request_uri, FromHeader from_header, ToHeader to_header,
                ContactHeader contact_header, std::string event, RouteHeader route_header,
                std::optional<Credentials> credentials, int refresh, HeaderList first_headers);

    // SIPCoreError when it cannot be sent (started already, the engine not running).
    void start(std::optional<std::string> body, std::optional<std::string> content_type, HeaderList extra_headers,
               std::optional<double> timeout);
    void stop(std::optional<double> timeout);
    // A SUBSCRIBE in the dialog with a new Contact (a changed network).
    void resubscribe(ContactHeader contact, std::optional<double> timeout);

private:
    enum class State { Null, Subscribing, Active, Ending, Terminated };
    std::shared_ptr<EventDialog> self();
    void send(int expires, bool initial, const std::optional<std::string>& body,
              const std::optional<std::string>& content_type);
    void send_request(belle_sip_request_t* request);
    void schedule_refresh(int expires);
    void fail(int code, const std::string& reason, std::optional<int> min_expires);
    void finish();
    // Marks the dialog over and stops its timers and routes; false when it was over already.
    bool close();
    void set_state(State state);
    State current() const;

    const Kind kind_;
    const HeaderList first_headers_;
    const SIPURI request_uri_;
    const FromHeader from_;
    const ToHeader to_;
    ContactHeader contact_;  // engine thread once started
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
    DigestState digest_;
    unsigned cseq_ = 1;
    std::optional<std::string> remote_tag_;  // the notifier's, from the 2xx or a NOTIFY
    bool started_ = false;
    std::optional<double> timeout_;
    HeaderList extra_headers_;
    std::optional<std::string> body_;
    std::optional<std::string> content_type_;
};

}  // namespace corvane::core
