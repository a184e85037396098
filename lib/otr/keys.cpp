// The long-term DSA identity key: generation, key files, the OTR wire encoding, the
// fingerprint and the signatures of the key exchange.
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include "foundation/format.h"
#include "foundation/system.h"
#include "otr/internal.h"

namespace corvane::otr {

namespace detail {

// Wraps OpenSSL DSA keys for the OTR identity: it generates, loads and saves them, converts them
// to and from wire numbers, and signs and verifies. Big numbers cross between GMP and OpenSSL as
// big-endian bytes. Signing and verifying both feed the data into a DSASignatureHashContext, whose
// HMAC is reduced modulo the key's q, and then hand that digest to OpenSSL. A context is spent by
// finalize(), so each signature or verification needs its own, made with the same MAC key and q on
// both sides. OpenSSL failures become exceptions, and its objects are held by owners that free
// them on the way out.
BNPtr to_bn(const mpz_class& number) {
    std::string bytes = long_to_bytes(number);
    BNPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
    if (!bn) throw RuntimeError(openssl_error("out of memory"));
    return bn;
}

mpz_class from_bn(const BIGNUM* bn) {
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    mpz_class number;
    // Zero has no bytes and leaves number at 0. bytes_to_long() would throw on that empty string,
    // so the import is done here.
    if (!bytes.empty()) mpz_import(number.get_mpz_t(), bytes.size(), 1, 1, 1, 0, bytes.data());
    return number;
}

std::shared_ptr<EVP_PKEY> hold(EVP_PKEY* pkey) { return std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free); }

mpz_class key_number(EVP_PKEY* pkey, const char* name) {
    // A null pointer asks OpenSSL to allocate the number. It belongs to us afterwards, and held
    // frees it once from_bn() has copied the value.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) throw ValueError(openssl_error("the key lacks a number"));
    BNPtr held(bn);
    return from_bn(bn);
}

}  // namespace detail

namespace {

using detail::BNPtr;

bool is_dsa(EVP_PKEY* pkey) { return pkey && EVP_PKEY_is_a(pkey, "DSA"); }

unsigned q_bits(EVP_PKEY* pkey) {
    return static_cast<unsigned>(mpz_sizeinbase(detail::key_number(pkey, OSSL_PKEY_PARAM_FFC_Q).get_mpz_t(), 2));
}

struct CtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxDeleter>;

CtxPtr context_for(EVP_PKEY* pkey) {
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    if (!ctx) throw RuntimeError(detail::openssl_error("out of memory"));
    return ctx;
}

EVP_MAC* hmac_algorithm() {
    // Fetched once and kept for the life of the process. A failed fetch is remembered as well, so
    // later calls throw again instead of retrying.
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) throw RuntimeError(detail::openssl_error("HMAC is not available"));
    return mac;
}

// The public key object of the numbers; `check` runs OpenSSL's public key validation.
std::shared_ptr<EVP_PKEY> public_pkey(const DSAPublicNumbers& numbers, bool check) {
    const DSAParameters& params = numbers.parameters;
    // DSA in OpenSSL stops at 10000-bit moduli; larger numbers are no key we could use.
    for (const mpz_class* n : {&params.p, &params.q, &params.g, &numbers.y}) {
        if (*n <= 0 || mpz_sizeinbase(n->get_mpz_t(), 2) > 10000) throw ValueError("invalid DSA public key numbers");
    }
    // The parameter builder refers to these numbers until OSSL_PARAM_BLD_to_param() has run, so
    // they have to outlive that call.
    BNPtr p = detail::to_bn(params.p), q = detail::to_bn(params.q), g = detail::to_bn(params.g),
          y = detail::to_bn(numbers.y);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!builder || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_FFC_Q, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get())) {
        throw RuntimeError(detail::openssl_error("out of memory"));
    }
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> ossl_params(OSSL_PARAM_BLD_to_param(builder.get()),
                                                                       OSSL_PARAM_free);
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    EVP_PKEY* pkey = nullptr;
    if (!ossl_params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, ossl_params.get()) != 1) {
        throw ValueError(detail::openssl_error("invalid DSA public key numbers"));
    }
    // Ownership is taken before the validation, so a key that fails it is freed when the exception
    // leaves.
    auto held = detail::hold(pkey);
    if (check) {
        CtxPtr check_ctx = context_for(pkey);
        if (params.q >= params.p || EVP_PKEY_public_check(check_ctx.get()) != 1) {
            // openssl_error() reports the oldest queued error, so errors left behind here would
            // show up as the text of some later, unrelated failure.
            ERR_clear_error();
            throw ValueError("invalid DSA public key numbers");
        }
    }
    return held;
}

}  // namespace

// ---- Hash context of the key-exchange signatures

DSASignatureHashContext::DSASignatureHashContext(std::string_view mac_key, const mpz_class& q)
    : mac_(EVP_MAC_CTX_new(hmac_algorithm())), q_(q) {
    // OpenSSL takes the name as a plain char pointer, hence a local array rather than a literal.
    // The size 0 tells it to measure the string itself.
    char digest_name[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                           OSSL_PARAM_construct_end()};
    if (!mac_ || EVP_MAC_init(mac_, reinterpret_cast<const unsigned char*>(mac_key.data()), mac_key.size(), params) != 1) {
        // The destructor does not run for an object whose constructor throws, so the context is
        // freed by hand. Freeing null is harmless.
        EVP_MAC_CTX_free(mac_);
        throw RuntimeError(detail::openssl_error("HMAC failed"));
    }
}

DSASignatureHashContext::~DSASignatureHashContext() { EVP_MAC_CTX_free(mac_); }

void DSASignatureHashContext::update(std::string_view data) {
    if (!mac_) throw AlreadyFinalized("Context was already finalized.");
    if (EVP_MAC_update(mac_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
        throw RuntimeError(detail::openssl_error("HMAC failed"));
    }
}

// Gives the digest that DSA signs: the HMAC-SHA256 value taken modulo q when q is shorter than 256
// bits, else the 32 bytes as they are.
std::string DSASignatureHashContext::finalize() {
    if (!mac_) throw AlreadyFinalized("Context was already finalized.");
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t size = 0;
    int ok = EVP_MAC_final(mac_, out, &size, sizeof out);
    // The context is released before the result is checked, so the object is spent even after a
    // failure, and the null pointer makes later calls throw AlreadyFinalized.
    EVP_MAC_CTX_free(mac_);
    mac_ = nullptr;
    if (ok != 1) throw RuntimeError(detail::openssl_error("HMAC failed"));
    std::string value(reinterpret_cast<char*>(out), size);
    std::size_t q_size = mpz_sizeinbase(q_.get_mpz_t(), 2);
    if (256 > q_size) {
        mpz_class reduced = bytes_to_long(value) % q_;
        // The remainder is padded to the byte length of q, so a 160-bit q gives 20 bytes even when
        // the number has leading zeros.
        return long_to_bytes(reduced, (q_size + 7) / 8);
    }
    return value;
}

// Duplicates the running HMAC state, so that data fed so far can be finished in more than one way.
// The source stays usable, and each copy is finalized on its own.
std::unique_ptr<DSASignatureHashContext> DSASignatureHashContext::copy() const {
    if (!mac_) throw AlreadyFinalized("Context was already finalized.");
    EVP_MAC_CTX* dup = EVP_MAC_CTX_dup(mac_);
    if (!dup) throw RuntimeError(detail::openssl_error("out of memory"));
    return std::unique_ptr<DSASignatureHashContext>(new DSASignatureHashContext(dup, q_));
}

// ---- Public keys

PublicKey::PublicKey(std::shared_ptr<EVP_PKEY> pkey) : pkey_(std::move(pkey)) {}
PublicKey::~PublicKey() = default;

unsigned PublicKey::key_size() const { return static_cast<unsigned>(EVP_PKEY_get_bits(pkey_.get())); }

std::string PublicKey::encode() const { return detail::pack_short(key_type().code) + encode_numbers(); }

std::string PublicKey::fingerprint() const {
    // For DSA the two-byte type code is left out of the hash, while other key types would include
    // it.
    return sha1(key_type().code == DSAKey.code ? encode_numbers() : encode());
}

std::shared_ptr<PublicKey> PublicKey::decode(std::string_view buffer, std::size_t* consumed) {
    Reader reader(buffer);
    std::uint16_t code = reader.uint16();
    if (code != DSAKey.code) throw ValueError(format("unsupported public key type: %d", static_cast<int>(code)));
    std::size_t numbers = 0;
    auto key = DSAPublicKey::decode_numbers(reader.rest(), &numbers);
    // The offset is 2 after the type code, and decode_numbers() counts from there, so the sum
    // covers the whole key and tells the caller where the next field begins. It is written only
    // after the key has been accepted.
    if (consumed) *consumed = reader.offset() + numbers;
    return key;
}

DSAPublicKey::DSAPublicKey(std::shared_ptr<EVP_PKEY> pkey) : PublicKey(std::move(pkey)) {
    // The test reads pkey_ because the parameter has already been moved into the base and is
    // empty.
    if (!is_dsa(pkey_.get())) throw TypeError("Mismatching key type");
}

std::shared_ptr<DSAPublicKey> DSAPublicKey::from_numbers(const DSAPublicNumbers& numbers) {
    // Numbers given from outside go through OpenSSL's public key check, unlike those that
    // DSAPrivateKey::public_key() takes from its own key.
    return std::make_shared<DSAPublicKey>(public_pkey(numbers, true));
}

std::shared_ptr<DSAPublicKey> DSAPublicKey::decode_numbers(std::string_view buffer, std::size_t* consumed) {
    Reader reader(buffer);
    DSAPublicNumbers numbers;
    // The order p, q, g, y must match encode_numbers(). Each read moves the reader, so swapping
    // two lines would assign the wrong numbers.
    numbers.parameters.p = reader.mpi();
    numbers.parameters.q = reader.mpi();
    numbers.parameters.g = reader.mpi();
    numbers.y = reader.mpi();
    if (consumed) *consumed = reader.offset();
    return from_numbers(numbers);
}

DSAParameters DSAPublicKey::parameters() const {
    return {detail::key_number(pkey_.get(), OSSL_PKEY_PARAM_FFC_P), detail::key_number(pkey_.get(), OSSL_PKEY_PARAM_FFC_Q),
            detail::key_number(pkey_.get(), OSSL_PKEY_PARAM_FFC_G)};
}

DSAPublicNumbers DSAPublicKey::public_numbers() const {
    return {parameters(), detail::key_number(pkey_.get(), OSSL_PKEY_PARAM_PUB_KEY)};
}

std::string DSAPublicKey::encode_numbers() const {
    DSAPublicNumbers numbers = public_numbers();
    return pack_mpi(numbers.parameters.p) + pack_mpi(numbers.parameters.q) + pack_mpi(numbers.parameters.g) +
           pack_mpi(numbers.y);
}

std::unique_ptr<DSASignatureHashContext> DSAPublicKey::hash_context(std::string_view mac_key) const {
    return std::make_unique<DSASignatureHashContext>(mac_key, detail::key_number(pkey_.get(), OSSL_PKEY_PARAM_FFC_Q));
}

void DSAPublicKey::verify(std::string_view signature, std::string_view data, DSASignatureHashContext& context) const {
    // A signature is r followed by s, each as wide as q: 20 bytes apiece for a 160-bit q. A
    // shorter signature throws from the reader before the context is touched.
    std::size_t size = q_bits(pkey_.get()) / 8;
    Reader reader(signature);
    std::string r = reader.bytes(size);
    std::string s = reader.bytes(size);
    context.update(data);
    // This uses up the caller's context, whether or not the signature turns out to match.
    std::string digest = context.finalize();

    std::unique_ptr<DSA_SIG, decltype(&DSA_SIG_free)> sig(DSA_SIG_new(), DSA_SIG_free);
    BIGNUM* r_bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(r.data()), static_cast<int>(r.size()), nullptr);
    BIGNUM* s_bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()), nullptr);
    // DSA_SIG_set0() takes over both numbers when it succeeds, and sig frees them from then on.
    // They are freed by hand only on the failing path.
    if (!sig || !r_bn || !s_bn || DSA_SIG_set0(sig.get(), r_bn, s_bn) != 1) {
        BN_free(r_bn);
        BN_free(s_bn);
        throw RuntimeError(detail::openssl_error("out of memory"));
    }
    unsigned char* der = nullptr;
    // EVP_PKEY_verify() expects the signature in DER, while the wire carries the bare numbers.
    // With a null target pointer OpenSSL allocates the output, which is why it is released with
    // OPENSSL_free.
    int der_size = i2d_DSA_SIG(sig.get(), &der);
    if (der_size <= 0) throw RuntimeError(detail::openssl_error("out of memory"));
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_held(der, [](unsigned char* p) { OPENSSL_free(p); });

    CtxPtr ctx = context_for(pkey_.get());
    int ok = EVP_PKEY_verify_init(ctx.get()) == 1
                 ? EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(der_size),
                                   reinterpret_cast<const unsigned char*>(digest.data()), digest.size())
                 : 0;
    // A mismatch returns 0 and other failures may be negative. Both end in the same exception,
    // with the queue cleared for later callers.
    if (ok != 1) {
        ERR_clear_error();
        throw ValueError("invalid signature");
    }
}

// ---- Private keys

PrivateKey::PrivateKey(std::shared_ptr<EVP_PKEY> pkey) : pkey_(std::move(pkey)) {}
PrivateKey::~PrivateKey() = default;

unsigned PrivateKey::key_size() const { return static_cast<unsigned>(EVP_PKEY_get_bits(pkey_.get())); }

std::shared_ptr<EVP_PKEY> PrivateKey::read_pem_file(const std::string& path) {
    foundation::File file = foundation::openfile(path, "rb");
    std::string content = file.read();
    file.close();
    // The word appears in the header of an encrypted PKCS#8 file and in the Proc-Type line of the
    // older PEM form, so both get this clear message instead of a general parse failure.
    if (content.find("ENCRYPTED") != std::string::npos) {
        throw ValueError("the private key file is protected by a password");
    }
    // The BIO reads straight from content without copying it, so content is declared first and is
    // destroyed last.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())),
                                                  BIO_free);
    // Never prompt for a password: a key file of ours has none.
    auto no_password = [](char*, int, int, void*) -> int { return 0; };
    EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr) : nullptr;
    if (!pkey) {
        ERR_clear_error();
        throw ValueError("Could not deserialize key data: no PEM private key in the file");
    }
    return detail::hold(pkey);
}

std::shared_ptr<PrivateKey> PrivateKey::load(const std::string& path) {
    auto pkey = read_pem_file(path);
    // The key type is read from the file, and DSA is the one that has a class here.
    // DSAPrivateKey::load() skips this test because its constructor makes the same one.
    if (is_dsa(pkey.get())) return std::make_shared<DSAPrivateKey>(std::move(pkey));
    throw TypeError("Mismatching key type");
}

void PrivateKey::save(const std::string& path) const {
    // The PEM text is built in memory first, so a failed conversion leaves an existing key file
    // untouched.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw RuntimeError(detail::openssl_error("cannot write the private key"));
    }
    char* data = nullptr;
    // data points into the BIO's own memory and is valid only while bio lives, so it is not freed
    // separately.
    long size = BIO_get_mem_data(bio.get(), &data);
    foundation::File file = foundation::openfile(path, "wb", 0600);
    // A key file left readable by others by an earlier writer is closed to them again.
    if (::fchmod(file.fileno(), 0600) != 0) throw OSError::from_errno(errno, path);
    file.write(std::string_view(data, static_cast<std::size_t>(size)));
    file.close();
}

DSAPrivateKey::DSAPrivateKey(std::shared_ptr<EVP_PKEY> pkey) : PrivateKey(std::move(pkey)) {
    if (!is_dsa(pkey_.get())) throw TypeError("Mismatching key type");
}

// Works in two stages: fresh domain parameters p, q and g are generated first, then a key pair
// under them. The 160-bit q fixes the sizes used elsewhere, a 20-byte digest from finalize() and
// 20 bytes for each half of a signature.
std::shared_ptr<DSAPrivateKey> DSAPrivateKey::generate() {
    CtxPtr param_ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    EVP_PKEY* params = nullptr;
    if (!param_ctx || EVP_PKEY_paramgen_init(param_ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_bits(param_ctx.get(), 1024) != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(param_ctx.get(), 160) != 1 ||
        EVP_PKEY_paramgen(param_ctx.get(), &params) != 1) {
        throw RuntimeError(detail::openssl_error("DSA parameter generation failed"));
    }
    // From here the parameters are freed on each way out, including a failed key generation.
    auto held_params = detail::hold(params);
    CtxPtr key_ctx = context_for(params);
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_keygen_init(key_ctx.get()) != 1 || EVP_PKEY_generate(key_ctx.get(), &pkey) != 1) {
        throw RuntimeError(detail::openssl_error("DSA key generation failed"));
    }
    return std::make_shared<DSAPrivateKey>(detail::hold(pkey));
}

std::shared_ptr<DSAPrivateKey> DSAPrivateKey::load(const std::string& path) {
    return std::make_shared<DSAPrivateKey>(read_pem_file(path));
}

DSAParameters DSAPrivateKey::parameters() const {
    return {detail::key_number(pkey_.get(), OSSL_PKEY_PARAM_FFC_P), detail::key_number(pkey_.get(), OSSL_PKEY_PARAM_FFC_Q),
            detail::key_number(pkey_.get(), OSSL_PKEY_PARAM_FFC_G)};
}

DSAPrivateNumbers DSAPrivateKey::private_numbers() const {
    return {{parameters(), detail::key_number(pkey_.get(), OSSL_PKEY_PARAM_PUB_KEY)},
            detail::key_number(pkey_.get(), OSSL_PKEY_PARAM_PRIV_KEY)};
}

std::shared_ptr<PublicKey> DSAPrivateKey::public_key() const {
    // Builds a separate OpenSSL key from the public numbers alone, so the private number does not
    // travel with it. The validation is skipped because the numbers come from a key already held.
    return std::make_shared<DSAPublicKey>(public_pkey(private_numbers().public_numbers, false));
}

std::unique_ptr<DSASignatureHashContext> DSAPrivateKey::hash_context(std::string_view mac_key) const {
    // The context needs this key's q because finalize() reduces by it. A context made for a key
    // with another q would yield a different digest, and the signature would not verify.
    return std::make_unique<DSASignatureHashContext>(mac_key, detail::key_number(pkey_.get(), OSSL_PKEY_PARAM_FFC_Q));
}

std::string DSAPrivateKey::sign(std::string_view data, DSASignatureHashContext& context) const {
    context.update(data);
    std::string digest = context.finalize();
    // The digest length follows from q, so a key with a 256-bit q, whose digest is 32 bytes, stops
    // here instead of producing a signature of another width.
    if (digest.size() != SHA256HMAC160::digest_size) {
        throw ValueError(format("a %s digest is %d bytes, not %d", SHA256HMAC160::name, SHA256HMAC160::digest_size,
                                digest.size()));
    }
    CtxPtr ctx = context_for(pkey_.get());
    std::size_t size = 0;
    auto* tbs = reinterpret_cast<const unsigned char*>(digest.data());
    // The call without an output buffer only asks for the largest possible size, and the signature
    // itself is made below.
    if (EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), nullptr, &size, tbs, digest.size()) != 1) {
        throw RuntimeError(detail::openssl_error("DSA signing failed"));
    }
    std::string der(size, '\0');
    // size now becomes the true length, which may be less than the buffer because DER integers
    // vary in length. The parser below therefore gets size and not der.size().
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &size, tbs, digest.size()) != 1) {
        throw RuntimeError(detail::openssl_error("DSA signing failed"));
    }
    // d2i_DSA_SIG() advances the pointer it is given, so it gets one of its own.
    const auto* der_bytes = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<DSA_SIG, decltype(&DSA_SIG_free)> sig(d2i_DSA_SIG(nullptr, &der_bytes, static_cast<long>(size)),
                                                          DSA_SIG_free);
    if (!sig) throw RuntimeError(detail::openssl_error("DSA signing failed"));
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s stay owned by sig and must not be freed or used after it is gone.
    DSA_SIG_get0(sig.get(), &r, &s);
    std::size_t half = q_bits(pkey_.get()) / 8;
    // DER drops leading zeros, so both numbers are padded back to the width of q. For a 160-bit q
    // the result is 40 bytes, split at the same point by verify().
    return long_to_bytes(detail::from_bn(r), half) + long_to_bytes(detail::from_bn(s), half);
}

}  // namespace corvane::otr
