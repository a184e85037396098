// A request outside any dialog (REGISTER, PUBLISH, MESSAGE, ...), with digest
// authentication, a send time-out and the life of a granted expiry.
//
// Events, sender the request, from the engine thread: SIPRequestDidSucceed (code,
// reason, headers, expires), SIPRequestDidFail (code, reason; headers only when the peer
// answered), SIPRequestWillExpire (expires), SIPRequestDidEnd.
#pragma once

#include <belle-sip/belle-sip.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/sip.h"
#include "core/ua.h"

namespace corvane::core {

class Request final : public Object, public TransactionUser {
public:
    // Owned by a shared_ptr. Without a Call-ID and CSeq the request takes a new Call-ID and
    // CSeq 1.
    Request(std::string method, SIPURI request_uri, FromHeader from_header, ToHeader to_header,
            RouteHeader route_header, std::optional<Credentials> credentials = std::nullopt,
            std::optional<ContactHeader> contact_header = std::nullopt,
            std::optional<std::string> call_id = std::nullopt, std::optional<unsigned> cseq = std::nullopt,
            HeaderList extra_headers = {}, std::optional<std::string> content_type = std::nullopt,
            std::optional<std::string> body = std::nullopt);

    // Starts the transaction; SIPCoreError at once when it cannot start (sent already, the
    // engine not running). `timeout` in seconds bounds the wait for a final answer.
    void send(std::optional<double> timeout = std::nullopt);
    // Stops the transaction and any expiry; SIPRequestDidEnd follows.
    void end();

    const std::string& method() const { return method_; }
    const std::string& call_id() const { return call_id_; }
    unsigned cseq() const { return cseq_; }
    const FromHeader& from_header() const { return from_; }
    const ToHeader& to_header() const { return to_; }
    const RouteHeader& route_header() const { return route_; }
    const std::optional<ContactHeader>& contact_header() const { return contact_; }
    std::optional<SIPURI> contact_uri() const;
    const std::optional<Credentials>& credentials() const { return credentials_; }
    const std::optional<std::string>& content_type() const { return content_type_; }
    const std::optional<std::string>& body() const { return body_; }
    // Seconds left of the granted expiry; 0 without one.
    int expires_in() const;
    // The address and port the final answer came from.
    std::optional<std::pair<std::string, int>> peer_address() const;
    // "INIT", "IN_PROGRESS", "EXPIRING" (a granted expiry runs), "TERMINATED".
    std::string state() const;

    std::string repr() const override;

    // TransactionUser, engine thread.
    void on_response(belle_sip_client_transaction_t* transaction, belle_sip_response_t* response) override;
    void on_local_failure(belle_sip_client_transaction_t* transaction, int code, const std::string& reason) override;

private:
    enum class State { Init, InProgress, Expiring, Terminated };
    void start_in_engine(std::optional<double> timeout);
    void send_transaction(belle_sip_request_t* request);
    void fail(int code, const std::string& reason, const Map* headers);
    void finish();
    void stop_timers();
    int granted_expiry(belle_sip_response_t* response) const;

    const std::string method_;
    const SIPURI request_uri_;
    const FromHeader from_;
    const ToHeader to_;
    const RouteHeader route_;
    const std::optional<Credentials> credentials_;
    const std::optional<ContactHeader> contact_;
    const std::string call_id_;
    const unsigned cseq_;
    const HeaderList extra_headers_;
    const std::optional<std::string> content_type_;
    const std::optional<std::string> body_;

    mutable std::mutex lock_;
    State state_ = State::Init;
    double expire_at_ = 0;  // steady clock seconds
    std::optional<std::pair<std::string, int>> peer_;

    // Engine thread only.
    belle_sip_client_transaction_t* transaction_ = nullptr;
    belle_sip_source_t* timeout_timer_ = nullptr;
    belle_sip_source_t* expire_warning_timer_ = nullptr;
    belle_sip_source_t* expire_timer_ = nullptr;
    DigestState digest_;
    unsigned sent_cseq_ = 0;
};

}  // namespace corvane::core
