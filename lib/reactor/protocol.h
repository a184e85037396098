// Protocols, and the factories that make one protocol per connection.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/object.h"
#include "reactor/deferred.h"
#include "reactor/interfaces.h"

namespace corvane::reactor {

class BaseConnector;
class Factory;

// The interpreter of one connection's bytes. The transport calls it in the reactor thread:
// makeConnection once connected (which sets `transport` and calls connectionMade), then
// dataReceived for each piece of data, then connectionLost exactly once.
class Protocol : public virtual Object {
public:
    virtual void makeConnection(std::shared_ptr<ITransport> transport);
    virtual void connectionMade() {}
    virtual void dataReceived(std::string_view data) {}
    virtual void connectionLost(const Failure& reason) {}
    // The peer closed its write side (sent its end of stream) and the transport was asked to
    // keep the connection half-open. Closes the connection unless overridden.
    virtual void readConnectionLost();
    // The local write side is closed (loseWriteConnection completed).
    virtual void writeConnectionLost() {}
    // Whether the transport should keep the connection when the peer closes its write side.
    virtual bool halfCloseable() const { return false; }

    bool connected() const { return connected_; }

    // Set by makeConnection; kept after the loss so that late writes find a closed transport.
    std::shared_ptr<ITransport> transport;
    // The factory that built it, when there is one.
    Factory* factory = nullptr;

private:
    bool connected_ = false;
};

// Makes a protocol for each connection: listening ports ask it for each accepted
// connection, connectors for the one they make. A factory in use by several ports or
// connectors starts once (startFactory) and stops when the last lets it go (stopFactory).
class Factory : public virtual Object {
public:
    // The protocol for a connection from or to the address; null refuses the connection.
    virtual std::shared_ptr<Protocol> buildProtocol(const Address& address);
    virtual void startFactory() {}
    virtual void stopFactory() {}

    // Counted start and stop: the first doStart calls startFactory, the last doStop
    // stopFactory. A noisy factory logs both.
    void doStart();
    void doStop();
    int numPorts() const { return num_ports_; }

    // Whether starts and stops are logged.
    bool noisy = true;
    // Used by the default buildProtocol.
    std::function<std::shared_ptr<Protocol>()> protocol;

    // A factory whose protocols come from the function.
    static std::shared_ptr<Factory> forProtocol(std::function<std::shared_ptr<Protocol>()> make);

private:
    int num_ports_ = 0;
};

// A factory for outgoing connections, told how the attempt and the connection went.
class ClientFactory : public Factory {
public:
    virtual void startedConnecting(BaseConnector& connector) {}
    virtual void clientConnectionFailed(BaseConnector& connector, const Failure& reason) {}
    virtual void clientConnectionLost(BaseConnector& connector, const Failure& reason) {}
};

// A protocol that splits incoming bytes into lines at `delimiter`, with a raw mode in which
// data passes unsplit. Lines longer than `max_length` call lineLengthExceeded, which closes
// the connection unless overridden.
class LineReceiver : public Protocol {
public:
    void dataReceived(std::string_view data) override;

    virtual void lineReceived(std::string_view line) {}
    virtual void rawDataReceived(std::string_view data) {}
    virtual void lineLengthExceeded(std::string_view line);

    // From the next byte on, data goes to rawDataReceived.
    void setRawMode();
    // Back to lines; `extra` is handled as newly received data first.
    void setLineMode(std::string_view extra = {});
    bool line_mode() const { return line_mode_; }
    // Writes the line followed by the delimiter.
    void sendLine(std::string_view line);
    // Takes the data buffered but not yet split (and leaves the buffer empty).
    std::string clearLineBuffer();

    std::string delimiter = "\r\n";
    std::size_t max_length = 16384;

private:
    std::string buffer_;
    bool line_mode_ = true;
    bool busy_ = false;
};

}  // namespace corvane::reactor
