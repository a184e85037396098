/*
 * Runs the subscriber's side of a SIP event subscription: it sends the SUBSCRIBE, renews it before
 * the grant runs out and passes what the NOTIFYs bring to the application as events. The public
 * calls check and change the state under the lock in the caller's thread, then post the rest to
 * the engine thread, where the SIP work is done. There send() builds each request and
 * send_request() starts its transaction; the outcome comes back through on_response(),
 * on_local_failure() or a timer, while NOTIFYs arrive through the route that subscribe()
 * registers. Closing goes through fail() or finish(), which stop the timers, drop the route and
 * post the final event.
 */
#include "core/subscription.h"

#include "core/belle_convert.h"
#include "core/core_internal.h"
#include "core/message_util.h"
#include "foundation/format.h"

namespace corvane::core {

// The subscription keeps its dialog itself (Call-ID, tags, remote target): every NOTIFY,
// the ones before the answer and after an unsubscription included, reaches it through
// the user agent's NOTIFY routes by Call-ID and our tag.
namespace {
// Looks up the configured content types of one event package. A package that is not listed gives
// an empty result, which means no Accept header in send() and no type check in on_notify(). It
// reads the engine's options through here(), so it has to run in the engine thread.
std::vector<std::string> accepted_types(const std::string& event) {
    std::vector<std::string> out;
    const Value* events = SIPUA::here().options().find("events");
    if (!events || !events->is_map()) return out;
    const Value* types = events->as_map().find(event);
    if (!types || !types->is_list()) return out;
    for (const auto& t : types->as_list()) out.push_back(t.is_bytes() ? t.as_bytes().data : t.as_string());
    return out;
}

// Both sides of the type check in on_notify() pass through here, so that a configured
// "message/sipfrag;version=2.0" and a received type are compared without their parameters.
std::string bare_type(const std::string& value) { return ContentTypeHeader(value).content_type; }
}  // namespace

// Call-ID and local tag are fixed here for the whole life of the subscription, since the NOTIFY
// route is keyed by the two of them. A tag already present in the From header is kept; otherwise a
// random one is made.
Subscription::Subscription(SIPURI request_uri, FromHeader from_header, ToHeader to_header,
                           ContactHeader contact_header, std::string event, RouteHeader route_header,
                           std::optional<Credentials> credentials, int refresh)
    : request_uri_(std::move(request_uri)),
      from_(std::move(from_header)),
      to_(std::move(to_header)),
      contact_(std::move(contact_header)),
      event_(std::move(event)),
      route_(std::move(route_header)),
      credentials_(std::move(credentials)),
      refresh_(refresh),
      call_id_(random_token(24)),
      local_tag_(from_.tag().value_or(random_token(10))) {}

// The list collects the authentication events that answering a challenge in on_response() adds to
// it; the subscription owns them and frees them with the list.
Subscription::~Subscription() {
    if (auth_infos_) belle_sip_list_free_with_data(auth_infos_, (void (*)(void*))belle_sip_auth_event_destroy);
}

std::shared_ptr<Subscription> Subscription::self() {
    return std::dynamic_pointer_cast<Subscription>(shared_object());
}

std::string Subscription::state() const {
    switch (current()) {
        case State::Null: return "NULL";
        case State::Subscribing: return "SUBSCRIBING";
        case State::Active: return "ACTIVE";
        case State::Ending: return "ENDING";
        case State::Terminated: return "TERMINATED";
    }
    return "NULL";
}

// Takes the lock because application threads change the state in subscribe() and end() while the
// engine thread reads it. Don't call it with lock_ already held.
Subscription::State Subscription::current() const {
    std::lock_guard lock(lock_);
    return state_;
}

void Subscription::set_state(State state) {
    std::lock_guard lock(lock_);
    state_ = state;
}

std::string Subscription::repr() const { return format("Subscription(%r, %r)", request_uri_.str(), event_); }

void Subscription::subscribe(std::optional<std::string> body, std::optional<std::string> content_type,
                             HeaderList extra_headers, std::optional<double> timeout) {
    {
        // Check and change happen under one lock, so of two threads that subscribe at once one
        // gets through and the other gets the exception.
        std::lock_guard lock(lock_);
        if (state_ != State::Null) throw SIPCoreError(format("Cannot subscribe in %s state", "active"));
        state_ = State::Subscribing;
    }
    // The posted work holds a weak pointer: a subscription that its owner drops before the engine
    // gets to it is not sent at all.
    std::weak_ptr<Subscription> weak = self();
    try {
        SIPUA::post([weak, body, content_type, extra_headers, timeout] {
            auto s = weak.lock();
            if (!s) return;
            s->extra_headers_ = extra_headers;
            s->body_ = body;
            s->content_type_ = content_type;
            s->timeout_ = timeout;
            // The route must exist before the request leaves, because a NOTIFY may overtake the
            // answer to the SUBSCRIBE. The route table also holds a shared pointer, which keeps
            // the subscription alive until fail() or finish() removes the route.
            SIPUA::here().add_notify_route(s->call_id_, s->local_tag_, s);
            s->send(s->refresh_, true, body, content_type);
        });
    } catch (...) {
        // Nothing was queued, so the state goes back to Null and subscribe() can be called again
        // once the engine runs.
        set_state(State::Null);
        throw;
    }
}

void Subscription::end(std::optional<double> timeout) {
    {
        std::lock_guard lock(lock_);
        // Ending is allowed while the first SUBSCRIBE is still unanswered. The new request then
        // replaces transaction_, and a late answer to the old one is ignored.
        if (state_ == State::Null || state_ == State::Ending || state_ == State::Terminated)
            throw SIPCoreError("Subscription is not active");
        state_ = State::Ending;
    }
    std::weak_ptr<Subscription> weak = self();
    SIPUA::post([weak, timeout] {
        auto s = weak.lock();
        if (!s) return;
        SIPUA& ua = SIPUA::here();
        // A refresh that fired after this point would ask for a new grant while the subscription
        // is being ended.
        ua.cancel_timer(s->refresh_timer_);
        // An Expires of 0 in a request of the same dialog is how SIP unsubscribes.
        s->send(0, false, std::nullopt, std::nullopt);
        // The final NOTIFY ends it; without one the time-out does.
        s->end_timer_ = ua.add_timer(static_cast<unsigned>(timeout.value_or(2.0) * 1000), [weak] {
            if (auto s2 = weak.lock()) {
                // A timer that has fired still holds the reference that add_timer() gave out;
                // cancelling it returns the reference and clears the pointer.
                SIPUA::here().cancel_timer(s2->end_timer_);
                s2->finish();
            }
            return false;
        });
    });
}

// Builds one SUBSCRIBE, for the start, a refresh or the end, and arms its time-out. The body
// travels with the first request, whereas the extra headers given to subscribe() are repeated in
// each one. A request that cannot be built ends the subscription with the local code 0.
void Subscription::send(int expires, bool initial, const std::optional<std::string>& body,
                        const std::optional<std::string>& content_type) {
    SIPUA& ua = SIPUA::here();
    FromHeader from = from_;
    from.set_tag(local_tag_);
    belle_sip_request_t* request = nullptr;
    try {
        ToHeader to = to_;
        // Empty until an answer or a NOTIFY has told the remote tag; from then on the request
        // belongs to the established dialog.
        if (remote_tag_) to.set_tag(remote_tag_);
        request = build_request("SUBSCRIBE", request_uri_, from, to, route_, call_id_, cseq_++);
        auto* message = BELLE_SIP_MESSAGE(request);
        add_header(message, contact_);
        add_header(message, Header("Event", event_));
        add_header(message, Header("Expires", std::to_string(expires)));
        std::string accept;
        // Joins the types with commas: the default "presence" entry gives "multipart/related,
        // application/rlmi+xml, application/pidf+xml".
        for (const auto& t : accepted_types(event_)) accept += (accept.empty() ? "" : ", ") + t;
        if (!accept.empty()) add_header(message, Header("Accept", accept));
        add_headers(message, extra_headers_);
        add_header(message, Header("User-Agent", ua.user_agent()));
        // A content type given without a body is dropped, so no Content-Type header describes an
        // absent body.
        set_body(message, body ? content_type : std::nullopt, body);
    } catch (const SIPCoreError& e) {
        // No transaction has taken the request yet, so it has no owner; taking a reference and
        // dropping it again frees it.
        if (request) belle_sip_object_unref(belle_sip_object_ref(request));
        fail(0, e.what(), std::nullopt);
        return;
    }
    (void)initial;
    // The time-out covers each SUBSCRIBE, refreshes included, and is given in seconds: 1.5 becomes
    // 1500 ms. Clearing transaction_ when it fires makes an answer that comes later count for
    // nothing. While ending, silence counts as a normal end rather than a 408.
    if (timeout_) {
        std::weak_ptr<Subscription> weak = self();
        ua.cancel_timer(timeout_timer_);
        timeout_timer_ = ua.add_timer(static_cast<unsigned>(*timeout_ * 1000), [weak] {
            if (auto s = weak.lock()) {
                SIPUA::here().cancel_timer(s->timeout_timer_);
                if (s->transaction_) {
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

void Subscription::send_request(belle_sip_request_t* request) {
    SIPUA& ua = SIPUA::here();
    auto* transaction = belle_sip_provider_create_client_transaction(ua.provider(), request);
    transaction_ = transaction;
    // Bound before sending, so that the stack's callbacks find this subscription from the start.
    ua.bind(BELLE_SIP_TRANSACTION(transaction), self());
    if (belle_sip_client_transaction_send_request_to(transaction, next_hop(route_)) != 0) {
        transaction_ = nullptr;
        fail(503, "Service Unavailable", std::nullopt);
    }
}

void Subscription::on_response(belle_sip_client_transaction_t* transaction, belle_sip_response_t* response) {
    // Just the latest transaction counts; answers to one that was replaced or timed out are
    // dropped here.
    if (transaction != transaction_) return;
    int code = belle_sip_response_get_status_code(response);
    if (code < 200) return;
    SIPUA& ua = SIPUA::here();
    const char* phrase = belle_sip_response_get_reason_phrase(response);
    std::string reason = phrase ? phrase : "";
    auto* message = BELLE_SIP_MESSAGE(response);
    // One challenge is answered per SUBSCRIBE. A second one means that the credentials were
    // refused, and it falls through to the failure below. A 2xx while not ending resets the
    // counter, so a later refresh can be challenged anew.
    if ((code == 401 || code == 407) && credentials_ && auth_attempts_ == 0) {
        ++auth_attempts_;
        // The credentials are lent to the user agent just for this call, during which the stack
        // asks for them through its auth_requested callback.
        ua.set_auth_credentials(&*credentials_);
        auto* retry = belle_sip_client_transaction_create_authenticated_request(transaction, &auth_infos_, nullptr);
        ua.set_auth_credentials(nullptr);
        if (retry) {
            auto* cseq = belle_sip_message_get_header_by_type(retry, belle_sip_header_cseq_t);
            // The retry carries a CSeq chosen by the stack; our counter moves past it so the next
            // request does not reuse a number: a retry with 5 makes the next one 6.
            if (cseq) cseq_ = belle_sip_header_cseq_get_seq_number(cseq) + 1;
            send_request(retry);
            return;
        }
    }
    transaction_ = nullptr;
    ua.cancel_timer(timeout_timer_);
    if (current() == State::Ending) {
        if (code >= 300) finish();  // nothing to wait for: no final NOTIFY will come
        return;
    }
    if (code >= 300) {
        // A server that finds the duration too short names its minimum here. A value that is not a
        // number or does not fit an int leaves min_expires empty, and the failure is reported all
        // the same.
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
    auth_attempts_ = 0;
    if (auto* to = belle_sip_message_get_header_by_type(message, belle_sip_header_to_t))
        if (const char* tag = belle_sip_header_to_get_tag(to)) remote_tag_ = tag;
    // The server may grant another duration than the one asked for, and its answer decides when to
    // refresh; without an Expires header the requested duration is assumed.
    int expires = refresh_;
    if (auto* e = belle_sip_message_get_header_by_type(message, belle_sip_header_expires_t))
        expires = belle_sip_header_expires_get_expires(e);
    set_state(State::Active);
    // Each refresh gets a 2xx too, but the start is announced once.
    if (!started_) {
        started_ = true;
        ua.post_event("SIPSubscriptionDidStart", self());
    }
    schedule_refresh(expires);
}

// Arms the next refresh, replacing one already armed. Seconds times 900 is 90% in milliseconds: a
// grant of 60 refreshes after 54000 ms, one of 600 after 570000 ms, and at 300 both rules give
// 270000 ms. A grant of 0 or less arms nothing.
void Subscription::schedule_refresh(int expires) {
    SIPUA& ua = SIPUA::here();
    ua.cancel_timer(refresh_timer_);
    if (expires <= 0) return;
    // Refresh with a margin: at 90% of short grants, 30 s early for long ones.
    unsigned at = expires > 300 ? static_cast<unsigned>(expires - 30) * 1000 : static_cast<unsigned>(expires * 900);
    std::weak_ptr<Subscription> weak = self();
    refresh_timer_ = ua.add_timer(at, [weak] {
        if (auto s = weak.lock()) {
            SIPUA::here().cancel_timer(s->refresh_timer_);
            // The state is checked again when the timer fires, and the refresh asks for the
            // original duration, not the last one granted.
            if (s->current() == State::Active) s->send(s->refresh_, false, std::nullopt, std::nullopt);
        }
        return false;
    });
}

void Subscription::on_local_failure(belle_sip_client_transaction_t* transaction, int code, const std::string& reason) {
    if (transaction != transaction_) return;
    transaction_ = nullptr;
    if (current() == State::Ending)
        finish();
    else
        fail(code, reason, std::nullopt);
}

void Subscription::on_request(belle_sip_server_transaction_t* transaction, belle_sip_request_t* request) {
    on_notify(transaction, request);
}

void Subscription::on_notify(belle_sip_server_transaction_t* transaction, belle_sip_request_t* request) {
    SIPUA& ua = SIPUA::here();
    auto* message = BELLE_SIP_MESSAGE(request);
    // on_request() hands over whatever request comes in the dialog, so other methods have to be
    // refused here.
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
        if (!ok && !accepted.empty()) {
            ua.respond(transaction, request, 415);
            fail(1400, format("Unsupported content type %s for event %s", bare, event_), std::nullopt);
            return;
        }
    }
    ua.respond(transaction, request, 200);
    // A NOTIFY may come before the 2xx, so its From tag can be the first sight of the remote tag
    // that later requests need.
    if (auto* from = belle_sip_message_get_header_by_type(message, belle_sip_header_from_t))
        if (const char* tag = belle_sip_header_from_get_tag(from)) remote_tag_ = tag;
    Map headers = headers_from_message(message);
    ua.post_event("SIPSubscriptionGotNotify", self(),
                  {{"body", optional_bytes(body)},
                   {"content_type", type ? Value(bare_type(*type)) : Value()},
                   {"headers", Value(headers)},
                   {"event", Value(event_)}});
    // A NOTIFY without the header counts as active, so it does not end the subscription.
    auto state = header_body(message, "Subscription-State").value_or("active");
    if (state.rfind("terminated", 0) != 0) return;
    std::string reason;
    auto at = state.find("reason=");
    // For "terminated;reason=noresource;retry-after=60" the reason is found at 11 and the next
    // semicolon at 28, which leaves 28 - 11 - 7 = 10 characters, "noresource". Without a further
    // semicolon the huge count is cut by substr at the end of the string.
    if (at != std::string::npos) reason = state.substr(at + 7, state.find(';', at) - at - 7);
    // After end() the subscription was to stop anyway, so any reason then counts as a normal end.
    if (current() != State::Ending && (reason == "rejected" || reason == "noresource" || reason == "giveup")) {
        fail(1400, format("Subscription terminated: %s", reason), std::nullopt);
        return;
    }
    finish();
}

// Ends the subscription with an error. A call that finds it Terminated already returns without a
// second event. Removing the route can drop the table's shared pointer, so callers hold one of
// their own while this runs.
void Subscription::fail(int code, const std::string& reason, std::optional<int> min_expires) {
    {
        std::lock_guard lock(lock_);
        if (state_ == State::Terminated) return;
        state_ = State::Terminated;
    }
    SIPUA& ua = SIPUA::here();
    ua.cancel_timer(refresh_timer_);
    ua.cancel_timer(timeout_timer_);
    ua.cancel_timer(end_timer_);
    ua.remove_notify_route(call_id_, local_tag_);
    ua.post_event("SIPSubscriptionDidFail", self(),
                  {{"code", Value(code)}, {"reason", Value(reason)},
                   {"min_expires", min_expires ? Value(*min_expires) : Value()}});
}

// The counterpart of fail() for a normal end, with the same guard and the same clean-up before the
// event.
void Subscription::finish() {
    {
        std::lock_guard lock(lock_);
        if (state_ == State::Terminated) return;
        state_ = State::Terminated;
    }
    SIPUA& ua = SIPUA::here();
    ua.cancel_timer(refresh_timer_);
    ua.cancel_timer(timeout_timer_);
    ua.cancel_timer(end_timer_);
    ua.remove_notify_route(call_id_, local_tag_);
    ua.post_event("SIPSubscriptionDidEnd", self());
}

}  // namespace corvane::core
