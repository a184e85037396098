// TLS endpoints over GnuTLS: credentials (what an endpoint proves and trusts, and the
// check of a peer's certificate), contexts (credentials with priorities and server
// options), and client and server sessions over one connected TCP socket.
#pragma once

#include <gnutls/gnutls.h>
#include <sys/socket.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/object.h"
#include "foundation/ordered_map.h"
#include "foundation/value.h"
#include "tls/constants.h"
#include "tls/crypto.h"
#include "tls/errors.h"

namespace corvane::tls {

class Session;

// An IPv4 or IPv6 address in numeric form with its port.
struct SocketAddress {
    std::string host;
    int port = 0;
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// A TCP socket that owns its descriptor; failures raise OSError.
class Socket : public Object {
public:
    // Takes over the descriptor.
    explicit Socket(int fd);
    // A new TCP socket of the family (AF_INET or AF_INET6).
    static std::shared_ptr<Socket> tcp(int family = AF_INET);
    // A descriptor that stays its owner's (a reactor transport's): close() and the
    // destructor leave it open.
    static std::shared_ptr<Socket> borrow(int fd);
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() override;

    int fileno() const { return fd_; }
    void setblocking(bool flag);
    SocketAddress getsockname() const;
    SocketAddress getpeername() const;
    void setsockopt(int level, int option, int value);
    void bind(const SocketAddress& address);
    void listen(int backlog);
    void connect(const SocketAddress& address);
    std::pair<std::shared_ptr<Socket>, SocketAddress> accept();
    // `how` as the socket interface names it (::SHUT_RD, ::SHUT_WR, ::SHUT_RDWR).
    void shutdown(int how = ::SHUT_RDWR);
    void close();
    // Gives up the descriptor without closing it.
    int detach();

private:
    int fd_;
    bool owned_ = true;
};

// What one endpoint proves (its certificate and key, and further identities chosen by
// the server name a client indicates) and trusts (authorities, revocation lists).
class X509Credentials : public Object {
public:
    using Certificates = std::vector<std::shared_ptr<X509Certificate>>;
    using CRLs = std::vector<std::shared_ptr<X509CRL>>;
    using Identities = std::vector<std::shared_ptr<X509Identity>>;

    static constexpr GNUTLSConstant credentials_type = CRED_CERTIFICATE;

    // ValueError "Specify neither or both the certificate and private key" for one
    // without the other; GNUTLSError when GnuTLS refuses the pair (a key that does not
    // belong to the certificate) or an authority.
    explicit X509Credentials(std::shared_ptr<X509Certificate> cert = nullptr,
                             std::shared_ptr<X509PrivateKey> key = nullptr, const Certificates& trusted = {},
                             CRLs crl_list = {}, Identities identities = {});
    X509Credentials(const X509Credentials&) = delete;
    X509Credentials& operator=(const X509Credentials&) = delete;
    ~X509Credentials() override;

    const std::shared_ptr<X509Certificate>& cert() const { return cert_; }
    const std::shared_ptr<X509PrivateKey>& key() const { return key_; }
    const Identities& identities() const { return identities_; }
    const Certificates& trusted() const { return trusted_; }
    const CRLs& crl_list() const { return crl_list_; }
    // The lists are consulted by check_certificate only; GnuTLS does not see them.
    void set_crl_list(CRLs crl_list) { crl_list_ = std::move(crl_list); }
    unsigned int max_verify_length() const { return max_verify_length_; }
    void set_max_verify_length(unsigned int length);
    unsigned int max_verify_bits() const { return max_verify_bits_; }
    void set_max_verify_bits(unsigned int bits);
    // Lower-case names (DNS alternative names, IP addresses as text, the subject's common
    // name, "*." wildcards) and the identity a server presents for each.
    const OrderedMap<std::string, std::shared_ptr<X509Identity>>& server_name_identities() const {
        return server_name_identities_;
    }

    // Adds authorities to those GnuTLS trusts; nothing for an empty list.
    void add_trusted(const Certificates& certificates);
    // The validity period against the current time, then the revocation lists in order:
    // CertificateExpiredError "%s is not yet activated" / "%s has expired",
    // CertificateRevokedError "%s was revoked", filled with `cert_name`.
    void check_certificate(const X509Certificate& cert, std::string_view cert_name = "certificate") const;
    // Raises `preverify_status` when it holds an exception; otherwise checks the peer's
    // certificate by check_certificate under the name "peer certificate".
    virtual void verify_callback(const std::shared_ptr<X509Certificate>& peer_cert,
                                 std::exception_ptr preverify_status = nullptr) const;
    // The identity this endpoint presents in the session, or null for none: the one for
    // the indicated server name, else (on a server only when no name was indicated) the
    // credentials' own.
    std::shared_ptr<X509Identity> select_server_identity(const Session& session) const;
    // The identity registered for an indicated server name: an exact name, else the
    // first "*." wildcard (in the order the names were registered) that covers exactly
    // one leading label. Null when none covers it.
    std::shared_ptr<X509Identity> identity_for_server_name(std::string_view server_name) const;

    gnutls_certificate_credentials_t handle() const { return handle_; }

private:
    void register_identity(const std::shared_ptr<X509Identity>& identity);

    gnutls_certificate_credentials_t handle_ = nullptr;
    std::shared_ptr<X509Certificate> cert_;
    std::shared_ptr<X509PrivateKey> key_;
    std::shared_ptr<X509Identity> own_identity_;
    Identities identities_;
    Certificates trusted_;
    CRLs crl_list_;
    unsigned int max_verify_length_ = 5;
    unsigned int max_verify_bits_ = 8200;
    OrderedMap<std::string, std::shared_ptr<X509Identity>> server_name_identities_;
};

struct TLSContextServerOptions {
    // How server sessions ask for a client certificate: CERT_REQUEST (accept none),
    // CERT_REQUIRE, or nothing for GnuTLS's own default.
    std::optional<int> certificate_request = CERT_REQUEST.value;
};

// Credentials joined with GnuTLS priorities and server options; serves any number of sessions.
class TLSContext : public Object {
public:
    explicit TLSContext(std::shared_ptr<X509Credentials> credentials,
                        std::optional<std::string> session_parameters = std::nullopt,
                        std::optional<TLSContextServerOptions> server_options = std::nullopt);

    const std::shared_ptr<X509Credentials>& credentials() const { return credentials_; }
    const std::optional<std::string>& session_parameters() const { return session_parameters_; }
    // A priority string GnuTLS accepts; ValueError "invalid session parameters: %s"
    // otherwise, keeping the previous value. Nothing or "" means GnuTLS's defaults.
    void set_session_parameters(std::optional<std::string> session_parameters);
    const TLSContextServerOptions& server_options() const { return server_options_; }
    // A new context over the same credentials with default parameters and options.
    std::shared_ptr<TLSContext> getContext() const;

private:
    std::shared_ptr<X509Credentials> credentials_;
    std::optional<std::string> session_parameters_;
    TLSContextServerOptions server_options_;
};

// TLS over one connected TCP socket. GnuTLS reads and writes the socket's descriptor
// itself; on a non-blocking socket the operations raise OperationWouldBlock or
// OperationInterrupted and are repeated when the socket is ready.
class Session : public Object {
public:
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() override;

    gnutls_session_t handle() const { return session_; }
    const std::shared_ptr<Socket>& socket() const { return socket_; }
    const std::shared_ptr<TLSContext>& context() const { return context_; }
    const std::shared_ptr<X509Credentials>& credentials() const { return credentials_; }
    void set_credentials(std::shared_ptr<X509Credentials> credentials);

    void handshake();
    // The number of bytes GnuTLS accepted; 0 for empty data, without GnuTLS.
    std::size_t send(std::string_view data);
    // Sends until all is sent; an exception leaves the rest unsent.
    void sendall(std::string_view data);
    // Up to `limit` bytes; empty once the peer has closed the TLS session.
    Bytes recv(std::size_t limit);
    // The same into the caller's buffer: the number of bytes received, 0 at the closure.
    std::size_t recv_into(char* buffer, std::size_t size);
    // Received data that GnuTLS holds decrypted and has not handed out yet.
    std::size_t pending() const;
    // The fatal alert for the exact kind of a certificate error; nothing for others.
    void send_alert(const std::exception& error);
    void send_alert(std::exception_ptr error);
    // GnuTLS's closure: SHUT_RDWR waits for the peer's closure too, SHUT_WR does not.
    void bye(int how = SHUT_RDWR);
    // Checks the peer's certificate chain against the trusted authorities; raises the
    // certificate errors with the peer's certificate and this session's context.
    virtual void verify_peer();

    // The socket operations the session stands in for.
    int fileno() const { return socket_->fileno(); }
    void setblocking(bool flag) { socket_->setblocking(flag); }
    SocketAddress getsockname() const { return socket_->getsockname(); }
    SocketAddress getpeername() const { return socket_->getpeername(); }
    void setsockopt(int level, int option, int value) { socket_->setsockopt(level, option, value); }
    void shutdown(int how = ::SHUT_RDWR) { socket_->shutdown(how); }
    void close() { socket_->close(); }

    // GnuTLS's names of what was negotiated; nothing before the handshake.
    std::optional<std::string> protocol() const;
    std::optional<std::string> kx_algorithm() const;
    std::optional<std::string> cipher() const;
    std::optional<std::string> mac_algorithm() const;
    std::optional<std::string> compression() const;
    // The peer's own certificate, made anew on each read; null when it sent none.
    std::shared_ptr<X509Certificate> peer_certificate() const;
    // Which readiness a blocked operation waits for.
    bool interrupted_while_writing() const;
    bool interrupted_while_reading() const;

    // The name the client indicates (server name indication).
    virtual std::optional<std::string> server_name() const = 0;

protected:
    Session(std::shared_ptr<Socket> socket, std::shared_ptr<TLSContext> context, unsigned int kind);

private:
    static int retrieve_certificate(gnutls_session_t session, const gnutls_datum_t* requested_authorities,
                                    int authority_count, const gnutls_pk_algorithm_t* algorithms,
                                    int algorithm_count, gnutls_retr2_st* answer);
    friend class X509Credentials;

    gnutls_session_t session_ = nullptr;
    std::shared_ptr<Socket> socket_;
    std::shared_ptr<TLSContext> context_;
    std::shared_ptr<X509Credentials> credentials_;
    // What the certificate-selection callback handed GnuTLS, kept while GnuTLS uses it.
    std::shared_ptr<X509Identity> presented_identity_;
    gnutls_x509_crt_t presented_certificate_ = nullptr;
};

class ClientSession : public Session {
public:
    // `server_name` is indicated to the server and, when it is set, verify_peer also
    // checks the server's certificate against it.
    ClientSession(std::shared_ptr<Socket> socket, std::shared_ptr<TLSContext> context,
                  std::optional<std::string> server_name = std::nullopt);

    std::optional<std::string> server_name() const override { return server_name_; }
    // An IP address is kept for the certificate check but not indicated, as the server
    // name extension carries DNS names only.
    void set_server_name(std::optional<std::string> server_name);
    // The chain, then the name: CertificateError "peer certificate doesn't match hostname".
    void verify_peer() override;

private:
    std::optional<std::string> server_name_;
};

class ServerSession : public Session {
public:
    ServerSession(std::shared_ptr<Socket> socket, std::shared_ptr<TLSContext> context);
    // The first DNS name the client indicated.
    std::optional<std::string> server_name() const override;
};

// Makes the server session for an accepted connection; ServerSession by default, or a
// kind derived from it.
using ServerSessionClass =
    std::function<std::shared_ptr<ServerSession>(std::shared_ptr<Socket>, std::shared_ptr<TLSContext>)>;

template <class Kind = ServerSession>
ServerSessionClass server_session_class() {
    static_assert(std::is_base_of_v<ServerSession, Kind>, "session_class must be a subclass of ServerSession");
    return [](std::shared_ptr<Socket> socket, std::shared_ptr<TLSContext> context) -> std::shared_ptr<ServerSession> {
        return std::make_shared<Kind>(std::move(socket), std::move(context));
    };
}

// A listening socket whose accepted connections come out as server sessions.
class ServerSessionFactory : public Object {
public:
    ServerSessionFactory(std::shared_ptr<Socket> socket, std::shared_ptr<TLSContext> context,
                         ServerSessionClass session_class = server_session_class());

    const std::shared_ptr<Socket>& socket() const { return socket_; }
    const std::shared_ptr<TLSContext>& context() const { return context_; }
    std::pair<std::shared_ptr<ServerSession>, SocketAddress> accept();

    int fileno() const { return socket_->fileno(); }
    void setblocking(bool flag) { socket_->setblocking(flag); }
    SocketAddress getsockname() const { return socket_->getsockname(); }
    void setsockopt(int level, int option, int value) { socket_->setsockopt(level, option, value); }
    void bind(const SocketAddress& address) { socket_->bind(address); }
    void listen(int backlog) { socket_->listen(backlog); }
    void shutdown(int how = ::SHUT_RDWR) { socket_->shutdown(how); }
    void close() { socket_->close(); }

private:
    std::shared_ptr<Socket> socket_;
    std::shared_ptr<TLSContext> context_;
    ServerSessionClass session_class_;
};

}  // namespace corvane::tls
