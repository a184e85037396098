/*
 * Carries one SIP request from build to final answer on the engine thread, then runs any expiry
 * the peer granted. send() and end() change state_ under lock_ and post the real work to the
 * engine. There a final answer leads to a digest resend, a failure or a success. Failure, the end
 * of the expiry and end() on a sent request all lead to finish(), which moves the state to
 * Terminated once and posts the end event. The constructor's fields are const and read without the
 * lock; transaction_ and the timers belong to the engine thread.
 */
#include "core/request.h"

#include <chrono>

#include "core/belle_convert.h"
#include "core/core_internal.h"
#include "core/message_util.h"
#include "foundation/format.h"

namespace corvane::core {

namespace {
// Steady clock, so a change of the system time neither shortens nor stretches a granted expiry.
// The value has meaning only against another call's.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Gives a shared pointer of the object's own type. Posted work that holds it keeps the request
// alive; the timers hold a weak one instead.
template <class T>
std::shared_ptr<T> self_of(T* object) {
    return std::dynamic_pointer_cast<T>(object->shared_object());
}

// A URI port of 0 counts as not given: transport "tls" then gives 5061, anything else 5060.
std::pair<std::string, int> address_of(const RouteHeader& route) {
    const auto& uri = route.uri;
    int port = uri.port() ? uri.port() : (uri.transport() == "tls" ? 5061 : 5060);
    return {uri.host(), port};
}
}  // namespace

Request::Request(std::string method, SIPURI request_uri, FromHeader from_header, ToHeader to_header,
                 RouteHeader route_header, std::optional<Credentials> credentials,
                 std::optional<ContactHeader> contact_header, std::optional<std::string> call_id,
                 std::optional<unsigned> cseq, HeaderList extra_headers, std::optional<std::string> content_type,
                 std::optional<std::string> body)
    : method_(std::move(method)),
      request_uri_(std::move(request_uri)),
      from_(std::move(from_header)),
      to_(std::move(to_header)),
      route_(std::move(route_header)),
      credentials_(std::move(credentials)),
      contact_(std::move(contact_header)),
      call_id_(call_id ? *call_id : random_token(24)),
      cseq_(cseq ? *cseq : 1),
      extra_headers_(std::move(extra_headers)),
      content_type_(std::move(content_type)),
      body_(std::move(body)) {
    // Checked here, so start_in_engine() never meets a body without a type. A content type without
    // a body passes.
    if (body_ && !content_type_) throw SIPCoreError("Cannot send a body without a content type");
}

std::string Request::repr() const { return format("Request(%r, %r)", method_, request_uri_.str()); }

std::optional<SIPURI> Request::contact_uri() const {
    if (!contact_) return std::nullopt;
    return contact_->uri;
}

// Truncates to whole seconds: 29.9 s left reads as 29. max() holds the result at 0 when the expiry
// has passed but its timer has not run yet.
int Request::expires_in() const {
    std::lock_guard lock(lock_);
    if (state_ != State::Expiring) return 0;
    return std::max(0, static_cast<int>(expire_at_ - now_seconds()));
}

std::optional<std::pair<std::string, int>> Request::peer_address() const {
    std::lock_guard lock(lock_);
    return peer_;
}

std::string Request::state() const {
    std::lock_guard lock(lock_);
    switch (state_) {
        case State::Init: return "INIT";
        case State::InProgress: return "IN_PROGRESS";
        case State::Expiring: return "EXPIRING";
        case State::Terminated: return "TERMINATED";
    }
    return "INIT";
}

// The state changes under the lock before the post, so of two concurrent calls one gets through
// and the other throws. If the post itself throws, the state returns to Init and send() may be
// tried again.
void Request::send(std::optional<double> timeout) {
    {
        std::lock_guard lock(lock_);
        if (state_ != State::Init) throw SIPCoreError("This request was already sent");
        state_ = State::InProgress;
    }
    // The request lives until its transaction ends, whether or not the caller keeps it.
    std::shared_ptr<Request> self = self_of(this);
    try {
        SIPUA::post([self, timeout] { self->start_in_engine(timeout); });
    } catch (...) {
        std::lock_guard lock(lock_);
        state_ = State::Init;
        throw;
    }
}

void Request::start_in_engine(std::optional<double> timeout) {
    SIPUA& ua = SIPUA::here();
    belle_sip_request_t* request = nullptr;
    try {
        request = build_request(method_, request_uri_, from_, to_, route_, call_id_, cseq_);
        auto* message = BELLE_SIP_MESSAGE(request);
        if (contact_) add_header(message, *contact_);
        add_headers(message, extra_headers_);
        add_header(message, Header("User-Agent", ua.user_agent()));
        set_body(message, content_type_, body_);
    } catch (const SIPCoreError& e) {
        // belle-sip objects start without an owner, and no transaction has taken this one, so
        // taking a reference and dropping it frees the message. If build_request() threw, the
        // pointer is still null.
        if (request) belle_sip_object_unref(belle_sip_object_ref(request));
        // The caller of send() can no longer be thrown at from this thread, so the error becomes a
        // failure event; code 0 sets it apart from a SIP status.
        fail(0, e.what(), nullptr);
        return;
    }
    // Bounds the whole exchange, since a resend with credentials does not restart it. A timeout of
    // 2.5 becomes 2500 ms.
    if (timeout) {
        std::weak_ptr<Request> weak = self_of(this);
        timeout_timer_ = ua.add_timer(static_cast<unsigned>(*timeout * 1000), [weak] {
            if (auto self = weak.lock()) {
                SIPUA::here().cancel_timer(self->timeout_timer_);
                if (self->transaction_) belle_sip_transaction_terminate(BELLE_SIP_TRANSACTION(self->transaction_));
                // Cleared before fail(), so finish() does not terminate the transaction a second
                // time and a late answer no longer matches in on_response().
                self->transaction_ = nullptr;
                self->fail(408, "Request Timeout", nullptr);
            }
            return false;
        });
    }
    send_transaction(request);
}

// Serves the first send and the digest resend alike. transaction_ is set before sending, because
// the callbacks compare against it to drop events of older transactions.
void Request::send_transaction(belle_sip_request_t* request) {
    SIPUA& ua = SIPUA::here();
    auto* transaction = belle_sip_provider_create_client_transaction(ua.provider(), request);
    transaction_ = transaction;
    ua.bind(BELLE_SIP_TRANSACTION(transaction), self_of(this));
    auto* cseq = belle_sip_message_get_header_by_type(request, belle_sip_header_cseq_t);
    sent_cseq_ = cseq ? belle_sip_header_cseq_get_seq_number(cseq) : cseq_;
    if (belle_sip_client_transaction_send_request_to(transaction, next_hop(route_)) != 0) {
        transaction_ = nullptr;
        fail(503, "Service Unavailable", nullptr);
    }
}

// A registrar may list several contacts, each with its own expiry, so for REGISTER the one with
// our user, host and port is asked first. Without a match, or without an expiry on it, the Expires
// header decides; without that the result is 0.
int Request::granted_expiry(belle_sip_response_t* response) const {
    auto* message = BELLE_SIP_MESSAGE(response);
    if (method_ == "REGISTER" && contact_) {
        for (const auto& c : contacts_of(message)) {
            if (c.uri.host() == contact_->uri.host() && c.uri.port() == contact_->uri.port() &&
                c.uri.user() == contact_->uri.user()) {
                if (auto e = c.expires()) return *e;
            }
        }
    }
    if (auto* expires = belle_sip_message_get_header_by_type(message, belle_sip_header_expires_t))
        return belle_sip_header_expires_get_expires(expires);
    return 0;
}

void Request::on_response(belle_sip_client_transaction_t* transaction, belle_sip_response_t* response) {
    if (transaction != transaction_) return;
    int code = belle_sip_response_get_status_code(response);
    // Provisional answers change nothing, and the time-out keeps running.
    if (code < 200) return;
    SIPUA& ua = SIPUA::here();
    std::string reason = belle_sip_response_get_reason_phrase(response) ? belle_sip_response_get_reason_phrase(response) : "";
    auto* message = BELLE_SIP_MESSAGE(response);
    {
        std::lock_guard lock(lock_);
        peer_ = address_of(route_);
    }
    // An answered challenge goes out in a new transaction, with no event and the state still
    // InProgress. If no retry comes back, a 401 falls through to the failure branch like other
    // codes from 300 up.
    if (auto* retry = digest_.answer(transaction, code, credentials_)) {
        send_transaction(retry);
        return;
    }
    transaction_ = nullptr;
    ua.cancel_timer(timeout_timer_);
    Map headers = headers_from_message(message);
    if (code >= 300) {
        fail(code, reason, &headers);
        return;
    }
    int expires = granted_expiry(response);
    std::shared_ptr<Request> self = self_of(this);
    if (expires > 0) {
        {
            std::lock_guard lock(lock_);
            state_ = State::Expiring;
            expire_at_ = now_seconds() + expires;
        }
        std::weak_ptr<Request> weak = self;
        // Warns 30 s before the end, but not before half the time has passed: 600 gives 570, while
        // 40 gives max(10, 20) = 20.
        int warn = std::max(expires - 30, expires / 2);
        expire_warning_timer_ = ua.add_timer(static_cast<unsigned>(warn) * 1000, [weak] {
            if (auto s = weak.lock()) {
                SIPUA::here().cancel_timer(s->expire_warning_timer_);
                SIPUA::here().post_event("SIPRequestWillExpire", s, {{"expires", Value(s->expires_in())}});
            }
            return false;
        });
        expire_timer_ = ua.add_timer(static_cast<unsigned>(expires) * 1000, [weak] {
            if (auto s = weak.lock()) {
                SIPUA::here().cancel_timer(s->expire_timer_);
                s->finish();
            }
            return false;
        });
    }
    ua.post_event("SIPRequestDidSucceed", self,
                  {{"code", Value(code)}, {"reason", Value(reason)}, {"headers", Value(headers)},
                   {"expires", Value(expires)}});
    // Without an expiry, success ends the request at once; the call comes after the success event
    // so that SIPRequestDidEnd is posted last.
    if (expires <= 0) finish();
}

void Request::on_local_failure(belle_sip_client_transaction_t* transaction, int code, const std::string& reason) {
    if (transaction != transaction_) return;
    transaction_ = nullptr;
    fail(code, reason, nullptr);
}

void Request::fail(int code, const std::string& reason, const Map* headers) {
    SIPUA::here().cancel_timer(timeout_timer_);
    Map data{{"code", Value(code)}, {"reason", Value(reason)}};
    if (headers) data.insert_or_assign("headers", Value(*headers));
    SIPUA::here().post_event("SIPRequestDidFail", self_of(this), std::move(data));
    finish();
}

void Request::stop_timers() {
    SIPUA& ua = SIPUA::here();
    ua.cancel_timer(timeout_timer_);
    ua.cancel_timer(expire_warning_timer_);
    ua.cancel_timer(expire_timer_);
}

// Testing and setting the state under one lock makes a repeated call harmless: it returns before
// posting a second end event.
void Request::finish() {
    {
        std::lock_guard lock(lock_);
        if (state_ == State::Terminated) return;
        state_ = State::Terminated;
    }
    stop_timers();
    if (transaction_) {
        belle_sip_transaction_terminate(BELLE_SIP_TRANSACTION(transaction_));
        transaction_ = nullptr;
    }
    SIPUA::here().post_event("SIPRequestDidEnd", self_of(this));
}

void Request::end() {
    {
        std::lock_guard lock(lock_);
        if (state_ == State::Terminated) return;
        // Nothing runs in the engine for an unsent request, so it turns Terminated on the spot
        // without an event, and a later send() throws.
        if (state_ == State::Init) {
            state_ = State::Terminated;
            return;
        }
    }
    std::weak_ptr<Request> weak = self_of(this);
    SIPUA::post([weak] {
        if (auto self = weak.lock()) self->finish();
    });
}

}  // namespace corvane::core
