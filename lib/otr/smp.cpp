// The socialist millionaires' protocol: the initiator sends the first and third
// messages, the responder the second and fourth; each carries zero-knowledge proofs that
// its values were made honestly, and at the end both learn only whether the secrets match.
#include "foundation/format.h"
#include "otr/internal.h"

namespace corvane::otr {

using foundation::NotificationData;

namespace {

using Number = DHGroupNumber;

// Compares two secrets through a state machine driven by the user's calls and by incoming records.
// On one side verify sends message 1; on the other, handle_message1 waits for the user and answer
// sends message 2, after which the handlers for messages 2, 3 and 4 finish the run. Exponents and
// group values kept as members link these steps, and receive enforces their order. Success,
// failure and abort all go through terminate, which reports the result and resets the members. The
// prove and check helpers work in pairs that must hash the same values, in the same order, under
// the same version number.
mpz_class smp_hash(std::uint8_t version, const Number& a, const std::optional<Number>& b = std::nullopt) {
    std::string data = detail::pack_byte(version) + pack_mpi(a.value());
    if (b) data += pack_mpi(b->value());
    return bytes_to_long(sha256(data));
}

Number g() { return Number::generator(); }

// t - x·c modulo q.
Number response(const Number& t, const Number& x, const mpz_class& c) {
    // The context lasts until the function returns, so the arithmetic below is done modulo the
    // group order. Exponents need that modulus, while the group elements they are applied to need
    // another.
    DHGroupNumberContext in_order(DHGroup::order());
    return Number(t.value()) - Number(x.value()) * Number(c);
}

struct LogProof {
    mpz_class c;
    Number d;
};

// Knowledge of x with g^x.
LogProof prove_log(std::uint8_t version, const Number& x) {
    // A fresh t for each proof hides x in the response. If one t served two different challenges,
    // x could be worked out from the two results.
    SMPPrivateKey t;
    mpz_class c = smp_hash(version, t.public_key);
    return {c, response(t, x, c)};
}

void check_log(std::uint8_t version, const mpz_class& c, const mpz_class& d, const Number& gx) {
    // The verifier rebuilds g^t without knowing t. With x = 3, t = 10 and c = 2, the prover sends
    // d = 10 - 6 = 4, and g^4 · (g^3)^2 = g^10 gives the same hash again.
    if (smp_hash(version, g().pow(d) * gx.pow(c)) != c) {
        throw ValueError("failed to verify proof of knowledge of a discrete logarithm");
    }
}

struct CoordinatesProof {
    mpz_class c;
    Number d1, d2;
};

// Knowledge of r and the secret with P = g3^r and Q = g^r · g2^secret.
CoordinatesProof prove_coordinates(std::uint8_t version, const Number& g2, const Number& g3, const Number& r,
                                   const mpz_class& secret) {
    // Two random values are needed because two unknowns are proved: r1 covers r in both equations,
    // and r2 covers the secret.
    SMPPrivateKey r1, r2;
    mpz_class c = smp_hash(version, g3.pow(r1.value()), g().pow(r1.value()) * g2.pow(r2.value()));
    return {c, response(r1, r, c), response(r2, Number(secret), c)};
}

void check_coordinates(std::uint8_t version, const mpz_class& c, const mpz_class& d1, const mpz_class& d2,
                       const Number& g2, const Number& g3, const Number& p, const Number& q) {
    // In the first product the c terms cancel to g3^r1, and in the second to g^r1 · g2^r2, the
    // pair that was hashed by the prover. Using d1 in both is what shows that P and Q contain the
    // same r.
    if (smp_hash(version, g3.pow(d1) * p.pow(c), g().pow(d1) * g2.pow(d2) * q.pow(c)) != c) {
        throw ValueError("failed to verify proof of knowledge of discrete coordinates");
    }
}

// The same a3 in g3a = g^a3 and R = qab^a3.
LogProof prove_equal_logs(std::uint8_t version, const Number& qab, const Number& a3) {
    SMPPrivateKey t;
    // One t is used with both bases, g and qab, so a single response can satisfy both equations in
    // the check only if the exponents agree.
    mpz_class c = smp_hash(version, t.public_key, qab.pow(t.value()));
    return {c, response(t, a3, c)};
}

void check_equal_logs(std::uint8_t version, const mpz_class& c, const mpz_class& d, const Number& g3b,
                      const Number& qab, const Number& r) {
    if (smp_hash(version, g().pow(d) * g3b.pow(c), qab.pow(d) * r.pow(c)) != c) {
        throw ValueError("failed to verify proof of equality of two discrete logarithms");
    }
}

// Keeps "no question" apart from an empty one: the first becomes a null value, the second an empty
// byte string.
Value question_value(const std::optional<std::string>& question) {
    return question ? Value(Bytes(*question)) : Value();
}

}  // namespace

SocialistMillionairesProtocol::SocialistMillionairesProtocol(OTRProtocol& protocol)
    : g1(Number::generator()), protocol_(protocol) {}

// Draws new exponents along with clearing the values, so the next run shares nothing secret with
// this one. ignore_next_abort is left as it is, because it must outlast the reset that follows a
// startup collision.
void SocialistMillionairesProtocol::reset() {
    g1 = Number::generator();
    a2 = SMPPrivateKey();
    a3 = SMPPrivateKey();
    r = SMPPrivateKey();
    for (auto* value : {&g2, &g3, &g2b, &g3b, &pa, &qa, &pb, &qb, &pab, &qab, &ra, &rb, &rab}) value->reset();
    question.reset();
    secret.reset();
    state = SMPState::ExpectMessage1;
}

// Hashes the user's secret together with both fingerprints and the session id, so a match also
// shows that both sides saw the same keys and the same session. The order of the fingerprints
// changes the hash, so callers must put the initiator's first.
mpz_class SocialistMillionairesProtocol::secret_hash(std::string_view first_fingerprint,
                                                     std::string_view second_fingerprint,
                                                     std::string_view secret_bytes) const {
    std::string data = detail::pack_byte(0x01);
    data += first_fingerprint;
    data += second_fingerprint;
    data += protocol_.session_id.value_or(std::string());
    data += secret_bytes;
    return bytes_to_long(sha256(data));
}

void SocialistMillionairesProtocol::send(const TLVRecord& record) {
    // The pointer made here owns nothing and refers to the caller's record, often a temporary, so
    // it is valid only until this call returns.
    protocol_.send_tlv(std::shared_ptr<const TLVRecord>(std::shared_ptr<const TLVRecord>(), &record));
}

void SocialistMillionairesProtocol::verify(std::string_view secret_bytes, std::optional<std::string> asked) {
    if (protocol_.state() != OTRState::Encrypted) {
        protocol_.notify(OTRProtocolSMPVerificationDidNotStart, NotificationData::make({{"reason", "not encrypted"}}));
        return;
    }
    // A run that is under way isn't disturbed; the caller just learns that the new one didn't
    // start.
    if (in_progress()) {
        protocol_.notify(OTRProtocolSMPVerificationDidNotStart, NotificationData::make({{"reason", "in progress"}}));
        return;
    }
    question = std::move(asked);
    // The initiator's fingerprint comes first on both sides.
    secret = secret_hash(protocol_.local_private_key->public_key()->fingerprint(),
                         protocol_.remote_public_key->fingerprint(), secret_bytes);
    // Each proof in a run has its own version number: 1 and 2 here, 3 to 5 in message 2, 6 and 7
    // in message 3, and 8 in message 4. That keeps a proof from being replayed in another place.
    LogProof p2 = prove_log(1, a2);
    LogProof p3 = prove_log(2, a3);
    // The order is fixed by the record's layout: element, hash, exponent, once for a2 and once for
    // a3.
    std::vector<mpz_class> values{a2.public_key.value(), p2.c, p2.d.value(), a3.public_key.value(), p3.c, p3.d.value()};
    if (question) {
        send(SMPMessage1Q(*question, std::move(values)));
    } else {
        send(SMPMessage1(std::move(values)));
    }
    state = SMPState::ExpectMessage2;
    protocol_.notify(OTRProtocolSMPVerificationDidStart,
                     NotificationData::make({{"originator", "local"}, {"question", question_value(question)}}));
}

void SocialistMillionairesProtocol::answer(std::string_view secret_bytes) {
    // An answer counts only after message 1 has been verified, which is also what guarantees that
    // g2 and g3 are set below.
    if (state != SMPState::AwaitingUserSecret) return;
    // Here the peer is the initiator, so its fingerprint goes first, the reverse of verify.
    secret = secret_hash(protocol_.remote_public_key->fingerprint(),
                         protocol_.local_private_key->public_key()->fingerprint(), secret_bytes);
    LogProof p2 = prove_log(3, a2);
    LogProof p3 = prove_log(4, a3);
    pa = g3->pow(r.value());
    // The random r blinds the secret, so qa can be sent without giving the peer something to test
    // guesses against.
    qa = g1.pow(r.value()) * g2->pow(*secret);
    CoordinatesProof pq = prove_coordinates(5, *g2, *g3, r, *secret);
    send(SMPMessage2({a2.public_key.value(), p2.c, p2.d.value(), a3.public_key.value(), p3.c, p3.d.value(),
                      pa->value(), qa->value(), pq.c, pq.d1.value(), pq.d2.value()}));
    state = SMPState::ExpectMessage3;
}

void SocialistMillionairesProtocol::abort() {
    terminate(SMPStatus::Interrupted, "cancelled", std::nullopt, in_progress());
}

void SocialistMillionairesProtocol::terminate(SMPStatus status, std::optional<std::string> reason,
                                              std::optional<bool> same_secrets, bool send_abort) {
    // The abort goes out before the reset and only while encrypted, as records travel inside
    // encrypted data messages.
    if (send_abort && protocol_.state() == OTRState::Encrypted) send(SMPAbortMessage());
    // Without a run in progress there is no end to announce, but the values are still reset below.
    if (in_progress()) {
        protocol_.notify(OTRProtocolSMPVerificationDidEnd,
                         NotificationData::make({{"status", to_string(status)},
                                                 {"reason", reason ? Value(*reason) : Value()},
                                                 {"same_secrets", same_secrets ? Value(*same_secrets) : Value()}}));
    }
    // The reset comes after the notice because in_progress depends on the state that it clears.
    reset();
}

template <class Body>
void SocialistMillionairesProtocol::receive(const char* record_name, SMPState expected, Body&& body) {
    try {
        if (state != expected) {
            if (expected == SMPState::ExpectMessage1 && state == SMPState::ExpectMessage2) {
                // Both sides started: each ends its run and ignores the abort the other sends for it.
                ignore_next_abort = true;
                throw ValueError("startup collision");
            }
            throw ValueError(format("received %s out of order", record_name));
        }
        body();
    } catch (const ValueError& error) {
        terminate(SMPStatus::ProtocolError, std::string(error.what()), std::nullopt, true);
    }
}

void SocialistMillionairesProtocol::handle_message1(const SMPMessage1& message) {
    receive(message.name(), SMPState::ExpectMessage1, [&] {
        const auto& v = message.values;
        // Both proofs are checked before any member changes and before the user is asked for a
        // secret.
        check_log(1, v[1], v[2], Number(v[0]));
        check_log(2, v[4], v[5], Number(v[3]));
        g2b = Number(v[0]);
        g3b = Number(v[3]);
        // Each side raises the other's element to its own exponent, so both reach the same g2 and
        // g3, as in a Diffie-Hellman exchange.
        g2 = g2b->pow(a2.value());
        g3 = g3b->pow(a3.value());
        // Message 1 with a question is handled here too, as its class derives from the plain one;
        // the cast tells which of them came.
        auto* with_question = dynamic_cast<const SMPMessage1Q*>(&message);
        question = with_question ? std::optional(with_question->question) : std::nullopt;
        // The run pauses here until the user calls answer, which sends message 2 with the values
        // stored above.
        state = SMPState::AwaitingUserSecret;
        protocol_.notify(OTRProtocolSMPVerificationDidStart,
                         NotificationData::make({{"originator", "remote"}, {"question", question_value(question)}}));
    });
}

void SocialistMillionairesProtocol::handle_message2(const SMPMessage2& message) {
    receive(message.name(), SMPState::ExpectMessage2, [&] {
        const auto& v = message.values;
        g2b = Number(v[0]);
        g3b = Number(v[3]);
        g2 = g2b->pow(a2.value());
        g3 = g3b->pow(a3.value());
        check_log(3, v[1], v[2], *g2b);
        check_log(4, v[4], v[5], *g3b);
        // This check needs g2 and g3, which is why they are computed before the proofs are
        // verified.
        check_coordinates(5, v[8], v[9], v[10], *g2, *g3, Number(v[6]), Number(v[7]));
        pa = g3->pow(r.value());
        qa = g1.pow(r.value()) * g2->pow(*secret);
        pb = Number(v[6]);
        qb = Number(v[7]);
        // The initiator divides its own values by the peer's. handle_message3 turns the operands
        // round, so both sides hold the same quotients; otherwise the final comparison would fail
        // even for equal secrets.
        pab = *pa / *pb;
        qab = *qa / *qb;
        // This is half of the final exponent: the peer adds its own a3 to it, and neither side can
        // reach the full result alone.
        ra = qab->pow(a3.value());
        CoordinatesProof pq = prove_coordinates(6, *g2, *g3, r, *secret);
        LogProof pr = prove_equal_logs(7, *qab, a3);
        send(SMPMessage3({pa->value(), qa->value(), pq.c, pq.d1.value(), pq.d2.value(), ra->value(), pr.c,
                          pr.d.value()}));
        state = SMPState::ExpectMessage4;
    });
}

void SocialistMillionairesProtocol::handle_message3(const SMPMessage3& message) {
    receive(message.name(), SMPState::ExpectMessage3, [&] {
        const auto& v = message.values;
        pb = Number(v[0]);
        qb = Number(v[1]);
        // The initiator's values over the responder's, on both sides.
        pab = *pb / *pa;
        qab = *qb / *qa;
        // The peer's pb and qb are proved first, then that its R uses the same exponent as the g3b
        // it sent in message 1.
        check_coordinates(6, v[2], v[3], v[4], *g2, *g3, *pb, *qb);
        check_equal_logs(7, v[6], v[7], *g3b, *qab, Number(v[5]));
        ra = qab->pow(a3.value());
        rb = Number(v[5]);
        // With r values 7 and 4, pab is g3^3 and qab is g^3 · g2^(x - y), x and y being the two
        // secrets. Raised to both a3 exponents, g^3 becomes g3^3, so rab equals pab exactly when
        // the g2 part vanishes, that is when x = y.
        rab = rb->pow(a3.value());
        LogProof pr = prove_equal_logs(8, *qab, a3);
        // Message 4 is sent before terminate, since the reset would wipe the values, and the
        // initiator needs it to compute its own result.
        send(SMPMessage4({ra->value(), pr.c, pr.d.value()}));
        // Success means that the protocol ran to its end. Whether the secrets matched is told by
        // same_secrets, which may be false.
        terminate(SMPStatus::Success, std::nullopt, *rab == *pab, false);
    });
}

void SocialistMillionairesProtocol::handle_message4(const SMPMessage4& message) {
    receive(message.name(), SMPState::ExpectMessage4, [&] {
        const auto& v = message.values;
        // g3b and qab were stored while message 2 was handled, so this proof is tied to the same
        // run.
        check_equal_logs(8, v[1], v[2], *g3b, *qab, Number(v[0]));
        rb = Number(v[0]);
        rab = rb->pow(a3.value());
        terminate(SMPStatus::Success, std::nullopt, *rab == *pab, false);
    });
}

void SocialistMillionairesProtocol::handle_abort() {
    // After a collision both sides send an abort, and the peer's must not end a run that was
    // started since. The flag covers one abort and is then cleared.
    if (ignore_next_abort) {
        ignore_next_abort = false;
        return;
    }
    // No abort is sent back, because the peer has already ended its side.
    terminate(SMPStatus::Interrupted, "aborted from remote", std::nullopt, false);
}

}  // namespace corvane::otr
