/*
 * Checks how GnuTLS results become C++ values or exceptions. check_status returns zero and
 * positive results as they are and turns a negative one into an exception chosen by the code and,
 * for some functions, by the function's name. fill_buffer builds on this: it offers a buffer,
 * takes the short-buffer error as a request for more room and tries once more. The remaining tests
 * cover the exception classes and the named constants.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <typeinfo>

#include "foundation/format.h"
#include "tls/constants.h"
#include "tls/crypto.h"
#include "tls/errors.h"
#include "tls/gnutls_call.h"

namespace corvane::tls {
namespace {

// is_kind hides the expected class behind a common function type, so rows that expect different
// exception classes fit in one array.
struct StatusCase {
    long long code;
    const char* function;
    std::function<bool(const std::exception&)> is_kind;
    std::string message;
};

// Compares the dynamic type for equality. A catch or dynamic_cast would also accept derived
// classes, so OperationWouldBlock would pass as a plain GNUTLSError.
template <class E>
bool exactly(const std::exception& e) {
    return typeid(e) == typeid(E);
}

TEST(CheckStatus, ReturnsResultsOfZeroAndMoreUnchanged) {
    EXPECT_EQ(ErrorHandler::check_status(0, "gnutls_handshake"), 0);
    // A positive result is a count, here of bytes sent, and must not be taken for an error.
    EXPECT_EQ(ErrorHandler::check_status(1500, "gnutls_record_send"), 1500);
}

TEST(CheckStatus, RaisesByTheTableOfCodes) {
    // The two time getters report failure as -1 in place of a specific GnuTLS code, so their rows
    // expect a text of their own; the same -1 from gnutls_record_recv is described by
    // gnutls_strerror.
    const StatusCase cases[] = {
        {-1, "gnutls_record_recv", exactly<GNUTLSError>, gnutls_strerror(-1)},
        {-1, "gnutls_x509_crt_get_activation_time", exactly<GNUTLSError>, "cannot get X509 certificate activation time"},
        {-1, "gnutls_x509_crt_get_expiration_time", exactly<GNUTLSError>, "cannot get X509 certificate expiration time"},
        {GNUTLS_E_AGAIN, "gnutls_record_recv", exactly<OperationWouldBlock>, gnutls_strerror(GNUTLS_E_AGAIN)},
        {GNUTLS_E_INTERRUPTED, "gnutls_record_recv", exactly<OperationInterrupted>, gnutls_strerror(GNUTLS_E_INTERRUPTED)},
        {GNUTLS_E_MEMORY_ERROR, "gnutls_x509_crt_export", exactly<MemoryError>, gnutls_strerror(GNUTLS_E_MEMORY_ERROR)},
        {GNUTLS_E_SHORT_MEMORY_BUFFER, "gnutls_x509_crt_export", exactly<MemoryError>,
         gnutls_strerror(GNUTLS_E_SHORT_MEMORY_BUFFER)},
        {GNUTLS_E_NO_CERTIFICATE_FOUND, "gnutls_certificate_verify_peers2", exactly<CertificateSecurityError>,
         gnutls_strerror(GNUTLS_E_NO_CERTIFICATE_FOUND)},
        // Without a session there is no alert to look up.
        {GNUTLS_E_FATAL_ALERT_RECEIVED, "gnutls_handshake", exactly<GNUTLSError>,
         gnutls_strerror(GNUTLS_E_FATAL_ALERT_RECEIVED)},
        {GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE, "gnutls_server_name_get", exactly<RequestedDataNotAvailable>,
         gnutls_strerror(GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)},
        {GNUTLS_E_BASE64_DECODING_ERROR, "gnutls_x509_crt_import", exactly<GNUTLSError>,
         gnutls_strerror(GNUTLS_E_BASE64_DECODING_ERROR)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(format("%d from %s", c.code, c.function));
        try {
            ErrorHandler::check_status(c.code, c.function);
            ADD_FAILURE() << "nothing raised";
        } catch (const std::exception& e) {
            EXPECT_TRUE(c.is_kind(e)) << typeid(e).name();
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(CheckStatus, GnuTLSErrorsCarryTheirCode) {
    try {
        ErrorHandler::check_status(GNUTLS_E_AGAIN, "gnutls_handshake");
    } catch (const GNUTLSError& e) {
        EXPECT_EQ(e.code(), GNUTLS_E_AGAIN);
        // type_name() gives the derived class even through the base reference.
        EXPECT_STREQ(e.type_name(), "OperationWouldBlock");
    }
}

TEST(CheckStatus, MemoryErrorIsNoGnuTLSError) {
    // The inner handler would stop the exception if MemoryError were derived from GNUTLSError; it
    // has to pass through to the outer check. Code that catches only GNUTLSError therefore does
    // not see it.
    EXPECT_THROW(
        {
            try {
                ErrorHandler::check_status(GNUTLS_E_SHORT_MEMORY_BUFFER, "gnutls_x509_crt_get_dn");
            } catch (const GNUTLSError&) {
                FAIL() << "caught as a GNUTLSError";
            }
        },
        MemoryError);
}

TEST(CertificateErrors, TextFormIsTheMessageAlone) {
    CertificateExpiredError e("peer certificate has expired", nullptr, nullptr);
    EXPECT_STREQ(e.what(), "peer certificate has expired");
    EXPECT_EQ(e.error, "peer certificate has expired");
    EXPECT_EQ(e.certificate, nullptr);
    EXPECT_EQ(e.context, nullptr);
    const CertificateError& base = e;
    const GNUTLSError& root = e;
    EXPECT_STREQ(base.type_name(), "CertificateExpiredError");
    EXPECT_STREQ(root.what(), "peer certificate has expired");
}

TEST(FillBuffer, GrowsOnceToTheSizeGnuTLSAsksFor) {
    int calls = 0;
    // The first call sees size 4, asks for 10 and throws; the second has room and copies. The
    // final size, not a terminator, sets the length of the result.
    auto result = detail::fill_buffer(4, [&](char* buffer, std::size_t* size) {
        ++calls;
        if (*size < 10) {
            *size = 10;
            ErrorHandler::check_status(GNUTLS_E_SHORT_MEMORY_BUFFER, "gnutls_x509_crt_export");
        }
        std::memcpy(buffer, "0123456789", 10);
        *size = 10;
    });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(result, "0123456789");
}

TEST(FillBuffer, ASecondFailureReachesTheCaller) {
    int calls = 0;
    EXPECT_THROW(detail::fill_buffer(4,
                                     [&](char*, std::size_t* size) {
                                         ++calls;
                                         *size = 100;
                                         ErrorHandler::check_status(GNUTLS_E_SHORT_MEMORY_BUFFER, "gnutls_pkcs7_export");
                                     }),
                 MemoryError);
    // There is one retry, even though the callback keeps asking for more room, so a buffer that
    // never suffices can't loop forever.
    EXPECT_EQ(calls, 2);
}

TEST(Constants, ComparesAsTheNumberAndPrintsAsTheName) {
    EXPECT_EQ(CERT_REQUIRE, 2);
    EXPECT_EQ(CERT_REQUIRE.repr(), "CERT_REQUIRE");
    EXPECT_EQ(CERT_REQUIRE.str(), "CERT_REQUIRE");
    // The number 1 occurs four times in this table, from CRED_CERTIFICATE to SHUT_WR, so a name
    // can't be looked up by value: each constant has to carry its own.
    struct Expected {
        GNUTLSConstant constant;
        int value;
        const char* name;
    } table[] = {
        {CRED_CERTIFICATE, 1, "CRED_CERTIFICATE"}, {CRED_ANON, 2, "CRED_ANON"},
        {X509_FMT_DER, 0, "X509_FMT_DER"},         {X509_FMT_PEM, 1, "X509_FMT_PEM"},
        {CERT_REQUEST, 1, "CERT_REQUEST"},         {CERT_REQUIRE, 2, "CERT_REQUIRE"},
        {SHUT_RDWR, 0, "SHUT_RDWR"},               {SHUT_WR, 1, "SHUT_WR"},
    };
    for (auto& e : table) {
        EXPECT_EQ(int(e.constant), e.value) << e.name;
        EXPECT_EQ(e.constant.repr(), e.name);
    }
    EXPECT_STREQ(version, "3.1.11");
}

}  // namespace
}  // namespace corvane::tls
