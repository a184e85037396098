// Conversions between the core's SIP values and belle-sip's objects, private to the core.
#pragma once

#include <belle-sip/belle-sip.h>

#include <string>

#include "core/sip.h"

namespace corvane::core {

SIPURI uri_from_belle(const belle_sip_uri_t* uri);
// A floating belle-sip URI; the caller's message or header takes it.
belle_sip_uri_t* uri_to_belle(const BaseSIPURI& uri);
SIPParameters parameters_from_belle(const belle_sip_parameters_t* parameters);
void address_from_belle(const belle_sip_header_address_t* address, SIPURI& uri,
                        std::optional<std::string>& display_name, SIPParameters& parameters);
// The parameters as written after a URI or header value: ";a=1;b".
std::string print_parameters(const SIPParameters& parameters, char first = ';', char separator = ';');

}  // namespace corvane::core
