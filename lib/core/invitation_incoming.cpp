#include "core/core_internal.h"

namespace corvane::core {

void handle_incoming_invite(SIPUA& ua, belle_sip_server_transaction_t* transaction, belle_sip_request_t* request) {
    ua.respond(transaction, request, 480);
}

bool handle_incoming_cancel(SIPUA&, belle_sip_server_transaction_t*, belle_sip_request_t*) { return false; }

}  // namespace corvane::core
