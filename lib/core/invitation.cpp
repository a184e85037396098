/*
 * Carries one call through its SDP negotiation, state changes and SIP transactions. Work is posted
 * to the engine thread by run(), while the readers copy fields under the lock for other threads.
 * Answers and failures are sorted by comparing their transaction with the remembered INVITE,
 * re-INVITE and REFER ones, and what is left by its method. State changes go through change(),
 * which posts the event; the end of a call goes through disconnect(), which reports it once and
 * then lets go of the dialog.
 */
#include "core/invitation.h"

#include "core/belle_convert.h"
#include "core/core_internal.h"
#include "core/message_util.h"
#include "foundation/format.h"

namespace corvane::core {

// --- offer and answer ----------------------------------------------------------------------

std::optional<std::string> SDPNegotiator::check_answer(const SDPSession& offer, const SDPSession& answer) {
    if (answer.media.size() != offer.media.size())
        return format("the answer has %d media lines where the offer has %d",
                      static_cast<std::int64_t>(answer.media.size()), static_cast<std::int64_t>(offer.media.size()));
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        if (answer.media[i].media != offer.media[i].media)
            return format("media line %d of the answer is %r where the offer has %r", static_cast<std::int64_t>(i),
                          answer.media[i].media, offer.media[i].media);
    }
    return std::nullopt;
}

// Answers the peer's offer. The active pair changes only when the answer fits, so after an error
// the earlier agreement still stands.
std::optional<std::string> SDPNegotiator::local_answer(const SDPSession& answer) {
    if (!proposed_remote) return std::string("there is no offer to answer");
    auto error = check_answer(*proposed_remote, answer);
    if (!error) {
        active_local = answer;
        active_remote = proposed_remote;
    }
    // The offer is used up even by an answer that does not fit; another try gets "there is no
    // offer to answer".
    proposed_remote.reset();
    return error;
}

// The mirror case: the peer answers our offer, so our proposal becomes the active local side and
// its answer the remote one.
std::optional<std::string> SDPNegotiator::remote_answer(const SDPSession& answer) {
    if (!proposed_local) return std::string("there is no offer for this answer");
    auto error = check_answer(*proposed_local, answer);
    if (!error) {
        active_local = proposed_local;
        active_remote = answer;
    }
    // Dropped on both outcomes, so a repeated answer cannot be applied to the same offer twice.
    proposed_local.reset();
    return error;
}

// --- life and readers ------------------------------------------------------------------------

Invitation::Invitation() = default;

Invitation::~Invitation() {
    // The object holds a reference to this request for as long as it lives, and gives it back
    // here.
    if (initial_request_) belle_sip_object_unref(initial_request_);
}

std::shared_ptr<Invitation> Invitation::self() { return std::dynamic_pointer_cast<Invitation>(shared_object()); }

void Invitation::run(std::function<void(Invitation&)> work) {
    // The work holds the invitation: what it starts keeps it alive in the engine after.
    SIPUA::post([s = self(), work = std::move(work)] { work(*s); });
}

// Null has an empty name, which change() replaces with a null value when it is the previous state.
std::string Invitation::state_name(State state) {
    switch (state) {
        case State::Null: return "";
        case State::Outgoing: return "outgoing";
        case State::Incoming: return "incoming";
        case State::Early: return "early";
        case State::Connecting: return "connecting";
        case State::Connected: return "connected";
        case State::Disconnecting: return "disconnecting";
        case State::Disconnected: return "disconnected";
    }
    return "";
}

// None has an empty name as well; events carry it as null, while the sub_state() reader returns
// the empty text.
std::string Invitation::sub_state_name(SubState sub_state) {
    switch (sub_state) {
        case SubState::None: return "";
        case SubState::Normal: return "normal";
        case SubState::ReceivedProposal: return "received_proposal";
        case SubState::ReceivedProposalRequest: return "received_proposal_request";
    }
    return "";
}

using PeerAddress = std::optional<std::pair<std::string, int>>;
// Each reader returns a copy made under the lock, so callers on other threads keep a stable value
// while the engine thread goes on. A type with a comma in it needs an alias such as PeerAddress,
// because the preprocessor would split it into two arguments.
#define INVITATION_READER(type, name, expr) \
    type Invitation::name() const {         \
        std::lock_guard lock(lock_);        \
        return expr;                        \
    }
INVITATION_READER(std::string, state, state_name(state_))
INVITATION_READER(std::string, sub_state, sub_state_name(sub_state_))
INVITATION_READER(std::string, direction, direction_)
INVITATION_READER(std::string, transport, transport_)
INVITATION_READER(std::optional<SDPSession>, proposed_remote_sdp, sdp_.proposed_remote)
INVITATION_READER(std::optional<SDPSession>, active_local_sdp, sdp_.active_local)
INVITATION_READER(std::optional<SDPSession>, active_remote_sdp, sdp_.active_remote)
INVITATION_READER(std::optional<DialogID>, dialog_id, dialog_id_)
INVITATION_READER(std::optional<FromHeader>, local_identity, local_identity_)
INVITATION_READER(std::optional<ToHeader>, remote_identity, remote_identity_)
INVITATION_READER(std::optional<ContactHeader>, local_contact_header, local_contact_)
INVITATION_READER(std::optional<ContactHeader>, remote_contact_header, remote_contact_)
INVITATION_READER(PeerAddress, peer_address, peer_address_)
INVITATION_READER(std::optional<std::string>, remote_user_agent, remote_user_agent_)
#undef INVITATION_READER

std::string Invitation::repr() const { return format("Invitation(state=%r)", state()); }

// --- events ------------------------------------------------------------------------------------

void Invitation::change(Change c) {
    // Old and new values are taken under one lock so that the event describes exactly this step;
    // it is posted after the lock is released.
    State prev_state;
    SubState prev_sub;
    State new_state;
    SubState new_sub;
    {
        std::lock_guard lock(lock_);
        prev_state = state_;
        prev_sub = sub_state_;
        if (c.state) state_ = *c.state;
        if (c.sub_state) sub_state_ = *c.sub_state;
        // A sub-state has meaning only in a connected call. Going from connected with
        // "received_proposal" to disconnecting clears it, even if the change names no sub-state.
        if (state_ != State::Connected) sub_state_ = SubState::None;
        new_state = state_;
        new_sub = sub_state_;
    }
    Map data{{"prev_state", Value(state_name(prev_state))},
             {"state", Value(state_name(new_state))},
             {"prev_sub_state", sub_state_name(prev_sub).empty() ? Value() : Value(sub_state_name(prev_sub))},
             {"sub_state", sub_state_name(new_sub).empty() ? Value() : Value(sub_state_name(new_sub))},
             {"originator", Value(c.originator)}};
    if (prev_state == State::Null) data.insert_or_assign("prev_state", Value());
    // From here on a detail that was not given has no key at all, unlike the sub-states above,
    // which are present as null.
    if (c.code) data.insert_or_assign("code", Value(*c.code));
    if (c.reason) data.insert_or_assign("reason", Value(*c.reason));
    if (c.method) data.insert_or_assign("method", Value(*c.method));
    if (c.disconnect_reason) data.insert_or_assign("disconnect_reason", Value(*c.disconnect_reason));
    if (c.headers) data.insert_or_assign("headers", Value(*c.headers));
    if (c.request_uri) data.insert_or_assign("request_uri", Value(std::make_shared<const SIPURI>(*c.request_uri)));
    SIPUA::here().post_event("SIPInvitationChangedState", self(), std::move(data));
}

void Invitation::sdp_update(bool succeeded, const std::optional<std::string>& error) {
    // The event carries the active pair. After a failed negotiation that is still the last agreed
    // one, or null on both sides if there was none.
    std::optional<SDPSession> local, remote;
    {
        std::lock_guard lock(lock_);
        local = sdp_.active_local;
        remote = sdp_.active_remote;
    }
    Map data{{"succeeded", Value(succeeded)},
             {"local_sdp", local ? Value(std::make_shared<const SDPSession>(*local)) : Value()},
             {"remote_sdp", remote ? Value(std::make_shared<const SDPSession>(*remote)) : Value()}};
    if (error) data.insert_or_assign("error", Value(*error));
    SIPUA::here().post_event("SIPInvitationGotSDPUpdate", self(), std::move(data));
}

void Invitation::learn_dialog(belle_sip_message_t* message) {
    // Needs a dialog, but the message may be null; then only the dialog's identity is brought up
    // to date.
    if (!dialog_) return;
    std::lock_guard lock(lock_);
    const char* call_id = belle_sip_header_call_id_get_call_id(belle_sip_dialog_get_call_id(dialog_));
    const char* local = belle_sip_dialog_get_local_tag(dialog_);
    const char* remote = belle_sip_dialog_get_remote_tag(dialog_);
    // Stays unset while the dialog has no tag from the peer.
    DialogID::RemoteTag remote_tag;
    if (remote) remote_tag = std::string(remote);
    dialog_id_ = DialogID(call_id ? call_id : "", local ? local : "", remote_tag);
    if (message) {
        auto contacts = contacts_of(message);
        // The Contact of a request is taken in both directions, that of a response only in an
        // outgoing call; otherwise the known one stays.
        if (!contacts.empty() && (belle_sip_message_is_request(message) || direction_ == "outgoing"))
            remote_contact_ = contacts.front();
        // Responses name their software in Server, requests in User-Agent. A response without
        // Server is searched for User-Agent too, and if nothing is found the earlier value stays.
        auto ua = header_body(message, belle_sip_message_is_request(message) ? "User-Agent" : "Server");
        if (!ua) ua = header_body(message, "User-Agent");
        if (ua) remote_user_agent_ = ua;
    }
}

// Several paths can end the same call, such as a BYE answered after another failure; only the
// first is reported. The lock is released before change(), which takes it itself, and the event is
// posted before the dialog is given up.
void Invitation::disconnect(const std::string& originator, std::optional<int> code, std::optional<std::string> reason,
                            const std::string& disconnect_reason, std::optional<std::string> method,
                            std::optional<Map> headers) {
    {
        std::lock_guard lock(lock_);
        if (state_ == State::Disconnected) return;
    }
    Change c{State::Disconnected, std::nullopt, originator, code, reason, method, disconnect_reason, headers};
    change(std::move(c));
    teardown();
}

// Stops the timers and drops requests still waiting, which have no place in a call that is over.
// Works without a dialog too, as when the first INVITE fails early.
void Invitation::teardown() {
    SIPUA& ua = SIPUA::here();
    ua.cancel_timer(end_timer_);
    ua.cancel_timer(ack_timer_);
    queued_.clear();
    if (dialog_) {
        // The dialog is detached from this object before it may be deleted, and dialog_ is cleared
        // so that later tests find none.
        belle_sip_dialog_set_application_data(dialog_, nullptr);
        ua.unbind(dialog_);
        if (ends_dialog_) belle_sip_dialog_delete(dialog_);
        dialog_ = nullptr;
    }
}

void Invitation::set_sdp_body(belle_sip_message_t* message, const std::optional<SDPSession>& sdp) {
    if (sdp)
        set_body(message, std::string("application/sdp"), sdp->print());
    else
        set_body(message, std::nullopt, std::nullopt);
}

// No value has two meanings: without an error text there was no body, with one the body was of
// another type or could not be parsed. The text is not cleared on success, so the caller should
// pass in an empty one. A body without Content-Type is read as SDP.
std::optional<SDPSession> Invitation::read_sdp(belle_sip_message_t* message, std::string* error) {
    auto body = body_of(message);
    if (!body) return std::nullopt;
    auto type = content_type_of(message);
    if (type && ContentTypeHeader(*type).content_type != "application/sdp") {
        if (error) *error = format("unsupported content type %r", *type);
        return std::nullopt;
    }
    try {
        return SDPSession::parse(*body);
    } catch (const SIPCoreError& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

void Invitation::on_dialog_terminated() {
    // The pointer must not be used after this; run_queued() and learn_dialog() test it and then do
    // nothing.
    dialog_ = nullptr;
    std::lock_guard lock(lock_);
    // belle-sip ends the dialog itself after a BYE or a failure, which were reported already.
}

// Starts waiting requests in order, as long as none is pending in the dialog. One that sends makes
// the dialog busy, which stops the loop until a later answer calls this again.
void Invitation::run_queued() {
    while (!queued_.empty() && dialog_ && !belle_sip_dialog_request_pending(dialog_)) {
        auto next = std::move(queued_.front());
        // Taken off the queue before it runs, because the work may end the call, and teardown()
        // clears the queue.
        queued_.pop_front();
        next();
    }
}

// --- client transactions -----------------------------------------------------------------------

belle_sip_client_transaction_t* Invitation::send_in_dialog(belle_sip_request_t* request) {
    SIPUA& ua = SIPUA::here();
    auto* transaction = belle_sip_provider_create_client_transaction(ua.provider(), request);
    // Bound before sending, so that the answer finds its way to this object. The caller gets the
    // transaction back to remember it if its answer needs special handling.
    ua.bind(BELLE_SIP_TRANSACTION(transaction), self());
    belle_sip_client_transaction_send_request(transaction);
    return transaction;
}

// Counts a NOTIFY as finished and sends a BYE that was held back for them. With two in flight the
// first call leaves 1 and the second reaches 0 and sends it.
void Invitation::notify_done() {
    if (notifies_in_flight_ > 0) --notifies_in_flight_;
    if (notifies_in_flight_ == 0 && bye_after_notifies_) {
        HeaderList headers = std::move(*bye_after_notifies_);
        // Emptied before sending, so that the held BYE goes out once.
        bye_after_notifies_.reset();
        send_bye(headers);
    }
}

void Invitation::on_response(belle_sip_client_transaction_t* transaction, belle_sip_response_t* response) {
    // The first INVITE is left out here; its answers go to on_invite_response().
    if (transaction != invite_transaction_) {
        // A proxy or the peer challenges a request of the dialog: it goes again with the
        // credentials the call was made with, in place of the challenged one.
        if (auto* retry = DigestState::answer_in_dialog(dialog_, transaction, response, credentials_)) {
            auto* sent = send_in_dialog(retry);
            // The repeat takes over the role of the challenged request. Otherwise its answer would
            // match no remembered transaction and end in the last branch, which looks only for BYE
            // and NOTIFY.
            if (transaction == reinvite_transaction_) reinvite_transaction_ = sent;
            if (transaction == refer_transaction_) refer_transaction_ = sent;
            return;
        }
    }
    if (transaction == invite_transaction_) {
        on_invite_response(transaction, response);
    } else if (transaction == reinvite_transaction_) {
        on_reinvite_response(transaction, response);
    } else if (transaction == refer_transaction_) {
        int code = belle_sip_response_get_status_code(response);
        // A provisional answer settles nothing, so the transaction stays remembered and the queue
        // waits.
        if (code < 200) return;
        refer_transaction_ = nullptr;
        const char* reason = belle_sip_response_get_reason_phrase(response);
        if (code < 300) {
            // A 2xx means only that the peer accepted the REFER; how the transfer goes is told by
            // NOTIFYs after it.
            refer_subscription_active_ = true;
            SIPUA::here().post_event("SIPInvitationTransferDidStart", self());
        } else {
            SIPUA::here().post_event("SIPInvitationTransferDidFail", self(),
                                     {{"code", Value(code)}, {"reason", Value(reason ? reason : "")}});
        }
    } else {
        int code = belle_sip_response_get_status_code(response);
        const char* method = belle_sip_transaction_get_method(BELLE_SIP_TRANSACTION(transaction));
        // Whatever the final code, a BYE that was answered ends the call: a 481 does so just like
        // a 200. The code is passed on in the event.
        if (code >= 200 && method && std::string(method) == "BYE") {
            const char* reason = belle_sip_response_get_reason_phrase(response);
            disconnect("local", code, std::string(reason ? reason : ""), "user request");
        } else if (code >= 200 && method && std::string(method) == "NOTIFY") {
            notify_done();
        }
    }
    // The answer may have freed the dialog for the next waiting request.
    run_queued();
}

void Invitation::on_local_failure(belle_sip_client_transaction_t* transaction, int code, const std::string& reason) {
    if (transaction == invite_transaction_) {
        invite_transaction_ = nullptr;
        // A 408 is given the fixed reason "timeout"; with other codes the reason text itself
        // serves.
        disconnect("local", code, reason, code == 408 ? "timeout" : reason);
    } else if (transaction == reinvite_transaction_) {
        reinvite_transaction_ = nullptr;
        {
            std::lock_guard lock(lock_);
            // The offer got no answer and is withdrawn. The lock ends with this block because
            // sdp_update() and change() take it themselves.
            sdp_.proposed_local.reset();
        }
        sdp_update(false, format("re-INVITE failed: %d %s", code, reason));
        // A failed re-INVITE does not end the call: it goes back to the normal sub-state with the
        // media agreed before.
        change({State::Connected, SubState::Normal, "local", code, reason});
    } else if (transaction == refer_transaction_) {
        refer_transaction_ = nullptr;
        SIPUA::here().post_event("SIPInvitationTransferDidFail", self(),
                                 {{"code", Value(code)}, {"reason", Value(reason)}});
    } else if (const char* method = belle_sip_transaction_get_method(BELLE_SIP_TRANSACTION(transaction));
               method && std::string(method) == "NOTIFY") {
        // A NOTIFY that failed counts as finished too, or a BYE held back for it would never be
        // sent.
        notify_done();
    } else {
        // A BYE or CANCEL got no answer: the dialog is over all the same.
        disconnect("local", code, reason, code == 408 ? "timeout" : reason);
    }
}

// --- server side ---------------------------------------------------------------------------------

void Invitation::on_request(belle_sip_server_transaction_t* transaction, belle_sip_request_t* request) {
    std::string method = belle_sip_request_get_method(request);
    // An ACK is never answered in SIP, so its handler gets the request without the transaction.
    if (method == "ACK") {
        on_ack(request);
        return;
    }
    if (method == "CANCEL") {
        // The transaction is passed along here, since a CANCEL needs an answer of its own.
        cancelled_by_peer(transaction, request);
        return;
    }
    on_peer_request(transaction, request);
}

// Adds no checks of its own; the whole handling of a new call is in Invitation::incoming().
void handle_incoming_invite(SIPUA& ua, belle_sip_server_transaction_t* transaction, belle_sip_request_t* request) {
    Invitation::incoming(ua, transaction, request);
}

}  // namespace corvane::core
