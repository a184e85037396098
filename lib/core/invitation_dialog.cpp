/*
 * Runs an established dialog: our re-INVITEs, the peer's in-dialog requests, hanging up, and both
 * sides of a transfer. The public calls check the state under lock_ on the caller's thread, or go
 * straight to run(), and the engine-side method then looks at the dialog again, since things may
 * have moved on in between. An offer waits in sdp_ as a proposal until its answer arrives or a
 * rejection drops it, and the result goes out through sdp_update before change reports the state.
 * A re-INVITE or REFER that the dialog cannot take yet goes to queued_, while a NOTIFY uses the
 * stack's own queue.
 */
#include "core/belle_convert.h"
#include "core/core_internal.h"
#include "core/invitation.h"
#include "core/message_util.h"
#include "foundation/format.h"

namespace corvane::core {

// --- our re-INVITE ---------------------------------------------------------------------------

void Invitation::send_reinvite(std::optional<SDPSession> sdp, HeaderList extra_headers) {
    {
        // Sub-state Normal is required because a proposal of the peer still open in this dialog
        // must be answered before we make one of our own.
        std::lock_guard lock(lock_);
        if (state_ != State::Connected || sub_state_ != SubState::Normal)
            throw SIPCoreInvalidStateError(format("Cannot send re-INVITE in %s state", state_name(state_)));
    }
    // Arguments are captured by value: the caller's copies may be gone by the time the engine
    // thread runs the work.
    run([=](Invitation& self) { self.reinvite_in_engine(sdp, extra_headers); });
}

// Without a dialog, or with one of our re-INVITEs still unanswered, the call returns and sends
// nothing. A null sdp sends an INVITE without an offer.
void Invitation::reinvite_in_engine(const std::optional<SDPSession>& sdp, const HeaderList& extra_headers) {
    if (!dialog_ || reinvite_transaction_) return;
    auto* request = belle_sip_dialog_create_request(dialog_, "INVITE");
    if (!request) {
        // Another transaction is pending: the re-INVITE follows it.
        queued_.push_back([this, sdp, extra_headers] { reinvite_in_engine(sdp, extra_headers); });
        return;
    }
    auto* message = BELLE_SIP_MESSAGE(request);
    add_headers(message, extra_headers);
    {
        std::lock_guard lock(lock_);
        if (local_contact_) {
            // The stack's own Contact is removed first, so that the request carries one Contact
            // and it is ours.
            belle_sip_message_remove_header(message, "Contact");
            add_header(message, *local_contact_);
        }
        // Stored before the request leaves, because on_reinvite_response decides by this field
        // whether the 2xx answers an offer of ours.
        sdp_.proposed_local = sdp;
    }
    set_sdp_body(message, sdp);
    // While this pointer is set, a second re-INVITE is not started, a re-INVITE of the peer gets
    // 491, and cancel_reinvite has something to cancel.
    reinvite_transaction_ = send_in_dialog(request);
}

void Invitation::cancel_reinvite() {
    // CANCEL is a transaction of its own. reinvite_transaction_ stays set here, because the
    // re-INVITE still gets its own final response, normally 487, and on_reinvite_response then
    // drops the proposal. If a 2xx crossed the CANCEL, the new session simply takes effect there.
    run([](Invitation& self) {
        SIPUA& ua = SIPUA::here();
        if (!self.reinvite_transaction_) return;
        auto* cancel = belle_sip_client_transaction_create_cancel(self.reinvite_transaction_);
        if (!cancel) return;
        auto* transaction = belle_sip_provider_create_client_transaction(ua.provider(), cancel);
        ua.bind(BELLE_SIP_TRANSACTION(transaction), self.self());
        belle_sip_client_transaction_send_request(transaction);
    });
}

// Settles our re-INVITE. Provisional responses change nothing, a code of 300 or more drops our
// offer and leaves the active descriptions alone, and a 2xx is acknowledged and its SDP matched
// against the offer. The dialog returns to Connected and Normal in both final cases.
void Invitation::on_reinvite_response(belle_sip_client_transaction_t* transaction, belle_sip_response_t* response) {
    int code = belle_sip_response_get_status_code(response);
    if (code < 200) return;
    reinvite_transaction_ = nullptr;
    const char* phrase = belle_sip_response_get_reason_phrase(response);
    std::string reason = phrase ? phrase : "";
    auto* message = BELLE_SIP_MESSAGE(response);
    learn_dialog(message);
    if (code >= 300) {
        // A rejection (491 of a crossing re-INVITE among them) keeps what was in force;
        // no retry is made here.
        {
            std::lock_guard lock(lock_);
            sdp_.proposed_local.reset();
        }
        // With a 488, for example, the listener gets a failed update reading "re-INVITE rejected:
        // 488 ..." and the call goes on with the earlier media.
        sdp_update(false, format("re-INVITE rejected: %d %s", code, reason));
        change({State::Connected, SubState::Normal, "remote", code, reason});
        if (code == 408 || code == 481) disconnect("remote", code, reason, reason);
        return;
    }
    // The ACK goes out before the SDP is examined: a 2xx must be acknowledged even when its answer
    // turns out unusable, or the peer keeps retransmitting it.
    send_ack(response);
    std::string error;
    auto sdp = read_sdp(message, &error);
    std::optional<std::string> failure;
    bool had_offer;
    {
        std::lock_guard lock(lock_);
        // Read before remote_answer, which drops the proposal whether it succeeds or fails;
        // afterwards the field could not tell if we had offered.
        had_offer = sdp_.proposed_local.has_value();
        if (had_offer) {
            if (sdp)
                failure = sdp_.remote_answer(*sdp);
            else {
                sdp_.proposed_local.reset();
                failure = error.empty() ? std::string("the answer carries no SDP") : error;
            }
        }
    }
    // Called after the lock scope has closed, as elsewhere here: lock_ is not recursive, so a
    // callee that took it again would deadlock.
    if (had_offer) sdp_update(!failure, failure);
    change({State::Connected, SubState::Normal, "remote", code, reason});
}

// --- the peer's requests in the dialog --------------------------------------------------------------

void Invitation::on_peer_request(belle_sip_server_transaction_t* transaction, belle_sip_request_t* request) {
    // Dispatches by method. Each branch answers the request at once, except an acceptable
    // re-INVITE, whose transaction is kept open until the application calls send_response.
    SIPUA& ua = SIPUA::here();
    std::string method = belle_sip_request_get_method(request);
    auto* message = BELLE_SIP_MESSAGE(request);
    if (method == "BYE") {
        ua.respond(transaction, request, 200);
        // A BYE can arrive while the initial INVITE is still unanswered. That INVITE gets 487, and
        // clearing the pointer makes a response already on its way to the engine return early in
        // respond_in_engine.
        if (server_transaction_ && initial_request_) {
            ua.respond(server_transaction_, initial_request_, 487);
            server_transaction_ = nullptr;
        }
        disconnect("remote", std::nullopt, std::nullopt, "user request", std::string("BYE"));
        return;
    }
    if (method == "INVITE") {
        State current;
        SubState sub;
        {
            std::lock_guard lock(lock_);
            current = state_;
            sub = sub_state_;
        }
        // Two offers may not overlap in one dialog, so 491 asks the peer to try again later (RFC
        // 3261 14.2). This covers our own pending re-INVITE as well as an earlier one of the peer
        // still waiting for its answer.
        if (current != State::Connected || sub != SubState::Normal || reinvite_transaction_) {
            ua.respond(transaction, request, 491);
            return;
        }
        std::string error;
        auto offer = read_sdp(message, &error);
        // A non-empty error means a body that could not be used. A re-INVITE with no SDP leaves it
        // empty and goes on, as a request for us to make the offer.
        if (!error.empty()) {
            ua.respond(transaction, request, 488, {}, {std::make_shared<WarningHeader>(399, ua.user_agent(), error)});
            return;
        }
        peer_reinvite_ = transaction;
        ua.bind(BELLE_SIP_TRANSACTION(transaction), self());
        {
            std::lock_guard lock(lock_);
            sdp_.proposed_remote = offer;
        }
        learn_dialog(message);
        Map headers;
        auto contacts = headers_from_message(message);
        if (const Value* c = contacts.find("Contact")) headers.insert_or_assign("Contact", *c);
        // ReceivedProposal expects an answer in our 2xx; ReceivedProposalRequest expects our offer
        // there, with the answer following in the ACK.
        change({State::Connected, offer ? SubState::ReceivedProposal : SubState::ReceivedProposalRequest, "remote",
                std::nullopt, std::nullopt, std::string("INVITE"), std::nullopt, headers});
        return;
    }
    if (method == "REFER") {
        auto refer_to = header_body(message, "Refer-To");
        if (!refer_to) {
            ua.respond(transaction, request, 400);
            return;
        }
        // The 202 only accepts the REFER. The NOTIFY with 100 follows at once because the
        // referring side expects an immediate first report (RFC 3515); later ones come from
        // notify_transfer_progress.
        ua.respond(transaction, request, 202);
        incoming_refer_ = nullptr;
        refer_notify_version_ = 0;
        notify_in_engine(100, std::nullopt);
        Map headers = headers_from_message(message);
        Map data{{"headers", Value(headers)}};
        ua.post_event("SIPInvitationTransferNewIncoming", self(), data);
        ua.post_event("SIPInvitationTransferDidStart", self());
        return;
    }
    if (method == "NOTIFY") {
        ua.respond(transaction, request, 200);
        auto event = header_body(message, "Event");
        // Parameters are cut off: "refer;id=2" gives "refer". Without a semicolon find returns
        // npos and substr keeps the whole value.
        std::string package = event ? event->substr(0, event->find(';')) : "";
        auto body = body_of(message);
        ua.post_event("SIPInvitationTransferGotNotify", self(),
                      {{"event", Value(package)}, {"body", optional_bytes(body)}});
        auto state = header_body(message, "Subscription-State").value_or("");
        // A prefix test, since parameters such as ";reason=noresource" may follow. The flag is
        // cleared before posting, so a repeated terminated NOTIFY does not report the outcome
        // twice.
        if (state.rfind("terminated", 0) == 0 && refer_subscription_active_) {
            refer_subscription_active_ = false;
            auto status = body ? match_sipfrag(*body) : std::nullopt;
            // The last sipfrag decides the outcome: a status of 486 posts DidFail with that code,
            // while one below 300, or no readable status, posts DidEnd.
            if (status && status->code >= 300)
                ua.post_event("SIPInvitationTransferDidFail", self(),
                              {{"code", Value(status->code)}, {"reason", Value(status->reason)}});
            else
                ua.post_event("SIPInvitationTransferDidEnd", self());
        }
        return;
    }
    if (method == "OPTIONS" || method == "INFO" || method == "UPDATE") {
        ua.respond(transaction, request, method == "UPDATE" ? 501 : 200);
        return;
    }
    ua.respond(transaction, request, 405);
}

// --- ending --------------------------------------------------------------------------------------

void Invitation::end(HeaderList extra_headers, std::optional<double> timeout) {
    {
        std::lock_guard lock(lock_);
        // Nothing has been sent yet, so there is no peer to tell; the state is set directly and no
        // event is posted.
        if (state_ == State::Null) {
            state_ = State::Disconnected;
            return;
        }
        if (state_ == State::Disconnecting || state_ == State::Disconnected) return;
    }
    run([=](Invitation& self) { self.end_in_engine(extra_headers, timeout); });
}

// Picks the message by how far the call has got: 603 for an incoming call not yet accepted, CANCEL
// for an outgoing one without a final answer, BYE for a connecting or connected one.
void Invitation::end_in_engine(const HeaderList& extra_headers, std::optional<double> timeout) {
    SIPUA& ua = SIPUA::here();
    State current;
    {
        std::lock_guard lock(lock_);
        current = state_;
    }
    // Checked again on the engine thread: the peer may have ended the call after end() looked at
    // the state.
    if (current == State::Disconnecting || current == State::Disconnected || current == State::Null) return;
    end_headers_ = extra_headers;
    if (timeout) {
        std::weak_ptr<Invitation> weak = self();
        // The timer counts in milliseconds, so a timeout of 1.5 becomes 1500. It holds a weak
        // pointer in order not to keep a finished invitation alive.
        end_timer_ = ua.add_timer(static_cast<unsigned>(*timeout * 1000), [weak] {
            if (auto s = weak.lock()) {
                SIPUA::here().cancel_timer(s->end_timer_);
                s->disconnect("local", 408, std::string("Request Timeout"), "timeout");
            }
            return false;
        });
    }
    // Disconnecting is skipped here, because respond_in_engine goes straight to disconnect for a
    // final code of 300 or more.
    if (direction_ == "incoming" && (current == State::Incoming || current == State::Early)) {
        respond_in_engine(603, std::nullopt, std::nullopt, std::nullopt, extra_headers);
        return;
    }
    change({State::Disconnecting, std::nullopt, "local"});
    if (current == State::Outgoing || current == State::Early) {
        send_cancel();
    } else {
        send_bye(extra_headers);
    }
}

// --- transfer ------------------------------------------------------------------------------------

void Invitation::transfer(SIPURI target_uri, std::optional<DialogID> replaced_dialog_id, HeaderList extra_headers) {
    {
        // Unlike send_reinvite, the sub-state does not matter: a REFER carries no offer and may go
        // out while a proposal is open.
        std::lock_guard lock(lock_);
        if (state_ != State::Connected)
            throw SIPCoreInvalidStateError(format("Cannot transfer in %s state", state_name(state_)));
    }
    run([=](Invitation& self) { self.refer_in_engine(target_uri, replaced_dialog_id, extra_headers); });
}

void Invitation::refer_in_engine(const SIPURI& target, const std::optional<DialogID>& replaced,
                                 const HeaderList& extra) {
    SIPUA& ua = SIPUA::here();
    if (!dialog_) return;
    auto* request = belle_sip_dialog_create_request(dialog_, "REFER");
    if (!request) {
        queued_.push_back([this, target, replaced, extra] { refer_in_engine(target, replaced, extra); });
        return;
    }
    SIPURI uri = target;
    if (replaced) {
        std::string remote;
        // The remote tag is a variant of plain string and OptionalTag; both are reduced to text
        // for the Replaces header.
        if (auto* s = std::get_if<std::string>(&replaced->remote_tag)) remote = *s;
        if (auto* o = std::get_if<OptionalTag>(&replaced->remote_tag)) remote = o->text;
        // The Replaces header rides in the Refer-To URI (RFC 3891 7); the URI escapes it.
        uri.headers().insert_or_assign("Replaces", ReplacesHeader(replaced->call_id, replaced->local_tag, remote).body());
    }
    auto* message = BELLE_SIP_MESSAGE(request);
    add_header(message, ReferToHeader(uri.str()));
    {
        std::lock_guard lock(lock_);
        if (local_identity_) add_header(message, Header("Referred-By", "<" + local_identity_->uri.str() + ">"));
    }
    add_headers(message, extra);
    refer_transaction_ = send_in_dialog(request);
    ua.post_event("SIPInvitationTransferNewOutgoing", self(), {{"refer_to", Value(uri.str())}});
}

void Invitation::notify_transfer_progress(int code, std::optional<std::string> reason) {
    run([=](Invitation& self) {
        // Codes below 200 only send the NOTIFY. A final one also closes the transfer for our own
        // listeners: 200 posts DidEnd, 486 posts DidFail with 486 and the given or standard
        // reason.
        self.notify_in_engine(code, reason);
        if (code >= 200) {
            if (code < 300)
                SIPUA::here().post_event("SIPInvitationTransferDidEnd", self.self());
            else
                SIPUA::here().post_event("SIPInvitationTransferDidFail", self.self(),
                                         {{"code", Value(code)}, {"reason", Value(reason.value_or(sip_status_message(code)))}});
        }
    });
}

void Invitation::notify_in_engine(int code, const std::optional<std::string>& reason) {
    if (!dialog_) return;
    // A queued request waits inside the dialog when another transaction is pending, so several
    // progress reports keep their order without passing through queued_.
    auto* request = belle_sip_dialog_create_queued_request(dialog_, "NOTIFY");
    if (!request) return;
    sent_transfer_notify_ = true;
    auto* message = BELLE_SIP_MESSAGE(request);
    add_header(message, Header("Event", "refer"));
    // Any final code closes the subscription with the same NOTIFY that reports it: 180 sends
    // "active;expires=60", 200 sends "terminated;reason=noresource".
    add_header(message, Header("Subscription-State", code < 200 ? "active;expires=60" : "terminated;reason=noresource"));
    set_body(message, std::string("message/sipfrag;version=2.0"),
             format("SIP/2.0 %d %s\r\n", code, reason.value_or(sip_status_message(code))));
    send_in_dialog(request);
    ++notifies_in_flight_;
}

}  // namespace corvane::core
