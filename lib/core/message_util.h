// Building belle-sip messages from the core's values and reading received ones, private
// to the core. Everything here runs in the engine thread.
#pragma once

#include <belle-sip/belle-sip.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sip.h"
#include "foundation/value.h"

namespace corvane::core {

// A random token of letters and digits: tags, Call-IDs, branches.
std::string random_token(std::size_t length = 16);

// A floating belle-sip header; typed where belle-sip knows the name.
belle_sip_header_t* header_to_belle(const BaseHeader& header);
void add_header(belle_sip_message_t* message, const BaseHeader& header);
void add_headers(belle_sip_message_t* message, const HeaderList& headers);
void set_body(belle_sip_message_t* message, const std::optional<std::string>& content_type,
              const std::optional<std::string>& body);

// The headers of a received message by name, as notification data carries them:
// Contact a list of ContactHeader, Min-Expires an integer, SIP-ETag and Referred-By
// their body text, Content-Type a ContentTypeHeader, From, To, Replaces and Refer-To
// their typed headers, anything else a Header (the last of its name).
Map headers_from_message(belle_sip_message_t* message);
std::vector<ContactHeader> contacts_of(belle_sip_message_t* message);
std::optional<std::string> header_body(belle_sip_message_t* message, const char* name);
// The body as bytes, and the full Content-Type value.
std::optional<std::string> body_of(belle_sip_message_t* message);
std::optional<std::string> content_type_of(belle_sip_message_t* message);

// A request with the core's headers, ready for a client transaction. The Route goes in
// as a loose route unless it names the request URI's own host and port.
belle_sip_request_t* build_request(const std::string& method, const BaseSIPURI& request_uri,
                                   const FromHeader& from, const ToHeader& to,
                                   const std::optional<RouteHeader>& route, const std::string& call_id,
                                   unsigned cseq);
// The URI a request is sent to: the route's, less the "tls_name" parameter.
belle_sip_uri_t* next_hop(const RouteHeader& route);
std::optional<std::string> tls_name_of(const RouteHeader& route);
// The host of a TLS hop whose route knows no server name, and the test for one: the
// connection checks no name and sends no SNI (tls_names.cpp).
std::string unnamed_tls_host(const std::string& address);
bool is_unnamed_tls_host(std::string_view host);

}  // namespace corvane::core
