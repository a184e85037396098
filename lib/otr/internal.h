// Helpers shared by the files of the OTR library; not part of its interface.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "otr/otr.h"

namespace corvane::otr::detail {

inline constexpr const char* NotEnoughData = "Not enough data bytes in message";

std::string pack_byte(std::uint8_t value);
std::string pack_short(std::uint16_t value);
std::string pack_int(std::uint32_t value);
std::string pack_ctr(std::uint64_t value);

std::string base64_encode(std::string_view data);
// Characters outside the alphabet are skipped; none for a padding error.
std::optional<std::string> base64_decode(std::string_view text);

// A uniformly random integer of at most `bits` bits.
mpz_class random_integer(unsigned bits);

struct BNDeleter {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using BNPtr = std::unique_ptr<BIGNUM, BNDeleter>;
BNPtr to_bn(const mpz_class& number);
mpz_class from_bn(const BIGNUM* bn);

// The OpenSSL key held with its deleter.
std::shared_ptr<EVP_PKEY> hold(EVP_PKEY* pkey);
// The named big-number parameter of a key ("p", "q", "g", "pub", "priv").
mpz_class key_number(EVP_PKEY* pkey, const char* name);

// The text of the oldest OpenSSL error queued on this thread, and clears the queue.
std::string openssl_error(std::string_view fallback);

std::string hex(std::string_view data);

// Compares two secrets in time that does not depend on where they differ.
bool equal_secrets(std::string_view a, std::string_view b);

bool starts_with(std::string_view text, std::string_view prefix);

}  // namespace corvane::otr::detail
