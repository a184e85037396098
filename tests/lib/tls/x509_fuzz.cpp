// Certificates arrive from peers: whatever the octets, reading one gives values or a
// clear error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tls/crypto.h"

// Reads the same octets three ways: as a DER certificate, as a PEM one and as a name. A
// corvane::Exception counts as a proper refusal; any other exception escapes and is reported as a
// finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::tls;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    for (auto format : {X509_FMT_DER, X509_FMT_PEM}) {
        // One try block per format, so a refusal as DER still lets the PEM reader have its turn.
        try {
            X509Certificate cert(input, format);
            auto& names = cert.alternative_names();
            (void)names;
            (void)cert.serial_number();
            (void)cert.activation_time();
            (void)cert.expiration_time();
            (void)cert.version();
            (void)cert.has_hostname("host.example.com");
            (void)cert.export_(X509_FMT_DER);
            (void)cert.subject().CN();
            (void)cert.issuer().O();
        } catch (const corvane::Exception&) {
        }
    }
    // The name parser gets the raw input too, since few inputs survive the certificate parser far
    // enough to reach it.
    try {
        X509Name name{std::string(input)};
        (void)name.CN();
    } catch (const corvane::Exception&) {
    }
    return 0;
}
