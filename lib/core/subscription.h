// A SUBSCRIBE dialog that the core refreshes before it expires.
//
// Events, sender the subscription, from the engine thread: SIPSubscriptionDidStart;
// SIPSubscriptionGotNotify (body bytes or null, content_type, headers, event);
// SIPSubscriptionDidEnd; SIPSubscriptionDidFail (code, reason, min_expires). A NOTIFY
// that comes before the answer to the SUBSCRIBE is delivered all the same. A final NOTIFY
// whose reason is rejected, noresource or giveup, and a NOTIFY of a content type that the
// package does not take, fail with the local code 1400 (not worth retrying for a while).
#pragma once

#include "core/event_dialog.h"

namespace corvane::core {

class Subscription final : public EventDialog {
public:
    // Owned by a shared_ptr. `refresh`: the duration asked for, in seconds.
    Subscription(SIPURI request_uri, FromHeader from_header, ToHeader to_header, ContactHeader contact_header,
                 std::string event, RouteHeader route_header, std::optional<Credentials> credentials = std::nullopt,
                 int refresh = 600);

    // SIPCoreError when it cannot be sent (already subscribed, the engine not running).
    void subscribe(std::optional<std::string> body = std::nullopt,
                   std::optional<std::string> content_type = std::nullopt, HeaderList extra_headers = {},
                   std::optional<double> timeout = std::nullopt) {
        start(std::move(body), std::move(content_type), std::move(extra_headers), timeout);
    }
    // SIPCoreError when it cannot be sent; SIPSubscriptionDidEnd follows within about the
    // time-out.
    void end(std::optional<double> timeout = std::nullopt) { stop(timeout); }
};

}  // namespace corvane::core
