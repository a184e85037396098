// The exception tree of the TLS layer and the one check that turns GnuTLS status
// codes into results or exceptions.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <string_view>

#include "foundation/errors.h"

namespace corvane::tls {

class X509Certificate;
class TLSContext;

// Any error of the TLS layer.
CORVANE_DECLARE_EXCEPTION(Error, Exception);

// GnuTLS ran out of memory, or a buffer handed to it was too short (it then wrote the
// size it needs into the size argument). Deliberately not a GNUTLSError.
CORVANE_DECLARE_EXCEPTION(MemoryError, Exception);

// GnuTLS's description of a status code, carrying the code.
class ErrorMessage : public std::string {
public:
    explicit ErrorMessage(int code);
    int code;
};

// A failed GnuTLS operation. The message is GnuTLS's description of the status code,
// or a fixed text; code() is the status (0 for a fixed text).
class GNUTLSError : public Error {
public:
    explicit GNUTLSError(std::string message) : Error(std::move(message)) {}
    explicit GNUTLSError(const ErrorMessage& message) : Error(message), code_(message.code) {}
    int code() const noexcept { return code_; }
    const char* type_name() const noexcept override { return "GNUTLSError"; }

private:
    int code_ = 0;
};

// A non-blocking operation must be repeated once the socket is ready.
CORVANE_DECLARE_EXCEPTION(OperationWouldBlock, GNUTLSError);
// The operation must be repeated at once.
CORVANE_DECLARE_EXCEPTION(OperationInterrupted, GNUTLSError);
// The end of an enumeration (alternative names, indicated server names).
CORVANE_DECLARE_EXCEPTION(RequestedDataNotAvailable, GNUTLSError);

// A certificate was refused, by this side (then `certificate` and `context` say which
// and where) or by the peer (through an alert; both absent).
class CertificateError : public GNUTLSError {
public:
    explicit CertificateError(std::string error, std::shared_ptr<X509Certificate> certificate = nullptr,
                              std::shared_ptr<TLSContext> context = nullptr)
        : GNUTLSError(error), error(std::move(error)), certificate(std::move(certificate)),
          context(std::move(context)) {}
    const char* type_name() const noexcept override { return "CertificateError"; }

    std::string error;
    std::shared_ptr<X509Certificate> certificate;
    std::shared_ptr<TLSContext> context;
};

// The issuer is unknown or no authority, or the peer does not trust ours.
CORVANE_DECLARE_EXCEPTION(CertificateAuthorityError, CertificateError);
// An insecure algorithm, a missing certificate, or a peer that refused us on security grounds.
CORVANE_DECLARE_EXCEPTION(CertificateSecurityError, CertificateError);
// Outside the validity period, or the peer called ours expired.
CORVANE_DECLARE_EXCEPTION(CertificateExpiredError, CertificateError);
// Revoked by a revocation list, or the peer called ours revoked.
CORVANE_DECLARE_EXCEPTION(CertificateRevokedError, CertificateError);

class ErrorHandler {
public:
    // Returns a code of 0 or more unchanged and raises the matching exception for a
    // negative one. `function` names the GnuTLS call; `session` is the session the call
    // was made on, if any, whose last alert explains GNUTLS_E_FATAL_ALERT_RECEIVED.
    static long long check_status(long long code, std::string_view function, gnutls_session_t session = nullptr);
};

}  // namespace corvane::tls
