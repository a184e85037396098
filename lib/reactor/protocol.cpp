/*
 * Gives protocols, factories and line splitting their default behaviour. A factory builds a
 * protocol and links it back to itself, and makeConnection hands that protocol its transport.
 * LineReceiver gathers received bytes in one buffer, and a single loop hands them out as lines or
 * raw data; handlers may switch the mode between two turns of that loop.
 */
#include "reactor/protocol.h"

#include "foundation/format.h"
#include "foundation/log.h"
#include "foundation/repr.h"

namespace corvane::reactor {

std::string Address::repr() const {
    if (type == "UNIX") return "UNIXAddress(" + corvane::repr(name) + ")";
    const char* kind = host.find(':') == std::string::npos ? "IPv4Address" : "IPv6Address";
    return format("%s(type=%r, host=%r, port=%d)", kind, type, host, port);
}

void Protocol::makeConnection(std::shared_ptr<ITransport> t) {
    // Stored before connectionMade runs, so that the hook can already write.
    transport = std::move(t);
    connected_ = true;
    connectionMade();
}

void Protocol::readConnectionLost() {
    if (transport) transport->loseConnection();
}

std::shared_ptr<Protocol> Factory::buildProtocol(const Address&) {
    if (!protocol) return nullptr;
    std::shared_ptr<Protocol> made = protocol();
    // A plain pointer without ownership: the factory must outlive the protocols that use it.
    if (made) made->factory = this;
    return made;
}

void Factory::doStart() {
    if (num_ports_ == 0) {
        if (noisy) log::get_logger("corvane.reactor").info("Starting factory %s", repr());
        startFactory();
    }
    // Counted after startFactory, so a throw there leaves the count at 0 and the next doStart
    // tries again.
    ++num_ports_;
}

void Factory::doStop() {
    // A surplus stop is ignored, which keeps the count from going negative.
    if (num_ports_ == 0) return;
    if (--num_ports_ == 0) {
        if (noisy) log::get_logger("corvane.reactor").info("Stopping factory %s", repr());
        stopFactory();
    }
}

std::shared_ptr<Factory> Factory::forProtocol(std::function<std::shared_ptr<Protocol>()> make) {
    auto factory = std::make_shared<Factory>();
    factory->protocol = std::move(make);
    return factory;
}

void LineReceiver::dataReceived(std::string_view data) {
    buffer_.append(data);
    if (busy_) return;  // a nested call: the running loop takes the data
    busy_ = true;
    while (!buffer_.empty()) {
        // Checked on each turn, since a handler may have closed the connection; the rest of the
        // buffer is then not delivered.
        if (transport && transport->disconnecting()) break;
        if (line_mode_) {
            std::size_t end = buffer_.find(delimiter);
            if (end == std::string::npos) {
                if (buffer_.size() > max_length) {
                    std::string line = clearLineBuffer();
                    lineLengthExceeded(line);
                }
                break;
            }
            std::string line = buffer_.substr(0, end);
            // Removed before lineReceived runs, so a handler that switches to raw mode leaves only
            // what follows the line. With "ab\r\ncd" and the default delimiter, end is 2, four
            // bytes go and "cd" stays.
            buffer_.erase(0, end + delimiter.size());
            if (line.size() > max_length) {
                lineLengthExceeded(line);
                break;
            }
            lineReceived(line);
        } else {
            std::string raw = clearLineBuffer();
            rawDataReceived(raw);
        }
    }
    busy_ = false;
}

void LineReceiver::lineLengthExceeded(std::string_view) {
    if (transport) transport->loseConnection();
}

void LineReceiver::setRawMode() { line_mode_ = false; }

void LineReceiver::setLineMode(std::string_view extra) {
    line_mode_ = true;
    if (extra.empty()) return;
    if (busy_) {
        // Goes in front because bytes that arrived during the handler are newer than extra; the
        // running loop then splits it.
        buffer_.insert(0, extra);
        return;
    }
    dataReceived(extra);
}

void LineReceiver::sendLine(std::string_view line) {
    if (!transport) return;
    std::string out(line);
    out += delimiter;
    transport->write(out);
}

std::string LineReceiver::clearLineBuffer() {
    std::string out;
    out.swap(buffer_);
    return out;
}

}  // namespace corvane::reactor
