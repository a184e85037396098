// The layer's value objects over GnuTLS's X.509 handles: distinguished names,
// certificates, private keys, the identity an endpoint presents, revocation lists.
//
// Each object owns one GnuTLS handle for its whole life. Objects are not copied; they
// are shared through std::shared_ptr by whoever needs them (credentials, identities,
// exceptions). Input given as text is passed to GnuTLS as its UTF-8 octets; a PEM
// import takes the first block of its own kind, so one text may hold a certificate and
// its key together.
#pragma once

#include <gnutls/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/object.h"
#include "foundation/ordered_map.h"
#include "foundation/value.h"
#include "tls/constants.h"
#include "tls/errors.h"

namespace corvane::tls {

// A distinguished name as GnuTLS prints it (comma-separated type=value pairs) with its
// parsed attributes. Compares and prints as its full text.
class X509Name : public Object {
public:
    // ValueError "Invalid X509 distinguished name: %s" for an empty text or a part
    // without "=".
    explicit X509Name(std::string text);

    const std::string& text() const { return text_; }
    // The value of any attribute type present in the name ("DC", "UID", ...).
    std::optional<std::string> get(std::string_view type) const;
    const OrderedMap<std::string, std::string>& attributes() const { return attributes_; }

    std::optional<std::string> C() const { return get("C"); }
    std::optional<std::string> ST() const { return get("ST"); }
    std::optional<std::string> L() const { return get("L"); }
    std::optional<std::string> CN() const { return get("CN"); }
    std::optional<std::string> O() const { return get("O"); }
    std::optional<std::string> OU() const { return get("OU"); }
    std::optional<std::string> EMAIL() const { return get("EMAIL"); }
    std::optional<std::string> country() const { return C(); }
    std::optional<std::string> state() const { return ST(); }
    std::optional<std::string> locality() const { return L(); }
    std::optional<std::string> common_name() const { return CN(); }
    std::optional<std::string> organization() const { return O(); }
    std::optional<std::string> organization_unit() const { return OU(); }
    std::optional<std::string> email() const { return EMAIL(); }

    std::string repr() const override;
    std::string str() const override { return text_; }
    bool equals(const Object& other) const override;
    friend bool operator==(const X509Name& a, const X509Name& b) { return a.text_ == b.text_; }
    friend bool operator==(const X509Name& a, std::string_view text) { return a.text_ == text; }

private:
    std::string text_;
    OrderedMap<std::string, std::string> attributes_;
};

// The subject alternative names of a certificate, by kind, in certificate order, each
// exactly the octets GnuTLS returns (an IP address is its 4 or 16 raw octets).
struct AlternativeNames {
    std::vector<Bytes> dns;
    std::vector<Bytes> email;
    std::vector<Bytes> uri;
    std::vector<Bytes> ip;
    std::vector<Bytes> other;
    std::vector<Bytes> dn;
};

class X509Certificate : public Object {
public:
    // GNUTLSError with GnuTLS's description when the data holds no certificate.
    explicit X509Certificate(std::string_view data, GNUTLSConstant format = X509_FMT_PEM);
    explicit X509Certificate(const Bytes& data, GNUTLSConstant format = X509_FMT_PEM)
        : X509Certificate(std::string_view(data.data), format) {}
    X509Certificate(const X509Certificate&) = delete;
    X509Certificate& operator=(const X509Certificate&) = delete;
    ~X509Certificate() override;

    X509Name subject() const;
    X509Name issuer() const;
    // Read from the certificate on first use and kept for the object's life.
    const AlternativeNames& alternative_names() const;
    // Lower-case hexadecimal without leading zero digits.
    std::string serial_number() const;
    std::int64_t activation_time() const;
    std::int64_t expiration_time() const;
    int version() const;

    bool has_issuer(const X509Certificate& issuer) const;
    // TypeError "issuer must be an X509Certificate object" unless it is one.
    bool has_issuer(const Object& issuer) const;
    // CertificateError "certificate issuer doesn't match".
    void check_issuer(const Object& issuer) const;
    bool has_hostname(std::string_view hostname) const;
    // CertificateError "certificate doesn't match hostname".
    void check_hostname(std::string_view hostname) const;

    // The certificate in PEM or DER form (`export` is a keyword in C++).
    Bytes export_(GNUTLSConstant format = X509_FMT_PEM) const;

    gnutls_x509_crt_t handle() const { return handle_; }
    std::string repr() const override;

private:
    gnutls_x509_crt_t handle_ = nullptr;
    mutable std::optional<AlternativeNames> alternative_names_;
};

// A private key of any kind and form that GnuTLS's X.509 key import reads.
class X509PrivateKey : public Object {
public:
    explicit X509PrivateKey(std::string_view data, GNUTLSConstant format = X509_FMT_PEM);
    explicit X509PrivateKey(const Bytes& data, GNUTLSConstant format = X509_FMT_PEM)
        : X509PrivateKey(std::string_view(data.data), format) {}
    X509PrivateKey(const X509PrivateKey&) = delete;
    X509PrivateKey& operator=(const X509PrivateKey&) = delete;
    ~X509PrivateKey() override;

    Bytes export_(GNUTLSConstant format = X509_FMT_PEM) const;

    gnutls_x509_privkey_t handle() const { return handle_; }
    // Never the key material.
    std::string repr() const override { return "<X509PrivateKey>"; }

private:
    gnutls_x509_privkey_t handle_ = nullptr;
};

// The certificate and private key that a TLS endpoint presents; both fixed when made.
class X509Identity : public Object {
public:
    X509Identity(std::shared_ptr<X509Certificate> cert, std::shared_ptr<X509PrivateKey> key)
        : cert(std::move(cert)), key(std::move(key)) {}

    const std::shared_ptr<X509Certificate> cert;
    const std::shared_ptr<X509PrivateKey> key;
};

class X509CRL : public Object {
public:
    explicit X509CRL(std::string_view data, GNUTLSConstant format = X509_FMT_PEM);
    explicit X509CRL(const Bytes& data, GNUTLSConstant format = X509_FMT_PEM)
        : X509CRL(std::string_view(data.data), format) {}
    X509CRL(const X509CRL&) = delete;
    X509CRL& operator=(const X509CRL&) = delete;
    ~X509CRL() override;

    // The number of revoked certificates listed.
    int count() const;
    int version() const;
    X509Name issuer() const;

    bool is_revoked(const X509Certificate& cert) const;
    // CertificateRevokedError "%s was revoked", filled with `cert_name`.
    void check_revocation(const X509Certificate& cert, std::string_view cert_name = "certificate") const;

    Bytes export_(GNUTLSConstant format = X509_FMT_PEM) const;

    gnutls_x509_crl_t handle() const { return handle_; }

private:
    gnutls_x509_crl_t handle_ = nullptr;
};

}  // namespace corvane::tls
