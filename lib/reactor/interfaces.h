// What protocols and transports see of each other.
//
// A transport carries bytes for one connection; a protocol interprets them. The reactor
// (or a layer such as TLS) owns the transport and calls the protocol; the protocol writes
// through the transport. A layer that changes how bytes travel (TLS) replaces the
// transport and leaves protocols as they are.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/object.h"
#include "reactor/deferred.h"

namespace corvane::reactor {

// The address of one end of a connection or a listening port.
struct Address {
    // "TCP" for IPv4 and IPv6 stream sockets, "UNIX" for local sockets.
    std::string type = "TCP";
    std::string host;  // text form of the IP address (TCP)
    int port = 0;      // TCP
    std::string name;  // socket path (UNIX)

    static Address tcp(std::string host, int port) { return Address{"TCP", std::move(host), port, {}}; }
    static Address unix_socket(std::string path) { return Address{"UNIX", {}, 0, std::move(path)}; }

    // "IPv4Address(type='TCP', host='127.0.0.1', port=2855)", "UNIXAddress('/tmp/s')"
    std::string repr() const;
    friend bool operator==(const Address&, const Address&) = default;
};

// Something that produces data for a consumer (a transport's write side).
//
// A streaming (push) producer produces on its own and is asked to pause while the
// consumer's buffer is full and to resume once it drained. A pull producer is asked to
// resume (produce once more) at registration and whenever the buffer has drained.
class IProducer {
public:
    virtual ~IProducer() = default;
    virtual void resumeProducing() = 0;
    virtual void pauseProducing() {}
    // The consumer is going away: produce nothing more.
    virtual void stopProducing() {}
};

class IConsumer {
public:
    virtual ~IConsumer() = default;
    // RuntimeError when another producer is registered.
    virtual void registerProducer(std::shared_ptr<IProducer> producer, bool streaming) = 0;
    virtual void unregisterProducer() = 0;
    virtual void write(std::string_view data) = 0;
};

// One stream connection as its protocol sees it.
//
// It is also the producer of the data it reads: pauseProducing stops reading,
// resumeProducing starts it again, stopProducing closes the connection.
class ITransport : public IConsumer, public IProducer {
public:
    void writeSequence(const std::vector<std::string>& data) {
        for (auto& piece : data) write(piece);
    }
    // Closes the connection once everything buffered has been sent; the protocol then
    // learns the loss with `reason` (the clean-close reason ConnectionDone by default).
    virtual void loseConnection() = 0;
    virtual void loseConnection(const Failure& reason) = 0;
    // Closes the connection at once, dropping what is buffered.
    virtual void abortConnection() = 0;
    // Closes the write side once everything buffered has been sent; reading goes on.
    virtual void loseWriteConnection() = 0;

    virtual Address getPeer() const = 0;
    virtual Address getHost() const = 0;
    virtual bool connected() const = 0;
    // True from loseConnection() on.
    virtual bool disconnecting() const = 0;
    virtual bool disconnected() const = 0;

    // The amount of buffered data above which a streaming producer is paused.
    virtual std::size_t bufferSize() const = 0;
    virtual void setBufferSize(std::size_t size) = 0;
    // Data written and not yet handed to the system.
    virtual std::size_t buffered() const = 0;
};

}  // namespace corvane::reactor
