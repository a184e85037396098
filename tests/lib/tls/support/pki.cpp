/*
 * Builds small certificate authorities by running the openssl command line and reading back the
 * PEM files it writes. An authority is set up once with its database, configuration and
 * self-signed certificate; issuing, revoking and listing revocations then all work on that same
 * directory. The state lives in those files, so the order of calls counts: a revocation shows only
 * in lists generated after it. The results carry both paths and PEM text, and the helpers turn the
 * text into the library's objects.
 */
#include "pki.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "process.h"

namespace corvane::tls::testing {

// Reads in binary mode so that line ends stay as they are. A file that cannot be opened gives an
// empty string.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::shared_ptr<X509Certificate> cert_of(const Issued& issued) {
    return std::make_shared<X509Certificate>(issued.cert_pem);
}

std::shared_ptr<X509PrivateKey> key_of(const Issued& issued) {
    return std::make_shared<X509PrivateKey>(issued.key_pem);
}

std::shared_ptr<X509Identity> identity_of(const Issued& issued) {
    return std::make_shared<X509Identity>(cert_of(issued), key_of(issued));
}

std::string make_key(const std::string& path, bool rsa) {
    if (rsa)
        run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path});
    else
        run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path});
    return read_text(path);
}

// The trailing Z means UTC, hence gmtime_r and not local time. A negative offset gives a time in
// the past. The text is 15 characters long, well within the buffer.
std::string openssl_time(std::chrono::seconds offset) {
    std::time_t when = std::time(nullptr) + offset.count();
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &utc);
    return text;
}

TestCA::TestCA(const corvane::testing::TempDir& dir, std::string name, std::string subject) {
    directory_ = dir.file(name);
    // Creates the parent directory as well, so the files below have a place to go.
    std::filesystem::create_directories(directory_ + "/issued");
    write_text(directory_ + "/index.txt", "");
    // openssl reads the serial as hexadecimal and raises it with each certificate: 1000, 1001 and
    // so on.
    write_text(directory_ + "/serial", "1000\n");
    write_text(directory_ + "/crlnumber", "01\n");
    config_ = directory_ + "/ca.cnf";
    // Turning unique_subject off lets a test issue two certificates for one subject, and the
    // all-optional policy accepts subjects with few fields. The section req_name is empty because
    // the subject comes from the command line.
    write_text(config_,
               "[ ca ]\n"
               "default_ca = test_ca\n"
               "[ test_ca ]\n"
               "dir = " + directory_ + "\n"
               "database = $dir/index.txt\n"
               "new_certs_dir = $dir/issued\n"
               "serial = $dir/serial\n"
               "crlnumber = $dir/crlnumber\n"
               "default_md = sha256\n"
               "default_days = 1\n"
               "default_crl_days = 1\n"
               "unique_subject = no\n"
               "policy = any_name\n"
               "[ any_name ]\n"
               "countryName = optional\n"
               "stateOrProvinceName = optional\n"
               "localityName = optional\n"
               "organizationName = optional\n"
               "organizationalUnitName = optional\n"
               "commonName = optional\n"
               "emailAddress = optional\n"
               "domainComponent = optional\n"
               "[ req ]\n"
               "distinguished_name = req_name\n"
               "[ req_name ]\n"
               "[ ca_extensions ]\n"
               "basicConstraints = critical, CA:true\n"
               "keyUsage = critical, keyCertSign, cRLSign\n"
               "subjectKeyIdentifier = hash\n");
    ca_.name = name;
    ca_.key_path = directory_ + "/ca.key";
    ca_.cert_path = directory_ + "/ca.pem";
    ca_.key_pem = make_key(ca_.key_path);
    if (subject.empty()) subject = "/O=Orvex Tests/CN=" + name;
    run({"openssl", "req", "-x509", "-new", "-config", config_, "-extensions", "ca_extensions", "-key",
         ca_.key_path, "-subj", subject, "-days", "2", "-out", ca_.cert_path});
    ca_.cert_pem = read_text(ca_.cert_path);
}

Issued TestCA::issue(const std::string& name, const CertOptions& options) {
    Issued issued;
    issued.name = name;
    issued.key_path = directory_ + "/" + name + ".key";
    issued.cert_path = directory_ + "/" + name + ".pem";
    issued.key_pem = make_key(issued.key_path);
    auto request = directory_ + "/" + name + ".csr";
    // The request carries just the key and the subject; the extensions are added at signing, from
    // the file written below.
    run({"openssl", "req", "-new", "-config", config_, "-key", issued.key_path, "-subj",
         options.subject.empty() ? "/CN=" + name : options.subject, "-out", request});

    std::string extensions =
        "basicConstraints = CA:false\n"
        "keyUsage = critical, digitalSignature, keyEncipherment\n"
        "extendedKeyUsage = serverAuth, clientAuth\n";
    std::string names;
    auto add = [&names](const std::string& kind, const std::vector<std::string>& values) {
        for (auto& v : values) names += (names.empty() ? "" : ",") + kind + ":" + v;
    };
    add("DNS", options.dns);
    add("IP", options.ip);
    add("email", options.email);
    add("URI", options.uri);
    if (!names.empty()) extensions += "subjectAltName = " + names + "\n";
    auto extfile = directory_ + "/" + name + ".ext";
    write_text(extfile, extensions);
    // Replaces the authority's counter for good, so later certificates count on from this serial.
    if (!options.serial.empty()) write_text(directory_ + "/serial", options.serial + "\n");

    // The option -notext keeps the output to plain PEM, -preserveDN keeps the order of the
    // subject's fields, and -batch stops openssl from asking for confirmation.
    run({"openssl", "ca", "-batch", "-config", config_, "-cert", ca_.cert_path, "-keyfile", ca_.key_path,
         "-in", request, "-out", issued.cert_path, "-notext", "-preserveDN", "-extfile", extfile, "-startdate",
         openssl_time(options.not_before), "-enddate", openssl_time(options.not_after)});
    issued.cert_pem = read_text(issued.cert_path);
    return issued;
}

// Marks the certificate as revoked in the authority's database. It reads the certificate from its
// path, so the file must still be the one that was issued.
void TestCA::revoke(const Issued& cert) {
    run({"openssl", "ca", "-batch", "-config", config_, "-cert", ca_.cert_path, "-keyfile", ca_.key_path,
         "-revoke", cert.cert_path});
}

// Each call overwrites the file at crl_path with a new list, while text returned earlier stays as
// it was.
std::string TestCA::crl_pem() {
    run({"openssl", "ca", "-batch", "-config", config_, "-cert", ca_.cert_path, "-keyfile", ca_.key_path,
         "-gencrl", "-out", crl_path()});
    return read_text(crl_path());
}

}  // namespace corvane::tls::testing
