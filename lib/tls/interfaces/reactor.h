// TLS under the networking reactor: client and server transports that run the handshake
// without blocking, verify the peer and only then let the protocol hear of the
// connection; the listening port and the connector that make them; connectTLS and
// listenTLS beside the reactor's own connectTCP and listenTCP; and the periodic
// re-verification of connected peers.
//
// Everything here runs in the reactor thread. Credentials may be made elsewhere, before
// they are handed over; they are not changed afterwards.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/object.h"
#include "foundation/value.h"
#include "reactor/stream.h"
#include "tls/connection.h"

namespace corvane::tls::interfaces {

// Returned by a function that RecurrentCall runs to be run again.
extern Marker& KeepRunning;
// The pre-verification status of a peer whose chain GnuTLS accepted.
extern Marker& CertificateOK;

// Credentials with the settings that decide whether and how often peers are verified.
// Each setting reads the kind's default until it is assigned on the object.
class X509Credentials : public tls::X509Credentials {
public:
    using tls::X509Credentials::X509Credentials;

    // Verify the peer after every handshake; when false, neither the verification nor the
    // periodic re-verification runs.
    static inline bool default_verify_peer = true;
    // Seconds between re-verifications of a connected peer; 0 or less turns them off.
    static inline double default_verify_period = 300;

    bool verify_peer() const { return verify_peer_.value_or(default_verify_peer); }
    void set_verify_peer(bool verify) { verify_peer_ = verify; }
    double verify_period() const { return verify_period_.value_or(default_verify_period); }
    void set_verify_period(double seconds) { verify_period_ = seconds; }

private:
    std::optional<bool> verify_peer_;
    std::optional<double> verify_period_;
};

// A call repeated every `period` seconds on the reactor's clock, on a schedule that does
// not drift with late runs: the function runs again while it returns KeepRunning.
class RecurrentCall : public Object {
public:
    using Function = std::function<Value()>;

    // The first run is `period` seconds from now.
    static std::shared_ptr<RecurrentCall> start(reactor::Reactor& reactor, double period, Function function);
    RecurrentCall(reactor::Reactor& reactor, double period, Function function);

    // Cancels the pending run, if any; does nothing after the last one.
    void cancel();
    double period() const { return period_; }
    bool pending() const { return call_ != nullptr; }

private:
    void schedule(double delay);
    void run();

    reactor::Reactor& reactor_;
    double period_;
    Function function_;
    bool first_run_ = true;
    double now_ = 0;
    double next_ = 0;
    std::shared_ptr<reactor::DelayedCall> call_;
};

// The transport of one TLS connection over the reactor's TCP transport `Base` (a client
// or a server): it runs the handshake without blocking, verifies the peer, reads and
// writes through the session and closes with the alert that says why.
template <class Base>
class TLSTransport : public Base {
public:
    // The peer's certificate, or null.
    std::shared_ptr<X509Certificate> getPeerCertificate() const {
        return session_ ? session_->peer_certificate() : nullptr;
    }
    const std::shared_ptr<Session>& session() const { return session_; }
    const std::shared_ptr<TLSContext>& context() const { return context_; }
    bool reverifying() const { return reverification_ != nullptr; }

    void connectionLost(const reactor::Failure& reason) override;
    void resumeProducing() override;

protected:
    template <class... BaseArguments>
    explicit TLSTransport(std::shared_ptr<TLSContext> context, BaseArguments&&... arguments)
        : Base(std::forward<BaseArguments>(arguments)...), context_(std::move(context)) {
        if (!context_) throw TypeError("context must be a TLSContext object");
    }

    // The handshake runs on read readiness, and on write readiness while it waits for it.
    void start_handshake();
    // What follows a handshake that GnuTLS refused (the peer's fatal alerts included, as
    // the certificate errors they stand for) and one that succeeded; the result, when
    // there is one, closes the connection with it.
    virtual std::exception_ptr handshake_failed(std::exception_ptr error) = 0;
    virtual std::exception_ptr handshake_done() = 0;
    // Raises what refuses the peer, and starts the periodic re-verification when wanted.
    void verify_peer();
    // The fatal alert for the reason (a certificate error has one), then the closure.
    // A peer that is gone or slow gets neither; the connection closes anyway.
    void close_session(std::exception_ptr reason);

    // The records GnuTLS holds decrypted, as many as the buffer takes; what is left is
    // read at the next pass, as the socket will not report it readable.
    std::optional<std::size_t> recvSome(char* buffer, std::size_t size) override;
    std::optional<std::size_t> sendSome(std::string_view data) override;
    std::exception_ptr postLoseConnection() override;
    // GnuTLS's closure of the sending direction first, then the socket's half-close.
    std::exception_ptr closeWriteConnection() override;

    std::shared_ptr<TLSContext> context_;
    std::shared_ptr<Session> session_;

private:
    std::exception_ptr handshake_step();
    void read_again();
    std::exception_ptr close_sending_step();

    std::shared_ptr<RecurrentCall> reverification_;
    bool read_scheduled_ = false;
    // The end of the stream (null: the peer's closure; else the error) found behind data
    // that was handed out first.
    std::optional<std::exception_ptr> held_end_;
};

class TLSClient : public TLSTransport<reactor::Client> {
public:
    TLSClient(reactor::Reactor& reactor, std::shared_ptr<reactor::BaseConnector> connector,
              reactor::Address destination, std::optional<reactor::Address> bind_address,
              std::shared_ptr<TLSContext> context, std::optional<std::string> server_name);

    const std::optional<std::string>& server_name() const { return server_name_; }

protected:
    // The TCP connection stands: TLS starts in its place.
    void connectDone() override;
    std::exception_ptr handshake_failed(std::exception_ptr error) override;
    std::exception_ptr handshake_done() override;

private:
    std::optional<std::string> server_name_;
};

class TLSServer : public TLSTransport<reactor::Server> {
public:
    TLSServer(reactor::Reactor& reactor, int fd, std::shared_ptr<reactor::Protocol> protocol,
              reactor::Address peer, reactor::Address host, std::shared_ptr<TLSContext> context,
              const ServerSessionClass& session_class);

    // The protocol hears of the connection only once the handshake and the verification
    // have passed; until then the transport runs TLS.
    void startConnection() override;

protected:
    std::exception_ptr handshake_failed(std::exception_ptr error) override;
    std::exception_ptr handshake_done() override;
};

class TLSConnector : public reactor::TCPConnector {
public:
    TLSConnector(reactor::Reactor& reactor, std::string host, int port, std::shared_ptr<reactor::ClientFactory> factory,
                 std::shared_ptr<TLSContext> context, double timeout = 30,
                 std::optional<reactor::Address> bind_address = std::nullopt,
                 std::optional<std::string> server_name = std::nullopt);

    const std::shared_ptr<TLSContext>& context() const { return context_; }
    // The name indicated to the server and checked against its certificate.
    const std::optional<std::string>& server_name() const { return server_name_; }

protected:
    std::shared_ptr<reactor::Client> makeTransport() override;

private:
    std::shared_ptr<TLSContext> context_;
    std::optional<std::string> server_name_;
};

class TLSPort : public reactor::Port {
public:
    TLSPort(reactor::Reactor& reactor, int port, std::shared_ptr<reactor::Factory> factory,
            std::shared_ptr<TLSContext> context, int backlog = 50, const std::string& interface = "",
            ServerSessionClass session_class = server_session_class());

    const std::shared_ptr<TLSContext>& context() const { return context_; }

protected:
    std::shared_ptr<reactor::Server> buildTransport(int fd, std::shared_ptr<reactor::Protocol> protocol,
                                                    const reactor::Address& peer) override;

private:
    std::shared_ptr<TLSContext> context_;
    ServerSessionClass session_class_;
};

// Connects over TCP, runs the handshake and verifies the server; the factory's protocol
// hears of the connection only after all three, and the time limit covers them all.
// `server_name` is indicated to the server and checked against its certificate; left
// out, it is the host when the host is a name (not an IP address); "" indicates and
// checks no name.
std::shared_ptr<TLSConnector> connectTLS(reactor::Reactor& reactor, const std::string& host, int port,
                                         std::shared_ptr<reactor::ClientFactory> factory,
                                         std::shared_ptr<TLSContext> context, double timeout = 30,
                                         std::optional<reactor::Address> bindAddress = std::nullopt,
                                         std::optional<std::string> server_name = std::nullopt);
// Listens on the port (0: any free one) of the interface ("" for all); each accepted
// connection's protocol hears of it after the handshake and the verification of the client.
std::shared_ptr<TLSPort> listenTLS(reactor::Reactor& reactor, int port, std::shared_ptr<reactor::Factory> factory,
                                   std::shared_ptr<TLSContext> context, int backlog = 50,
                                   const std::string& interface = "",
                                   ServerSessionClass session_class = server_session_class());

}  // namespace corvane::tls::interfaces

// The TLS operations stand beside the reactor's TCP operations.
namespace corvane::reactor {
using tls::interfaces::connectTLS;
using tls::interfaces::listenTLS;
}  // namespace corvane::reactor
