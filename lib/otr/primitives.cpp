// Hashes, MACs, the random source and AES in counter mode, over OpenSSL.
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "foundation/format.h"
#include "otr/internal.h"

namespace corvane::otr {

namespace {

// Wraps OpenSSL calls in functions that take and return byte strings and throw RuntimeError when
// the library reports a failure. The digest and HMAC helpers do the shared work, and the public
// functions choose SHA-1 or SHA-256. Random bytes also feed the random integers, whose width is
// given in bits. The AES cipher checks its key length once, when built, and keeps no progress
// between calls to encrypt.
std::string digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1) {
        throw RuntimeError(detail::openssl_error("digest failed"));
    }
    // The result is raw bytes, not hex text: 20 for SHA-1 and 32 for SHA-256, cut from a buffer
    // sized for the longest digest.
    return std::string(reinterpret_cast<char*>(out), size);
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // HMAC refuses a null key pointer even for an empty key.
    static const unsigned char empty = 0;
    const void* key_bytes = key.empty() ? static_cast<const void*>(&empty) : key.data();
    if (!HMAC(md, key_bytes, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), out, &size)) {
        throw RuntimeError(detail::openssl_error("HMAC failed"));
    }
    return std::string(reinterpret_cast<char*>(out), size);
}

}  // namespace

std::string sha1(std::string_view data) { return digest(EVP_sha1(), data); }
std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }
std::string hmac_sha1(std::string_view key, std::string_view data) { return hmac(EVP_sha1(), key, data); }
std::string hmac_sha256(std::string_view key, std::string_view data) { return hmac(EVP_sha256(), key, data); }

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        throw RuntimeError(detail::openssl_error("the random source failed"));
    }
    return out;
}

namespace detail {

mpz_class random_integer(unsigned bits) {
    std::string bytes = random_bytes((bits + 7) / 8);
    // Rounding up to whole bytes can give too many bits, so the surplus is masked off the first
    // byte. For 10 bits, two bytes are drawn and the mask is (1 << 2) - 1 = 3, which leaves a
    // largest value of 1023.
    if (bits % 8) bytes[0] = static_cast<char>(static_cast<unsigned char>(bytes[0]) & ((1u << (bits % 8)) - 1));
    mpz_class number;
    // The bytes are read most significant first, which is why masking bytes[0] above limits the
    // top of the number.
    mpz_import(number.get_mpz_t(), bytes.size(), 1, 1, 1, 0, bytes.data());
    return number;
}

}  // namespace detail

// ---- AES in counter mode

AESCounterCipher::AESCounterCipher(std::string key, std::uint64_t counter) : key_(std::move(key)), counter_(counter) {
    if (key_.size() != 16 && key_.size() != 24 && key_.size() != 32) {
        throw ValueError(format("Invalid key size (%d) for AES.", key_.size() * 8));
    }
}

// Counter mode XORs the data with a key stream, so the same call also decrypts. The stream
// restarts from counter_ on each call, so equal input gives equal output and a long text can't be
// split over several calls.
std::string AESCounterCipher::encrypt(std::string_view data) const {
    const EVP_CIPHER* cipher = key_.size() == 16   ? EVP_aes_128_ctr()
                               : key_.size() == 24 ? EVP_aes_192_ctr()
                                                   : EVP_aes_256_ctr();
    // The stored counter fills the upper half of the 16-byte block, and the lower half starts at
    // zero to count the blocks within one message.
    std::string iv = detail::pack_ctr(counter_) + std::string(8, '\0');
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(data.size(), '\0');
    int written = 0;
    int final_written = 0;
    auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
    // The conditions run in order and stop at the first failure, so a context that could not be
    // allocated is not used.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
        (!data.empty() && EVP_EncryptUpdate(ctx.get(), out_bytes, &written,
                                            reinterpret_cast<const unsigned char*>(data.data()),
                                            static_cast<int>(data.size())) != 1) ||
        EVP_EncryptFinal_ex(ctx.get(), out_bytes + written, &final_written) != 1) {
        throw RuntimeError(detail::openssl_error("AES-CTR failed"));
    }
    return out;
}

}  // namespace corvane::otr
