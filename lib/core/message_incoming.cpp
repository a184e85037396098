#include "core/belle_convert.h"
#include "core/core_internal.h"
#include "core/message_util.h"

namespace corvane::core {

// The core answers an out-of-dialog MESSAGE at once and hands it on; the messaging
// layer deals with it later in its own thread.
void handle_incoming_message(SIPUA& ua, belle_sip_server_transaction_t* transaction, belle_sip_request_t* request) {
    auto* message = BELLE_SIP_MESSAGE(request);
    ua.respond(transaction, request, 200);
    Map headers = headers_from_message(message);
    auto content_type = content_type_of(message);
    Value from_header;
    if (const Value* from = headers.find("From")) from_header = *from;
    ua.post_event("SIPEngineGotMessage", ObjectRef(),
                  {{"request_uri", Value(std::make_shared<const SIPURI>(uri_from_belle(belle_sip_request_get_uri(request))))},
                   {"from_header", from_header},
                   {"headers", Value(headers)},
                   {"content_type", optional_value(content_type)},
                   {"body", Value(Bytes(body_of(message).value_or("")))}});
}

}  // namespace corvane::core
