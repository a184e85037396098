/*
 * Drives the calling side of a SIP call on top of belle-sip, from the first INVITE to the CANCEL
 * or BYE that ends it. send_invite records the call's details and hands the built request to
 * start_invite, which also sends the repeat after a digest challenge. Responses come back through
 * on_invite_response, which moves the call through Early, Connecting and Connected or disconnects
 * it. A wish to hang up too early is kept in cancel_wanted_ until a response allows a CANCEL, or a
 * 2xx calls for a BYE. sdp_ is touched under lock_ here.
 */
#include "core/belle_convert.h"
#include "core/core_internal.h"
#include "core/invitation.h"
#include "core/message_util.h"
#include "foundation/format.h"

namespace corvane::core {

// Works in two steps: the details are stored under lock_ at once, then the request is built and
// sent in the work given to run. Only an invitation still in Null is accepted. The lambda captures
// the arguments by copy, so it does not depend on the caller's objects.
void Invitation::send_invite(SIPURI request_uri, FromHeader from_header, ToHeader to_header,
                             RouteHeader route_header, ContactHeader contact_header, std::optional<SDPSession> sdp,
                             std::optional<Credentials> credentials, HeaderList extra_headers) {
    {
        std::lock_guard lock(lock_);
        if (state_ != State::Null) throw SIPCoreInvalidStateError(format("Cannot send INVITE in %s state", state_name(state_)));
        direction_ = "outgoing";
        transport_ = route_header.uri.transport();
        local_identity_ = from_header;
        remote_identity_ = to_header;
        local_contact_ = contact_header;
        sdp_.proposed_local = sdp;
        const auto& r = route_header.uri;
        // A port given in the route wins; otherwise the transport decides: "tls" gives 5061, "udp"
        // or "tcp" gives 5060.
        peer_address_ = std::pair(r.host(), r.port() ? r.port() : (r.transport() == "tls" ? 5061 : 5060));
    }
    run([=](Invitation& self) {
        SIPUA& ua = SIPUA::here();
        // start_invite and send_cancel dereference route_, so it must be set before either can
        // run.
        self.route_ = route_header;
        self.credentials_ = credentials;
        belle_sip_request_t* request = nullptr;
        try {
            request = build_request("INVITE", request_uri, from_header, to_header, route_header, random_token(24), 1);
            auto* message = BELLE_SIP_MESSAGE(request);
            add_header(message, contact_header);
            add_headers(message, extra_headers);
            add_header(message, Header("User-Agent", ua.user_agent()));
            add_header(message, Header("Allow", "INVITE, ACK, BYE, CANCEL, OPTIONS, MESSAGE, NOTIFY, REFER"));
            self.set_sdp_body(message, sdp);
        } catch (const SIPCoreError& e) {
            // A new belle-sip message is unowned, so taking a reference and dropping it is what
            // frees the unsent request.
            if (request) belle_sip_object_unref(belle_sip_object_ref(request));
            // Outgoing is entered even though nothing was sent, so a build error is seen as an
            // outgoing call that ended and not as an end straight from Null.
            self.change({State::Outgoing, std::nullopt, "local"});
            self.disconnect("local", 0, std::string(e.what()), "internal error");
            return;
        }
        self.change({State::Outgoing, std::nullopt, "local"});
        self.start_invite(request);
    });
}

// Runs once per INVITE sent, so a challenged call passes here again. Each pass replaces the
// transaction and the dialog, and the old dialog is unbound first so that its events no longer
// reach this invitation.
void Invitation::start_invite(belle_sip_request_t* request) {
    SIPUA& ua = SIPUA::here();
    auto* transaction = belle_sip_provider_create_client_transaction(ua.provider(), request);
    invite_transaction_ = transaction;
    ua.bind(BELLE_SIP_TRANSACTION(transaction), self());
    if (dialog_) ua.unbind(dialog_);
    dialog_ = belle_sip_provider_create_dialog(ua.provider(), BELLE_SIP_TRANSACTION(transaction));
    if (dialog_) ua.bind(dialog_, self());
    learn_dialog(nullptr);
    if (belle_sip_client_transaction_send_request_to(transaction, next_hop(*route_)) != 0) {
        // Cleared before the disconnect, so a later send_cancel finds no INVITE to cancel.
        invite_transaction_ = nullptr;
        disconnect("local", 503, std::string("Service Unavailable"), "Service Unavailable");
    }
}

void Invitation::on_invite_response(belle_sip_client_transaction_t* transaction, belle_sip_response_t* response) {
    SIPUA& ua = SIPUA::here();
    int code = belle_sip_response_get_status_code(response);
    const char* phrase = belle_sip_response_get_reason_phrase(response);
    std::string reason = phrase ? phrase : "";
    auto* message = BELLE_SIP_MESSAGE(response);
    // 100 Trying comes from the next hop and says nothing about the peer, so it changes no state.
    if (code == 100) return;
    if (!dialog_) {
        // belle-sip gives the dialog of a forked or late response; take it.
        dialog_ = belle_sip_transaction_get_dialog(BELLE_SIP_TRANSACTION(transaction));
        if (dialog_) ua.bind(dialog_, self());
    }
    learn_dialog(message);
    State current;
    {
        std::lock_guard lock(lock_);
        // The state as the response found it. The tests further down need this copy, because
        // change() moves the call on before the last of them.
        current = state_;
    }
    if (code < 200) {
        // A ringing response that arrives while the call is being ended must not bring it back to
        // Early.
        if (current == State::Outgoing || current == State::Early) {
            Map headers;
            auto contacts = contacts_of(message);
            if (!contacts.empty()) headers = headers_from_message(message);
            change({State::Early, std::nullopt, "remote", code, reason, std::nullopt, std::nullopt,
                    contacts.empty() ? std::nullopt : std::optional<Map>(headers)});
        }
        // A provisional response is what a postponed CANCEL was waiting for.
        if (cancel_wanted_) send_cancel();
        return;
    }
    invite_transaction_ = nullptr;
    // A call being ended does not answer a challenge: a 401 then falls through to the disconnect
    // below. Otherwise a 401 that digest_ can answer yields a new request and starts over, and one
    // it cannot answer ends the call.
    if (current != State::Disconnecting) {
        if (auto* retry = digest_.answer(transaction, code, credentials_)) {
            start_invite(retry);
            return;
        }
    }
    if (code >= 300) {
        {
            std::lock_guard lock(lock_);
            sdp_.proposed_local.reset();
        }
        std::optional<Map> headers;
        if (code < 400 || true) headers = headers_from_message(message);
        // 487 is the peer's reply to an INVITE that was cancelled, so the end counts as ours. A
        // 486 in the same state is still reported as "remote" with its own reason.
        if (current == State::Disconnecting && code == 487)
            disconnect("local", code, reason, "user request", std::nullopt, headers);
        else
            disconnect("remote", code, reason, reason, std::nullopt, headers);
        return;
    }
    // 2xx: the answer to our offer, or the peer's offer when we made none.
    std::string error;
    auto sdp = read_sdp(message, &error);
    // Sent before the SDP is judged: the peer repeats its 2xx until the ACK arrives, whether or
    // not the answer is usable.
    send_ack(response);
    Map headers = headers_from_message(message);
    change({State::Connecting, std::nullopt, "remote", code, reason, std::nullopt, std::nullopt, headers});
    bool had_offer;
    {
        std::lock_guard lock(lock_);
        had_offer = sdp_.proposed_local.has_value();
    }
    if (had_offer) {
        std::optional<std::string> failure;
        if (!sdp) {
            std::lock_guard lock(lock_);
            // The offer is dropped since nothing answered it. The parser's message, if there is
            // one, is the more exact failure text.
            sdp_.proposed_local.reset();
            failure = error.empty() ? std::string("the answer carries no SDP") : error;
        } else {
            std::lock_guard lock(lock_);
            failure = sdp_.remote_answer(*sdp);
        }
        sdp_update(!failure, failure);
    }
    change({State::Connected, SubState::Normal, "local", code, reason});
    // Tests the copy taken at the start, since state_ has been through Connecting and Connected by
    // now.
    if (current == State::Disconnecting || cancel_wanted_) {
        // The 200 crossed our CANCEL: the call is ended with a BYE.
        cancel_wanted_ = false;
        send_bye(end_headers_);
    }
}

void Invitation::send_ack(belle_sip_response_t* response) {
    if (!dialog_) return;
    auto* cseq = belle_sip_message_get_header_by_type(response, belle_sip_header_cseq_t);
    // The ACK of a 2xx must carry the CSeq number of its INVITE, so a 200 with CSeq 2 is
    // acknowledged with 2.
    auto* ack = belle_sip_dialog_create_ack(dialog_, cseq ? belle_sip_header_cseq_get_seq_number(cseq) : 1);
    if (!ack) return;
    if (route_) {
        SIPURI loose = route_->uri;
        loose.parameters().erase("tls_name");
    }
    belle_sip_dialog_send_ack(dialog_, ack);
}

void Invitation::send_cancel() {
    SIPUA& ua = SIPUA::here();
    // Set before the checks, so each early return leaves the wish standing for on_invite_response
    // to act on.
    cancel_wanted_ = true;
    if (!invite_transaction_) return;
    // A CANCEL may go only after a provisional response (RFC 3261 9.1); it waits for one.
    auto state = belle_sip_transaction_get_state(BELLE_SIP_TRANSACTION(invite_transaction_));
    if (state != BELLE_SIP_TRANSACTION_PROCEEDING) return;
    auto* cancel = belle_sip_client_transaction_create_cancel(invite_transaction_);
    if (!cancel) return;
    // Cleared once a CANCEL exists, or the next provisional response would send a second one.
    // invite_transaction_ stays, as the INVITE still gets its own final response.
    cancel_wanted_ = false;
    add_headers(BELLE_SIP_MESSAGE(cancel), end_headers_);
    auto* transaction = belle_sip_provider_create_client_transaction(ua.provider(), cancel);
    ua.bind(BELLE_SIP_TRANSACTION(transaction), self());
    belle_sip_client_transaction_send_request_to(transaction, next_hop(*route_));
}

void Invitation::send_bye(const HeaderList& extra_headers) {
    SIPUA& ua = SIPUA::here();
    // Without a dialog there is nobody to send a BYE to, so the call ends locally with no code.
    if (!dialog_) {
        disconnect("local", std::nullopt, std::nullopt, "user request");
        return;
    }
    // After a transfer the BYE waits for the NOTIFYs of its progress, a challenged one's
    // answer included, and then queues behind them, so that it never overtakes the final
    // one and the peer learns the transfer's outcome.
    if (notifies_in_flight_ > 0) {
        bye_after_notifies_ = extra_headers;
        return;
    }
    auto* bye = sent_transfer_notify_ ? belle_sip_dialog_create_queued_request(dialog_, "BYE")
                                      : belle_sip_dialog_create_request(dialog_, "BYE");
    if (!bye) {
        // When the stack yields no request, the whole method is queued to run again, so the dialog
        // and the pending NOTIFYs are checked afresh. The headers are captured by copy because the
        // parameter is only a reference.
        queued_.push_back([this, extra_headers] { send_bye(extra_headers); });
        return;
    }
    add_headers(BELLE_SIP_MESSAGE(bye), extra_headers);
    add_header(BELLE_SIP_MESSAGE(bye), Header("User-Agent", ua.user_agent()));
    // The stack ends the dialog on any final answer to a BYE; a challenge must leave it
    // standing for the answered BYE, so with credentials the dialog is ended here.
    if (credentials_) {
        belle_sip_dialog_terminate_on_bye(dialog_, 0);
        ends_dialog_ = true;
    }
    send_in_dialog(bye);
}

}  // namespace corvane::core
