/*
 * Turns negative GnuTLS status codes into the layer's exceptions. TLS_CALL passes each result to
 * check_status, which returns values of 0 or more and otherwise picks the exception type by code,
 * asking raise_for_alert when the peer ended the session with an alert. Callers depend on the type
 * chosen, as fill_buffer does with MemoryError.
 */
#include "tls/errors.h"

#include <array>
#include <stdexcept>
#include <utility>

namespace corvane::tls {

namespace {

// The GnuTLS layer refuses to run over a GnuTLS older than the one it was written for.
const bool gnutls_version_checked = [] {
    // An exception leaving a static initialiser ends in std::terminate, so an older library stops
    // the program instead of raising something callers could catch.
    if (!gnutls_check_version("3.2.0"))
        throw std::runtime_error("GnuTLS 3.2.0 or later is required");
    return true;
}();

// Functions that report failure with -1 and no status code of their own.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> fixed_messages{{
    {"gnutls_x509_crt_get_activation_time", "cannot get X509 certificate activation time"},
    {"gnutls_x509_crt_get_expiration_time", "cannot get X509 certificate expiration time"},
}};

[[noreturn]] void raise_for_alert(gnutls_session_t session) {
    // Without a session there is no alert to read; -1 matches no case and leads to the general
    // error.
    auto alert = session ? gnutls_alert_get(session) : gnutls_alert_description_t(-1);
    switch (static_cast<int>(alert)) {
        case GNUTLS_A_BAD_CERTIFICATE:
            throw CertificateError("peer rejected our certificate as invalid");
        case GNUTLS_A_UNKNOWN_CA:
            throw CertificateAuthorityError("peer does not trust our certificate authority");
        case GNUTLS_A_INSUFFICIENT_SECURITY:
            throw CertificateSecurityError("peer rejected us on insufficient security");
        case GNUTLS_A_CERTIFICATE_EXPIRED:
            throw CertificateExpiredError("peer rejected our certificate as expired");
        case GNUTLS_A_CERTIFICATE_REVOKED:
            throw CertificateRevokedError("peer rejected our certificate as revoked");
        default:
            throw GNUTLSError(ErrorMessage(GNUTLS_E_FATAL_ALERT_RECEIVED));
    }
}

}  // namespace

ErrorMessage::ErrorMessage(int code) : std::string(gnutls_strerror(code)), code(code) {}

long long ErrorHandler::check_status(long long code, std::string_view function, gnutls_session_t session) {
    (void)gnutls_version_checked;
    // Tested at full width before narrowing to int, so a large result such as a 64-bit time comes
    // back intact.
    if (code >= 0) return code;
    int status = static_cast<int>(code);
    switch (status) {
        case -1:
            // A bare -1 says nothing about the cause, so the function name selects the text; other
            // functions get GnuTLS's description of -1.
            for (auto& [name, message] : fixed_messages)
                if (name == function) throw GNUTLSError(std::string(message));
            throw GNUTLSError(ErrorMessage(-1));
        case GNUTLS_E_AGAIN:
            throw OperationWouldBlock(ErrorMessage(status));
        case GNUTLS_E_INTERRUPTED:
            throw OperationInterrupted(ErrorMessage(status));
        case GNUTLS_E_MEMORY_ERROR:
        // fill_buffer catches this type to retry with the size GnuTLS asked for, so changing it
        // would break that retry.
        case GNUTLS_E_SHORT_MEMORY_BUFFER:
            throw MemoryError(ErrorMessage(status));
        case GNUTLS_E_NO_CERTIFICATE_FOUND:
            throw CertificateSecurityError(ErrorMessage(status));
        case GNUTLS_E_FATAL_ALERT_RECEIVED:
            // Does not fall through to the next case, because raise_for_alert is noreturn and
            // throws on each path.
            raise_for_alert(session);
        case GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE:
            throw RequestedDataNotAvailable(ErrorMessage(status));
        default:
            throw GNUTLSError(ErrorMessage(status));
    }
}

}  // namespace corvane::tls
