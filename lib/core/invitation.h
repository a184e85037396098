// One INVITE dialog with RFC 3264 offer/answer, re-INVITEs, CANCEL and BYE, and the
// in-dialog REFER of a transfer.
//
// Events, sender the invitation, from the engine thread:
//   SIPInvitationChangedState (prev_state, state, prev_sub_state, sub_state, originator,
//     and when they apply code, reason, method, disconnect_reason, headers, request_uri);
//   SIPInvitationGotSDPUpdate (succeeded, local_sdp, remote_sdp, error);
//   SIPInvitationTransferNewOutgoing, ...DidStart, ...GotNotify (event, body), ...DidEnd,
//     ...DidFail (code, reason).
// States: null, "outgoing", "incoming", "early", "connecting", "connected",
// "disconnecting", "disconnected"; sub-states while connected: "normal",
// "received_proposal", "received_proposal_request".
#pragma once

#include <belle-sip/belle-sip.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/sdp.h"
#include "core/sip.h"
#include "core/ua.h"

namespace corvane::core {

// Offer and answer of one dialog (RFC 3264): what is proposed and what is in force.
class SDPNegotiator {
public:
    std::optional<SDPSession> proposed_local;   // our offer awaiting its answer
    std::optional<SDPSession> proposed_remote;  // the peer's offer awaiting ours
    std::optional<SDPSession> active_local;
    std::optional<SDPSession> active_remote;

    // The error text when the answer does not fit the offer (§6: one line per offered
    // line, same media type at each index); nullopt when it fits.
    static std::optional<std::string> check_answer(const SDPSession& offer, const SDPSession& answer);
    // Completes an exchange; the error text on failure (the proposal is dropped either way).
    std::optional<std::string> local_answer(const SDPSession& answer);
    std::optional<std::string> remote_answer(const SDPSession& answer);
};

class Invitation final : public Object, public TransactionUser, public DialogUser {
public:
    enum class State { Null, Outgoing, Incoming, Early, Connecting, Connected, Disconnecting, Disconnected };
    enum class SubState { None, Normal, ReceivedProposal, ReceivedProposalRequest };

    // An outgoing invitation in the null state; owned by a shared_ptr.
    Invitation();
    ~Invitation() override;

    void send_invite(SIPURI request_uri, FromHeader from_header, ToHeader to_header, RouteHeader route_header,
                     ContactHeader contact_header, std::optional<SDPSession> sdp = std::nullopt,
                     std::optional<Credentials> credentials = std::nullopt, HeaderList extra_headers = {});
    // SIPCoreInvalidStateError when the state allows no response (the peer cancelled).
    void send_response(int code, std::optional<std::string> reason = std::nullopt,
                       std::optional<ContactHeader> contact_header = std::nullopt,
                       std::optional<SDPSession> sdp = std::nullopt, HeaderList extra_headers = {});
    void send_reinvite(std::optional<SDPSession> sdp = std::nullopt, HeaderList extra_headers = {});
    void cancel_reinvite();
    // CANCEL, a final response or BYE as the state requires; without an answer within the
    // time-out the invitation ends locally with the reason "timeout".
    void end(HeaderList extra_headers = {}, std::optional<double> timeout = std::nullopt);
    // An in-dialog REFER; with a dialog id, an attended transfer (Refer-To "?Replaces=").
    void transfer(SIPURI target_uri, std::optional<DialogID> replaced_dialog_id = std::nullopt,
                  HeaderList extra_headers = {});
    // The NOTIFY of an incoming transfer: "SIP/2.0 <code> <reason>".
    void notify_transfer_progress(int code, std::optional<std::string> reason = std::nullopt);

    // Readers, from any thread.
    std::string state() const;  // "" for null
    std::string sub_state() const;
    std::string direction() const;
    std::string transport() const;
    std::optional<SDPSession> proposed_remote_sdp() const;
    std::optional<SDPSession> active_local_sdp() const;
    std::optional<SDPSession> active_remote_sdp() const;
    std::optional<DialogID> dialog_id() const;
    std::optional<FromHeader> local_identity() const;
    std::optional<ToHeader> remote_identity() const;
    std::optional<ContactHeader> local_contact_header() const;
    std::optional<ContactHeader> remote_contact_header() const;
    std::optional<std::pair<std::string, int>> peer_address() const;
    std::optional<std::string> remote_user_agent() const;

    std::string repr() const override;

    // TransactionUser and DialogUser, engine thread.
    void on_response(belle_sip_client_transaction_t* transaction, belle_sip_response_t* response) override;
    void on_local_failure(belle_sip_client_transaction_t* transaction, int code, const std::string& reason) override;
    void on_request(belle_sip_server_transaction_t* transaction, belle_sip_request_t* request) override;
    void on_dialog_terminated() override;

    // The engine-side start of a new incoming INVITE.
    static void incoming(SIPUA& ua, belle_sip_server_transaction_t* transaction, belle_sip_request_t* request);
    bool cancelled_by_peer(belle_sip_server_transaction_t* transaction, belle_sip_request_t* cancel);

private:
    struct Change {
        std::optional<State> state;
        std::optional<SubState> sub_state;
        std::string originator;
        std::optional<int> code;
        std::optional<std::string> reason;
        std::optional<std::string> method;
        std::optional<std::string> disconnect_reason;
        std::optional<Map> headers;
        std::optional<SIPURI> request_uri;
    };
    static std::string state_name(State state);
    static std::string sub_state_name(SubState sub_state);
    std::shared_ptr<Invitation> self();
    void run(std::function<void(Invitation&)> work);

    // invitation.cpp
    void change(Change change);
    void sdp_update(bool succeeded, const std::optional<std::string>& error);
    void learn_dialog(belle_sip_message_t* message);
    void disconnect(const std::string& originator, std::optional<int> code, std::optional<std::string> reason,
                    const std::string& disconnect_reason, std::optional<std::string> method = std::nullopt,
                    std::optional<Map> headers = std::nullopt);
    void teardown();
    void set_sdp_body(belle_sip_message_t* message, const std::optional<SDPSession>& sdp);
    std::optional<SDPSession> read_sdp(belle_sip_message_t* message, std::string* error);

    // invitation_outgoing.cpp
    void start_invite(belle_sip_request_t* request);
    void on_invite_response(belle_sip_client_transaction_t* transaction, belle_sip_response_t* response);
    void send_ack(belle_sip_response_t* response);
    void send_cancel();
    void send_bye(const HeaderList& extra_headers);

    // invitation_incoming.cpp
    void respond_in_engine(int code, const std::optional<std::string>& reason,
                           const std::optional<ContactHeader>& contact, const std::optional<SDPSession>& sdp,
                           const HeaderList& extra_headers);
    void on_ack(belle_sip_request_t* ack);

    // invitation_dialog.cpp
    void reinvite_in_engine(const std::optional<SDPSession>& sdp, const HeaderList& extra_headers);
    void on_reinvite_response(belle_sip_client_transaction_t* transaction, belle_sip_response_t* response);
    void on_peer_request(belle_sip_server_transaction_t* transaction, belle_sip_request_t* request);
    void end_in_engine(const HeaderList& extra_headers, std::optional<double> timeout);
    void refer_in_engine(const SIPURI& target, const std::optional<DialogID>& replaced, const HeaderList& extra);
    void notify_in_engine(int code, const std::optional<std::string>& reason);
    void run_queued();
    // Sends a request of the dialog in a client transaction of its own, reported here.
    belle_sip_client_transaction_t* send_in_dialog(belle_sip_request_t* request);
    // A NOTIFY of ours got its final answer (or none): a BYE that waited for it goes.
    void notify_done();

    mutable std::mutex lock_;  // guards the readers' fields
    State state_ = State::Null;
    SubState sub_state_ = SubState::None;
    std::string direction_;
    std::string transport_;
    SDPNegotiator sdp_;
    std::optional<DialogID> dialog_id_;
    std::optional<FromHeader> local_identity_;
    std::optional<ToHeader> remote_identity_;
    std::optional<ContactHeader> local_contact_;
    std::optional<ContactHeader> remote_contact_;
    std::optional<std::pair<std::string, int>> peer_address_;
    std::optional<std::string> remote_user_agent_;

    // Engine thread only.
    belle_sip_dialog_t* dialog_ = nullptr;
    belle_sip_client_transaction_t* invite_transaction_ = nullptr;
    belle_sip_server_transaction_t* server_transaction_ = nullptr;
    belle_sip_request_t* initial_request_ = nullptr;  // the incoming INVITE, referenced
    belle_sip_client_transaction_t* reinvite_transaction_ = nullptr;
    belle_sip_server_transaction_t* peer_reinvite_ = nullptr;
    belle_sip_client_transaction_t* refer_transaction_ = nullptr;
    belle_sip_server_transaction_t* incoming_refer_ = nullptr;
    std::optional<RouteHeader> route_;
    std::optional<Credentials> credentials_;
    DigestState digest_;
    bool cancel_wanted_ = false;
    bool answered_offer_in_2xx_ = false;  // our offer went in a 2xx: the answer comes in the ACK
    belle_sip_source_t* end_timer_ = nullptr;
    belle_sip_source_t* ack_timer_ = nullptr;
    std::deque<std::function<void()>> queued_;  // requests waiting for a pending INVITE
    HeaderList end_headers_;
    bool refer_subscription_active_ = false;
    int refer_notify_version_ = 0;
    // Set once we have sent a NOTIFY of a transfer's progress: such NOTIFYs wait in the
    // dialog's queue, and a later BYE must wait behind them.
    bool sent_transfer_notify_ = false;
    // Our NOTIFYs still without a final answer (a challenged one counts until its answer
    // is answered), and the headers of a BYE that waits for them.
    int notifies_in_flight_ = 0;
    // Set when our BYE left the dialog's end to us (see send_bye): teardown deletes it.
    bool ends_dialog_ = false;
    std::optional<HeaderList> bye_after_notifies_;
};

}  // namespace corvane::core
