// kamailio as registrar (usrloc in memory, digest against a password of its config) and
// as presence server (db_text in the test's directory), in the foreground of the test.
#pragma once

#include <memory>
#include <string>

#include "peers.h"

namespace corvane::core::testing {

class Kamailio {
public:
    // Listens on 127.0.0.1:port over UDP; "alice" authenticates with `password` in the
    // realm "example.com".
    // With `client_ca`, the TLS server asks every client for a certificate, refuses one
    // that this CA file does not verify, and answers a REGISTER over TLS with what it saw:
    // "X-TLS-Peer" (the client certificate's common name) and "X-TLS-SNI" (the server name
    // the client asked for).
    Kamailio(const ::corvane::testing::TempDir& dir, const std::string& password, bool presence = false,
             int min_expires = 1, bool tls = false, const std::string& client_ca = {});
    ~Kamailio();
    int port() const { return port_; }
    // With TLS: the port, and the CA file whose certificate the server presents
    // ("sip.example.com", self-signed).
    int tls_port() const { return tls_port_; }
    std::string certificate() const { return certificate_; }
    std::string log() const { return process_ ? process_->log() : std::string(); }

private:
    int port_;
    int tls_port_ = 0;
    std::string certificate_;
    std::unique_ptr<Process> process_;
};

}  // namespace corvane::core::testing
