/*
 * Moves bytes between non-blocking stream sockets and protocols, and makes and accepts the
 * connections they run on. A descriptor callback returns null to go on, or a reason that the
 * reactor passes to connectionLost, which closes the socket and then tells the producer and the
 * protocol. An outgoing attempt runs from a connector through a Client, which reports back to the
 * connector with buildProtocol, connectionFailed or connectionLost; an accepted socket becomes a
 * Server around the protocol its factory built. The state is plain members without locks, so calls
 * belong in the reactor thread. The reactor's keep holds each open connection alive until
 * connectionLost releases it.
 */
#include "reactor/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/format.h"
#include "foundation/log.h"
#include "foundation/repr.h"

namespace corvane::reactor {

namespace {

// The zeroed storage matters: it supplies the terminating null of a UNIX path and the unset IPv6
// fields. get() points into this object, so the object must outlive the system call that uses it.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_UNSPEC;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The socket address of a numeric host and port, or of a path; nullopt when the host is
// not an IP address (or the path does not fit).
std::optional<SocketAddress> socket_address(const Address& address) {
    SocketAddress out;
    if (address.type == "UNIX") {
        auto* un = reinterpret_cast<sockaddr_un*>(&out.storage);
        // The size must stay below the array's, to leave room for the terminating null: with
        // Linux's 108 bytes, a path of 107 fits and one of 108 does not.
        if (address.name.empty() || address.name.size() >= sizeof un->sun_path) return std::nullopt;
        un->sun_family = AF_UNIX;
        std::memcpy(un->sun_path, address.name.data(), address.name.size());
        // Counts the bytes before the path, the path and its null. On Linux "/tmp/a" gives 2 + 6 +
        // 1 = 9.
        out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.name.size() + 1);
        out.family = AF_UNIX;
        return out;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    if (::inet_pton(AF_INET, address.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(address.port));
        out.length = sizeof(sockaddr_in);
        out.family = AF_INET;
        return out;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (::inet_pton(AF_INET6, address.host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(address.port));
        out.length = sizeof(sockaddr_in6);
        out.family = AF_INET6;
        return out;
    }
    return std::nullopt;
}

// The way back from socket_address, for addresses the kernel filled in. A family other than these
// three gives a default Address.
Address address_of(const sockaddr_storage& storage, socklen_t length) {
    char text[INET6_ADDRSTRLEN] = {};
    switch (storage.ss_family) {
    case AF_INET: {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return Address::tcp(text, ntohs(v4->sin_port));
    }
    case AF_INET6: {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return Address::tcp(text, ntohs(v6->sin6_port));
    }
    case AF_UNIX: {
        auto* un = reinterpret_cast<const sockaddr_un*>(&storage);
        // An unnamed socket comes back with a length that covers only the family, so size is 0 and
        // the path empty. Otherwise the length bounds the search for the null: a length of 9
        // leaves 7 bytes, of which strnlen counts the 6 of "/tmp/a".
        std::size_t size = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
        std::string path(un->sun_path, ::strnlen(un->sun_path, size));
        return Address::unix_socket(path);
    }
    default:
        return Address{};
    }
}

// Asks the kernel, so a socket bound to port 0 shows the port it really got. Once the descriptor
// is closed, only the type is left in the result.
Address local_address(int fd, const std::string& type) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        Address none;
        none.type = type;
        return none;
    }
    return address_of(storage, length);
}

// Non-blocking from the start, because a blocking connect, recv or send would stall the whole
// reactor thread. Throws OSError when no socket can be made.
int open_socket(int family) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw OSError::from_errno(errno);
    if (family != AF_UNIX) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // small messages go out at once
    }
    return fd;
}

// The failure of a connection attempt for a system error number.
Failure connect_failure(int error, const Address& destination) {
    std::string text = OSError::from_errno(error).message();
    switch (error) {
    case ECONNREFUSED:
        return Failure::make(ConnectionRefusedError(format("Connection was refused by %s: %s", destination.repr(), text)));
    case ETIMEDOUT:
        return Failure::make(TimeoutError(format("Connection to %s timed out: %s", destination.repr(), text)));
    default:
        return Failure::make(ConnectError(format("Connection to %s failed: %s", destination.repr(), text)));
    }
}

Failure clean_close() { return Failure::make(ConnectionDone()); }

// Reused for every read of the reactor thread.
std::vector<char>& read_buffer() {
    // The view given to dataReceived points into this buffer and the next read of any connection
    // on the thread overwrites it, so a protocol must copy what it wants to keep.
    thread_local std::vector<char> buffer(65536);
    return buffer;
}

}  // namespace

// ---- Connection ----

Connection::Connection(Reactor& reactor, int fd, std::shared_ptr<Protocol> protocol)
    : fd_(fd), reactor_(reactor), protocol_(std::move(protocol)), close_reason_(clean_close()) {}

// Closes a descriptor that closeSocket() has not closed yet; after closeSocket() fd_ is -1. The
// protocol is not told from here.
Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

// Needs a shared_ptr that already owns the object, so it cannot be used in a constructor or
// destructor.
std::shared_ptr<Connection> Connection::self() { return std::dynamic_pointer_cast<Connection>(shared_from_this()); }

void Connection::startReading() {
    if (fd_ >= 0 && !disconnected_) reactor_.addReader(self());
}

void Connection::stopReading() { reactor_.removeReader(this); }

void Connection::startWriting() {
    if (fd_ >= 0 && !disconnected_) reactor_.addWriter(self());
}

void Connection::stopWriting() { reactor_.removeWriter(this); }

bool Connection::reading() const { return reactor_.isReading(this); }

bool Connection::writing() const { return reactor_.isWriting(this); }

// Only queues the bytes; writeData sends them when the socket is writable. Data is dropped
// silently before the connection is made and after its write side has closed. disconnecting_ is
// not checked, so bytes written after loseConnection(), while the buffer is still draining, go out
// before the close.
void Connection::write(std::string_view data) {
    if (!connected_ || disconnected_ || write_disconnected_ || data.empty()) return;
    buffer_.append(data);
    // Exactly buffer_size_ bytes do not pause yet. The flag is set before the call, so a write
    // made inside pauseProducing() does not pause the producer a second time.
    if (producer_ && streaming_producer_ && !producer_paused_ && buffered() > buffer_size_) {
        producer_paused_ = true;
        producer_->pauseProducing();
    }
    startWriting();
}

void Connection::loseConnection() { loseConnection(clean_close()); }

// Asks for a close after the buffered data has gone out: writeData finds the buffer empty and
// returns close_reason_ to the reactor. This also holds for a buffer that is empty now, since the
// writer is started anyway. The first reason stays; later calls do nothing.
void Connection::loseConnection(const Failure& reason) {
    if (disconnected_ || disconnecting_) return;
    close_reason_ = reason;
    disconnecting_ = true;
    if (!connected_) {
        // Nothing was ever sent on it: it ends at the next pass.
        auto keep = self();
        reactor_.callLater(0, [keep, reason] { keep->connectionLost(reason); });
        return;
    }
    stopReading();
    if (write_disconnected_) {
        // The write side is closed already: nothing is left to send.
        stopWriting();
        // Here the protocol hears of the loss before loseConnection() returns, unlike the other
        // two ways out of this method.
        connectionLost(reason);
        return;
    }
    startWriting();
}

// Throws away unsent data, but still reports the loss from a later pass, so the caller is not
// re-entered. A repeated call queues another report, which connectionLost ignores once the first
// has run.
void Connection::abortConnection() {
    if (disconnected_) return;
    disconnecting_ = true;
    stopReading();
    stopWriting();
    buffer_.clear();
    offset_ = 0;
    auto keep = self();
    reactor_.callLater(0, [keep] { keep->connectionLost(Failure::make(ConnectionAborted())); });
}

// Closes only the sending side, after the buffer has drained; reading goes on. The writer is
// started even with nothing buffered, because the closing step sits at the end of writeData.
void Connection::loseWriteConnection() {
    if (disconnected_ || write_disconnecting_) return;
    write_disconnecting_ = true;
    startWriting();
}

// Allows one producer at a time. On a lost connection the producer is stopped at once and not
// stored.
void Connection::registerProducer(std::shared_ptr<IProducer> producer, bool streaming) {
    if (producer_) {
        throw RuntimeError("Cannot register a producer while another one is registered.");
    }
    if (disconnected_) {
        producer->stopProducing();
        return;
    }
    producer_ = std::move(producer);
    streaming_producer_ = streaming;
    producer_paused_ = false;
    // A producer that does not stream writes one piece per resumeProducing(), so it needs this
    // first call; the later ones come from producer_drained().
    if (!streaming) producer_->resumeProducing();
}

void Connection::unregisterProducer() {
    producer_ = nullptr;
    // With a close pending, the writer is started again so that writeData reaches its closing
    // step.
    if (connected_ && disconnecting_) startWriting();
}

// Does nothing once a close was asked for; otherwise it would undo the stopReading() in
// loseConnection().
void Connection::resumeProducing() {
    if (connected_ && !disconnecting_) startReading();
}

std::exception_ptr Connection::doRead() { return read_handler_ ? read_handler_() : readData(); }

// While a client's connect is pending, the handler is Client::check_connected; after
// restoreWriteHandler(), readiness leads to writeData again.
std::exception_ptr Connection::doWrite() { return write_handler_ ? write_handler_() : writeData(); }

// Does one receive of at most 65536 bytes per call, so a busy peer cannot hold the loop. No value
// means nothing has arrived, 0 means the peer has finished sending, and more is handed to the
// protocol.
std::exception_ptr Connection::readData() {
    std::vector<char>& buffer = read_buffer();
    std::optional<std::size_t> received;
    try {
        received = recvSome(buffer.data(), buffer.size());
    } catch (const OSError& error) {
        return std::make_exception_ptr(ConnectionLost(format("Connection lost: %s", error.what())));
    } catch (...) {
        return std::current_exception();  // a layer's own error (TLS) is the reason as it stands
    }
    if (!received) return nullptr;
    if (*received == 0) return readConnectionLost();
    if (protocol_) protocol_->dataReceived(std::string_view(buffer.data(), *received));
    return nullptr;
}

// Does one send per call and continues below only once the buffer is empty. What follows has a
// fixed order: a full close comes before a half close, and the producer is asked for more only
// when neither is due.
std::exception_ptr Connection::writeData() {
    if (offset_ < buffer_.size()) {
        std::optional<std::size_t> sent;
        try {
            sent = sendSome(std::string_view(buffer_).substr(offset_));
        } catch (const OSError& error) {
            return std::make_exception_ptr(ConnectionLost(format("Connection lost: %s", error.what())));
        } catch (...) {
            return std::current_exception();
        }
        if (sent) offset_ += *sent;
        if (offset_ >= buffer_.size()) {
            buffer_.clear();
            offset_ = 0;
        } else {
            // Sent bytes are cut off only when they exceed 64 KiB and outnumber the unsent ones,
            // so each cut moves fewer bytes than were sent. With 200000 buffered, an offset of
            // 80000 stays (160000 is not above 200000); at 110000 the front is erased and 90000
            // bytes move.
            if (offset_ > 65536 && offset_ * 2 > buffer_.size()) {
                buffer_.erase(0, offset_);
                offset_ = 0;
            }
            return nullptr;  // the rest goes when the socket is writable again
        }
    }
    // A socket with nothing to send is nearly always writable, so a writer left registered would
    // keep the loop spinning. It must stop before the steps below, because the protocol or
    // producer may write there and start it again.
    stopWriting();
    if (disconnecting_) return postLoseConnection();
    if (write_disconnecting_ && !write_disconnected_) {
        // Set before the protocol is told: if it calls loseConnection() from
        // writeConnectionLost(), that call must see the write side as closed and end the
        // connection directly.
        write_disconnected_ = true;
        if (auto reason = closeWriteConnection()) return reason;
        return nullptr;
    }
    producer_drained();
    return nullptr;
}

// A producer that does not stream is resumed at every drain, a streaming one only after write()
// paused it. The flag is cleared first, because the producer may write past the limit during the
// call and has to be paused again.
void Connection::producer_drained() {
    if (!producer_) return;
    if (!streaming_producer_) {
        producer_->resumeProducing();
    } else if (producer_paused_) {
        producer_paused_ = false;
        producer_->resumeProducing();
    }
}

// Returns no value when the socket has nothing now and 0 at the end of the stream; callers must
// keep the two apart. An interrupted call is repeated, other errors are thrown.
std::optional<std::size_t> Connection::recvSome(char* buffer, std::size_t size) {
    while (true) {
        ssize_t n = ::recv(fd_, buffer, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        throw OSError::from_errno(errno);
    }
}

std::optional<std::size_t> Connection::sendSome(std::string_view data) {
    while (true) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it, SIGPIPE
        // would by default end the process. Fewer bytes than given may be taken, which writeData
        // tracks with offset_.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        throw OSError::from_errno(errno);
    }
}

// Returns the reason without calling connectionLost, so the reactor removes the descriptor and
// reports it, as after a failed read.
std::exception_ptr Connection::postLoseConnection() { return close_reason_.value(); }

// The peer sees the end of the stream after the data already sent, while this side can still
// receive.
std::exception_ptr Connection::closeWriteConnection() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
    if (protocol_) protocol_->writeConnectionLost();
    return nullptr;
}

std::exception_ptr Connection::readConnectionLost() {
    if (protocol_ && protocol_->halfCloseable()) {
        // A socket at the end of its stream stays readable, so reading must stop or doRead would
        // be called over and over. Writing goes on. A protocol that cannot be half closed loses
        // the whole connection, unsent data included.
        stopReading();
        protocol_->readConnectionLost();
        return nullptr;
    }
    return std::make_exception_ptr(ConnectionDone());
}

// The reactor must forget the descriptor before it is closed, since the system may give the same
// number to the next socket. Setting fd_ to -1 makes repeated calls harmless and keeps the
// destructor from closing that other socket.
void Connection::closeSocket() {
    stopReading();
    stopWriting();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void Connection::connectionLost(const Failure& reason) {
    if (disconnected_) return;
    // Holds the object until the method ends, since the release at the end may drop the last other
    // reference. The flags change before anything is called, so a write() or a second
    // connectionLost() made by the producer or protocol does nothing.
    auto keep = self();
    disconnected_ = true;
    connected_ = false;
    closeSocket();
    if (auto producer = std::move(producer_)) producer->stopProducing();
    // The protocol keeps the transport; dropping ours ends the cycle between the two.
    if (auto protocol = std::move(protocol_)) {
        try {
            protocol->connectionLost(reason);
        } catch (...) {
            log_failure(Failure::current(), format("Unhandled error in %s connectionLost:", logPrefix()));
        }
    }
    // The reactor finds the object by address, and the address of a base part can differ from that
    // of the whole object. The cast gives the same Connection address that keep() received.
    reactor_.release(static_cast<Connection*>(this));
}

// From connectionLost on, the protocol has been let go and the connection's own type name is used.
std::string Connection::logPrefix() const { return protocol_ ? protocol_->type_name() : type_name(); }

std::string Connection::repr() const {
    return format("<%s fd=%d peer=%s>", type_name(), fd_, getPeer().repr());
}

// ---- Client ----

Client::Client(Reactor& reactor, std::shared_ptr<BaseConnector> connector, Address destination,
               std::optional<Address> bind_address)
    : Connection(reactor, -1, nullptr),
      connector_(std::move(connector)),
      destination_(std::move(destination)),
      bind_address_(std::move(bind_address)) {}

// Nothing is connected inside this call: a numeric or UNIX destination waits for a later pass, a
// name for the resolver. That lets the connector finish its own setup before it hears of an
// outcome.
void Client::startConnecting() {
    reactor().keep(self());
    attempting_ = true;
    auto me = std::dynamic_pointer_cast<Client>(self());
    if (destination_.type == "UNIX" || socket_address(destination_)) {
        reactor().callLater(0, [me] { me->connect_to(me->destination_.host); });
        return;
    }
    reactor().resolve(destination_.host).addCallbacks(
        [me](const Value& address) {
            me->connect_to(address.as_string());
            return Value();
        },
        [me](const Failure& failure) {
            me->failIfNotConnected(failure);
            return Value();
        });
}

void Client::connect_to(const std::string& numeric_host) {
    // The attempt may have ended while the name was being resolved, by the timeout or
    // stopConnecting(); the late answer is then ignored.
    if (!attempting_ || disconnected()) return;
    if (destination_.type != "UNIX") destination_.host = numeric_host;
    std::optional<SocketAddress> target = socket_address(destination_);
    if (!target) {
        failIfNotConnected(Failure::make(ConnectError(format("Invalid address %s", destination_.repr()))));
        return;
    }
    try {
        // fd_ is set before the bind, so that when the bind fails failIfNotConnected() also closes
        // the new socket.
        fd_ = open_socket(target->family);
        if (bind_address_) {
            std::optional<SocketAddress> local = socket_address(*bind_address_);
            if (!local) throw ConnectError(format("Invalid bind address %s", bind_address_->repr()));
            if (::bind(fd_, local->get(), local->length) != 0) throw OSError::from_errno(errno);
        }
    } catch (const Exception& error) {
        failIfNotConnected(Failure::make(ConnectError(format("Couldn't connect to %s: %s", destination_.repr(), error.what()))));
        return;
    }
    if (::connect(fd_, target->get(), target->length) != 0 && errno != EINPROGRESS) {
        failIfNotConnected(connect_failure(errno, destination_));
        return;
    }
    // Connected or not, the socket says so once it is writable.
    setWriteHandler([this] { return check_connected(); });
    startWriting();
}

// SO_ERROR holds the outcome of the connect, with 0 for success; ECONNREFUSED, for example,
// becomes a ConnectionRefusedError. A failure also returns null, because failIfNotConnected() has
// already closed and reported the connection.
std::exception_ptr Client::check_connected() {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
        failIfNotConnected(connect_failure(error, destination_));
        return nullptr;
    }
    // Both steps come before connectDone(): the protocol may write as soon as it is connected, and
    // a later stopWriting() would cancel that.
    restoreWriteHandler();
    stopWriting();
    connectDone();
    return nullptr;
}

// buildProtocol on the connector also marks it connected and cancels its timeout. When the factory
// refuses with null, a plain Protocol fills the place and the connection is closed cleanly; as it
// counts as connected, the connector gets connectionLost, not connectionFailed.
void Client::connectDone() {
    std::shared_ptr<Protocol> protocol = connector_->buildProtocol(getPeer());
    bool refused = !protocol;
    if (refused) protocol = std::make_shared<Protocol>();
    setProtocol(protocol);
    setConnected(true);
    attempting_ = false;
    if (refused) {
        loseConnection();
        return;
    }
    // Reading starts before the protocol is told, so a stopReading() or loseConnection() it makes
    // in makeConnection() stays in force.
    startReading();
    protocol->makeConnection(self());
}

// Resolver errors, socket errors, the timeout and a user's abort all end here. The first one
// clears attempting_ and wins; the others, and any that come after success, do nothing.
void Client::failIfNotConnected(const Failure& reason) {
    if (connected() || disconnected() || !attempting_) return;
    auto keep = self();
    attempting_ = false;
    restoreWriteHandler();
    closeSocket();
    connectionLost(reason);
}

void Client::stopConnecting() { failIfNotConnected(Failure::make(UserError("User aborted connection."))); }

Address Client::getHost() const { return local_address(fd_, destination_.type); }

void Client::connectionLost(const Failure& reason) {
    if (disconnected()) return;
    // Read before the base method clears it, because it decides whether the connector hears of a
    // lost connection or a failed attempt. The protocol is told first, the connector after it.
    bool was_connected = connected();
    auto keep = self();
    auto connector = connector_;
    Connection::connectionLost(reason);
    if (was_connected) connector->connectionLost(reason);
    else connector->connectionFailed(reason);
}

// ---- Server ----

Server::Server(Reactor& reactor, int fd, std::shared_ptr<Protocol> protocol, Address peer, Address host)
    : Connection(reactor, fd, std::move(protocol)), peer_(std::move(peer)), host_(std::move(host)) {}

void Server::startConnection() {
    setConnected(true);
    startReading();
    if (protocol()) protocol()->makeConnection(self());
}

// ---- Port ----

Port::Port(Reactor& reactor, Address address, std::shared_ptr<Factory> factory, int backlog, unsigned unix_mode)
    : reactor_(reactor), address_(std::move(address)), factory_(std::move(factory)), backlog_(backlog), unix_mode_(unix_mode) {}

Port::~Port() {
    if (fd_ >= 0) ::close(fd_);
}

// Either listens or throws CannotListenError with fd_ still -1 and the factory not started, so it
// can be tried again. Does nothing when already listening.
void Port::startListening() {
    if (fd_ >= 0) return;
    bool unix_socket = address_.type == "UNIX";
    auto fail = [&](const std::string& why) {
        std::string where = unix_socket ? address_.name : format("%s:%d", address_.host, address_.port);
        return CannotListenError(format("Couldn't listen on %s: %s.", where, why));
    };
    Address bind = address_;
    if (!unix_socket && bind.host.empty()) bind.host = "0.0.0.0";
    std::optional<SocketAddress> target = socket_address(bind);
    if (!target) throw fail("not an address to listen on");
    if (unix_socket) {
        // A socket file left by an earlier listener goes; anything else at the path stays.
        struct stat info {};
        // lstat does not follow a symbolic link, so a link at the path, even to a socket, is left
        // alone and the bind then fails.
        if (::lstat(bind.name.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(bind.name.c_str());
    }
    int fd;
    try {
        fd = open_socket(target->family);
    } catch (const OSError& error) {
        throw fail(error.what());
    }
    if (!unix_socket) {
        // Lets the bind succeed while old connections of an earlier listener on this port are
        // still in TIME_WAIT.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (::bind(fd, target->get(), target->length) != 0 || ::listen(fd, backlog_) != 0) {
        // Saved first, because close() may overwrite errno.
        int error = errno;
        ::close(fd);
        throw fail(OSError::from_errno(error).message());
    }
    if (unix_socket) ::chmod(bind.name.c_str(), unix_mode_);
    fd_ = fd;
    // The factory is started before the port can accept, so doStart() comes before the first
    // buildProtocol().
    factory_->doStart();
    reactor_.addReader(std::dynamic_pointer_cast<Port>(shared_from_this()));
}

// Stops accepting but leaves accepted connections open. The deferred fires at a later pass, also
// when nothing was listening.
Deferred Port::stopListening() {
    Deferred done;
    if (fd_ >= 0) {
        reactor_.removeReader(this);
        ::close(fd_);
        // This also ends the batch in doRead when a factory or protocol stops the port from inside
        // it.
        fd_ = -1;
        if (address_.type == "UNIX") ::unlink(address_.name.c_str());
        factory_->doStop();
    }
    reactor_.callLater(0, [done]() mutable { done.callback(Value()); });
    return done;
}

Address Port::getHost() const { return local_address(fd_, address_.type); }

std::exception_ptr Port::doRead() {
    // A bounded batch per pass, so that a flood of connections does not starve the loop.
    for (int i = 0; i < 100 && fd_ >= 0; ++i) {
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Here only one waiting connection was lost or the call was interrupted, so the batch
            // goes on. Other errors, such as running out of descriptors, end the batch, but the
            // port stays registered because null is returned.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                log::get_logger("corvane.reactor").error("Could not accept new connection (%s)", OSError::from_errno(errno).message());
            }
            break;
        }
        Address peer = address_of(storage, length);
        // UNIX peers are shown without a path, whatever accept4 filled in.
        if (address_.type == "UNIX") peer = Address::unix_socket({});
        else {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        std::shared_ptr<Protocol> protocol = factory_->buildProtocol(peer);
        if (!protocol) {
            ::close(fd);
            continue;
        }
        std::shared_ptr<Server> transport = buildTransport(fd, protocol, peer);
        // The local pointer ends with this turn of the loop; keep() holds the server until
        // connectionLost. The cast makes the kept address the one that release() will be given.
        reactor_.keep(std::static_pointer_cast<Connection>(transport));
        transport->startConnection();
    }
    return nullptr;
}

std::shared_ptr<Server> Port::buildTransport(int fd, std::shared_ptr<Protocol> protocol, const Address& peer) {
    return std::make_shared<Server>(reactor_, fd, std::move(protocol), peer, local_address(fd, address_.type));
}

// Reached when the reactor drops the port, for instance because an exception from buildProtocol
// left doRead. The reactor has removed the reader by then. The test of fd_ keeps doStop() from
// running again after stopListening().
void Port::connectionLost(const Failure& reason) {
    log_failure(reason, format("Listening port %s lost:", repr()));
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        factory_->doStop();
    }
}

std::string Port::logPrefix() const { return factory_ ? factory_->type_name() : "Port"; }

std::string Port::repr() const {
    return format("<%s on %s>", factory_ ? factory_->type_name() : std::string("Port"), fd_ >= 0 ? getHost().repr() : address_.repr());
}

// ---- connectors ----

BaseConnector::BaseConnector(Reactor& reactor, std::shared_ptr<ClientFactory> factory, double timeout)
    : reactor_(reactor), factory_(std::move(factory)), timeout_(timeout) {}

BaseConnector::~BaseConnector() {
    if (timeout_call_ && timeout_call_->active()) timeout_call_->cancel();
}

std::shared_ptr<BaseConnector> BaseConnector::self() {
    return std::dynamic_pointer_cast<BaseConnector>(shared_from_this());
}

// Each attempt gets a new Client. Client and connector hold each other until connectionFailed or
// connectionLost clears transport_. factory_started_ pairs doStart() with doStop(), so a retry
// made from a factory callback does not start the factory twice.
void BaseConnector::connect() {
    if (state_ != State::disconnected) throw RuntimeError("can't connect in this state");
    state_ = State::connecting;
    if (!factory_started_) {
        factory_->doStart();
        factory_started_ = true;
    }
    transport_ = makeTransport();
    transport_->startConnecting();
    if (timeout_ > 0) {
        // A weak pointer, so a pending timeout does not keep the connector alive. The time runs
        // from here and so includes name resolution; a timeout of 0 or less means no limit.
        std::weak_ptr<BaseConnector> weak = self();
        timeout_call_ = reactor_.callLater(timeout_, [weak] {
            auto me = weak.lock();
            if (me && me->transport_) {
                me->transport_->failIfNotConnected(
                    Failure::make(TimeoutError(format("No connection to %s within %s seconds", me->getDestination().repr(), me->timeout_))));
            }
        });
    }
    // Comes last because the factory may call stopConnecting() here, which needs the transport and
    // the timeout in place.
    factory_->startedConnecting(*this);
}

// The factory's clientConnectionFailed() runs before this returns, with a UserError as the reason.
void BaseConnector::stopConnecting() {
    if (state_ != State::connecting) throw RuntimeError("we're not trying to connect");
    if (transport_) transport_->stopConnecting();
}

void BaseConnector::disconnect() {
    if (state_ == State::connecting) stopConnecting();
    else if (state_ == State::connected && transport_) transport_->loseConnection();
}

std::shared_ptr<Protocol> BaseConnector::buildProtocol(const Address& address) {
    state_ = State::connected;
    cancel_timeout();
    return factory_->buildProtocol(address);
}

void BaseConnector::cancel_timeout() {
    // cancel() fails on a call that has already run, hence the check of active() first.
    if (timeout_call_ && timeout_call_->active()) timeout_call_->cancel();
    timeout_call_ = nullptr;
}

void BaseConnector::connectionFailed(const Failure& reason) {
    auto keep = self();
    cancel_timeout();
    // The transport and state are reset before the factory is told, so it may call connect() again
    // from clientConnectionFailed(). The state is then connecting, and the test below leaves the
    // factory started.
    transport_ = nullptr;
    state_ = State::disconnected;
    factory_->clientConnectionFailed(*this, reason);
    if (state_ == State::disconnected && factory_started_) {
        factory_started_ = false;
        factory_->doStop();
    }
}

void BaseConnector::connectionLost(const Failure& reason) {
    auto keep = self();
    // The same order as in connectionFailed, for the same retry; the timeout was already cancelled
    // in buildProtocol.
    transport_ = nullptr;
    state_ = State::disconnected;
    factory_->clientConnectionLost(*this, reason);
    if (state_ == State::disconnected && factory_started_) {
        factory_started_ = false;
        factory_->doStop();
    }
}

TCPConnector::TCPConnector(Reactor& reactor, std::string host, int port, std::shared_ptr<ClientFactory> factory,
                           double timeout, std::optional<Address> bind_address)
    : BaseConnector(reactor, std::move(factory), timeout), host_(std::move(host)), port_(port), bind_address_(std::move(bind_address)) {}

std::shared_ptr<Client> TCPConnector::makeTransport() {
    // The client has its own copy of the destination and overwrites the host there with the
    // resolved address, so host_ keeps the name for the next attempt.
    return std::make_shared<Client>(reactor(), self(), getDestination(), bind_address_);
}

UNIXConnector::UNIXConnector(Reactor& reactor, std::string path, std::shared_ptr<ClientFactory> factory, double timeout)
    : BaseConnector(reactor, std::move(factory), timeout), path_(std::move(path)) {}

std::shared_ptr<Client> UNIXConnector::makeTransport() {
    return std::make_shared<Client>(reactor(), self(), getDestination());
}

std::shared_ptr<TCPConnector> connectTCP(Reactor& reactor, const std::string& host, int port,
                                         std::shared_ptr<ClientFactory> factory, double timeout,
                                         std::optional<Address> bind_address) {
    auto connector = std::make_shared<TCPConnector>(reactor, host, port, std::move(factory), timeout, std::move(bind_address));
    // connect() calls self() and so needs the shared_ptr made above. The attempt goes on if the
    // caller drops the result: the reactor keeps the client, which holds the connector.
    connector->connect();
    return connector;
}

std::shared_ptr<Port> listenTCP(Reactor& reactor, int port, std::shared_ptr<Factory> factory, int backlog,
                                const std::string& interface) {
    // An empty interface means 0.0.0.0. With port 0 the system picks a free port, which getHost()
    // then tells.
    auto listening = std::make_shared<Port>(reactor, Address::tcp(interface, port), std::move(factory), backlog);
    listening->startListening();
    return listening;
}

std::shared_ptr<UNIXConnector> connectUNIX(Reactor& reactor, const std::string& path,
                                           std::shared_ptr<ClientFactory> factory, double timeout) {
    auto connector = std::make_shared<UNIXConnector>(reactor, path, std::move(factory), timeout);
    connector->connect();
    return connector;
}

std::shared_ptr<Port> listenUNIX(Reactor& reactor, const std::string& path, std::shared_ptr<Factory> factory,
                                 int backlog, unsigned mode) {
    auto listening = std::make_shared<Port>(reactor, Address::unix_socket(path), std::move(factory), backlog, mode);
    listening->startListening();
    return listening;
}

}  // namespace corvane::reactor
