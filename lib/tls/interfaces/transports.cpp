/*
 * Puts a GnuTLS session between a reactor connection's socket and its protocol. start_handshake()
 * swaps the read and write handlers for handshake_step(), which runs until GnuTLS succeeds or
 * refuses; handshake_done() then verifies the peer and only afterwards calls the base class's own
 * connection step. From there recvSome() and sendSome() carry the application's bytes through
 * session_, which must exist before the handshake begins: the client makes it in connectDone(),
 * the server in its constructor. An orderly close passes through close_session(), and
 * connectionLost() stops the timer that verify_peer() may have started.
 */
#include <arpa/inet.h>

#include <utility>

#include "foundation/log.h"
#include "reactor/errors.h"
#include "tls/interfaces/reactor.h"

namespace corvane::tls::interfaces {

namespace {

bool verify_peers(const tls::X509Credentials& credentials) {
    // X509Credentials here is this namespace's derived class, which hides the tls one. Plain tls
    // credentials carry no such settings, so the cast gives null and the class-wide default
    // applies.
    auto* settings = dynamic_cast<const X509Credentials*>(&credentials);
    return settings ? settings->verify_peer() : X509Credentials::default_verify_peer;
}

double verify_period(const tls::X509Credentials& credentials) {
    auto* settings = dynamic_cast<const X509Credentials*>(&credentials);
    return settings ? settings->verify_period() : X509Credentials::default_verify_period;
}

bool is_ip_address(const std::string& host) {
    unsigned char octets[16];
    return ::inet_pton(AF_INET, host.c_str(), octets) == 1 || ::inet_pton(AF_INET6, host.c_str(), octets) == 1;
}

// A refusal that is no GnuTLS error reaches the factory as a failed connection with its text.
reactor::Failure connect_failure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const GNUTLSError&) {
        return reactor::Failure(error);
    } catch (const std::exception& e) {
        return reactor::Failure::make(reactor::ConnectError(e.what()));
    }
}

}  // namespace

// Shared steps

template <class Base>
void TLSTransport<Base>::start_handshake() {
    this->setReadHandler([this] { return handshake_step(); });
    this->setWriteHandler([this] { return handshake_step(); });
    this->startReading();
}

template <class Base>
std::exception_ptr TLSTransport<Base>::handshake_step() {
    // Write readiness is asked for anew at each step, and only if GnuTLS stopped while writing;
    // left on, a writable socket would call this step again and again while the peer's answer is
    // awaited.
    this->stopWriting();
    try {
        session_->handshake();
    } catch (const GNUTLSError& error) {
        if (dynamic_cast<const OperationWouldBlock*>(&error) || dynamic_cast<const OperationInterrupted*>(&error)) {
            if (session_->interrupted_while_writing()) this->startWriting();
            return nullptr;
        }
        this->restoreReadHandler();
        this->restoreWriteHandler();
        return handshake_failed(std::current_exception());
    }
    // The base handlers come back before handshake_done(), because that may start the protocol,
    // whose reads and writes must no longer land in handshake_step().
    this->restoreReadHandler();
    this->restoreWriteHandler();
    return handshake_done();
}

template <class Base>
void TLSTransport<Base>::verify_peer() {
    auto credentials = context_->credentials();
    if (!verify_peers(*credentials)) return;
    // The chain's verdict is the pre-verification status; the credentials then raise it,
    // or check the certificate's validity and revocation themselves.
    std::exception_ptr status;
    try {
        session_->verify_peer();
    } catch (const std::exception&) {
        status = std::current_exception();
    }
    credentials->verify_callback(session_->peer_certificate(), status);

    auto period = verify_period(*credentials);
    if (period <= 0) return;
    // The function holds the connection weakly, so the timer does not keep a dropped transport
    // alive; it shares the session and the credentials because a run reads the certificate through
    // them.
    std::weak_ptr<reactor::Connection> weak = this->self();
    auto session = session_;
    reverification_ = RecurrentCall::start(this->reactor(), period, [weak, session, credentials]() -> Value {
        auto connection = weak.lock();
        if (!connection || !connection->connected() || connection->disconnecting()) return Value();
        try {
            // Only the validity period and the revocation lists: the chain stood at the handshake.
            credentials->verify_callback(session->peer_certificate());
        } catch (const std::exception&) {
            connection->loseConnection(reactor::Failure::current());
            return Value();
        }
        return Value(ObjectRef(KeepRunning));
    });
}

template <class Base>
void TLSTransport<Base>::close_session(std::exception_ptr reason) {
    if (!session_) return;
    try {
        // Only an interruption is retried. Other errors, a full socket included, leave for the
        // outer catch, so a failed alert also skips the closure, and a non-blocking socket is not
        // waited for.
        while (true) {
            try {
                session_->send_alert(reason);
                break;
            } catch (const OperationInterrupted&) {
            }
        }
        while (true) {
            try {
                session_->bye(SHUT_RDWR);
                break;
            } catch (const OperationInterrupted&) {
            }
        }
    } catch (const std::exception&) {
        // Nobody is left to tell.
    }
}

// There are three results: a count of bytes, 0 for the peer's closure, and nothing when no data
// has come yet; errors are thrown. Bytes already read go out before an end found behind them: if
// 1000 bytes are read and the next read gives 0, this call returns 1000 and the following one 0.
template <class Base>
std::optional<std::size_t> TLSTransport<Base>::recvSome(char* buffer, std::size_t size) {
    // What ended the stream behind data already handed out ends it now.
    if (held_end_) {
        auto end = std::exchange(held_end_, std::nullopt);
        if (*end) std::rethrow_exception(*end);
        return 0;
    }
    // Every record GnuTLS holds decrypted, as far as the buffer goes: the socket will not
    // report data readable that GnuTLS has taken from it already.
    std::size_t total = 0;
    while (total < size) {
        std::size_t received;
        try {
            received = session_->recv_into(buffer + total, size - total);
        } catch (const OperationInterrupted&) {
            continue;
        } catch (const OperationWouldBlock&) {
            // Also said after a message of GnuTLS's own (a session ticket), with data behind it.
            if (session_->pending() > 0) continue;
            break;
        } catch (const std::exception&) {
            // With nothing read the error can go out at once; otherwise throwing would lose the
            // bytes already in the buffer.
            if (total == 0) throw;
            held_end_ = std::current_exception();
            break;
        }
        if (received == 0) {
            if (total == 0) return 0;
            held_end_ = std::exception_ptr();
            break;
        }
        total += received;
        if (session_->pending() == 0) break;
    }
    if (total == 0) return std::nullopt;
    // This covers a full buffer too: with a size of 4096 and a decrypted record of 10000 bytes,
    // 4096 go out now and 5904 wait for the scheduled pass.
    if (held_end_ || session_->pending() > 0) read_again();
    return total;
}

template <class Base>
void TLSTransport<Base>::read_again() {
    if (read_scheduled_) return;
    read_scheduled_ = true;
    std::weak_ptr<reactor::Connection> weak = this->self();
    // The raw this is used only after the weak pointer has been locked, which keeps the object
    // alive through the pass.
    this->reactor().callLater(0, [this, weak] {
        auto connection = weak.lock();
        if (!connection || connection->disconnected()) return;
        // Cleared before doRead(), so that recvSome() can schedule another pass from within this
        // one, and before the check for paused reading, so that resumeProducing() can do so later.
        read_scheduled_ = false;
        // Paused reading resumes through resumeProducing, which comes back here.
        if (!connection->reading()) return;
        if (auto error = connection->doRead()) connection->connectionLost(reactor::Failure(error));
    });
}

template <class Base>
void TLSTransport<Base>::resumeProducing() {
    Base::resumeProducing();
    // Data held inside GnuTLS causes no socket event, so without this a resumed transport could
    // wait although bytes or the end are at hand.
    if (held_end_ || (session_ && session_->pending() > 0)) read_again();
}

template <class Base>
std::optional<std::size_t> TLSTransport<Base>::sendSome(std::string_view data) {
    // An interrupted send is repeated with the same data, as GnuTLS requires. Nothing is returned
    // when the socket is full, so the caller has to keep the data and offer it again; a returned
    // count may be less than data.size().
    while (true) {
        try {
            return session_->send(data);
        } catch (const OperationInterrupted&) {
        } catch (const OperationWouldBlock&) {
            return std::nullopt;
        }
    }
}

template <class Base>
std::exception_ptr TLSTransport<Base>::postLoseConnection() {
    // The alert has to go out before the base step continues the closing. A reason that is no
    // certificate error sends no alert, only the closure.
    close_session(this->closeReason().value());
    return Base::postLoseConnection();
}

template <class Base>
std::exception_ptr TLSTransport<Base>::closeWriteConnection() {
    // When the closure alert does not fit at once, write readiness leads back to
    // close_sending_step() through this handler.
    this->setWriteHandler([this] { return close_sending_step(); });
    return close_sending_step();
}

template <class Base>
std::exception_ptr TLSTransport<Base>::close_sending_step() {
    this->stopWriting();
    while (true) {
        try {
            session_->bye(SHUT_WR);
            break;
        } catch (const OperationInterrupted&) {
        } catch (const OperationWouldBlock&) {
            // The closure alert waits for room in the socket; waiting for the peer's
            // data instead counts as sent.
            if (!session_->interrupted_while_writing()) break;
            this->startWriting();
            return nullptr;
        } catch (const std::exception&) {
            return std::current_exception();
        }
    }
    this->restoreWriteHandler();
    // The socket's half-close comes last: done earlier, it would cut off a closure alert still
    // waiting to be sent.
    return Base::closeWriteConnection();
}

template <class Base>
void TLSTransport<Base>::connectionLost(const reactor::Failure& reason) {
    if (reverification_) {
        reverification_->cancel();
        reverification_ = nullptr;
    }
    Base::connectionLost(reason);
}

// The member templates are defined here and not in the header, so a further Base needs its own
// line to link.
template class TLSTransport<reactor::Client>;
template class TLSTransport<reactor::Server>;

// Clients

TLSClient::TLSClient(reactor::Reactor& reactor, std::shared_ptr<reactor::BaseConnector> connector,
                     reactor::Address destination, std::optional<reactor::Address> bind_address,
                     std::shared_ptr<TLSContext> context, std::optional<std::string> server_name)
    : TLSTransport(std::move(context), reactor, std::move(connector), std::move(destination),
                   std::move(bind_address)),
      server_name_(std::move(server_name)) {}

// Takes the place of the base step, which handshake_done() calls later. The session gets the
// server name here, to indicate it in the handshake and to check it in its verify_peer().
void TLSClient::connectDone() {
    session_ = std::make_shared<ClientSession>(Socket::borrow(fd_), context_, server_name_);
    start_handshake();
    // The client speaks first.
    if (auto error = doRead()) failIfNotConnected(reactor::Failure(error));
}

std::exception_ptr TLSClient::handshake_failed(std::exception_ptr error) {
    failIfNotConnected(reactor::Failure(error));
    // The attempt has been failed already, so no error is returned for the reactor to close the
    // connection with.
    return nullptr;
}

std::exception_ptr TLSClient::handshake_done() {
    stopReading();
    try {
        verify_peer();
    } catch (const std::exception&) {
        auto error = std::current_exception();
        // The server hears why, then the attempt fails with the reason.
        close_session(error);
        failIfNotConnected(connect_failure(error));
        return nullptr;
    }
    // The class name matters: a plain connectDone() would start TLS over again.
    reactor::Client::connectDone();
    return nullptr;
}

// Servers

TLSServer::TLSServer(reactor::Reactor& reactor, int fd, std::shared_ptr<reactor::Protocol> protocol,
                     reactor::Address peer, reactor::Address host, std::shared_ptr<TLSContext> context,
                     const ServerSessionClass& session_class)
    : TLSTransport(std::move(context), reactor, fd, std::move(protocol), std::move(peer), std::move(host)) {
    session_ = session_class(Socket::borrow(fd_), context_);
}

void TLSServer::startConnection() {
    // The client speaks first.
    start_handshake();
}

std::exception_ptr TLSServer::handshake_failed(std::exception_ptr error) { return error; }

std::exception_ptr TLSServer::handshake_done() {
    startReading();
    try {
        verify_peer();
    } catch (const std::exception&) {
        auto error = std::current_exception();
        // Not connected yet, the reactor ends the connection without an orderly close:
        // the client hears why here.
        close_session(error);
        loseConnection(reactor::Failure(error));
        return nullptr;
    }
    reactor::Server::startConnection();
    return nullptr;
}

// Connectors and ports

TLSConnector::TLSConnector(reactor::Reactor& reactor, std::string host, int port,
                           std::shared_ptr<reactor::ClientFactory> factory, std::shared_ptr<TLSContext> context,
                           double timeout, std::optional<reactor::Address> bind_address,
                           std::optional<std::string> server_name)
    : reactor::TCPConnector(reactor, std::move(host), port, std::move(factory), timeout, std::move(bind_address)),
      context_(std::move(context)), server_name_(std::move(server_name)) {
    if (!context_) throw TypeError("context must be a TLSContext object");
}

std::shared_ptr<reactor::Client> TLSConnector::makeTransport() {
    return std::make_shared<TLSClient>(reactor(), self(), getDestination(), bindAddress(), context_, server_name_);
}

TLSPort::TLSPort(reactor::Reactor& reactor, int port, std::shared_ptr<reactor::Factory> factory,
                 std::shared_ptr<TLSContext> context, int backlog, const std::string& interface,
                 ServerSessionClass session_class)
    : reactor::Port(reactor, reactor::Address::tcp(interface, port), std::move(factory), backlog),
      context_(std::move(context)), session_class_(std::move(session_class)) {
    if (!context_) throw TypeError("context must be a TLSContext object");
    if (!session_class_) throw TypeError("session_class must be a subclass of ServerSession");
}

std::shared_ptr<reactor::Server> TLSPort::buildTransport(int fd, std::shared_ptr<reactor::Protocol> protocol,
                                                         const reactor::Address& peer) {
    // The port may listen on all interfaces, so the accepted socket itself is asked which local
    // address the client reached.
    auto local = Socket::borrow(fd)->getsockname();
    return std::make_shared<TLSServer>(reactor(), fd, std::move(protocol), peer,
                                       reactor::Address::tcp(local.host, local.port), context_, session_class_);
}

std::shared_ptr<TLSConnector> connectTLS(reactor::Reactor& reactor, const std::string& host, int port,
                                         std::shared_ptr<reactor::ClientFactory> factory,
                                         std::shared_ptr<TLSContext> context, double timeout,
                                         std::optional<reactor::Address> bindAddress,
                                         std::optional<std::string> server_name) {
    // A client that knows the server's name checks the certificate against it.
    if (!server_name && !is_ip_address(host)) server_name = host;
    // After this, a host name with no server_name given is checked as that name, an IP address
    // with none given checks no name, and an explicit empty string checks none even for a host
    // name.
    if (server_name && server_name->empty()) server_name.reset();
    auto connector = std::make_shared<TLSConnector>(reactor, host, port, std::move(factory), std::move(context),
                                                    timeout, std::move(bindAddress), std::move(server_name));
    connector->connect();
    return connector;
}

std::shared_ptr<TLSPort> listenTLS(reactor::Reactor& reactor, int port, std::shared_ptr<reactor::Factory> factory,
                                   std::shared_ptr<TLSContext> context, int backlog, const std::string& interface,
                                   ServerSessionClass session_class) {
    auto listener = std::make_shared<TLSPort>(reactor, port, std::move(factory), std::move(context), backlog,
                                              interface, std::move(session_class));
    listener->startListening();
    return listener;
}

}  // namespace corvane::tls::interfaces
