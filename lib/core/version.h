// The core's interface revision and the versions that name it.
#pragma once

#include <string>

namespace corvane::core {

// The interface revision that the rest of the library is written against.
inline constexpr int CORE_REVISION = 210;
inline constexpr int EXPECTED_CORE_REVISION = 210;

// SIPCoreError "Wrong SIP core revision %d (expected %d)" unless the revision is the
// expected one; the library refuses to load then.
void check_core_revision(int revision = CORE_REVISION);

// The library's version ("0.1.0").
std::string library_version();
// belle-sip's version, as the stack reports it.
std::string stack_version();
// "corvane-%s-bellesip-%s": the default user agent.
std::string default_user_agent();

}  // namespace corvane::core
