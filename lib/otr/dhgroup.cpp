// The Diffie-Hellman group, its numbers with their per-thread modulus, and the DH and
// SMP value types.
#include "otr/internal.h"

namespace corvane::otr {

namespace {

// Keeps big integers reduced under a per-thread modulus and builds the Diffie-Hellman and SMP
// values on them. The arithmetic operators compute on plain integers and hand the result to the
// DHGroupNumber constructor, which reduces it by the innermost DHGroupNumberContext of the thread,
// or by the group's prime when there is none. Contexts form a stack through this pointer, so they
// must be destroyed in reverse order of creation. Public keys built from a plain number are
// checked for group membership, while private keys draw a random exponent and derive their public
// half under the prime.
thread_local DHGroupNumberContext* current_context = nullptr;

// mpz_mod gives a result from 0 to modulus - 1 even for negative input, which subtraction and
// negation rely on: -3 modulo 7 becomes 4, where the % operator of mpz_class would give -3.
mpz_class reduce(const mpz_class& value, const mpz_class& modulus) {
    mpz_class result;
    mpz_mod(result.get_mpz_t(), value.get_mpz_t(), modulus.get_mpz_t());
    return result;
}

bool in_group(const mpz_class& value) {
    const mpz_class& p = DHGroup::prime();
    // Shuts out 0, 1 and p - 1, whose powers take at most two values, along with numbers outside
    // the field.
    if (value < 2 || value > p - 2) return false;
    // A Legendre symbol of 1 marks a square modulo p, so the value lies in the subgroup of order
    // (p - 1) / 2.
    return mpz_legendre(value.get_mpz_t(), p.get_mpz_t()) == 1;
}

}  // namespace

const mpz_class& DHGroup::prime() {
    static const mpz_class p(
        "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
        "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
        "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
        "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA237327FFFFFFFFFFFFFFFF",
        16);
    return p;
}

const mpz_class& DHGroup::order() {
    // p is odd, so the shift gives exactly (p - 1) / 2.
    static const mpz_class q = prime() >> 1;
    return q;
}

const mpz_class& DHGroup::generator_value() {
    static const mpz_class g(2);
    return g;
}

// ---- Group numbers

DHGroupNumberContext::DHGroupNumberContext(const mpz_class& modulus) : modulus_(modulus), previous_(current_context) {
    current_context = this;
}

DHGroupNumberContext::~DHGroupNumberContext() { current_context = previous_; }

const mpz_class& DHGroupNumber::current_modulus() {
    return current_context ? current_context->modulus() : DHGroup::prime();
}

DHGroupNumber::DHGroupNumber(const mpz_class& value) : value_(reduce(value, current_modulus())) {}

DHGroupNumber DHGroupNumber::generator() { return DHGroupNumber(DHGroup::generator_value()); }

DHGroupNumber operator+(const DHGroupNumber& a, const DHGroupNumber& b) { return DHGroupNumber(mpz_class(a.value_ + b.value_)); }
DHGroupNumber operator+(const DHGroupNumber& a, const mpz_class& b) { return DHGroupNumber(mpz_class(a.value_ + b)); }
DHGroupNumber operator+(const mpz_class& a, const DHGroupNumber& b) { return DHGroupNumber(mpz_class(a + b.value_)); }
DHGroupNumber operator-(const DHGroupNumber& a, const DHGroupNumber& b) { return DHGroupNumber(mpz_class(a.value_ - b.value_)); }
DHGroupNumber operator-(const DHGroupNumber& a, const mpz_class& b) { return DHGroupNumber(mpz_class(a.value_ - b)); }
DHGroupNumber operator-(const mpz_class& a, const DHGroupNumber& b) { return DHGroupNumber(mpz_class(a - b.value_)); }
DHGroupNumber operator*(const DHGroupNumber& a, const DHGroupNumber& b) { return DHGroupNumber(mpz_class(a.value_ * b.value_)); }

DHGroupNumber operator/(const DHGroupNumber& a, const DHGroupNumber& b) {
    const mpz_class& m = DHGroupNumber::current_modulus();
    mpz_class inverse;
    // Division multiplies by the modular inverse: modulo 7, 3 / 5 is 3 * 3 = 9, so 2. A divisor
    // that shares a factor with the modulus, zero included, has no inverse and throws.
    if (mpz_invert(inverse.get_mpz_t(), b.value_.get_mpz_t(), m.get_mpz_t()) == 0) {
        throw ValueError("base is not invertible for the given modulus");
    }
    return DHGroupNumber(mpz_class(a.value_ * inverse));
}

DHGroupNumber DHGroupNumber::operator-() const { return DHGroupNumber(mpz_class(-value_)); }

std::pair<DHGroupNumber, DHGroupNumber> DHGroupNumber::divmod(const DHGroupNumber& b) const {
    // Modular division is exact, so the second half is just a default-constructed number.
    return {*this / b, DHGroupNumber()};
}

DHGroupNumber DHGroupNumber::pow(const mpz_class& exponent) const { return pow(exponent, current_modulus()); }

DHGroupNumber DHGroupNumber::pow(const mpz_class& exponent, const mpz_class& modulus) const {
    mpz_class result;
    mpz_powm(result.get_mpz_t(), value_.get_mpz_t(), exponent.get_mpz_t(), modulus.get_mpz_t());
    // The result is stored directly rather than through the reducing constructor, which would
    // reduce it again by the thread's modulus instead of the one passed in.
    DHGroupNumber number;
    number.value_ = std::move(result);
    return number;
}

DHGroupNumber DHGroupNumber::power(const mpz_class& base, const DHGroupNumber& exponent) {
    return DHGroupNumber(base).pow(exponent.value());
}

std::string DHGroupNumber::repr() const { return value_.get_str(); }

// ---- DH and SMP values

bool DHPublicKey::is_valid(const mpz_class& value) { return in_group(value); }

DHPublicKey::DHPublicKey(const mpz_class& value) : DHGroupNumber(value) {
    // The check sees the number as it was passed in, not the reduced value_, so an input above the
    // prime is refused instead of being wrapped into range.
    if (!is_valid(value)) throw ValueError("invalid DH public key");
}

// The base is initialized before public_key, so value_ already holds the exponent when the public
// half is computed. The prime is named explicitly to keep that power independent of the thread's
// modulus.
DHPrivateKey::DHPrivateKey(unsigned bits)
    : DHGroupNumber(reduce(detail::random_integer(bits), DHGroup::prime())),
      public_key(DHGroupNumber::generator().pow(value_, DHGroup::prime()).value(), DHPublicKey::Unchecked{}) {}

bool SMPPublicKey::is_valid(const mpz_class& value) { return in_group(value); }

SMPPublicKey::SMPPublicKey(const mpz_class& value) : DHGroupNumber(value) {
    if (!is_valid(value)) throw ValueError("invalid SMP public key");
}

// Unlike DHPrivateKey, the base of the power is the caller's generator, so the public half belongs
// to that generator and not necessarily to 2.
SMPPrivateKey::SMPPrivateKey(const DHGroupNumber& generator)
    : DHGroupNumber(reduce(detail::random_integer(DHGroup::key_size), DHGroup::prime())),
      public_key(generator.pow(value_, DHGroup::prime()).value(), SMPPublicKey::Unchecked{}) {}

// Exponents matter only modulo the subgroup order, so the accepted range is 1 to order - 1.
bool SMPExponent::is_valid(const mpz_class& value) { return value >= 1 && value < DHGroup::order(); }

SMPExponent::SMPExponent(const mpz_class& value) : DHGroupNumber(value) {
    if (!is_valid(value)) throw ValueError("invalid SMP exponent");
}

bool SMPHash::is_valid(const mpz_class& value) {
    return value > 0 && mpz_sizeinbase(value.get_mpz_t(), 2) <= 256;
}

SMPHash::SMPHash(const mpz_class& value) : value_(value) {
    if (!is_valid(value)) throw ValueError("invalid SMP hash");
}

}  // namespace corvane::otr
