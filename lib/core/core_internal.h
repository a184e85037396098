// Entry points between the parts of the core, private to it.
#pragma once

#include <belle-sip/belle-sip.h>

#include "core/ua.h"

namespace corvane::core {

// A new INVITE outside any dialog: a new incoming Invitation (invitation_incoming.cpp).
void handle_incoming_invite(SIPUA& ua, belle_sip_server_transaction_t* transaction, belle_sip_request_t* request);
// A CANCEL matched to the INVITE it cancels.
bool handle_incoming_cancel(SIPUA& ua, belle_sip_server_transaction_t* transaction, belle_sip_request_t* request);
// An out-of-dialog MESSAGE: answered 200 and posted as SIPEngineGotMessage.
void handle_incoming_message(SIPUA& ua, belle_sip_server_transaction_t* transaction, belle_sip_request_t* request);

// A value for notification data from an optional text.
inline Value optional_value(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }
inline Value optional_bytes(const std::optional<std::string>& text) {
    return text ? Value(Bytes(*text)) : Value();
}

}  // namespace corvane::core
