/*
 * Wraps one GnuTLS session over a connected socket, for a client or a server, and turns GnuTLS's
 * results into exceptions, certificate objects and optional names. The constructor sets the
 * priorities, the socket and the credentials, after which handshake() can run; verify_peer() then
 * judges the peer, and send_alert() and bye() announce the end. When the socket would block, the
 * exception goes to the caller, who can ask interrupted_while_writing() which readiness to wait
 * for. The session shares ownership of its socket, context, credentials and presented identity,
 * because GnuTLS knows them only by bare handles.
 */
#include <arpa/inet.h>

#include <typeinfo>

#include "foundation/log.h"
#include "tls/connection.h"
#include "tls/gnutls_call.h"

namespace corvane::tls {

namespace {

std::optional<std::string> name_or_nothing(const char* name) {
    if (!name) return std::nullopt;
    return std::string(name);
}

bool is_ip_address(const std::string& name) {
    unsigned char octets[16];
    return ::inet_pton(AF_INET, name.c_str(), octets) == 1 || ::inet_pton(AF_INET6, name.c_str(), octets) == 1;
}

}  // namespace

Session::Session(std::shared_ptr<Socket> socket, std::shared_ptr<TLSContext> context, unsigned int kind)
    : socket_(std::move(socket)), context_(std::move(context)) {
    if (!socket_) throw TypeError("socket must be a connected socket");
    if (!context_) throw TypeError("context must be a TLSContext object");
    // A write to a peer that has gone must fail, not end the process with SIGPIPE.
    TLS_CALL(gnutls_init, &session_, kind | GNUTLS_NO_SIGNAL);
    // A constructor that throws gets no destructor call, so the handle is released by hand in the
    // catch below.
    try {
        // The certificate-selection callback finds this object through the session.
        gnutls_session_set_ptr(session_, this);
        TLS_CALL(gnutls_set_default_priority, session_);
        if (auto& parameters = context_->session_parameters(); parameters && !parameters->empty()) {
            const char* error_position = nullptr;
            TLS_CALL(gnutls_priority_set_direct, session_, parameters->c_str(), &error_position);
        }
        gnutls_transport_set_int(session_, socket_->fileno());
        gnutls_handshake_set_private_extensions(session_, 1);
        set_credentials(context_->credentials());
    } catch (...) {
        gnutls_deinit(session_);
        throw;
    }
}

Session::~Session() { gnutls_deinit(session_); }

void Session::set_credentials(std::shared_ptr<X509Credentials> credentials) {
    if (!credentials) throw TypeError("credentials must be an X509Credentials object");
    gnutls_credentials_clear(session_);
    TLS_CALL(gnutls_credentials_set, session_, static_cast<gnutls_credentials_type_t>(X509Credentials::credentials_type.value),
             credentials->handle());
    // Kept because GnuTLS stores only the handle. The member changes after the new handle is set,
    // so the old credentials outlive the session's use of them.
    credentials_ = std::move(credentials);
}

// GnuTLS calls this when it needs a certificate to present. The answer starts out as no
// certificate, so each early return of 0 lets the handshake go on without one, where a negative
// result would abort it.
int Session::retrieve_certificate(gnutls_session_t handle, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*,
                                  int, gnutls_retr2_st* answer) {
    answer->cert_type = GNUTLS_CRT_X509;
    answer->key_type = GNUTLS_PRIVKEY_X509;
    answer->ncerts = 0;
    answer->deinit_all = 0;
    auto* session = static_cast<Session*>(gnutls_session_get_ptr(handle));
    if (!session) return 0;
    std::shared_ptr<X509Identity> identity;
    try {
        identity = session->credentials_->select_server_identity(*session);
    } catch (const std::exception&) {
        // Nothing may cross GnuTLS's C frames; this endpoint then presents no certificate.
        log::get_logger("corvane").exception("cannot choose the certificate to present");
    }
    if (!identity || !identity->cert || !identity->key) return 0;
    // The identity stays owned by its holder; the session keeps it alive while GnuTLS uses it.
    session->presented_identity_ = identity;
    // GnuTLS takes the address of an array of handles, here with one element. The array must
    // outlast this function, so the handle sits in a member and not in a local variable.
    session->presented_certificate_ = identity->cert->handle();
    answer->cert.x509 = &session->presented_certificate_;
    answer->ncerts = 1;
    answer->key.x509 = identity->key->handle();
    return 0;
}

void Session::handshake() { TLS_CALL(gnutls_handshake, session_); }

std::size_t Session::send(std::string_view data) {
    if (data.empty()) return 0;
    return static_cast<std::size_t>(TLS_CALL(gnutls_record_send, session_, data.data(), data.size()));
}

// send() may take only part of the view, as a TLS record holds at most 16384 bytes: 40000 bytes
// can go out as 16384, 16384 and 7232.
void Session::sendall(std::string_view data) {
    while (!data.empty()) data.remove_prefix(send(data));
}

Bytes Session::recv(std::size_t limit) {
    std::string buffer(limit, '\0');
    buffer.resize(recv_into(buffer.data(), buffer.size()));
    return Bytes(std::move(buffer));
}

std::size_t Session::recv_into(char* buffer, std::size_t size) {
    return static_cast<std::size_t>(TLS_CALL(gnutls_record_recv, session_, buffer, size));
}

std::size_t Session::pending() const { return gnutls_record_check_pending(session_); }

void Session::send_alert(const std::exception& error) {
    // The exact class decides, not its bases, so the order of the tests does not matter and a new
    // error class needs its own branch to have an alert. For other errors the function returns
    // with nothing sent.
    const auto& kind = typeid(error);
    gnutls_alert_description_t alert;
    if (kind == typeid(CertificateError))
        alert = GNUTLS_A_BAD_CERTIFICATE;
    else if (kind == typeid(CertificateAuthorityError))
        alert = GNUTLS_A_UNKNOWN_CA;
    else if (kind == typeid(CertificateSecurityError))
        alert = GNUTLS_A_INSUFFICIENT_SECURITY;
    else if (kind == typeid(CertificateExpiredError))
        alert = GNUTLS_A_CERTIFICATE_EXPIRED;
    else if (kind == typeid(CertificateRevokedError))
        alert = GNUTLS_A_CERTIFICATE_REVOKED;
    else
        return;
    TLS_CALL(gnutls_alert_send, session_, GNUTLS_AL_FATAL, alert);
}

void Session::send_alert(std::exception_ptr error) {
    if (!error) return;
    try {
        // Caught by reference, the error keeps its dynamic type, which the typeid tests in the
        // other overload need.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        send_alert(e);
    } catch (...) {
        // Only errors have an alert.
    }
}

void Session::bye(int how) { TLS_CALL(gnutls_bye, session_, static_cast<gnutls_close_request_t>(how)); }

void Session::verify_peer() {
    unsigned int status = 0;
    // There are two kinds of failure: the call itself throws when no verdict could be reached, for
    // instance without a peer certificate, while a verdict against the chain arrives as bits in
    // status.
    TLS_CALL(gnutls_certificate_verify_peers2, session_, &status);
    struct Check {
        unsigned int bit;
        void (*raise)(const std::string&, std::shared_ptr<X509Certificate>, std::shared_ptr<TLSContext>);
        const char* message;
    };
    static constexpr Check checks[] = {
        {GNUTLS_CERT_SIGNER_NOT_FOUND, [](auto& m, auto c, auto x) { throw CertificateAuthorityError(m, c, x); },
         "peer certificate signer not found"},
        {GNUTLS_CERT_SIGNER_NOT_CA, [](auto& m, auto c, auto x) { throw CertificateAuthorityError(m, c, x); },
         "peer certificate signer is not a CA"},
        {GNUTLS_CERT_INVALID, [](auto& m, auto c, auto x) { throw CertificateError(m, c, x); },
         "peer certificate invalid"},
        {GNUTLS_CERT_INSECURE_ALGORITHM, [](auto& m, auto c, auto x) { throw CertificateSecurityError(m, c, x); },
         "peer certificate uses an insecure algorithm "},
        {GNUTLS_CERT_REVOKED, [](auto& m, auto c, auto x) { throw CertificateRevokedError(m, c, x); },
         "peer certificate was revoked"},
    };
    // The first row whose bit is set raises and so ends the loop: a status with both the
    // signer-not-found and the invalid bit gives CertificateAuthorityError.
    for (auto& check : checks)
        if (status & check.bit) check.raise(check.message, peer_certificate(), context_);
}

std::optional<std::string> Session::protocol() const {
    return name_or_nothing(gnutls_protocol_get_name(gnutls_protocol_get_version(session_)));
}

std::optional<std::string> Session::kx_algorithm() const {
    return name_or_nothing(gnutls_kx_get_name(gnutls_kx_get(session_)));
}

std::optional<std::string> Session::cipher() const {
    return name_or_nothing(gnutls_cipher_get_name(gnutls_cipher_get(session_)));
}

std::optional<std::string> Session::mac_algorithm() const {
    return name_or_nothing(gnutls_mac_get_name(gnutls_mac_get(session_)));
}

std::optional<std::string> Session::compression() const {
    // GnuTLS no longer compresses; it names the null method.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return name_or_nothing(gnutls_compression_get_name(gnutls_compression_get(session_)));
#pragma GCC diagnostic pop
}

std::shared_ptr<X509Certificate> Session::peer_certificate() const {
    if (gnutls_certificate_type_get(session_) != GNUTLS_CRT_X509) return nullptr;
    unsigned int count = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(session_, &count);
    if (!peers || count == 0) return nullptr;
    // The first entry is the peer's own certificate, ahead of the rest of its chain. Each call
    // parses the DER bytes into a new object, so results cannot be compared by pointer.
    return std::make_shared<X509Certificate>(
        std::string_view(reinterpret_cast<const char*>(peers[0].data), peers[0].size), X509_FMT_DER);
}

// GnuTLS reports 1 when it stopped in a write and 0 in a read; the answer matters right after a
// call that was interrupted or would have blocked.
bool Session::interrupted_while_writing() const { return TLS_CALL(gnutls_record_get_direction, session_) == 1; }

bool Session::interrupted_while_reading() const { return TLS_CALL(gnutls_record_get_direction, session_) == 0; }

// Clients

ClientSession::ClientSession(std::shared_ptr<Socket> socket, std::shared_ptr<TLSContext> context,
                             std::optional<std::string> server_name)
    : Session(std::move(socket), std::move(context), GNUTLS_CLIENT) {
    if (server_name) set_server_name(std::move(server_name));
}

void ClientSession::set_server_name(std::optional<std::string> server_name) {
    // The server name extension carries DNS names only, so an IP address is not sent; it is still
    // stored and checked by verify_peer().
    if (server_name && !is_ip_address(*server_name))
        TLS_CALL(gnutls_server_name_set, handle(), GNUTLS_NAME_DNS, server_name->data(), server_name->size());
    server_name_ = std::move(server_name);
}

void ClientSession::verify_peer() {
    // A chain error is raised first and hides a name mismatch. Below, a missing certificate counts
    // as a mismatch.
    Session::verify_peer();
    if (!server_name_) return;
    auto cert = peer_certificate();
    if (!cert || !cert->has_hostname(*server_name_))
        throw CertificateError("peer certificate doesn't match hostname", cert, context());
}

// Servers

ServerSession::ServerSession(std::shared_ptr<Socket> socket, std::shared_ptr<TLSContext> context)
    : Session(std::move(socket), std::move(context), GNUTLS_SERVER) {
    // The parameter context was moved from above and hides the method of the same name, so this->
    // is needed. Without the option, GnuTLS's own default for requesting a client certificate
    // stands.
    if (auto request = this->context()->server_options().certificate_request)
        gnutls_certificate_server_set_request(handle(), static_cast<gnutls_certificate_request_t>(*request));
}

std::optional<std::string> ServerSession::server_name() const {
    std::string buffer(256, '\0');
    for (unsigned int index = 0; index < 65536; ++index) {
        std::size_t size = buffer.size();
        unsigned int type = 0;
        try {
            try {
                TLS_CALL(gnutls_server_name_get, handle(), buffer.data(), &size, &type, index);
            } catch (const MemoryError&) {
                // GnuTLS has put the length it needs into size: if that is 300, the buffer grows
                // from 256 to 301 and the same index is asked once more.
                buffer.assign(size + 1, '\0');
                size = buffer.size();
                TLS_CALL(gnutls_server_name_get, handle(), buffer.data(), &size, &type, index);
            }
        } catch (const RequestedDataNotAvailable&) {
            return std::nullopt;
        }
        if (type != GNUTLS_NAME_DNS) continue;
        // The name ends at the first zero byte or at size, whichever is less; without a zero byte
        // find() gives npos and size wins.
        return std::string(buffer.data(), std::min(buffer.find('\0'), size));
    }
    return std::nullopt;
}

// Factories

ServerSessionFactory::ServerSessionFactory(std::shared_ptr<Socket> socket, std::shared_ptr<TLSContext> context,
                                           ServerSessionClass session_class)
    : socket_(std::move(socket)), context_(std::move(context)), session_class_(std::move(session_class)) {
    if (!socket_) throw TypeError("socket must be a listening socket");
    if (!context_) throw TypeError("context must be a TLSContext object");
    if (!session_class_) throw TypeError("session_class must be a subclass of ServerSession");
}

std::pair<std::shared_ptr<ServerSession>, SocketAddress> ServerSessionFactory::accept() {
    auto [connection, address] = socket_->accept();
    // The handshake is still to run and is left to the caller, so a slow client does not hold up
    // accept().
    return {session_class_(std::move(connection), context_), address};
}

}  // namespace corvane::tls
