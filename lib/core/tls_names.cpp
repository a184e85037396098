// The TLS server name of a connection whose route names none (a valueless tls_name).
//
// belle-sip takes the name that the server certificate must carry, which is also the
// server name (SNI) of the handshake, from the host of the hop a request goes to; a hop
// always has a host, so every connection would be checked against a name, the route's
// IP address when it knows none. Such a hop names a host under ".invalid" instead (with
// the address as maddr), and the handshake below hands the TLS library no name at all
// for it: the chain is still verified, no name is checked and no SNI is sent. Any other
// name passes unchanged.
#include <dlfcn.h>

#include <bctoolbox/crypto.h>

#include <string_view>

#include "core/message_util.h"

namespace corvane::core {

namespace {
constexpr std::string_view kUnnamedSuffix = ".no-tls-name.invalid";
}

std::string unnamed_tls_host(const std::string& address) { return address + std::string(kUnnamedSuffix); }

bool is_unnamed_tls_host(std::string_view host) {
    return host.size() > kUnnamedSuffix.size() && host.substr(host.size() - kUnnamedSuffix.size()) == kUnnamedSuffix;
}

}  // namespace corvane::core

// Takes the place of bctoolbox's own function, which it calls for every other name. A
// TLS connection of the stack names its server here, in the engine thread.
extern "C" int32_t bctbx_ssl_set_hostname(bctbx_ssl_context_t* ssl_ctx, const char* hostname) {
    using SetHostname = int32_t (*)(bctbx_ssl_context_t*, const char*);
    static const auto library = reinterpret_cast<SetHostname>(dlsym(RTLD_NEXT, "bctbx_ssl_set_hostname"));
    if (!library) return BCTBX_ERROR_UNAVAILABLE_FUNCTION;
    if (hostname && corvane::core::is_unnamed_tls_host(hostname)) hostname = nullptr;
    return library(ssl_ctx, hostname);
}
