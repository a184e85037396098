// A REFER outside any dialog with its implicit subscription (RFC 3515): the peer's
// progress comes as NOTIFYs of the "refer" package with message/sipfrag bodies.
//
// Events, sender the referral, from the engine thread: SIPReferralDidStart (the REFER
// was accepted), SIPReferralGotNotify (event, body, content_type, headers),
// SIPReferralDidEnd, SIPReferralDidFail (code, reason).
#pragma once

#include "core/event_dialog.h"

namespace corvane::core {

class Referral final : public EventDialog {
public:
    // Owned by a shared_ptr.
    Referral(SIPURI request_uri, FromHeader from_header, ToHeader to_header, ReferToHeader refer_to_header,
             ContactHeader contact_header, RouteHeader route_header,
             std::optional<Credentials> credentials = std::nullopt);

    // SIPCoreError when the REFER cannot be sent.
    void send_refer(std::optional<double> timeout = std::nullopt) { start(std::nullopt, std::nullopt, {}, timeout); }
    // Renews the implicit subscription with another Contact (the network changed);
    // SIPCoreInvalidStateError unless it is active.
    void refresh(ContactHeader contact_header, std::optional<double> timeout = std::nullopt) {
        resubscribe(std::move(contact_header), timeout);
    }
    // Ends the implicit subscription; SIPReferralDidEnd follows.
    void end(std::optional<double> timeout = std::nullopt) { stop(timeout); }

    const ReferToHeader& refer_to_header() const { return refer_to_; }

private:
    const ReferToHeader refer_to_;
};

}  // namespace corvane::core
