/*
 * Builds the GnuTLS credentials an endpoint uses and decides which identity it presents. The
 * X509Credentials constructor fills the GnuTLS handle, then indexes identities by lower-cased DNS
 * name, IP text and common name in one map, which select_server_identity later searches with the
 * name a session indicates. Peer checks run through verify_callback, which adds validity dates and
 * revocation lists to the result of an earlier check. TLSContext shares such credentials and tests
 * a non-empty session parameter string with GnuTLS before storing it.
 */
#include <arpa/inet.h>

#include <ctime>

#include "foundation/format.h"
#include "foundation/log.h"
#include "tls/connection.h"
#include "tls/gnutls_call.h"
#include "tls/text.h"

namespace corvane::tls {

namespace {

// An IP alternative name as text, for the server-name map; nothing for octets that
// are no IPv4 or IPv6 address.
std::optional<std::string> address_text(const Bytes& octets) {
    char text[INET6_ADDRSTRLEN] = {};
    // The octet count alone picks the family. The buffer is sized for the longest IPv6 text, so
    // IPv4 text fits too.
    if (octets.size() == 4 && ::inet_ntop(AF_INET, octets.data.data(), text, sizeof text)) return text;
    if (octets.size() == 16 && ::inet_ntop(AF_INET6, octets.data.data(), text, sizeof text)) return text;
    return std::nullopt;
}

}  // namespace

X509Credentials::X509Credentials(std::shared_ptr<X509Certificate> cert, std::shared_ptr<X509PrivateKey> key,
                                 const Certificates& trusted, CRLs crl_list, Identities identities)
    : cert_(std::move(cert)), key_(std::move(key)), identities_(std::move(identities)),
      crl_list_(std::move(crl_list)) {
    if (bool(cert_) != bool(key_)) throw ValueError("Specify neither or both the certificate and private key");
    TLS_CALL(gnutls_certificate_allocate_credentials, &handle_);
    try {
        if (cert_) {
            // The chain holds just this one certificate, so no intermediates are loaded with it.
            gnutls_x509_crt_t chain[] = {cert_->handle()};
            TLS_CALL(gnutls_certificate_set_x509_key, handle_, chain, 1, key_->handle());
        }
        gnutls_certificate_set_retrieve_function(handle_, &Session::retrieve_certificate);
        // What the fields read is what GnuTLS enforces, from the start.
        gnutls_certificate_set_verify_limits(handle_, max_verify_bits_, max_verify_length_);
        add_trusted(trusted);
    } catch (...) {
        // A constructor that throws never reaches the destructor, so the handle must be released
        // here before the exception goes on.
        gnutls_certificate_free_credentials(handle_);
        throw;
    }
    for (auto& identity : identities_) register_identity(identity);
    if (cert_) {
        // Registered after the listed identities: insert_or_assign lets the later entry win, so
        // the endpoint's own certificate takes over any name it shares with them.
        own_identity_ = std::make_shared<X509Identity>(cert_, key_);
        register_identity(own_identity_);
    }
}

X509Credentials::~X509Credentials() { gnutls_certificate_free_credentials(handle_); }

void X509Credentials::set_max_verify_length(unsigned int length) {
    // GnuTLS takes both limits in one call, so the unchanged one is passed again from its field.
    gnutls_certificate_set_verify_limits(handle_, max_verify_bits_, length);
    max_verify_length_ = length;
}

void X509Credentials::set_max_verify_bits(unsigned int bits) {
    gnutls_certificate_set_verify_limits(handle_, bits, max_verify_length_);
    max_verify_bits_ = bits;
}

void X509Credentials::add_trusted(const Certificates& certificates) {
    if (certificates.empty()) return;
    std::vector<gnutls_x509_crt_t> handles;
    handles.reserve(certificates.size());
    for (auto& certificate : certificates) {
        // Checked while collecting, before GnuTLS sees any handle, so one null entry rejects the
        // whole batch and leaves the trust list as it was.
        if (!certificate) throw TypeError("trusted certificates must be X509Certificate objects");
        handles.push_back(certificate->handle());
    }
    // A failure throws here, before trusted_ grows, so the list names only certificates that
    // GnuTLS accepted.
    TLS_CALL(gnutls_certificate_set_x509_trust, handle_, handles.data(), static_cast<int>(handles.size()));
    trusted_.insert(trusted_.end(), certificates.begin(), certificates.end());
}

// Both ends of the validity period are inclusive: with an expiration time of 1000, a clock of 1000
// passes and 1001 throws. Dates come before revocation, so an expired and revoked certificate is
// reported as expired.
void X509Credentials::check_certificate(const X509Certificate& cert, std::string_view cert_name) const {
    auto now = static_cast<std::int64_t>(std::time(nullptr));
    if (cert.activation_time() > now) throw CertificateExpiredError(format("%s is not yet activated", cert_name));
    if (cert.expiration_time() < now) throw CertificateExpiredError(format("%s has expired", cert_name));
    for (auto& crl : crl_list_) crl->check_revocation(cert, cert_name);
}

void X509Credentials::verify_callback(const std::shared_ptr<X509Certificate>& peer_cert,
                                      std::exception_ptr preverify_status) const {
    // The earlier failure takes precedence and is rethrown unchanged, even when no certificate
    // came with it.
    if (preverify_status) std::rethrow_exception(preverify_status);
    // A peer that sent nothing has nothing to be checked: refused like GnuTLS refuses it.
    if (!peer_cert) throw CertificateSecurityError(ErrorMessage(GNUTLS_E_NO_CERTIFICATE_FOUND));
    check_certificate(*peer_cert, "peer certificate");
}

// Names are lower-cased here and again at lookup, which makes matching case-insensitive. A name
// already in the map moves to the identity registered last.
void X509Credentials::register_identity(const std::shared_ptr<X509Identity>& identity) {
    if (!identity || !identity->cert) throw TypeError("identities must be X509Identity objects with a certificate");
    auto& cert = *identity->cert;
    auto& names = cert.alternative_names();
    for (auto& dns : names.dns) {
        // A name that is no text cannot be indicated by any client.
        if (detail::is_utf8(dns.data)) server_name_identities_.insert_or_assign(detail::lower(dns.data), identity);
    }
    for (auto& ip : names.ip) {
        if (auto text = address_text(ip)) server_name_identities_.insert_or_assign(*text, identity);
    }
    std::optional<std::string> common_name;
    try {
        common_name = cert.subject().CN();
    } catch (const ValueError&) {
        // An empty or unreadable subject names no host.
    }
    if (common_name) server_name_identities_.insert_or_assign(detail::lower(*common_name), identity);
}

std::shared_ptr<X509Identity> X509Credentials::identity_for_server_name(std::string_view server_name) const {
    if (!detail::is_utf8(server_name)) return nullptr;
    auto name = detail::lower(server_name);
    // An exact entry is tried first, so it beats any wildcard that would also cover the name.
    if (auto* identity = server_name_identities_.find(name)) return *identity;
    for (auto& [key, identity] : server_name_identities_) {
        if (key.size() < 3 || key.compare(0, 2, "*.") != 0) continue;
        std::string_view suffix(key.data() + 1, key.size() - 1);
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        // The wildcard stands for exactly one label.
        std::string_view label(name.data(), name.size() - suffix.size());
        if (label.find('.') == std::string_view::npos) return identity;
    }
    return nullptr;
}

// The result can be null: for a session that is not a ClientSession when its indicated name
// matches nothing, or when the fallback is own_identity_ and no certificate was given.
std::shared_ptr<X509Identity> X509Credentials::select_server_identity(const Session& session) const {
    auto name = session.server_name();
    if (!name) return own_identity_;
    auto identity = identity_for_server_name(*name);
    // A client names the server it wants, not itself: with no identity registered for
    // that name it presents its own.
    if (!identity && dynamic_cast<const ClientSession*>(&session)) return own_identity_;
    return identity;
}

// Contexts

TLSContext::TLSContext(std::shared_ptr<X509Credentials> credentials, std::optional<std::string> session_parameters,
                       std::optional<TLSContextServerOptions> server_options)
    : credentials_(std::move(credentials)), server_options_(server_options.value_or(TLSContextServerOptions{})) {
    if (!credentials_) throw TypeError("credentials must be an X509Credentials object");
    set_session_parameters(std::move(session_parameters));
}

// The string is parsed only as a trial and the result is dropped; the text itself is what is kept.
// A rejected string throws before the assignment, so the previous parameters stay. An absent or
// empty one is stored without a trial.
void TLSContext::set_session_parameters(std::optional<std::string> session_parameters) {
    if (session_parameters && !session_parameters->empty()) {
        gnutls_priority_t priorities = nullptr;
        const char* error_position = nullptr;
        try {
            TLS_CALL(gnutls_priority_init, &priorities, session_parameters->c_str(), &error_position);
        } catch (const GNUTLSError&) {
            throw ValueError(format("invalid session parameters: %s", *session_parameters));
        }
        gnutls_priority_deinit(priorities);
    }
    session_parameters_ = std::move(session_parameters);
}

// Only the credentials are handed on, shared rather than copied; the constructor's default
// arguments supply the rest.
std::shared_ptr<TLSContext> TLSContext::getContext() const { return std::make_shared<TLSContext>(credentials_); }

}  // namespace corvane::tls
