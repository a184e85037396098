// Stream connections over TCP and UNIX sockets: the transports, the listening port and the
// connectors, and the operations that open them.
//
// A layer that changes how bytes travel (TLS) derives from these classes:
//   - recvSome and sendSome are the socket's receive and send; override them to read and
//     write through a session;
//   - setReadHandler / setWriteHandler replace the read or write step for a while (a
//     handshake), restoreReadHandler / restoreWriteHandler bring the normal step back;
//     startReading, stopReading, startWriting and stopWriting ask for readiness;
//   - a handler that returns an exception closes the connection with it as the reason;
//   - Client::connectDone is the step that runs once the socket is connected: it builds the
//     protocol through the connector (which ends the connector's time limit), counts the
//     transport as connected, starts reading and tells the protocol; a subclass runs its own
//     steps first and calls it when they succeed, or failIfNotConnected when they fail;
//   - Server::startConnection does the same for an accepted connection;
//   - postLoseConnection runs when an orderly close has drained the buffer; its result is
//     the reason the protocol receives; loseWriteConnection and closeWriteConnection are
//     the half-close;
//   - Port::buildTransport and BaseConnector::makeTransport choose the transport class.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/object.h"
#include "reactor/deferred.h"
#include "reactor/interfaces.h"
#include "reactor/protocol.h"
#include "reactor/reactor.h"

namespace corvane::reactor {

class BaseConnector;
class Port;

// One connected stream socket, readiness-driven: it reads when the socket is readable and
// sends its buffer when the socket is writable.
class Connection : public virtual Object, public ITransport, public IReadWriteDescriptor {
public:
    using Handler = std::function<std::exception_ptr()>;

    // Takes ownership of the (non-blocking) socket.
    Connection(Reactor& reactor, int fd, std::shared_ptr<Protocol> protocol);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // ---- ITransport ----
    // Queues the data; ignored before the connection is made and once it is closed or its
    // write side is.
    void write(std::string_view data) override;
    void loseConnection() override;
    void loseConnection(const Failure& reason) override;
    void abortConnection() override;
    void loseWriteConnection() override;
    void registerProducer(std::shared_ptr<IProducer> producer, bool streaming) override;
    void unregisterProducer() override;
    // Reading is the transport's own production: pause and resume it.
    void pauseProducing() override { stopReading(); }
    void resumeProducing() override;
    void stopProducing() override { loseConnection(); }
    bool connected() const override { return connected_; }
    bool disconnecting() const override { return disconnecting_; }
    bool disconnected() const override { return disconnected_; }
    std::size_t bufferSize() const override { return buffer_size_; }
    void setBufferSize(std::size_t size) override { buffer_size_ = size; }
    std::size_t buffered() const override { return buffer_.size() - offset_; }

    // ---- the reactor's side ----
    int fileno() const override { return fd_; }
    std::exception_ptr doRead() final;
    std::exception_ptr doWrite() final;
    // Closes the socket and tells the protocol; runs once.
    void connectionLost(const Failure& reason) override;
    std::string logPrefix() const override;

    void startReading();
    void stopReading();
    void startWriting();
    void stopWriting();
    bool reading() const;
    bool writing() const;

    void setReadHandler(Handler handler) { read_handler_ = std::move(handler); }
    void restoreReadHandler() { read_handler_ = nullptr; }
    void setWriteHandler(Handler handler) { write_handler_ = std::move(handler); }
    void restoreWriteHandler() { write_handler_ = nullptr; }
    // The normal steps, for handlers that hand over to them.
    std::exception_ptr readData();
    std::exception_ptr writeData();

    const std::shared_ptr<Protocol>& protocol() const { return protocol_; }
    Reactor& reactor() const { return reactor_; }
    // The reason kept by loseConnection (the clean-close reason by default).
    const Failure& closeReason() const { return close_reason_; }

    std::string repr() const override;

protected:
    // The socket's receive: bytes read (0 at the end of the stream), or nullopt when it
    // would block. An error is thrown; the connection then ends with it as the reason.
    virtual std::optional<std::size_t> recvSome(char* buffer, std::size_t size);
    // The socket's send: bytes taken, or nullopt when it would block. Errors are thrown.
    virtual std::optional<std::size_t> sendSome(std::string_view data);
    // Runs when an orderly close has sent everything; returns the reason of the loss.
    virtual std::exception_ptr postLoseConnection();
    // Closes the write side once loseWriteConnection has sent everything.
    virtual std::exception_ptr closeWriteConnection();
    // The peer ended its stream: the reason to drop the connection, or null to keep it
    // half-open (when the protocol is half-closeable).
    virtual std::exception_ptr readConnectionLost();

    void setProtocol(std::shared_ptr<Protocol> protocol) { protocol_ = std::move(protocol); }
    void setConnected(bool connected) { connected_ = connected; }
    // This connection as a shared pointer (it is always owned by one).
    std::shared_ptr<Connection> self();
    // Closes the socket at once.
    void closeSocket();

    int fd_;

private:
    void producer_drained();

    Reactor& reactor_;
    std::shared_ptr<Protocol> protocol_;
    Handler read_handler_;
    Handler write_handler_;
    std::string buffer_;
    std::size_t offset_ = 0;
    std::size_t buffer_size_ = 65536;
    std::shared_ptr<IProducer> producer_;
    bool streaming_producer_ = false;
    bool producer_paused_ = false;
    bool connected_ = false;
    bool disconnecting_ = false;
    bool disconnected_ = false;
    bool write_disconnecting_ = false;
    bool write_disconnected_ = false;
    Failure close_reason_;
};

// An outgoing connection: resolves the host when it is a name, connects the socket, then
// runs connectDone.
class Client : public Connection {
public:
    Client(Reactor& reactor, std::shared_ptr<BaseConnector> connector, Address destination,
           std::optional<Address> bind_address = std::nullopt);

    // Starts the attempt (the connector calls it).
    void startConnecting();
    // Ends an attempt that has not connected yet: closes the socket and tells the connector.
    void failIfNotConnected(const Failure& reason);
    // Gives up the attempt with UserError.
    void stopConnecting();

    Address getPeer() const override { return destination_; }
    Address getHost() const override;
    void connectionLost(const Failure& reason) override;

    const std::shared_ptr<BaseConnector>& connector() const { return connector_; }

protected:
    // The socket is connected.
    virtual void connectDone();

private:
    void connect_to(const std::string& numeric_host);
    std::exception_ptr check_connected();

    std::shared_ptr<BaseConnector> connector_;
    Address destination_;
    std::optional<Address> bind_address_;
    bool attempting_ = false;
};

// An accepted connection.
class Server : public Connection {
public:
    Server(Reactor& reactor, int fd, std::shared_ptr<Protocol> protocol, Address peer, Address host);

    // The connection begins: counted as connected, reading starts, the protocol is told.
    virtual void startConnection();

    Address getPeer() const override { return peer_; }
    Address getHost() const override { return host_; }

private:
    Address peer_;
    Address host_;
};

// A listening socket that builds a protocol and a transport for each accepted connection.
class Port : public virtual Object, public IReadDescriptor {
public:
    // `address` is the interface and port (TCP; port 0 picks a free one) or the path (UNIX).
    Port(Reactor& reactor, Address address, std::shared_ptr<Factory> factory, int backlog = 50,
         unsigned unix_mode = 0666);
    ~Port() override;

    // Opens the socket and starts accepting; CannotListenError when that fails.
    void startListening();
    // Stops accepting and closes the socket; the deferred fires at the next loop pass.
    Deferred stopListening();
    // The bound address (with the port actually chosen).
    Address getHost() const;
    const std::shared_ptr<Factory>& factory() const { return factory_; }
    bool listening() const { return fd_ >= 0; }

    int fileno() const override { return fd_; }
    std::exception_ptr doRead() override;
    void connectionLost(const Failure& reason) override;
    std::string logPrefix() const override;
    std::string repr() const override;

protected:
    // The transport of an accepted connection.
    virtual std::shared_ptr<Server> buildTransport(int fd, std::shared_ptr<Protocol> protocol,
                                                   const Address& peer);
    Reactor& reactor() const { return reactor_; }

private:
    Reactor& reactor_;
    Address address_;
    std::shared_ptr<Factory> factory_;
    int backlog_;
    unsigned unix_mode_;
    int fd_ = -1;
};

// Drives one outgoing connection for a client factory, with a time limit that ends when
// the protocol is built.
class BaseConnector : public virtual Object {
public:
    enum class State { disconnected, connecting, connected };

    BaseConnector(Reactor& reactor, std::shared_ptr<ClientFactory> factory, double timeout);
    ~BaseConnector() override;

    // Starts an attempt: the factory starts (once per connector), a transport is made and
    // started, the time limit is armed, the factory hears startedConnecting.
    void connect();
    // Gives up an attempt in progress.
    void stopConnecting();
    // Gives up an attempt, or closes the connection.
    void disconnect();

    // Called by the transport once connected: ends the time limit, builds the protocol.
    std::shared_ptr<Protocol> buildProtocol(const Address& address);
    // Called by the transport: the attempt failed, or the connection ended.
    void connectionFailed(const Failure& reason);
    void connectionLost(const Failure& reason);

    virtual Address getDestination() const = 0;
    State state() const { return state_; }
    const std::shared_ptr<ClientFactory>& factory() const { return factory_; }
    const std::shared_ptr<Client>& transport() const { return transport_; }
    Reactor& reactor() const { return reactor_; }
    double timeout() const { return timeout_; }

protected:
    virtual std::shared_ptr<Client> makeTransport() = 0;
    std::shared_ptr<BaseConnector> self();

private:
    void cancel_timeout();

    Reactor& reactor_;
    std::shared_ptr<ClientFactory> factory_;
    double timeout_;
    State state_ = State::disconnected;
    bool factory_started_ = false;
    std::shared_ptr<Client> transport_;
    std::shared_ptr<DelayedCall> timeout_call_;
};

class TCPConnector : public BaseConnector {
public:
    TCPConnector(Reactor& reactor, std::string host, int port, std::shared_ptr<ClientFactory> factory,
                 double timeout = 30, std::optional<Address> bind_address = std::nullopt);
    Address getDestination() const override { return Address::tcp(host_, port_); }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::optional<Address>& bindAddress() const { return bind_address_; }

protected:
    std::shared_ptr<Client> makeTransport() override;

private:
    std::string host_;
    int port_;
    std::optional<Address> bind_address_;
};

class UNIXConnector : public BaseConnector {
public:
    UNIXConnector(Reactor& reactor, std::string path, std::shared_ptr<ClientFactory> factory, double timeout = 30);
    Address getDestination() const override { return Address::unix_socket(path_); }

protected:
    std::shared_ptr<Client> makeTransport() override;

private:
    std::string path_;
};

// Connects to host and port (an IP address or a name), returns the started connector.
std::shared_ptr<TCPConnector> connectTCP(Reactor& reactor, const std::string& host, int port,
                                         std::shared_ptr<ClientFactory> factory, double timeout = 30,
                                         std::optional<Address> bind_address = std::nullopt);
// Listens on the port (0: any free one) of the interface ("" for all IPv4 interfaces).
std::shared_ptr<Port> listenTCP(Reactor& reactor, int port, std::shared_ptr<Factory> factory, int backlog = 50,
                                const std::string& interface = "");
std::shared_ptr<UNIXConnector> connectUNIX(Reactor& reactor, const std::string& path,
                                           std::shared_ptr<ClientFactory> factory, double timeout = 30);
// Listens on a UNIX socket at the path, with the file mode given.
std::shared_ptr<Port> listenUNIX(Reactor& reactor, const std::string& path, std::shared_ptr<Factory> factory,
                                 int backlog = 50, unsigned mode = 0666);

}  // namespace corvane::reactor
