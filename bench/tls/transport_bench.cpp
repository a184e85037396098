// Bulk transfer over TLS on loopback: GnuTLS sessions alone (blocking, one thread per
// side) as the reference, and the reactor's TLS transports.
#include <benchmark/benchmark.h>

#include <thread>

#include "support/pki.h"
#include "support/process.h"
#include "tls/interfaces/reactor.h"

namespace corvane::tls {
namespace {

// 64 MiB in chunks of 64 KiB, 1,024 writes for each pass. The transfer has to stay a multiple of
// the chunk, or the send loops would send more than the receivers wait for.
constexpr std::size_t kTransfer = 64u << 20;
constexpr std::size_t kChunk = 64u << 10;

// Members are initialized in the order declared, and each needs the ones above it: the CA uses the
// directory, the server certificate is issued by the CA, and the authority is read from the CA's
// certificate.
struct Pki {
    corvane::testing::TempDir dir;
    testing::TestCA ca{dir, "ca"};
    testing::Issued server = ca.issue("localhost", [] {
        testing::CertOptions options;
        options.dns = {"localhost"};
        return options;
    }());
    std::shared_ptr<X509Certificate> authority = std::make_shared<X509Certificate>(ca.ca().cert_pem);
};

// Built on first use and shared by both benchmarks; each calls it before its timed loop, so making
// keys is not measured.
Pki& pki() {
    static Pki instance;
    return instance;
}

void BM_GnuTLSSessions(benchmark::State& state) {
    auto& keys = pki();
    auto [client_socket, server_socket] = testing::tcp_pair();
    ClientSession client(client_socket, std::make_shared<TLSContext>(std::make_shared<X509Credentials>(
                                            nullptr, nullptr, X509Credentials::Certificates{keys.authority})));
    ServerSession server(server_socket, std::make_shared<TLSContext>(std::make_shared<X509Credentials>(
                                            testing::cert_of(keys.server), testing::key_of(keys.server))));
    // Each side of a handshake waits for the other's messages, so on blocking sockets one side
    // needs its own thread.
    std::thread server_side([&] { server.handshake(); });
    client.handshake();
    server_side.join();
    std::string chunk(kChunk, 'x');
    std::vector<char> buffer(kChunk);
    for (auto _ : state) {
        // Has to read while the main thread sends: sendall would otherwise block for good once the
        // socket buffers were full.
        std::thread reader([&] {
            std::size_t received = 0;
            while (received < kTransfer) {
                try {
                    received += server.recv_into(buffer.data(), buffer.size());
                } catch (const OperationWouldBlock&) {
                }
            }
        });
        for (std::size_t sent = 0; sent < kTransfer; sent += kChunk) client.sendall(chunk);
        // The pass ends when the last byte has been decrypted, not when it has been handed to the
        // socket.
        reader.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}
// Real time, because the reader's share of the work is on another thread.
BENCHMARK(BM_GnuTLSSessions)->Unit(benchmark::kMillisecond)->UseRealTime();

class Counter : public reactor::Protocol {
public:
    void dataReceived(std::string_view data) override { received += data.size(); }
    std::size_t received = 0;
};

class Sender : public reactor::Protocol {
public:
    void connectionMade() override { made = true; }
    bool made = false;
};

void BM_TLSTransports(benchmark::State& state) {
    auto& keys = pki();
    reactor::Reactor reactor;
    auto counter = std::make_shared<Counter>();
    auto server_credentials = std::make_shared<interfaces::X509Credentials>(testing::cert_of(keys.server),
                                                                          testing::key_of(keys.server));
    // The client is given no certificate of its own, so the server must not demand one.
    server_credentials->set_verify_peer(false);
    // Returns the same object for every connection, which lets the loop below read its count; this
    // fits the single connection made here.
    auto server_factory = reactor::Factory::forProtocol([counter] { return counter; });
    server_factory->noisy = false;
    auto port = interfaces::listenTLS(reactor, 0, server_factory, std::make_shared<TLSContext>(server_credentials), 50,
                                      "127.0.0.1");
    auto sender = std::make_shared<Sender>();
    auto client_factory = std::make_shared<reactor::ClientFactory>();
    client_factory->protocol = [sender] { return sender; };
    client_factory->noisy = false;
    interfaces::connectTLS(reactor, "localhost", port->getHost().port, client_factory,
                           std::make_shared<TLSContext>(std::make_shared<interfaces::X509Credentials>(
                               nullptr, nullptr, X509Credentials::Certificates{keys.authority})));
    while (!sender->made) reactor.iterate(0.01);
    std::string chunk(kChunk, 'x');
    std::size_t expected = 0;
    for (auto _ : state) {
        // The counter is never reset, so the target grows too: 64 MiB after the first pass, 128
        // MiB after the second.
        expected += kTransfer;
        for (std::size_t sent = 0; sent < kTransfer; sent += kChunk) {
            sender->transport->write(chunk);
            // Both ends run on this one thread, and data moves only when the reactor runs. A pass
            // once more than 4 MiB is waiting keeps the buffer from growing towards the full 64
            // MiB.
            if (sender->transport->buffered() > (4u << 20)) reactor.iterate(0);
        }
        while (counter->received < expected) reactor.iterate(0.01);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
    sender->transport->abortConnection();
    // A few passes let the reactor deal with the aborted connection before it is destroyed.
    for (int i = 0; i < 5; ++i) reactor.iterate(0);
}
BENCHMARK(BM_TLSTransports)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane::tls

BENCHMARK_MAIN();
