// The named GnuTLS constants that callers hand to the TLS layer, and its version.
#pragma once

#include <gnutls/gnutls.h>

#include <string>
#include <string_view>

namespace corvane::tls {

inline constexpr const char* version = "3.1.11";

// An integer that also carries its name; its printable form is the name alone.
struct GNUTLSConstant {
    int value;
    std::string_view name;

    constexpr operator int() const { return value; }  // NOLINT: compares and passes as the number
    std::string repr() const { return std::string(name); }
    std::string str() const { return std::string(name); }
};

inline constexpr GNUTLSConstant CRED_CERTIFICATE{GNUTLS_CRD_CERTIFICATE, "CRED_CERTIFICATE"};
inline constexpr GNUTLSConstant CRED_ANON{GNUTLS_CRD_ANON, "CRED_ANON"};
inline constexpr GNUTLSConstant X509_FMT_DER{GNUTLS_X509_FMT_DER, "X509_FMT_DER"};
inline constexpr GNUTLSConstant X509_FMT_PEM{GNUTLS_X509_FMT_PEM, "X509_FMT_PEM"};
inline constexpr GNUTLSConstant CERT_REQUEST{GNUTLS_CERT_REQUEST, "CERT_REQUEST"};
inline constexpr GNUTLSConstant CERT_REQUIRE{GNUTLS_CERT_REQUIRE, "CERT_REQUIRE"};
inline constexpr GNUTLSConstant SHUT_RDWR{GNUTLS_SHUT_RDWR, "SHUT_RDWR"};
inline constexpr GNUTLSConstant SHUT_WR{GNUTLS_SHUT_WR, "SHUT_WR"};

}  // namespace corvane::tls
