/*
 * Checks the X.509 wrapper objects against certificates, keys and revocation lists made on the
 * spot, so that the expected values are known from the options passed in. Names are also parsed
 * from plain text, without an authority. The certificate tests load issued PEM text, read the
 * fields, and in part export and load again to show that nothing is lost. Questions come in two
 * forms that must agree: has_issuer, has_hostname and is_revoked return a bool, while their check_
 * partners throw with a fixed message.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "support/pki.h"
#include "support/process.h"
#include "support/testing.h"
#include "tls/crypto.h"

namespace corvane::tls {
namespace {

using testing::CertOptions;
using testing::TestCA;

// ca is built on dir, so dir has to be declared first: members are constructed in this order and
// destroyed in reverse, which keeps the directory until the authority is gone.
class X509Objects : public ::testing::Test {
protected:
    corvane::testing::TempDir dir;
    TestCA ca{dir, "ca"};
};

TEST(X509NameParsing, ReadsTypedPairsAndUnescapesCommas) {
    // The text itself is CN=a\,b,O=x. The backslash keeps the first comma inside the value, so
    // there are two parts and not three, and str() gives the escaped form back.
    X509Name name("CN=a\\,b,O=x");
    EXPECT_EQ(name.CN(), "a,b");
    EXPECT_EQ(name.common_name(), "a,b");
    EXPECT_EQ(name.O(), "x");
    EXPECT_EQ(name.organization(), "x");
    EXPECT_EQ(name.country(), std::nullopt);
    EXPECT_EQ(name.str(), "CN=a\\,b,O=x");
    EXPECT_TRUE(name == X509Name("CN=a\\,b,O=x"));
    EXPECT_TRUE(name.equals(X509Name("CN=a\\,b,O=x")));
    EXPECT_FALSE(name.equals(X509Name("CN=a")));
}

TEST(X509NameParsing, KeepsTheLastOfRepeatedTypesAndOtherTypesByName) {
    // Commas separate the parts and a plus sign does not, so the last part splits at its first
    // equals sign into the type CN and all the rest as its value.
    X509Name name("OU=first,OU=second,DC=example,UID=jdoe,CN=x+EMAIL=x@example.com");
    EXPECT_EQ(name.OU(), "second");
    EXPECT_EQ(name.get("DC"), "example");
    EXPECT_EQ(name.get("UID"), "jdoe");
    // Multi-valued parts stay whole.
    EXPECT_EQ(name.CN(), "x+EMAIL=x@example.com");
    EXPECT_EQ(name.EMAIL(), std::nullopt);
}

TEST(X509NameParsing, RefusesEmptyTextAndPartsWithoutEquals) {
    // A trailing comma leaves an empty last part, which has no equals sign and fails the whole
    // name. The message quotes the full input, not just the bad part.
    const char* cases[][2] = {
        {"", "Invalid X509 distinguished name: "},
        {"CN=a,garbage", "Invalid X509 distinguished name: CN=a,garbage"},
        {"CN=a,", "Invalid X509 distinguished name: CN=a,"},
    };
    for (auto& c : cases) {
        try {
            X509Name name(c[0]);
            ADD_FAILURE() << "accepted " << c[0];
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c[1]);
        }
    }
}

TEST_F(X509Objects, CertificateFieldsAsIssued) {
    CertOptions options;
    options.subject = "/C=DE/ST=Berlin/L=Mitte/O=Orvex/OU=one/OU=two/CN=a,b/emailAddress=a@example.com";
    options.dns = {"host.example.com", "*.example.com"};
    options.ip = {"127.0.0.1", "::1"};
    options.email = {"alice@example.com"};
    options.uri = {"sip:alice@example.com"};
    options.serial = "8F0012";
    options.not_before = std::chrono::seconds(-3600);
    options.not_after = std::chrono::seconds(7200);
    // Taken before issuing, because the validity offsets are relative to the time of issue; the
    // checks below allow 5 seconds between the two.
    auto now = std::time(nullptr);
    auto issued = ca.issue("host", options);

    X509Certificate cert(issued.cert_pem);
    auto subject = cert.subject();
    EXPECT_EQ(subject.C(), "DE");
    EXPECT_EQ(subject.ST(), "Berlin");
    EXPECT_EQ(subject.L(), "Mitte");
    EXPECT_EQ(subject.O(), "Orvex");
    EXPECT_EQ(subject.OU(), "two");
    EXPECT_EQ(subject.CN(), "a,b");
    EXPECT_EQ(subject.EMAIL(), "a@example.com");
    EXPECT_EQ(cert.issuer().CN(), "ca");
    EXPECT_EQ(cert.issuer().O(), "Orvex Tests");
    EXPECT_TRUE(cert.issuer() == X509Certificate(ca.ca().cert_pem).subject());

    // The serial's DER octets are 00 8f 00 12.
    EXPECT_EQ(cert.serial_number(), "8f0012");
    EXPECT_NEAR(double(cert.activation_time()), double(now - 3600), 5);
    EXPECT_NEAR(double(cert.expiration_time()), double(now + 7200), 5);
    EXPECT_EQ(cert.version(), 3);

    auto& names = cert.alternative_names();
    EXPECT_EQ(names.dns, (std::vector<Bytes>{Bytes("host.example.com"), Bytes("*.example.com")}));
    // The explicit length 4 is needed because the address holds zero bytes, at which a plain C
    // string would end. The IPv6 address ::1 is fifteen zero bytes and a one.
    EXPECT_EQ(names.ip, (std::vector<Bytes>{Bytes(std::string("\x7f\0\0\x01", 4)),
                                            Bytes(std::string(15, '\0') + "\x01")}));
    EXPECT_EQ(names.email, std::vector<Bytes>{Bytes("alice@example.com")});
    EXPECT_EQ(names.uri, std::vector<Bytes>{Bytes("sip:alice@example.com")});
    EXPECT_TRUE(names.other.empty());
    EXPECT_TRUE(names.dn.empty());
    // A second call hands out the same object, so a reference taken earlier still refers to the
    // current lists.
    EXPECT_EQ(&cert.alternative_names(), &names);
}

TEST_F(X509Objects, SerialNumbersLoseLeadingZeroDigits) {
    CertOptions options;
    options.serial = "05";
    X509Certificate cert(ca.issue("five", options).cert_pem);
    // Stripping works on hex digits and not on whole octets, so 05 becomes a single digit.
    EXPECT_EQ(cert.serial_number(), "5");
}

TEST_F(X509Objects, CertificateWithoutAlternativeNames) {
    X509Certificate cert(ca.issue("plain", {}).cert_pem);
    auto& names = cert.alternative_names();
    for (auto* list : {&names.dns, &names.email, &names.uri, &names.ip, &names.other, &names.dn})
        EXPECT_TRUE(list->empty());
}

TEST_F(X509Objects, LongNamesAndExportsGrowTheirBuffers) {
    CertOptions options;
    options.uri = {"sip:" + std::string(700, 'u') + "@example.com"};
    // Ten names of 68 characters and fifty of 69 make 4130 bytes, so the certificate exceeds 4096
    // bytes even before PEM encoding adds about a third.
    for (int i = 0; i < 60; ++i) options.dns.push_back("host" + std::to_string(i) + "." + std::string(50, 'd') + ".example.com");
    X509Certificate cert(ca.issue("big", options).cert_pem);
    EXPECT_EQ(cert.alternative_names().uri, std::vector<Bytes>{Bytes(options.uri[0])});
    ASSERT_EQ(cert.alternative_names().dns.size(), 60u);
    EXPECT_EQ(cert.alternative_names().dns[59], Bytes(options.dns[59]));
    auto pem = cert.export_();
    EXPECT_GT(pem.size(), 4096u);
    EXPECT_EQ(X509Certificate(pem).alternative_names().dns.size(), 60u);
}

TEST_F(X509Objects, ExportsToPemAndDerAndLoadsBack) {
    auto issued = ca.issue("round", {});
    X509Certificate cert(issued.cert_pem);
    EXPECT_EQ(cert.export_().data, issued.cert_pem);
    auto der = cert.export_(X509_FMT_DER);
    // DER holds zero bytes, so the export has to carry its length; cutting it at the first zero
    // would break the reload below.
    EXPECT_NE(der.data.find('\0'), std::string::npos);
    X509Certificate again(der, X509_FMT_DER);
    EXPECT_TRUE(again.subject() == cert.subject());
    EXPECT_TRUE(again.issuer() == cert.issuer());
    EXPECT_EQ(again.serial_number(), cert.serial_number());

    // GnuTLS writes EC keys without their curve, so the key round trip uses RSA.
    X509PrivateKey key(testing::make_key(dir.file("rsa.key"), true));
    auto key_der = key.export_(X509_FMT_DER);
    X509PrivateKey key_again(key_der, X509_FMT_DER);
    EXPECT_EQ(key_again.export_(X509_FMT_DER), key_der);
    EXPECT_NE(key.export_().data.find("PRIVATE KEY-----"), std::string::npos);
}

TEST_F(X509Objects, OneTextHoldsCertificateAndKey) {
    auto issued = ca.issue("combined", {});
    auto text = issued.cert_pem + issued.key_pem;
    X509Certificate cert(text);
    // Each loader picks its own PEM block out of the joined text. The comparison below shows that
    // the key equals the one loaded from its text alone.
    X509PrivateKey key(text);
    EXPECT_EQ(cert.subject().CN(), "combined");
    EXPECT_EQ(key.export_(X509_FMT_DER), X509PrivateKey(issued.key_pem).export_(X509_FMT_DER));
    X509Identity identity(std::make_shared<X509Certificate>(text), std::make_shared<X509PrivateKey>(text));
    EXPECT_EQ(identity.cert->subject().CN(), "combined");
    EXPECT_NE(identity.key, nullptr);
}

TEST_F(X509Objects, MalformedInputRaisesGnuTLSError) {
    const std::string garbage = "this is no certificate";
    EXPECT_THROW(X509Certificate{garbage}, GNUTLSError);
    EXPECT_THROW(X509PrivateKey{garbage}, GNUTLSError);
    EXPECT_THROW(X509CRL{garbage}, GNUTLSError);
    // These bytes announce three bytes of content but only two follow, so the DER is cut short.
    EXPECT_THROW((X509Certificate{Bytes(std::string("\x30\x03\x02\x01", 4)), X509_FMT_DER}), GNUTLSError);
    try {
        X509Certificate cert(garbage);
    } catch (const GNUTLSError& e) {
        EXPECT_FALSE(std::string(e.what()).empty());
        EXPECT_LT(e.code(), 0);
    }
    // A key text is no certificate.
    EXPECT_THROW(X509Certificate{ca.ca().key_pem}, GNUTLSError);
}

TEST_F(X509Objects, EmptySubjectFailsWhenRead) {
    auto key_path = dir.file("empty.key");
    testing::make_key(key_path);
    auto cert_path = dir.file("empty.pem");
    testing::run({"openssl", "x509", "-new", "-subj", "/", "-key", key_path, "-days", "1", "-out", cert_path});
    X509Certificate cert(testing::read_text(cert_path));
    try {
        // Loading an empty subject succeeds; the error surfaces when the name is read, not in the
        // constructor.
        cert.subject();
        ADD_FAILURE() << "an empty subject was accepted";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Invalid X509 distinguished name: ");
    }
}

TEST_F(X509Objects, IssuerChecks) {
    X509Certificate cert(ca.issue("leaf", {}).cert_pem);
    X509Certificate authority(ca.ca().cert_pem);
    TestCA other_ca(dir, "other");
    X509Certificate stranger(other_ca.ca().cert_pem);
    X509PrivateKey key(ca.ca().key_pem);

    EXPECT_TRUE(cert.has_issuer(authority));
    EXPECT_NO_THROW(cert.check_issuer(authority));
    EXPECT_FALSE(cert.has_issuer(stranger));
    try {
        cert.check_issuer(stranger);
        ADD_FAILURE();
    } catch (const CertificateError& e) {
        EXPECT_STREQ(e.what(), "certificate issuer doesn't match");
    }
    try {
        // The parameter accepts other object types too, so passing a key compiles and is refused
        // at run time.
        cert.check_issuer(key);
        ADD_FAILURE();
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "issuer must be an X509Certificate object");
    }
}

TEST_F(X509Objects, HostnameChecks) {
    CertOptions options;
    options.dns = {"host.example.com", "*.wild.example.com"};
    options.ip = {"127.0.0.1"};
    X509Certificate cert(ca.issue("named", options).cert_pem);
    // A wildcard stands for one label: *.wild.example.com covers a.wild.example.com but not
    // a.b.wild.example.com. Letter case is ignored, and a numeric address matches through the ip
    // entries.
    struct {
        const char* name;
        bool matches;
    } cases[] = {
        {"host.example.com", true}, {"HOST.example.com", true}, {"a.wild.example.com", true},
        {"a.b.wild.example.com", false}, {"other.example.com", false}, {"127.0.0.1", true},
        {"127.0.0.2", false},
    };
    for (auto& c : cases) EXPECT_EQ(cert.has_hostname(c.name), c.matches) << c.name;
    // The name has 22 bytes: 16 for the host, a zero and 5 more. Compared as a C string it would
    // end at the zero and match.
    EXPECT_FALSE(cert.has_hostname(std::string("host.example.com\0.evil", 22)));
    EXPECT_NO_THROW(cert.check_hostname("host.example.com"));
    try {
        cert.check_hostname("other.example.com");
        ADD_FAILURE();
    } catch (const CertificateError& e) {
        EXPECT_STREQ(e.what(), "certificate doesn't match hostname");
    }
}

TEST_F(X509Objects, RevocationLists) {
    auto revoked = ca.issue("revoked", {});
    auto kept = ca.issue("kept", {});
    // Revoking comes before the list is fetched; a list made earlier would not name this
    // certificate.
    ca.revoke(revoked);
    X509CRL crl(ca.crl_pem());
    EXPECT_EQ(crl.count(), 1);
    EXPECT_EQ(crl.version(), 2);
    EXPECT_TRUE(crl.issuer() == X509Certificate(ca.ca().cert_pem).subject());

    X509Certificate revoked_cert(revoked.cert_pem);
    X509Certificate kept_cert(kept.cert_pem);
    EXPECT_TRUE(crl.is_revoked(revoked_cert));
    EXPECT_FALSE(crl.is_revoked(kept_cert));
    EXPECT_NO_THROW(crl.check_revocation(kept_cert, "peer certificate"));
    try {
        crl.check_revocation(revoked_cert, "peer certificate");
        ADD_FAILURE();
    } catch (const CertificateRevokedError& e) {
        EXPECT_STREQ(e.what(), "peer certificate was revoked");
    }
    try {
        // Without the second argument, the message falls back to the word certificate as its
        // subject.
        crl.check_revocation(revoked_cert);
        ADD_FAILURE();
    } catch (const CertificateRevokedError& e) {
        EXPECT_STREQ(e.what(), "certificate was revoked");
    }

    X509CRL again(crl.export_(X509_FMT_DER), X509_FMT_DER);
    EXPECT_EQ(again.count(), 1);
    EXPECT_TRUE(again.is_revoked(revoked_cert));
    EXPECT_EQ(X509CRL(crl.export_()).count(), 1);
}

}  // namespace
}  // namespace corvane::tls
