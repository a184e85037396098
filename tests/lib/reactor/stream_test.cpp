/*
 * Runs stream servers and clients against each other inside one reactor, over loopback TCP and a
 * UNIX socket, and checks data, close reasons and connector events. Small protocols play the two
 * sides, and the client factory records what happens to its connection. Callbacks given to the
 * protocols or the factory end the loop once the awaited close or failure is seen, and a time
 * limit turns a stalled loop into a test failure. The line splitter and the address texts are
 * tested without any connection.
 */
#include "reactor/stream.h"

#include <gtest/gtest.h>

#include "support/testing.h"

namespace corvane::reactor {
namespace {

// Sends back everything it receives; tells, when asked to, that its connection ended.
class Echo : public Protocol {
public:
    Echo() = default;
    explicit Echo(std::function<void()> on_lost) : on_lost_(std::move(on_lost)) {}
    void dataReceived(std::string_view data) override { transport->write(data); }
    void connectionLost(const Failure&) override {
        // Echo can be made without a callback, and calling an empty std::function would throw.
        if (on_lost_) on_lost_();
    }

private:
    std::function<void()> on_lost_;
};

// Ends the loop at the last of `count` calls: a test whose client closes runs until the
// server side has seen the close too, so that no connection outlives the test.
std::function<void()> crash_after(Reactor& reactor, int count) {
    // The count lives behind a shared_ptr because std::function copies its target: the server's
    // and the client's copies must count down together. With count 2, the first close leaves 1 and
    // the second reaches 0 and ends the loop. The reactor is held by reference and must outlive
    // the copies.
    auto left = std::make_shared<int>(count);
    return [&reactor, left] {
        if (--*left == 0) reactor.crash();
    };
}

// Sends its message, collects the answer until it has `expected` bytes, then closes.
class Collector : public Protocol {
public:
    Collector(std::string message, std::size_t expected) : message_(std::move(message)), expected_(expected) {}
    void connectionMade() override { transport->write(message_); }
    void dataReceived(std::string_view data) override {
        received.append(data);
        // The answer may arrive in pieces of any size, so the total is compared and not a single
        // piece. Closing from this side is what starts the end of the connection.
        if (received.size() >= expected_) transport->loseConnection();
    }
    void connectionLost(const Failure& reason) override { lost = reason.type_name(); }

    std::string received;
    std::string lost;

private:
    std::string message_;
    std::size_t expected_;
};

class RecordingClientFactory : public ClientFactory {
public:
    // Fills the inherited protocol maker. The tests pass lambdas that also keep the new protocol
    // in a local variable, so that they can inspect it after the loop has ended.
    explicit RecordingClientFactory(std::function<std::shared_ptr<Protocol>()> make) { protocol = std::move(make); }
    void startedConnecting(BaseConnector&) override { events.push_back("started"); }
    void clientConnectionFailed(BaseConnector&, const Failure& reason) override {
        events.push_back("failed " + reason.type_name());
        // Runs after the event is recorded, for a failed attempt as well as a lost connection. It
        // may be left unset.
        if (on_end) on_end();
    }
    void clientConnectionLost(BaseConnector&, const Failure& reason) override {
        events.push_back("lost " + reason.type_name());
        if (on_end) on_end();
    }
    std::vector<std::string> events;
    std::function<void()> on_end;
};

// Writes the numbers 0,1,2,... with commas until at least 3 MiB are reached. As the text keeps
// changing, a piece that is lost, doubled or out of place makes the comparison fail, which a run
// of one repeated character would not show.
std::string big_message() {
    std::string out;
    for (int i = 0; out.size() < 3 * 1024 * 1024; ++i) out += std::to_string(i) + ",";
    return out;
}

void run_with_limit(Reactor& reactor, double seconds = 10) {
    auto limit = reactor.callLater(seconds, [&] {
        ADD_FAILURE() << "the loop ran out of time";
        reactor.crash();
    });
    reactor.run();
    // The limit is cancelled so that it cannot end a later run of the same reactor. It must be
    // active for that, since cancelling a call that has already run throws.
    if (limit->active()) limit->cancel();
}

TEST(Stream, TCPEchoOverLoopbackOnAnyFreePort) {
    Reactor reactor;
    auto both_ended = crash_after(reactor, 2);
    // Port 0 lets the system choose a free port; the real number is read back from getHost().
    auto port = listenTCP(reactor, 0, Factory::forProtocol([&] { return std::make_shared<Echo>(both_ended); }), 50, "127.0.0.1");
    Address host = port->getHost();
    EXPECT_EQ(host.host, "127.0.0.1");
    ASSERT_GT(host.port, 0);
    std::string message = big_message();
    std::shared_ptr<Collector> collector;
    auto factory = std::make_shared<RecordingClientFactory>([&] {
        collector = std::make_shared<Collector>(message, message.size());
        return collector;
    });
    // Set before connecting, so that no end of the connection can be missed.
    factory->on_end = both_ended;
    auto connector = connectTCP(reactor, "127.0.0.1", host.port, factory);
    EXPECT_EQ(connector->getDestination(), Address::tcp("127.0.0.1", host.port));
    run_with_limit(reactor);
    ASSERT_TRUE(collector);
    EXPECT_EQ(collector->received.size(), message.size());
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both strings of 3 MiB on a
    // mismatch.
    EXPECT_TRUE(collector->received == message);
    EXPECT_EQ(collector->lost, "ConnectionDone");
    EXPECT_EQ(factory->events, (std::vector<std::string>{"started", "lost ConnectionDone"}));
    EXPECT_EQ(connector->state(), BaseConnector::State::disconnected);
    port->stopListening();
    EXPECT_FALSE(port->listening());
}

TEST(Stream, UNIXEchoInATemporaryDirectory) {
    // Declared before the reactor and the port, so the directory is destroyed after them.
    corvane::testing::TempDir dir;
    Reactor reactor;
    auto both_ended = crash_after(reactor, 2);
    std::string path = dir.file("echo.sock");
    auto port = listenUNIX(reactor, path, Factory::forProtocol([&] { return std::make_shared<Echo>(both_ended); }));
    EXPECT_EQ(port->getHost(), Address::unix_socket(path));
    std::shared_ptr<Collector> collector;
    auto factory = std::make_shared<RecordingClientFactory>([&] {
        // The message is 25 bytes long, so the client closes once the whole echo is back.
        collector = std::make_shared<Collector>("hello over a local socket", 25);
        return collector;
    });
    factory->on_end = both_ended;
    connectUNIX(reactor, path, factory);
    run_with_limit(reactor);
    ASSERT_TRUE(collector);
    EXPECT_EQ(collector->received, "hello over a local socket");
    EXPECT_EQ(factory->events.back(), "lost ConnectionDone");
}

TEST(Stream, AConnectionToAClosedPortFailsWithTheRefusal) {
    Reactor reactor;
    // A port that was free a moment ago: nothing listens there any more.
    auto probe = listenTCP(reactor, 0, Factory::forProtocol([] { return std::make_shared<Echo>(); }), 50, "127.0.0.1");
    // The number has to be read while the port still listens.
    int closed_port = probe->getHost().port;
    probe->stopListening();
    auto factory = std::make_shared<RecordingClientFactory>([] { return std::make_shared<Echo>(); });
    // No server takes part here, so the single failure event ends the loop.
    factory->on_end = [&] { reactor.crash(); };
    connectTCP(reactor, "127.0.0.1", closed_port, factory);
    run_with_limit(reactor);
    EXPECT_EQ(factory->events, (std::vector<std::string>{"started", "failed ConnectionRefusedError"}));
}

TEST(Stream, HostNamesAreResolvedBeforeConnecting) {
    Reactor reactor;
    auto both_ended = crash_after(reactor, 2);
    auto port = listenTCP(reactor, 0, Factory::forProtocol([&] { return std::make_shared<Echo>(both_ended); }), 50, "127.0.0.1");
    std::shared_ptr<Collector> collector;
    auto factory = std::make_shared<RecordingClientFactory>([&] {
        collector = std::make_shared<Collector>("ping", 4);
        return collector;
    });
    factory->on_end = both_ended;
    connectTCP(reactor, "localhost", port->getHost().port, factory);
    run_with_limit(reactor);
    ASSERT_TRUE(collector);
    EXPECT_EQ(collector->received, "ping");
    // The peer is given as the address the name resolved to, not as "localhost".
    EXPECT_EQ(collector->transport->getPeer().host, "127.0.0.1");

    auto unknown = std::make_shared<RecordingClientFactory>([] { return std::make_shared<Echo>(); });
    unknown->on_end = [&] { reactor.crash(); };
    // The top-level domain "invalid" is reserved and never resolves, so the attempt fails at the
    // lookup and the port number plays no part. This is the second run of the same reactor, which
    // crash() allows.
    connectTCP(reactor, "no-such-host.invalid", 5060, unknown);
    run_with_limit(reactor);
    EXPECT_EQ(unknown->events.back(), "failed DNSLookupError");
}

TEST(Stream, StopConnectingAbandonsTheAttempt) {
    Reactor reactor;
    auto factory = std::make_shared<RecordingClientFactory>([] { return std::make_shared<Echo>(); });
    factory->on_end = [&] { reactor.crash(); };
    auto connector = connectTCP(reactor, "127.0.0.1", 9, factory);
    // Called before the loop runs, so the attempt has no chance to finish by itself. The failure
    // then names the user's decision rather than a refused connection, and a second stop finds no
    // attempt to abandon.
    connector->stopConnecting();
    EXPECT_THROW(connector->stopConnecting(), RuntimeError);
    run_with_limit(reactor);
    EXPECT_EQ(factory->events, (std::vector<std::string>{"started", "failed UserError"}));
}

// A pull producer that writes one chunk each time it is asked to resume.
class ChunkProducer : public IProducer {
public:
    ChunkProducer(ITransport& transport, int chunks) : transport_(transport), left_(chunks) {}
    // Each call writes one chunk and then waits for the next request. When none is left, the
    // producer unregisters before it closes the connection. With 5 chunks, calls 1 to 5 write and
    // call 6 ends it.
    void resumeProducing() override {
        ++resumes;
        if (left_ == 0) {
            transport_.unregisterProducer();
            transport_.loseConnection();
            return;
        }
        --left_;
        transport_.write(std::string(100000, 'p'));
    }
    void stopProducing() override { stopped = true; }
    int resumes = 0;
    bool stopped = false;

private:
    // Held by reference: the transport must stay alive as long as the producer may be resumed.
    ITransport& transport_;
    int left_;
};

// Counts the bytes without keeping them. Its callback is called unchecked, so it must not be
// empty.
class Sink : public Protocol {
public:
    explicit Sink(std::function<void()> on_lost) : on_lost_(std::move(on_lost)) {}
    void dataReceived(std::string_view data) override { received += data.size(); }
    void connectionLost(const Failure&) override { on_lost_(); }
    std::size_t received = 0;

private:
    std::function<void()> on_lost_;
};

// Registers a pull producer as soon as it is connected.
class Sender : public Protocol {
public:
    void connectionMade() override {
        // The producer needs the transport, which the protocol can use only once it is connected.
        producer = std::make_shared<ChunkProducer>(*transport, 5);
        transport->registerProducer(producer, false);
        // Taken directly after registration: a value of 1 shows that registerProducer() itself
        // asks for the first chunk, without waiting for the loop.
        resumes_at_registration = producer->resumes;
    }
    std::shared_ptr<ChunkProducer> producer;
    int resumes_at_registration = 0;
};

TEST(Stream, APullProducerIsAskedAtRegistrationAndWheneverTheBufferDrained) {
    Reactor reactor;
    std::shared_ptr<Sink> sink;
    auto port = listenTCP(reactor, 0, Factory::forProtocol([&] {
                              // The assignment is also the return value: the test keeps the
                              // protocol that the factory hands out. The loop ends when the server
                              // side sees the close, by which time the bytes sent before it have
                              // arrived.
                              return sink = std::make_shared<Sink>([&] { reactor.crash(); });
                          }),
                          50, "127.0.0.1");
    std::shared_ptr<Sender> sender;
    auto factory = std::make_shared<RecordingClientFactory>([&] { return sender = std::make_shared<Sender>(); });
    connectTCP(reactor, "127.0.0.1", port->getHost().port, factory);
    run_with_limit(reactor);
    ASSERT_TRUE(sender && sink);
    EXPECT_EQ(sender->resumes_at_registration, 1);
    EXPECT_EQ(sender->producer->resumes, 6) << "five chunks, then the call that ends it";
    // Five chunks of 100000 bytes each: closing right after the last write must not drop data
    // still in the buffer.
    EXPECT_EQ(sink->received, 500000u);
}

// Sends a line, then closes its write side; reads the answer that comes after.
class HalfCloser : public Protocol {
public:
    void connectionMade() override {
        transport->write("question\n");
        // Only the sending direction ends, and the line queued before it must still go out.
        transport->loseWriteConnection();
    }
    void dataReceived(std::string_view data) override { answer += data; }
    void connectionLost(const Failure& reason) override { lost = reason.type_name(); }
    std::string answer;
    std::string lost;
};

// Answers once the peer has finished sending.
class Answerer : public Protocol {
public:
    // With this, the end of the peer's data is reported through readConnectionLost() and the
    // connection stays open for the answer.
    bool halfCloseable() const override { return true; }
    void dataReceived(std::string_view data) override { question += data; }
    void readConnectionLost() override {
        // The peer can send nothing more, so the question is complete. The answer is written
        // before the close is asked for and has to arrive all the same.
        transport->write("answer to " + question);
        transport->loseConnection();
    }
    std::string question;
};

TEST(Stream, AHalfClosedConnectionStillReceives) {
    Reactor reactor;
    auto port = listenTCP(reactor, 0, Factory::forProtocol([] { return std::make_shared<Answerer>(); }), 50, "127.0.0.1");
    std::shared_ptr<HalfCloser> client;
    auto factory = std::make_shared<RecordingClientFactory>([&] { return client = std::make_shared<HalfCloser>(); });
    factory->on_end = [&] { reactor.crash(); };
    connectTCP(reactor, "127.0.0.1", port->getHost().port, factory);
    run_with_limit(reactor);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->answer, "answer to question\n");
    EXPECT_EQ(client->lost, "ConnectionDone");
}

class Lines : public LineReceiver {
public:
    void lineReceived(std::string_view line) override {
        lines.emplace_back(line);
        // Switching inside the callback affects the rest of the same piece: what follows the RAW
        // line goes to rawDataReceived().
        if (line == "RAW") setRawMode();
    }
    void rawDataReceived(std::string_view data) override {
        raw.append(data);
        // Searches everything collected so far, up to the '|' that ends raw mode. The text behind
        // the mark is copied before resize() cuts it off, then handed back to be read as lines.
        // For "raw bytes\r\n|" the mark is at 11, so raw keeps 11 characters and the rest is
        // empty.
        std::size_t end = raw.find('|');
        if (end != std::string::npos) {
            std::string rest = raw.substr(end + 1);
            raw.resize(end);
            setLineMode(rest);
        }
    }
    void lineLengthExceeded(std::string_view line) override { too_long.emplace_back(line); }
    std::vector<std::string> lines;
    std::string raw;
    std::vector<std::string> too_long;
};

TEST(Stream, LineReceiverSplitsLinesAcrossPiecesAndSwitchesModes) {
    Lines lines;
    lines.max_length = 20;
    // The pieces cut the input at awkward places: between \r and \n after "one", inside "three",
    // and with the switch to raw mode in the middle of a piece. No transport is needed, as the
    // data is passed in directly.
    for (std::string_view piece : {"one\r", "\ntwo\r\nthr", "ee\r\nRAW\r\nraw bytes\r\n|", "four\r\n"}) lines.dataReceived(piece);
    EXPECT_EQ(lines.lines, (std::vector<std::string>{"one", "two", "three", "RAW", "four"}));
    EXPECT_EQ(lines.raw, "raw bytes\r\n");
    // 30 characters exceed the limit of 20 without any line end, so they are reported at once
    // instead of being held until a delimiter comes.
    lines.dataReceived(std::string(30, 'x'));
    EXPECT_EQ(lines.too_long, (std::vector<std::string>{std::string(30, 'x')}));
}

TEST(Stream, AddressesPrintTheirKind) {
    EXPECT_EQ(Address::tcp("127.0.0.1", 2855).repr(), "IPv4Address(type='TCP', host='127.0.0.1', port=2855)");
    // The kind follows from the host text: the same call yields an IPv6 address for "::1".
    EXPECT_EQ(Address::tcp("::1", 5061).repr(), "IPv6Address(type='TCP', host='::1', port=5061)");
    EXPECT_EQ(Address::unix_socket("/tmp/s").repr(), "UNIXAddress('/tmp/s')");
}

TEST(Stream, ListeningOnABusyPortFails) {
    Reactor reactor;
    auto factory = Factory::forProtocol([] { return std::make_shared<Echo>(); });
    // Kept in a variable so that the port stays taken during the second attempt.
    auto first = listenTCP(reactor, 0, factory, 50, "127.0.0.1");
    try {
        // A second plain listener on the same address cannot bind while the first listens.
        auto second = std::make_shared<Port>(reactor, Address::tcp("127.0.0.1", first->getHost().port), factory);
        second->startListening();
        FAIL() << "bound twice";
    } catch (const CannotListenError& e) {
        EXPECT_NE(std::string(e.what()).find("Couldn't listen on 127.0.0.1:"), std::string::npos) << e.what();
    }
    // The host must be a numeric address here; other text ends in the same error type as a busy
    // port.
    EXPECT_THROW(listenTCP(reactor, 0, factory, 50, "not-an-address"), CannotListenError);
}

}  // namespace
}  // namespace corvane::reactor
