// The DH group and its numbers, AES in counter mode, and the long-term DSA key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support.h"
#include "support/testing.h"

namespace corvane::otr::testing {
namespace {

using namespace std::string_literals;
using ::corvane::testing::TempDir;

// ---- The group

TEST(DHGroup, IsTheSafePrimeGroup) {
    const mpz_class& p = DHGroup::prime();
    EXPECT_EQ(mpz_sizeinbase(p.get_mpz_t(), 2), DHGroup::key_size);
    EXPECT_NE(mpz_probab_prime_p(p.get_mpz_t(), 25), 0);
    EXPECT_NE(mpz_probab_prime_p(DHGroup::order().get_mpz_t(), 25), 0);
    EXPECT_EQ(DHGroup::order(), (p - 1) / 2);
    EXPECT_EQ(DHGroupNumber::generator().value(), 2);
}

TEST(DHPublicKey, RangeAndResidueRules) {
    const mpz_class p = DHGroup::prime();
    const mpz_class q = DHGroup::order();
    // p = 7 mod 8, so -1 is a non-residue.
    const mpz_class non_residue = p - 1 - 2;
    ASSERT_EQ(mpz_legendre(non_residue.get_mpz_t(), p.get_mpz_t()), -1);
    for (const mpz_class& bad : {mpz_class(0), mpz_class(1), mpz_class(p - 1), p, mpz_class(p + 4), non_residue}) {
        EXPECT_FALSE(DHPublicKey::is_valid(bad)) << bad.get_str();
        try {
            DHPublicKey key(bad);
            ADD_FAILURE() << bad.get_str();
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "invalid DH public key");
        }
        EXPECT_THROW(SMPPublicKey{bad}, ValueError);
    }
    for (const mpz_class& x : {mpz_class(1), mpz_class(12345), mpz_class(q - 1)}) {
        mpz_class gx = DHGroupNumber::generator().pow(x).value();
        EXPECT_NO_THROW(DHPublicKey{gx}) << x.get_str();
        EXPECT_NO_THROW(SMPPublicKey{gx}) << x.get_str();
    }
}

TEST(DHPrivateKey, FreshKeysHaveTheirPublicValue) {
    DHPrivateKey a, b;
    EXPECT_NE(a.value(), b.value());
    EXPECT_LE(mpz_sizeinbase(a.value().get_mpz_t(), 2), 320u);
    EXPECT_EQ(a.public_key.value(), DHGroupNumber::generator().pow(a.value()).value());
    EXPECT_TRUE(DHPublicKey::is_valid(a.public_key.value()));
    EXPECT_EQ(a.id, 0u);
    SMPPrivateKey s;
    EXPECT_EQ(s.public_key.value(), DHGroupNumber::generator().pow(s.value()).value());
}

TEST(SMPValues, ExponentAndHashRanges) {
    const mpz_class q = DHGroup::order();
    const mpz_class two_256 = mpz_class(1) << 256;
    EXPECT_THROW(SMPExponent{mpz_class(0)}, ValueError);
    EXPECT_THROW(SMPExponent{q}, ValueError);
    EXPECT_NO_THROW(SMPExponent{mpz_class(q - 1)});
    EXPECT_NO_THROW(SMPExponent{mpz_class(1)});
    try {
        SMPHash hash(0);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "invalid SMP hash");
    }
    EXPECT_THROW(SMPHash{two_256}, ValueError);
    EXPECT_NO_THROW(SMPHash{mpz_class(1)});
    EXPECT_NO_THROW(SMPHash{mpz_class(two_256 - 1)});
}

TEST(DHGroupNumber, ArithmeticFollowsTheCurrentModulus) {
    const mpz_class p = DHGroup::prime();
    const mpz_class q = DHGroup::order();
    DHGroupNumber r(mpz_class(p - 5)), x(mpz_class(p - 7)), c(mpz_class(123456789));
    mpz_class expected_q = ((p - 5) - (p - 7) * 123456789) % q;
    if (expected_q < 0) expected_q += q;
    {
        DHGroupNumberContext in_q(q);
        EXPECT_EQ(DHGroupNumber::current_modulus(), q);
        DHGroupNumber d = r - x * c;
        EXPECT_LT(d.value(), q);
        EXPECT_EQ(d.value(), expected_q);
        {
            DHGroupNumberContext in_p;
            EXPECT_EQ(DHGroupNumber::current_modulus(), p);
        }
        EXPECT_EQ(DHGroupNumber::current_modulus(), q);
        // Another thread never sees this thread's modulus.
        mpz_class seen;
        std::thread([&] { seen = DHGroupNumber::current_modulus(); }).join();
        EXPECT_EQ(seen, p);
    }
    EXPECT_EQ(DHGroupNumber::current_modulus(), p);
    mpz_class expected_p = ((p - 5) - (p - 7) * 123456789) % p;
    if (expected_p < 0) expected_p += p;
    EXPECT_EQ((r - x * c).value(), expected_p);

    DHGroupNumber a(mpz_class(1000)), b(mpz_class(77));
    mpz_class inverse;
    mpz_invert(inverse.get_mpz_t(), b.value().get_mpz_t(), p.get_mpz_t());
    EXPECT_EQ((a / b).value(), mpz_class(1000 * inverse % p));
    EXPECT_EQ(((a / b) * b).value(), 1000);
    auto [quotient, remainder] = a.divmod(b);
    EXPECT_EQ(quotient, a / b);
    EXPECT_EQ(remainder.value(), 0);
    EXPECT_EQ((-a).value(), p - 1000);
    EXPECT_EQ((a + mpz_class(p)).value(), 1000);
    EXPECT_EQ((mpz_class(5) - a).value(), p - 995);
    EXPECT_EQ(DHGroupNumber::power(3, DHGroupNumber(4ul)).value(), 81);
    EXPECT_EQ(a.pow(2, 7).value(), 1000 * 1000 % 7);
    EXPECT_THROW(a / DHGroupNumber(), ValueError);
}

// ---- AES in counter mode

std::string aes_block(const std::string& key, const std::string& block) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(32, '\0');
    int n = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(block.data()), 16);
    return out.substr(0, 16);
}

TEST(AESCounterCipher, CounterBlockAndFreshKeystream) {
    const std::string key = "0123456789abcdef";
    AESCounterCipher cipher(key, 1);
    std::string zeros(32, '\0');
    std::string stream = cipher.encrypt(zeros);
    EXPECT_EQ(stream.substr(0, 16), aes_block(key, "\x00\x00\x00\x00\x00\x00\x00\x01"s + std::string(8, '\0')));
    EXPECT_EQ(stream.substr(16), aes_block(key, "\x00\x00\x00\x00\x00\x00\x00\x01" "\x00\x00\x00\x00\x00\x00\x00\x01"s));
    // Every call starts again at the initial block.
    EXPECT_EQ(cipher.encrypt(zeros), stream);
    EXPECT_EQ(cipher.decrypt(cipher.encrypt("hello")), "hello");
    EXPECT_EQ(cipher.encrypt(""), "");
    EXPECT_NE(AESCounterCipher(key, 2).encrypt(zeros), stream);
    EXPECT_NO_THROW(AESCounterCipher(std::string(32, 'k')));
    EXPECT_THROW(AESCounterCipher(std::string(15, 'k')), ValueError);
}

// ---- The DSA key

TEST(DSAKey, GeneratedKeyShape) {
    const auto& key = alice_key();
    EXPECT_EQ(key->key_size(), 1024u);
    EXPECT_EQ(mpz_sizeinbase(key->parameters().q.get_mpz_t(), 2), 160u);
    auto pub = std::dynamic_pointer_cast<DSAPublicKey>(key->public_key());
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->key_size(), 1024u);
    EXPECT_EQ(pub->public_numbers().y, key->private_numbers().public_numbers.y);
    EXPECT_EQ(pub->fingerprint().size(), 20u);
    EXPECT_NE(pub->fingerprint(), bob_key()->public_key()->fingerprint());
}

TEST(DSAKey, EncodingAndFingerprint) {
    auto pub = alice_key()->public_key();
    std::string encoded = pub->encode();
    EXPECT_EQ(encoded.substr(0, 2), "\x00\x00"s);
    auto numbers = std::static_pointer_cast<DSAPublicKey>(pub)->public_numbers();
    std::string mpis = pack_mpi(numbers.parameters.p) + pack_mpi(numbers.parameters.q) +
                       pack_mpi(numbers.parameters.g) + pack_mpi(numbers.y);
    EXPECT_EQ(encoded.substr(2), mpis);
    EXPECT_EQ(pub->fingerprint(), sha1(mpis));

    std::size_t consumed = 0;
    auto decoded = PublicKey::decode(encoded + "trailing", &consumed);
    EXPECT_EQ(consumed, encoded.size());
    EXPECT_EQ(decoded->fingerprint(), pub->fingerprint());

    struct Case {
        std::string data;
        const char* error;
    };
    mpz_class p = numbers.parameters.p;
    const Case cases[] = {
        {"\x00"s, "Not enough data bytes in message"},
        {encoded.substr(0, encoded.size() - 3), "Not enough data bytes in message"},
        {"\x00\x01"s + mpis, "unsupported public key type: 1"},
        // y outside the group of q.
        {"\x00\x00"s + pack_mpi(p) + pack_mpi(numbers.parameters.q) + pack_mpi(numbers.parameters.g) + pack_mpi(p - 1),
         "invalid DSA public key numbers"},
        {"\x00\x00"s + pack_mpi(p) + pack_mpi(0) + pack_mpi(numbers.parameters.g) + pack_mpi(numbers.y),
         "invalid DSA public key numbers"},
    };
    for (auto& c : cases) {
        try {
            PublicKey::decode(c.data);
            ADD_FAILURE() << c.error;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(DSAKey, SignatureHashContextReducesModuloQ) {
    const auto& key = alice_key();
    const mpz_class q = key->parameters().q;
    auto context = key->hash_context("mac key");
    context->update("some ");
    auto copy = context->copy();
    context->update("data");
    std::string digest = context->finalize();
    mpz_class full = bytes_to_long(hmac_sha256("mac key", "some data"));
    ASSERT_GT(full, q);  // a 256-bit value is above a 160-bit q
    EXPECT_EQ(digest, long_to_bytes(full % q, 20));
    copy->update("other");
    EXPECT_EQ(copy->finalize(), long_to_bytes(bytes_to_long(hmac_sha256("mac key", "some other")) % q, 20));
    for (auto use : std::initializer_list<std::function<void()>>{[&] { context->update("x"); },
                                                                [&] { context->finalize(); },
                                                                [&] { context->copy(); }}) {
        try {
            use();
            ADD_FAILURE();
        } catch (const AlreadyFinalized& e) {
            EXPECT_STREQ(e.what(), "Context was already finalized.");
        }
    }
}

TEST(DSAKey, SignAndVerify) {
    const auto& key = alice_key();
    auto pub = key->public_key();
    for (int i = 0; i < 8; ++i) {
        std::string data = "message " + std::to_string(i);
        auto sign_context = key->hash_context("k");
        std::string signature = key->sign(data, *sign_context);
        // Leading zero bytes of a small r or s are kept.
        ASSERT_EQ(signature.size(), 40u);
        auto verify_context = pub->hash_context("k");
        EXPECT_NO_THROW(pub->verify(signature + "ignored", data, *verify_context));
    }
    auto sign_context = key->hash_context("k");
    std::string signature = key->sign("data", *sign_context);
    struct Case {
        std::string signature;
        std::string data;
        std::string mac_key;
        const char* error;
    };
    std::string flipped = signature;
    flipped[5] ^= 1;
    const Case cases[] = {
        {signature, "Data", "k", "invalid signature"},
        {signature, "data", "K", "invalid signature"},
        {flipped, "data", "k", "invalid signature"},
        {std::string(40, '\0'), "data", "k", "invalid signature"},
        {signature.substr(0, 39), "data", "k", "Not enough data bytes in message"},
    };
    for (auto& c : cases) {
        auto context = pub->hash_context(c.mac_key);
        try {
            pub->verify(c.signature, c.data, *context);
            ADD_FAILURE() << c.error;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // Another key's signature does not verify.
    auto other = bob_key()->hash_context("k");
    std::string foreign = bob_key()->sign("data", *other);
    auto context = pub->hash_context("k");
    EXPECT_THROW(pub->verify(foreign, "data", *context), ValueError);
}

unsigned mode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(DSAKey, KeyFileRoundTrip) {
    TempDir dir;
    std::string path = dir.file("otr.key");
    alice_key()->save(path);
    EXPECT_EQ(mode_of(path), 0600u);
    std::ifstream in(path);
    std::string first_line;
    std::getline(in, first_line);
    EXPECT_EQ(first_line, "-----BEGIN PRIVATE KEY-----");

    auto loaded = DSAPrivateKey::load(path);
    EXPECT_EQ(loaded->key_size(), 1024u);
    EXPECT_EQ(loaded->public_key()->fingerprint(), alice_key()->public_key()->fingerprint());
    auto generic = PrivateKey::load(path);
    EXPECT_TRUE(std::dynamic_pointer_cast<DSAPrivateKey>(generic));

    // A key file that an earlier writer left open to others is closed to them again.
    ::chmod(path.c_str(), 0644);
    bob_key()->save(path);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(PrivateKey::load(path)->public_key()->fingerprint(), bob_key()->public_key()->fingerprint());
}

TEST(DSAKey, KeyFileFailures) {
    TempDir dir;
    EXPECT_THROW(PrivateKey::load(dir.file("missing.key")), OSError);

    std::ofstream(dir.file("garbage.key")) << "this is no key\n";
    EXPECT_THROW(PrivateKey::load(dir.file("garbage.key")), ValueError);

    // A key of another type.
    EVP_PKEY* rsa = EVP_RSA_gen(1024);
    ASSERT_TRUE(rsa);
    {
        std::unique_ptr<FILE, decltype(&fclose)> f(fopen(dir.file("rsa.key").c_str(), "w"), fclose);
        PEM_write_PKCS8PrivateKey(f.get(), rsa, nullptr, nullptr, 0, nullptr, nullptr);
    }
    try {
        PrivateKey::load(dir.file("rsa.key"));
        FAIL();
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "Mismatching key type");
    }
    EXPECT_THROW(DSAPrivateKey::load(dir.file("rsa.key")), TypeError);

    // A password-protected key file is refused without any prompt.
    {
        std::unique_ptr<FILE, decltype(&fclose)> f(fopen(dir.file("locked.key").c_str(), "w"), fclose);
        char password[] = "secret";
        PEM_write_PKCS8PrivateKey(f.get(), alice_key()->pkey(), EVP_aes_128_cbc(), password, 6, nullptr, nullptr);
    }
    EXPECT_THROW(PrivateKey::load(dir.file("locked.key")), ValueError);
    EVP_PKEY_free(rsa);
}

}  // namespace
}  // namespace corvane::otr::testing
