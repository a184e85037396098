/*
 * Handles the called side of an INVITE: creating the invitation, answering it, and following it to
 * the ACK or a CANCEL. incoming() builds the object around the server transaction and registers it
 * by Via branch, so that handle_incoming_cancel can find it. send_response checks the state on the
 * caller's thread and respond_in_engine sends the answer, for the first INVITE and for a re-INVITE
 * alike. After a 2xx to the first INVITE the call is Connecting until on_ack makes it Connected or
 * the ACK timer ends it. The transaction pointers show what is still unanswered, and they are
 * cleared once a final response is chosen.
 */
#include <map>

#include "core/belle_convert.h"
#include "core/core_internal.h"
#include "core/invitation.h"
#include "core/message_util.h"
#include "foundation/format.h"

namespace corvane::core {

namespace {
// Incoming INVITEs by the branch of their top Via: a CANCEL carries the same branch
// (RFC 3261 9.2) and no dialog of its own. Engine thread only.
std::map<std::string, std::weak_ptr<Invitation>>& invites_by_branch() {
    // Allocated once and not deleted, so no destructor runs on it at exit. The weak pointers keep
    // the table from extending an invitation's life.
    static auto* m = new std::map<std::string, std::weak_ptr<Invitation>>();
    return *m;
}

// Gives an empty string when the request has no Via or the Via has no branch.
std::string branch_of(belle_sip_request_t* request) {
    auto* via = belle_sip_message_get_header_by_type(request, belle_sip_header_via_t);
    const char* branch = via ? belle_sip_header_via_get_branch(via) : nullptr;
    return branch ? branch : "";
}
}  // namespace

// Refuses a bad offer with 488, then sets up dialog, bindings and identities before the Incoming
// state is reported, so a listener reacting to that event can already read them and respond. An
// INVITE without SDP is accepted: proposed_remote stays empty and our 2xx will carry the offer.
void Invitation::incoming(SIPUA& ua, belle_sip_server_transaction_t* transaction, belle_sip_request_t* request) {
    auto* message = BELLE_SIP_MESSAGE(request);
    std::string error;
    auto invitation = std::make_shared<Invitation>();
    auto offer = invitation->read_sdp(message, &error);
    if (!error.empty()) {
        // A malformed offer is refused before any session exists.
        ua.respond(transaction, request, 488, {}, {std::make_shared<WarningHeader>(399, ua.user_agent(), error)});
        return;
    }
    invitation->server_transaction_ = transaction;
    // A reference is taken because the request is needed after this call returns: for a 487 on
    // CANCEL or BYE, and for its branch when the table entry is erased.
    invitation->initial_request_ = BELLE_SIP_REQUEST(belle_sip_object_ref(request));
    invitation->dialog_ = belle_sip_provider_create_dialog(ua.provider(), BELLE_SIP_TRANSACTION(transaction));
    if (!invitation->dialog_) {
        ua.respond(transaction, request, 500);
        return;
    }
    ua.bind(invitation->dialog_, invitation);
    ua.bind(BELLE_SIP_TRANSACTION(transaction), invitation);
    // Registered before the event goes out, so a CANCEL that follows quickly finds its invitation.
    invites_by_branch()[branch_of(request)] = invitation;
    auto* uri = belle_sip_request_get_uri(request);
    std::string transport = "udp";
    if (auto* via = belle_sip_message_get_header_by_type(request, belle_sip_header_via_t)) {
        const char* t = belle_sip_header_via_get_transport_lowercase(via);
        if (t) transport = t;
    }
    {
        std::lock_guard lock(invitation->lock_);
        invitation->direction_ = "incoming";
        invitation->transport_ = transport;
        invitation->sdp_.proposed_remote = offer;
        auto* from = belle_sip_message_get_header_by_type(request, belle_sip_header_from_t);
        auto* to = belle_sip_message_get_header_by_type(request, belle_sip_header_to_t);
        // The roles are swapped: the INVITE's From is the peer and becomes our To, and its To is
        // us and becomes our From, as in the requests we send ourselves. The "invalid" URIs are
        // placeholders to be filled in below.
        ToHeader remote(SIPURI("invalid"));
        FromHeader local(SIPURI("invalid"));
        address_from_belle(BELLE_SIP_HEADER_ADDRESS(from), remote.uri, remote.display_name, remote.parameters);
        address_from_belle(BELLE_SIP_HEADER_ADDRESS(to), local.uri, local.display_name, local.parameters);
        invitation->remote_identity_ = remote;
        invitation->local_identity_ = local;
        // Our Contact for the answer: the address and port the INVITE reached.
        int port = transport == "tcp" ? ua.tcp_port().value_or(0) : ua.udp_port().value_or(0);
        SIPURI contact(local.uri.user(), "127.0.0.1", port);
        if (auto* received = belle_sip_message_get_header_by_type(request, belle_sip_header_via_t)) {
            (void)received;
        }
        // The loopback host is a placeholder too; it is replaced by the host of the request URI,
        // the one the peer used to reach us.
        contact.set_host(uri_from_belle(uri).host());
        if (transport != "udp") contact.parameters().insert_or_assign("transport", transport);
        invitation->local_contact_ = ContactHeader(contact);
        if (auto* via = belle_sip_message_get_header_by_type(request, belle_sip_header_via_t)) {
            const char* host = belle_sip_header_via_get_received(via);
            if (!host) host = belle_sip_header_via_get_host(via);
            int rport = belle_sip_header_via_get_rport(via);
            int vport = belle_sip_header_via_get_port(via);
            // What the network showed is preferred to what the peer wrote: received before the Via
            // host, rport before the Via port. With rport 40000 and port 5062 the result is 40000,
            // with port alone 5062, and with neither the SIP default 5060.
            invitation->peer_address_ = std::pair(std::string(host ? host : ""), rport > 0 ? rport : (vport > 0 ? vport : 5060));
        }
    }
    invitation->learn_dialog(message);
    invitation->change({State::Incoming, std::nullopt, "remote", std::nullopt, std::nullopt, std::string("INVITE"),
                        std::nullopt, headers_from_message(message), uri_from_belle(uri)});
}

// False means that no live invitation matches the branch and that the CANCEL has not been answered
// here. The locked pointer keeps the invitation alive while cancelled_by_peer erases its table
// entry.
bool handle_incoming_cancel(SIPUA& ua, belle_sip_server_transaction_t* transaction, belle_sip_request_t* request) {
    auto it = invites_by_branch().find(branch_of(request));
    if (it == invites_by_branch().end()) return false;
    auto invitation = it->second.lock();
    if (!invitation) return false;
    return invitation->cancelled_by_peer(transaction, request);
}

// The CANCEL gets its own 200 first, whether or not there is still something to cancel; the INVITE
// it refers to is then answered separately with 487 (RFC 3261 9.2). If our final response has
// already gone, neither branch applies and the call stays as it was.
bool Invitation::cancelled_by_peer(belle_sip_server_transaction_t* transaction, belle_sip_request_t* cancel) {
    SIPUA& ua = SIPUA::here();
    ua.respond(transaction, cancel, 200);
    State current;
    SubState sub;
    {
        std::lock_guard lock(lock_);
        current = state_;
        sub = sub_state_;
    }
    std::optional<std::string> reason_text;
    // The text of the peer's Reason header, when it parses, becomes the disconnect reason;
    // otherwise "Request Terminated" is used.
    if (auto body = header_body(BELLE_SIP_MESSAGE(cancel), "Reason"))
        if (auto reason = ReasonHeader::parse(*body)) reason_text = reason->text;
    if ((current == State::Incoming || current == State::Early) && server_transaction_ && initial_request_) {
        ua.respond(server_transaction_, initial_request_, 487);
        // Cleared so that a send_response already queued for the engine finds no transaction and
        // returns instead of answering the INVITE twice.
        server_transaction_ = nullptr;
        invites_by_branch().erase(branch_of(initial_request_));
        disconnect("remote", 487, std::string("Request Terminated"), reason_text.value_or("Request Terminated"),
                   std::string("CANCEL"));
    } else if (current == State::Connected && sub != SubState::Normal && peer_reinvite_) {
        // The peer withdrew its re-INVITE: 487 to it, and the dialog is back to normal.
        auto* request = belle_sip_transaction_get_request(BELLE_SIP_TRANSACTION(peer_reinvite_));
        ua.respond(peer_reinvite_, request, 487);
        peer_reinvite_ = nullptr;
        {
            std::lock_guard lock(lock_);
            // Only the proposal goes; the active descriptions stay in force.
            sdp_.proposed_remote.reset();
        }
        change({State::Connected, SubState::Normal, "local", 487, std::string("Request Terminated")});
    }
    return true;
}

void Invitation::send_response(int code, std::optional<std::string> reason, std::optional<ContactHeader> contact,
                               std::optional<SDPSession> sdp, HeaderList extra_headers) {
    {
        std::lock_guard lock(lock_);
        // Two situations allow a response: a first INVITE without a final answer, and a connected
        // call with an open proposal. A further response after a final one therefore throws once
        // the state has moved on.
        bool initial = direction_ == "incoming" && (state_ == State::Incoming || state_ == State::Early);
        bool proposal = state_ == State::Connected && sub_state_ != SubState::Normal;
        if (!initial && !proposal)
            throw SIPCoreInvalidStateError(format("Cannot send a response in %s state", state_name(state_)));
        if (code < 100 || code > 699) throw SIPCoreError(format("Invalid response code: %d", code));
    }
    run([=](Invitation& self) { self.respond_in_engine(code, reason, contact, sdp, extra_headers); });
}

// Builds and sends one response, then moves the state to match. Provisional codes keep the
// transaction, codes of 300 and above refuse, and a 2xx settles the offer and answer.
// end_in_engine also comes through here to decline a call.
void Invitation::respond_in_engine(int code, const std::optional<std::string>& reason,
                                   const std::optional<ContactHeader>& contact, const std::optional<SDPSession>& sdp,
                                   const HeaderList& extra_headers) {
    SIPUA& ua = SIPUA::here();
    State current;
    SubState sub;
    {
        std::lock_guard lock(lock_);
        current = state_;
        sub = sub_state_;
        if (contact) local_contact_ = contact;
    }
    // A connected call can only be answering a re-INVITE, so the state alone selects the
    // transaction.
    bool proposal = current == State::Connected;
    belle_sip_server_transaction_t* transaction = proposal ? peer_reinvite_ : server_transaction_;
    if (!transaction) return;  // cancelled meanwhile: the disconnection was reported
    auto* request = belle_sip_transaction_get_request(BELLE_SIP_TRANSACTION(transaction));
    auto* response = belle_sip_response_create_from_request(request, code);
    std::string phrase = reason.value_or(sip_status_message(code));
    if (!phrase.empty()) belle_sip_response_set_reason_phrase(response, phrase.c_str());
    auto* message = BELLE_SIP_MESSAGE(response);
    add_headers(message, extra_headers);
    if (code >= 200 && code < 300) {
        // A 2xx needs our Contact, since the peer sends its ACK and later requests to that
        // address.
        std::lock_guard lock(lock_);
        if (local_contact_) add_header(message, *local_contact_);
    }
    if (code >= 180 && code < 300) add_header(message, Header("Server", ua.user_agent()));
    if (code >= 200 && code < 300) set_sdp_body(message, sdp);
    // A final response uses up the transaction. The pointer and the table entry go before it is
    // sent, so a late CANCEL finds nothing to end; the local variable still holds the transaction
    // for the send below.
    if (code >= 200) {
        if (proposal)
            peer_reinvite_ = nullptr;
        else {
            server_transaction_ = nullptr;
            invites_by_branch().erase(branch_of(initial_request_));
        }
    }
    belle_sip_server_transaction_send_response(transaction, response);
    if (code < 200) {
        // A 100 leaves the state at Incoming, while 180 moves it to Early. Provisional answers to
        // a re-INVITE cause no state change.
        if (!proposal && code > 100) change({State::Early, std::nullopt, "local", code, phrase});
        return;
    }
    if (code >= 300) {
        // Refusing a re-INVITE drops the proposal and the call continues; refusing the first
        // INVITE ends the invitation.
        if (proposal) {
            {
                std::lock_guard lock(lock_);
                sdp_.proposed_remote.reset();
            }
            change({State::Connected, SubState::Normal, "local", code, phrase});
        } else {
            disconnect("local", code, phrase, phrase);
        }
        return;
    }
    // 2xx: our answer to the peer's offer, or our offer when it made none.
    bool had_offer;
    {
        std::lock_guard lock(lock_);
        // Noted before local_answer, which drops the proposal. When the peer made no offer, our
        // SDP is itself the offer and is stored to await the answer.
        had_offer = sdp_.proposed_remote.has_value();
        if (!had_offer) sdp_.proposed_local = sdp;
    }
    // Tells on_ack to look for an answer in the ACK. It stays false when we have just answered the
    // peer's offer, since that exchange is already complete.
    answered_offer_in_2xx_ = !had_offer && sdp.has_value();
    if (had_offer) {
        std::optional<std::string> failure;
        {
            std::lock_guard lock(lock_);
            if (sdp)
                failure = sdp_.local_answer(*sdp);
            else {
                sdp_.proposed_remote.reset();
                failure = std::string("the answer carries no SDP");
            }
        }
        // Reported before the state change below, so listeners learn the outcome of the media
        // negotiation first.
        sdp_update(!failure, failure);
    }
    if (proposal) {
        (void)sub;
        // A re-INVITE goes back to Normal without waiting for its ACK; if we made the offer,
        // on_ack still completes it.
        change({State::Connected, SubState::Normal, "local", code, phrase});
        return;
    }
    change({State::Connecting, std::nullopt, "local", code, phrase});
    // The stack retransmits the 2xx until the ACK; without one by 64*T1 the call is over.
    std::weak_ptr<Invitation> weak = self();
    const Value* t1 = ua.options().find("sip_t1");
    // In milliseconds: the default T1 of 500 gives 64 * 500 = 32000, or 32 seconds.
    unsigned wait = 64 * static_cast<unsigned>(t1 && !t1->is_none() ? t1->as_int() : 500);
    ack_timer_ = ua.add_timer(wait, [weak] {
        if (auto s = weak.lock()) {
            SIPUA::here().cancel_timer(s->ack_timer_);
            // The peer may believe the call is up, so it gets a BYE with the cause before the
            // invitation is closed locally.
            s->send_bye({std::make_shared<ReasonHeader>("SIP", 500, std::string("Missing ACK"))});
            s->disconnect("local", std::nullopt, std::nullopt, "missing ACK");
        }
        return false;
    });
}

// Ends the wait started by the 2xx, completes an offer we made in it, and confirms a new call. The
// ACK of a re-INVITE comes here too; the state is then already Connected and only the SDP part and
// the queue matter.
void Invitation::on_ack(belle_sip_request_t* ack) {
    SIPUA& ua = SIPUA::here();
    ua.cancel_timer(ack_timer_);
    auto* message = BELLE_SIP_MESSAGE(ack);
    State current;
    {
        std::lock_guard lock(lock_);
        current = state_;
    }
    if (answered_offer_in_2xx_) {
        // Reset first, so that a repeated ACK is not taken for a second answer.
        answered_offer_in_2xx_ = false;
        std::string error;
        auto sdp = read_sdp(message, &error);
        std::optional<std::string> failure;
        {
            std::lock_guard lock(lock_);
            if (sdp)
                failure = sdp_.remote_answer(*sdp);
            else {
                // An ACK without a usable answer leaves our offer open, so it is dropped and a
                // failed update is reported; the call itself still becomes Connected.
                sdp_.proposed_local.reset();
                failure = error.empty() ? std::string("the ACK carries no answer") : error;
            }
        }
        sdp_update(!failure, failure);
    }
    if (current == State::Connecting) {
        learn_dialog(message);
        change({State::Connected, SubState::Normal, "remote", std::nullopt, std::nullopt, std::string("ACK")});
    }
    // With the INVITE finished, the re-INVITEs and REFERs that the dialog refused while it was
    // pending can be tried again. This comes after the state change, so they start from a
    // connected call.
    run_queued();
}

}  // namespace corvane::core
