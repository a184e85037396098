// Certificate authorities, certificates, keys and revocation lists made with the
// openssl command line in a temporary directory, for the TLS tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/testing.h"
#include "tls/crypto.h"

namespace corvane::tls::testing {

struct Issued {
    std::string name;
    std::string cert_path;
    std::string key_path;
    std::string cert_pem;
    std::string key_pem;
};

struct CertOptions {
    // In the openssl form, "/CN=host/O=Org".
    std::string subject;
    std::vector<std::string> dns;
    std::vector<std::string> ip;
    std::vector<std::string> email;
    std::vector<std::string> uri;
    // Hexadecimal serial; the authority's next one when empty.
    std::string serial;
    // Validity relative to now.
    std::chrono::seconds not_before = std::chrono::hours(-1);
    std::chrono::seconds not_after = std::chrono::hours(24);
};

// One certificate authority with its openssl database, in its own subdirectory.
class TestCA {
public:
    TestCA(const corvane::testing::TempDir& dir, std::string name, std::string subject = {});

    const Issued& ca() const { return ca_; }
    Issued issue(const std::string& name, const CertOptions& options);
    void revoke(const Issued& cert);
    // The current revocation list in PEM form, and its path.
    std::string crl_pem();
    std::string crl_path() const { return directory_ + "/crl.pem"; }

private:
    std::string directory_;
    std::string config_;
    Issued ca_;
};

// The objects of an issued certificate.
std::shared_ptr<X509Certificate> cert_of(const Issued& issued);
std::shared_ptr<X509PrivateKey> key_of(const Issued& issued);
std::shared_ptr<X509Identity> identity_of(const Issued& issued);

// An EC P-256 key, or an RSA key of 2048 bits, in PEM (PKCS#8) form, written to `path`.
std::string make_key(const std::string& path, bool rsa = false);
std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);
// The time in openssl's form YYYYMMDDHHMMSSZ, `offset` from now.
std::string openssl_time(std::chrono::seconds offset);

}  // namespace corvane::tls::testing
