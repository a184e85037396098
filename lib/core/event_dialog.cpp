/*
 * Keeps one subscription dialog going from its first request to a single closing event. start(),
 * stop() and resubscribe() check the state under the lock on the caller's thread, then post the
 * work to the engine thread, where the rest of the dialog's data is used. send() builds a request
 * and send_request() hands it to a transaction; answers return to on_response() and NOTIFYs to
 * on_notify(). Timers drive refreshes, time-outs and the wait for the final NOTIFY. Both endings,
 * fail() and finish(), pass through close(), which lets only the first of them post its event.
 */
#include "core/event_dialog.h"
#include "core/referral.h"
#include "core/subscription.h"

#include "core/belle_convert.h"
#include "core/core_internal.h"
#include "core/message_util.h"
#include "foundation/format.h"

namespace corvane::core {

namespace {
// Returns an empty list when the "events" option is absent, is not a map or has no list for this
// event. send() then leaves out Accept, and on_notify() takes a body of whatever type.
std::vector<std::string> accepted_types(const std::string& event) {
    std::vector<std::string> out;
    const Value* events = SIPUA::here().options().find("events");
    if (!events || !events->is_map()) return out;
    const Value* types = events->as_map().find(event);
    if (!types || !types->is_list()) return out;
    for (const auto& t : types->as_list()) out.push_back(t.is_bytes() ? t.as_bytes().data : t.as_string());
    return out;
}

// Configured and received types both pass through here before on_notify() compares them, so they
// are compared in the same form.
std::string bare_type(const std::string& value) { return ContentTypeHeader(value).content_type; }
}  // namespace

// The Call-ID and local tag are fixed here because they are the key of the NOTIFY route, which
// start() adds and close() removes. A tag already in the From header is kept. from_ is declared
// before local_tag_, so it is ready when the tag is read from it.
EventDialog::EventDialog(Kind kind, SIPURI request_uri, FromHeader from_header, ToHeader to_header,
                           ContactHeader contact_header, std::string event, RouteHeader route_header,
                           std::optional<Credentials> credentials, int refresh, HeaderList first_headers)
    : kind_(kind),
      first_headers_(std::move(first_headers)),
      request_uri_(std::move(request_uri)),
      from_(std::move(from_header)),
      to_(std::move(to_header)),
      contact_(std::move(contact_header)),
      event_(std::move(event)),
      route_(std::move(route_header)),
      credentials_(std::move(credentials)),
      refresh_(refresh),
      call_id_(random_token(24)),
      local_tag_(from_.tag().value_or(random_token(10))) {}

// Posted work holds either this pointer, which keeps the dialog alive until the work has run, or a
// weak one made from it, which lets the dialog go.
std::shared_ptr<EventDialog> EventDialog::self() {
    return std::dynamic_pointer_cast<EventDialog>(shared_object());
}

std::string EventDialog::state() const {
    switch (current()) {
        case State::Null: return "NULL";
        case State::Subscribing: return "SUBSCRIBING";
        case State::Active: return "ACTIVE";
        case State::Ending: return "ENDING";
        case State::Terminated: return "TERMINATED";
    }
    // Reached only by a value outside the enumerators, since the switch returns for each of them.
    return "NULL";
}

// Takes lock_, which is not recursive, so neither this nor set_state() may be called with it held.
// The result may be out of date on return; start(), stop() and close() therefore test and change
// state_ under one lock.
EventDialog::State EventDialog::current() const {
    std::lock_guard lock(lock_);
    return state_;
}

void EventDialog::set_state(State state) {
    std::lock_guard lock(lock_);
    state_ = state;
}

std::string EventDialog::repr() const { return format("%s(%r, %r)", type_name(), request_uri_.str(), event_); }

void EventDialog::start(std::optional<std::string> body, std::optional<std::string> content_type,
                        HeaderList extra_headers, std::optional<double> timeout) {
    {
        std::lock_guard lock(lock_);
        // A dialog that ended is refused too: Terminated is not Null, so an object serves for one
        // subscription.
        if (state_ != State::Null) throw SIPCoreError(format("Cannot start %s: it was started already", type_name()));
        // Set before posting, so that a second start() is refused even while the first still waits
        // for the engine thread.
        state_ = State::Subscribing;
    }
    try {
        SIPUA::post([s = self(), body, content_type, extra_headers, timeout] {
            s->extra_headers_ = extra_headers;
            s->body_ = body;
            s->content_type_ = content_type;
            s->timeout_ = timeout;
            // The route must be in place before the request leaves, since the first NOTIFY can
            // overtake the answer.
            SIPUA::here().add_notify_route(s->call_id_, s->local_tag_, s);
            s->send(s->refresh_, true, body, content_type);
        });
    } catch (...) {
        // Posting failed, so nothing was sent; going back to Null lets the caller try start()
        // again.
        set_state(State::Null);
        throw;
    }
}

void EventDialog::stop(std::optional<double> timeout) {
    {
        std::lock_guard lock(lock_);
        if (state_ == State::Null || state_ == State::Ending || state_ == State::Terminated)
            throw SIPCoreError(format("%s is not active", type_name()));
        // Ending changes how later results are read: a refusal, a local failure or a time-out now
        // leads to finish() and DidEnd, not to DidFail.
        state_ = State::Ending;
    }
    std::weak_ptr<EventDialog> weak = self();
    SIPUA::post([weak, timeout] {
        auto s = weak.lock();
        if (!s) return;
        SIPUA& ua = SIPUA::here();
        // Without this a refresh could fall due after the unsubscription.
        ua.cancel_timer(s->refresh_timer_);
        // An Expires of 0 ends the subscription at the notifier. As it is not the initial request,
        // it is a SUBSCRIBE for a referral too.
        s->send(0, false, std::nullopt, std::nullopt);
        // The final NOTIFY ends it; without one the time-out does.
        s->end_timer_ = ua.add_timer(static_cast<unsigned>(timeout.value_or(2.0) * 1000), [weak] {
            // Runs after 2000 ms when no time-out was given. If the dialog was closed before,
            // finish() posts nothing.
            if (auto s2 = weak.lock()) {
                SIPUA::here().cancel_timer(s2->end_timer_);
                s2->finish();
            }
            return false;
        });
    });
}

// Engine thread only. Builds the first request or a later SUBSCRIBE of the same dialog; each takes
// the next CSeq, so the first has 1 and the one after it 2. A request that cannot be built ends
// the dialog.
void EventDialog::send(int expires, bool initial, const std::optional<std::string>& body,
                        const std::optional<std::string>& content_type) {
    SIPUA& ua = SIPUA::here();
    FromHeader from = from_;
    from.set_tag(local_tag_);
    belle_sip_request_t* request = nullptr;
    try {
        ToHeader to = to_;
        // The notifier's tag is unknown until a 2xx or a NOTIFY brings it; from then on it marks
        // the request as belonging to the dialog.
        if (remote_tag_) to.set_tag(remote_tag_);
        const char* method = initial ? kind_.method : "SUBSCRIBE";
        request = build_request(method, request_uri_, from, to, route_, call_id_, cseq_++);
        auto* message = BELLE_SIP_MESSAGE(request);
        add_header(message, contact_);
        if (initial) add_headers(message, first_headers_);
        // A REFER carries neither Event nor Expires, but a SUBSCRIBE sent later in its dialog
        // carries both.
        if (!initial || std::string(method) == "SUBSCRIBE") {
            add_header(message, Header("Event", event_));
            add_header(message, Header("Expires", std::to_string(expires)));
        }
        std::string accept;
        // Joins the types with commas: "text/plain" and "text/html" become "text/plain,
        // text/html".
        for (const auto& t : accepted_types(event_)) accept += (accept.empty() ? "" : ", ") + t;
        if (!accept.empty()) add_header(message, Header("Accept", accept));
        add_headers(message, extra_headers_);
        add_header(message, Header("User-Agent", ua.user_agent()));
        set_body(message, body ? content_type : std::nullopt, body);
    } catch (const SIPCoreError& e) {
        // A new belle-sip message has no owner yet, so taking and dropping one reference frees it.
        if (request) belle_sip_object_unref(belle_sip_object_ref(request));
        // Code 0 tells that no SIP answer lies behind the failure.
        fail(0, e.what(), std::nullopt);
        return;
    }
    if (timeout_) {
        std::weak_ptr<EventDialog> weak = self();
        // One timer serves the latest request only; the one of an earlier request must not end
        // this one.
        ua.cancel_timer(timeout_timer_);
        timeout_timer_ = ua.add_timer(static_cast<unsigned>(*timeout_ * 1000), [weak] {
            if (auto s = weak.lock()) {
                SIPUA::here().cancel_timer(s->timeout_timer_);
                if (s->transaction_) {
                    // With the transaction forgotten, a late answer fails the comparison at the
                    // top of on_response() and is dropped.
                    s->transaction_ = nullptr;
                    if (s->current() == State::Ending)
                        s->finish();
                    else
                        s->fail(408, "Request Timeout", std::nullopt);
                }
            }
            return false;
        });
    }
    send_request(request);
}

// Used for new requests and for repeats with credentials. The transaction is remembered and bound
// before sending, so that its result can be matched to this dialog. A send that fails at once is
// reported as 503, although no server answered.
void EventDialog::send_request(belle_sip_request_t* request) {
    SIPUA& ua = SIPUA::here();
    auto* transaction = belle_sip_provider_create_client_transaction(ua.provider(), request);
    transaction_ = transaction;
    ua.bind(BELLE_SIP_TRANSACTION(transaction), self());
    if (belle_sip_client_transaction_send_request_to(transaction, next_hop(route_)) != 0) {
        transaction_ = nullptr;
        fail(503, "Service Unavailable", std::nullopt);
    }
}

void EventDialog::on_response(belle_sip_client_transaction_t* transaction, belle_sip_response_t* response) {
    // Answers to a replaced or timed-out request no longer concern the dialog.
    if (transaction != transaction_) return;
    int code = belle_sip_response_get_status_code(response);
    if (code < 200) return;
    SIPUA& ua = SIPUA::here();
    const char* phrase = belle_sip_response_get_reason_phrase(response);
    std::string reason = phrase ? phrase : "";
    auto* message = BELLE_SIP_MESSAGE(response);
    // A challenge is answered with a second request and the state stays as it is; the time-out
    // timer keeps running across both.
    if (auto* retry = digest_.answer(transaction, code, credentials_)) {
        auto* cseq = belle_sip_message_get_header_by_type(retry, belle_sip_header_cseq_t);
        // The repeat has a CSeq of its own, and the next request must be above it: after a repeat
        // with 2, cseq_ becomes 3.
        if (cseq) cseq_ = belle_sip_header_cseq_get_seq_number(cseq) + 1;
        send_request(retry);
        return;
    }
    transaction_ = nullptr;
    ua.cancel_timer(timeout_timer_);
    if (current() == State::Ending) {
        if (code >= 300) finish();  // nothing to wait for: no final NOTIFY will come
        return;
    }
    if (code >= 300) {
        // Stays empty when Min-Expires is missing or is not a number; the failure is reported
        // either way.
        std::optional<int> min_expires;
        if (auto m = header_body(message, "Min-Expires")) {
            try {
                min_expires = std::stoi(*m);
            } catch (const std::exception&) {
            }
        }
        fail(code, reason, min_expires);
        return;
    }
    digest_.reset();
    if (auto* to = belle_sip_message_get_header_by_type(message, belle_sip_header_to_t))
        if (const char* tag = belle_sip_header_to_get_tag(to)) remote_tag_ = tag;
    // The time the notifier grants replaces the one asked for: 600 asked and 200 granted schedules
    // by 200.
    int expires = refresh_;
    if (auto* e = belle_sip_message_get_header_by_type(message, belle_sip_header_expires_t))
        expires = belle_sip_header_expires_get_expires(e);
    set_state(State::Active);
    // Answers to refreshes come here as well, so the flag keeps DidStart to one per dialog.
    if (!started_) {
        started_ = true;
        ua.post_event(std::string(kind_.prefix) + "DidStart", self());
    }
    if (kind_.refreshes) schedule_refresh(expires);
}

void EventDialog::schedule_refresh(int expires) {
    SIPUA& ua = SIPUA::here();
    ua.cancel_timer(refresh_timer_);
    // A grant of 0 leaves nothing to refresh. For others the delay is in milliseconds: 200 s gives
    // 180000, 3600 s gives 3570000.
    if (expires <= 0) return;
    // Refresh with a margin: at 90% of short grants, 30 s early for long ones.
    unsigned at = expires > 300 ? static_cast<unsigned>(expires - 30) * 1000 : static_cast<unsigned>(expires * 900);
    std::weak_ptr<EventDialog> weak = self();
    refresh_timer_ = ua.add_timer(at, [weak] {
        if (auto s = weak.lock()) {
            SIPUA::here().cancel_timer(s->refresh_timer_);
            // The state is tested again because the dialog may have begun to end since the timer
            // was set.
            if (s->current() == State::Active) s->send(s->refresh_, false, std::nullopt, std::nullopt);
        }
        return false;
    });
}

// Called when a request got no usable answer; the result is the same as for a refusal, with the
// code given by the caller.
void EventDialog::on_local_failure(belle_sip_client_transaction_t* transaction, int code, const std::string& reason) {
    if (transaction != transaction_) return;
    transaction_ = nullptr;
    if (current() == State::Ending)
        finish();
    else
        fail(code, reason, std::nullopt);
}

void EventDialog::on_request(belle_sip_server_transaction_t* transaction, belle_sip_request_t* request) {
    on_notify(transaction, request);
}

// Checks the body type first, then answers, posts the event and only then looks at
// Subscription-State. The content of a final NOTIFY is thus reported before DidEnd or DidFail.
void EventDialog::on_notify(belle_sip_server_transaction_t* transaction, belle_sip_request_t* request) {
    SIPUA& ua = SIPUA::here();
    auto* message = BELLE_SIP_MESSAGE(request);
    if (std::string(belle_sip_request_get_method(request)) != "NOTIFY") {
        ua.respond(transaction, request, 405);
        return;
    }
    auto body = body_of(message);
    auto type = content_type_of(message);
    auto accepted = accepted_types(event_);
    if (body && type) {
        std::string bare = bare_type(*type);
        bool ok = false;
        for (const auto& a : accepted)
            if (bare_type(a) == bare) ok = true;
        // An unsuitable body is refused with 415 and also ends the subscription here, with the
        // local code 1400.
        if (!ok && !accepted.empty()) {
            ua.respond(transaction, request, 415);
            fail(1400, format("Unsupported content type %s for event %s", bare, event_), std::nullopt);
            return;
        }
    }
    ua.respond(transaction, request, 200);
    // A NOTIFY may arrive before the 2xx, so the notifier's tag is learned here too.
    if (auto* from = belle_sip_message_get_header_by_type(message, belle_sip_header_from_t))
        if (const char* tag = belle_sip_header_from_get_tag(from)) remote_tag_ = tag;
    Map headers = headers_from_message(message);
    ua.post_event(std::string(kind_.prefix) + "GotNotify", self(),
                  {{"body", optional_bytes(body)},
                   {"content_type", type ? Value(bare_type(*type)) : Value()},
                   {"headers", Value(headers)},
                   {"event", Value(event_)}});
    // A NOTIFY without the header counts as active and does not end the dialog.
    auto state = header_body(message, "Subscription-State").value_or("active");
    if (state.rfind("terminated", 0) != 0) return;
    std::string reason;
    auto at = state.find("reason=");
    // In "terminated;reason=noresource;retry-after=5" at is 11 and the next semicolon 28, so 10
    // characters from 18 are taken: "noresource". Without a later semicolon the length is huge and
    // substr stops at the end of the text.
    if (at != std::string::npos) reason = state.substr(at + 7, state.find(';', at) - at - 7);
    // Only these reasons count as a failure, and only when the kind wants it and no stop() is
    // under way; other final NOTIFYs are a normal end.
    if (kind_.rejection_fails && current() != State::Ending &&
        (reason == "rejected" || reason == "noresource" || reason == "giveup")) {
        fail(1400, format("Subscription terminated: %s", reason), std::nullopt);
        return;
    }
    finish();
}

bool EventDialog::close() {
    {
        std::lock_guard lock(lock_);
        // Test and change share one lock, so only one caller gets true and may post the closing
        // event.
        if (state_ == State::Terminated) return false;
        state_ = State::Terminated;
    }
    SIPUA& ua = SIPUA::here();
    ua.cancel_timer(refresh_timer_);
    ua.cancel_timer(timeout_timer_);
    ua.cancel_timer(end_timer_);
    ua.remove_notify_route(call_id_, local_tag_);
    return true;
}

void EventDialog::fail(int code, const std::string& reason, std::optional<int> min_expires) {
    if (!close()) return;
    SIPUA& ua = SIPUA::here();
    Map data{{"code", Value(code)}, {"reason", Value(reason)}};
    // For such kinds the key is present even when the value is unknown, then as null.
    if (kind_.reports_min_expires) data.insert_or_assign("min_expires", min_expires ? Value(*min_expires) : Value());
    ua.post_event(std::string(kind_.prefix) + "DidFail", self(), std::move(data));
}

void EventDialog::finish() {
    if (!close()) return;
    SIPUA::here().post_event(std::string(kind_.prefix) + "DidEnd", self());
}

}  // namespace corvane::core

namespace corvane::core {

// The state is tested twice: here to give the caller an error, and again in the posted work
// because the dialog may end in between, in which case nothing is sent.
void EventDialog::resubscribe(ContactHeader contact, std::optional<double> timeout) {
    if (current() != State::Active) throw SIPCoreInvalidStateError(format("%s is not active", type_name()));
    std::weak_ptr<EventDialog> weak = self();
    SIPUA::post([weak, contact, timeout] {
        auto s = weak.lock();
        if (!s || s->current() != State::Active) return;
        s->contact_ = contact;
        s->timeout_ = timeout;
        s->send(s->refresh_, false, std::nullopt, std::nullopt);
    });
}

// The flags say that it refreshes itself, treats a rejecting final NOTIFY as failure and reports
// min_expires.
Subscription::Subscription(SIPURI request_uri, FromHeader from_header, ToHeader to_header,
                           ContactHeader contact_header, std::string event, RouteHeader route_header,
                           std::optional<Credentials> credentials, int refresh)
    : EventDialog({"SIPSubscription", "SUBSCRIBE", true, true, true}, std::move(request_uri),
                  std::move(from_header), std::move(to_header), std::move(contact_header), std::move(event),
                  std::move(route_header), std::move(credentials), refresh, {}) {}

// With refreshes off, the 600 schedules nothing, and the REFER does not carry it. The Refer-To
// header is copied for the base class before refer_to_ takes it by move, as bases are initialised
// first.
Referral::Referral(SIPURI request_uri, FromHeader from_header, ToHeader to_header, ReferToHeader refer_to_header,
                   ContactHeader contact_header, RouteHeader route_header, std::optional<Credentials> credentials)
    : EventDialog({"SIPReferral", "REFER", false, false, false}, std::move(request_uri), std::move(from_header),
                  std::move(to_header), std::move(contact_header), "refer", std::move(route_header),
                  std::move(credentials), 600, {std::make_shared<ReferToHeader>(refer_to_header)}),
      refer_to_(std::move(refer_to_header)) {}

}  // namespace corvane::core
