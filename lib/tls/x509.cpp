/*
 * Wraps GnuTLS certificate, private key and revocation list handles in objects that own them. A
 * constructor initialises a handle and imports the caller's data into it, and the destructor frees
 * it. Variable-length results such as names, serials and exports are fetched through
 * detail::fill_buffer, and distinguished names go on into X509Name, which parses the text. The
 * has_ and is_ methods answer yes or no, while the check_ methods built on them throw when the
 * answer is unwelcome.
 */
#include <ctime>

#include "foundation/format.h"
#include "foundation/repr.h"
#include "tls/crypto.h"
#include "tls/gnutls_call.h"
#include "tls/text.h"

namespace corvane::tls {

namespace {

gnutls_datum_t datum(std::string_view data) {
    // The datum borrows the caller's bytes, which must outlive the call it is passed to. The
    // const_cast is needed because the GnuTLS field is not const, though an import only reads the
    // data.
    return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())),
                          static_cast<unsigned int>(data.size())};
}

gnutls_x509_crt_fmt_t x509_format(GNUTLSConstant format) { return static_cast<gnutls_x509_crt_fmt_t>(format.value); }

// A distinguished name fetched into a buffer of 256 bytes, grown once when short. The
// text ends at its terminating zero byte.
template <class Fetch>
X509Name distinguished_name(Fetch&& fetch) {
    std::string octets;
    try {
        octets = detail::fill_buffer(256, fetch);
    } catch (const RequestedDataNotAvailable&) {
        // GnuTLS has no text for an empty name; it is refused like one.
    }
    // Without a zero byte find returns npos, and min then keeps the whole text.
    octets.resize(std::min(octets.find('\0'), octets.size()));
    return X509Name(std::string(detail::decode_utf8(octets)));
}

}  // namespace

// Certificates

X509Certificate::X509Certificate(std::string_view data, GNUTLSConstant format) {
    TLS_CALL(gnutls_x509_crt_init, &handle_);
    auto input = datum(data);
    try {
        TLS_CALL(gnutls_x509_crt_import, handle_, &input, x509_format(format));
    } catch (...) {
        // A destructor does not run for an object whose constructor threw, so the handle is
        // released here before the error goes on.
        gnutls_x509_crt_deinit(handle_);
        throw;
    }
}

X509Certificate::~X509Certificate() { gnutls_x509_crt_deinit(handle_); }

X509Name X509Certificate::subject() const {
    return distinguished_name([this](char* buffer, std::size_t* size) {
        TLS_CALL(gnutls_x509_crt_get_dn, handle_, buffer, size);
    });
}

X509Name X509Certificate::issuer() const {
    return distinguished_name([this](char* buffer, std::size_t* size) {
        TLS_CALL(gnutls_x509_crt_get_issuer_dn, handle_, buffer, size);
    });
}

const AlternativeNames& X509Certificate::alternative_names() const {
    // Later calls return the stored lists, and the reference is good while the certificate lives.
    // If a fetch throws, nothing is stored and the next call starts over.
    if (alternative_names_) return *alternative_names_;
    AlternativeNames names;
    std::string buffer(256, '\0');
    // The loop normally ends when GnuTLS has no name at the index; the bound stops it in any case.
    for (unsigned int index = 0; index < 65536; ++index) {
        // Set afresh on every turn, because the call replaces the capacity with the length of the
        // name it wrote.
        std::size_t size = buffer.size();
        unsigned int critical = 0;
        int type;
        try {
            try {
                type = TLS_CALL(gnutls_x509_crt_get_subject_alt_name, handle_, index, buffer.data(), &size, &critical);
            } catch (const MemoryError&) {
                // The grown buffer serves the following names too.
                buffer.assign(size, '\0');
                // On a short buffer GnuTLS leaves the needed length in size, so the second try has
                // room.
                type = TLS_CALL(gnutls_x509_crt_get_subject_alt_name, handle_, index, buffer.data(), &size, &critical);
            }
        } catch (const RequestedDataNotAvailable&) {
            break;
        }
        // Copied by length, so a zero byte inside a name or a raw IP address of 4 or 16 octets
        // survives.
        Bytes name(buffer.data(), size);
        switch (type) {
            case GNUTLS_SAN_DNSNAME: names.dns.push_back(std::move(name)); break;
            case GNUTLS_SAN_RFC822NAME: names.email.push_back(std::move(name)); break;
            case GNUTLS_SAN_URI: names.uri.push_back(std::move(name)); break;
            case GNUTLS_SAN_IPADDRESS: names.ip.push_back(std::move(name)); break;
            case GNUTLS_SAN_OTHERNAME: names.other.push_back(std::move(name)); break;
            case GNUTLS_SAN_DN: names.dn.push_back(std::move(name)); break;
            // Names of other kinds are left out of the result without an error.
            default: break;
        }
    }
    alternative_names_ = std::move(names);
    return *alternative_names_;
}

std::string X509Certificate::serial_number() const {
    auto octets = detail::fill_buffer(1, [this](char* buffer, std::size_t* size) {
        TLS_CALL(gnutls_x509_crt_get_serial, handle_, buffer, size);
    });
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    // Taken as unsigned, so octets from 0x80 up shift to an index of 8 to 15 instead of a negative
    // one.
    for (unsigned char c : octets) {
        hex += digits[c >> 4];
        hex += digits[c & 0x0F];
    }
    // Leading zeros are dropped: octets 01 0A give "010a" and then "10a". A serial of only zeros
    // gives an empty string.
    return hex.substr(std::min(hex.find_first_not_of('0'), hex.size()));
}

std::int64_t X509Certificate::activation_time() const {
    return TLS_CALL(gnutls_x509_crt_get_activation_time, handle_);
}

std::int64_t X509Certificate::expiration_time() const {
    return TLS_CALL(gnutls_x509_crt_get_expiration_time, handle_);
}

int X509Certificate::version() const { return TLS_CALL(gnutls_x509_crt_get_version, handle_); }

bool X509Certificate::has_issuer(const X509Certificate& issuer) const {
    // GnuTLS compares names and key identifiers here; this call does not verify the issuer's
    // signature.
    return gnutls_x509_crt_check_issuer(handle_, issuer.handle_) != 0;
}

bool X509Certificate::has_issuer(const Object& issuer) const {
    // The cast yields null for an object of another type, which is reported as TypeError instead
    // of a plain false.
    auto* certificate = dynamic_cast<const X509Certificate*>(&issuer);
    if (!certificate) throw TypeError("issuer must be an X509Certificate object");
    return has_issuer(*certificate);
}

void X509Certificate::check_issuer(const Object& issuer) const {
    if (!has_issuer(issuer)) throw CertificateError("certificate issuer doesn't match");
}

bool X509Certificate::has_hostname(std::string_view hostname) const {
    // GnuTLS reads a zero-terminated name; one with a zero byte inside names no host.
    std::string name(hostname);
    if (name.find('\0') != std::string::npos) return false;
    return gnutls_x509_crt_check_hostname(handle_, name.c_str()) != 0;
}

void X509Certificate::check_hostname(std::string_view hostname) const {
    if (!has_hostname(hostname)) throw CertificateError("certificate doesn't match hostname");
}

Bytes X509Certificate::export_(GNUTLSConstant format) const {
    return Bytes(detail::fill_buffer(4096, [&](char* buffer, std::size_t* size) {
        TLS_CALL(gnutls_x509_crt_export, handle_, x509_format(format), buffer, size);
    }));
}

std::string X509Certificate::repr() const {
    try {
        // Reading the subject can throw, for example on an empty name or one that is not UTF-8;
        // the short form is returned then.
        return format("<X509Certificate subject=%r serial=%s>", subject().text(), serial_number());
    } catch (const Exception&) {
        return "<X509Certificate>";
    }
}

// Private keys

X509PrivateKey::X509PrivateKey(std::string_view data, GNUTLSConstant format) {
    TLS_CALL(gnutls_x509_privkey_init, &handle_);
    auto input = datum(data);
    try {
        TLS_CALL(gnutls_x509_privkey_import, handle_, &input, x509_format(format));
    } catch (...) {
        // The half-built key has no destructor call coming, so its handle is freed here.
        gnutls_x509_privkey_deinit(handle_);
        throw;
    }
}

X509PrivateKey::~X509PrivateKey() { gnutls_x509_privkey_deinit(handle_); }

Bytes X509PrivateKey::export_(GNUTLSConstant format) const {
    return Bytes(detail::fill_buffer(4096, [&](char* buffer, std::size_t* size) {
        TLS_CALL(gnutls_x509_privkey_export, handle_, x509_format(format), buffer, size);
    }));
}

// Revocation lists

X509CRL::X509CRL(std::string_view data, GNUTLSConstant format) {
    TLS_CALL(gnutls_x509_crl_init, &handle_);
    auto input = datum(data);
    try {
        TLS_CALL(gnutls_x509_crl_import, handle_, &input, x509_format(format));
    } catch (...) {
        // Without this, a failed import would leak the list's handle.
        gnutls_x509_crl_deinit(handle_);
        throw;
    }
}

X509CRL::~X509CRL() { gnutls_x509_crl_deinit(handle_); }

int X509CRL::count() const { return TLS_CALL(gnutls_x509_crl_get_crt_count, handle_); }

int X509CRL::version() const { return TLS_CALL(gnutls_x509_crl_get_version, handle_); }

X509Name X509CRL::issuer() const {
    return distinguished_name([this](char* buffer, std::size_t* size) {
        TLS_CALL(gnutls_x509_crl_get_issuer_dn, handle_, buffer, size);
    });
}

bool X509CRL::is_revoked(const X509Certificate& cert) const {
    // GnuTLS takes an array of lists; this one holds a single handle, borrowed for the call. The
    // list's own signature is not checked here, so that has to happen beforehand.
    gnutls_x509_crl_t lists[] = {handle_};
    return TLS_CALL(gnutls_x509_crt_check_revocation, cert.handle(), lists, 1) != 0;
}

void X509CRL::check_revocation(const X509Certificate& cert, std::string_view cert_name) const {
    // The name only fills the message; the lookup goes by the certificate itself.
    if (is_revoked(cert)) throw CertificateRevokedError(format("%s was revoked", cert_name));
}

Bytes X509CRL::export_(GNUTLSConstant format) const {
    return Bytes(detail::fill_buffer(4096, [&](char* buffer, std::size_t* size) {
        TLS_CALL(gnutls_x509_crl_export, handle_, x509_format(format), buffer, size);
    }));
}

}  // namespace corvane::tls
