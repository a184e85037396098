/*
 * Checks the core's interface revision and builds version texts; a revision of 209 throws "Wrong
 * SIP core revision 209 (expected 210)".
 */
#include "core/version.h"

#include <belle-sip/belle-sip.h>

#include "core/errors.h"
#include "foundation/format.h"

namespace corvane::core {

void check_core_revision(int revision) {
    if (revision != EXPECTED_CORE_REVISION)
        throw SIPCoreError(format("Wrong SIP core revision %d (expected %d)", revision, EXPECTED_CORE_REVISION));
}

std::string library_version() { return CORVANE_LIBRARY_VERSION; }

std::string stack_version() { return belle_sip_version_to_string(); }

// Library version 0.1.0 gives "corvane-0.1.0-bellesip-" followed by the stack's version.
std::string default_user_agent() { return format("corvane-%s-bellesip-%s", library_version(), stack_version()); }

}  // namespace corvane::core
