// Fuzz entry point over what the core parses from the network: SIP URIs, header bodies,
// whole messages read into notification data, SDP and sipfrag status lines.
#include <cstdint>
#include <string>

#include "core/belle_util.h"
#include "core/message_util.h"
#include "core/sdp.h"
#include "core/sip.h"

using namespace corvane::core;

namespace {
template <class F>
void guarded(F&& parse) {
    try {
        parse();
    } catch (const SIPCoreError&) {
        // Refused cleanly: what bad input must get.
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (bctbx_set_log_level_mask(BELLE_SIP_LOG_DOMAIN, 0), true);
    (void)quiet;
    std::string text(reinterpret_cast<const char*>(data), size);
    guarded([&] {
        SIPURI uri = SIPURI::parse(text);
        // What we print from a parsed URI parses again to the same URI.
        SIPURI again = SIPURI::parse(uri.str());
        if (again.host() != uri.host() || again.port() != uri.port()) __builtin_trap();
        (void)uri.matches(text);
    });
    guarded([&] { (void)FromHeader::parse(text).tag(); });
    guarded([&] { (void)ContactHeader::parse(text).expires(); });
    guarded([&] { (void)ReplacesHeader::parse(text).body(); });
    guarded([&] { (void)ReferToHeader::parse(text).body(); });
    guarded([&] { (void)ReasonHeader::parse(text); });
    guarded([&] { (void)match_sipfrag(text); });
    guarded([&] {
        SDPSession sdp = SDPSession::parse(text);
        for (const auto& m : sdp.media) (void)m.codec_list();
        SDPSession::parse(sdp.print());
    });
    {
        ObjectPool pool;
        if (auto* message = belle_sip_message_parse(text.c_str())) {
            BelleRef<belle_sip_message_t> hold(message);
            guarded([&] {
                (void)headers_from_message(message);
                (void)contacts_of(message);
                (void)body_of(message);
            });
        }
    }
    return 0;
}
