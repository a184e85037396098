// Fuzz entry point: every decoder of the OTR wire formats, and conversations fed with
// mutated messages. The first byte picks the target. Whatever arrives, the decoders fail
// only with their ValueError or IgnoreMessage, and a conversation only with the failures
// it reports to its callers; anything else escapes and ends the run.
#include <cstdint>
#include <memory>
#include <string>

#include "support.h"

using namespace corvane;
using namespace corvane::otr;
using namespace corvane::otr::testing;

namespace {

template <class F>
void decoding(F&& f) {
    try {
        f();
    } catch (const ValueError&) {
    } catch (const IgnoreMessage&) {
    }
}

struct Engines {
    std::shared_ptr<OTRSession> session = OTRSession::create(alice_key(), std::make_shared<QueueTransport>(), {2, 3});
    std::shared_ptr<OTRProtocol> v2 = OTRProtocol::create(2, *session);
    std::shared_ptr<OTRProtocol> v3 = OTRProtocol::create(3, *session);
};

Engines& engines() {
    static Engines e;
    return e;
}

// An encrypted pair, made again whenever a mutated message ended the conversation.
SessionPair& conversation() {
    static std::unique_ptr<SessionPair> pair;
    if (!pair || !pair->alice->encrypted() || !pair->bob->encrypted()) {
        pair = std::make_unique<SessionPair>();
        pair->establish();
    }
    return *pair;
}

std::string payload(const std::string& text) {
    auto message = peek(text);
    return message->header + message->encode_body();
}

// Applies the script as (offset, xor) pairs to the message's bytes and encodes them again.
std::string mutated(const std::string& text, std::string_view script) {
    std::string bytes = payload(text);
    for (std::size_t i = 0; i + 1 < script.size() && !bytes.empty(); i += 2) {
        bytes[static_cast<unsigned char>(script[i]) * 7 % bytes.size()] ^= script[i + 1];
    }
    if (script.size() % 2) bytes.resize(bytes.size() * static_cast<unsigned char>(script.back()) / 256);
    struct Raw final : EncodedMessage {
        std::string bytes;
        MessageType type() const override { return MessageType::Data; }
        const char* name() const override { return "Raw"; }
        std::string encode_body() const override { return bytes; }
        std::string repr() const override { return "Raw"; }
    } raw;
    raw.bytes = std::move(bytes);
    return raw.encode();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 9) {
        case 0:
            decoding([&] { EncodedMessage::decode(input, *engines().v2); });
            decoding([&] { EncodedMessage::decode(input, *engines().v3); });
            break;
        case 1:
            decoding([&] { TLVRecords::decode(input); });
            decoding([&] { TLVRecord::decode(input); });
            break;
        case 2:
            decoding([&] { QueryMessage::decode(input); });
            decoding([&] { TaggedPlaintextMessage::decode(input); });
            decoding([&] { ErrorMessage::decode(input); });
            break;
        case 3: {
            MessageFragmentHandler plain, tagged;
            std::size_t start = 0;
            while (start <= input.size()) {
                std::size_t end = input.find('\n', start);
                if (end == std::string::npos) end = input.size();
                std::string line = input.substr(start, end - start);
                decoding([&] { plain.process(line, nullptr); });
                decoding([&] { tagged.process(line, engines().v3.get()); });
                start = end + 1;
            }
            break;
        }
        case 4:
            decoding([&] { PublicKey::decode(input); });
            break;
        case 5: {
            // Raw input to an encrypted conversation.
            SessionPair& pair = conversation();
            deliver(*pair.bob, input);
            pair.pump();
            break;
        }
        case 6: {
            // A real data message, mutated.
            SessionPair& pair = conversation();
            deliver(*pair.bob, mutated(pair.alice->handle_output("a message to mutate", "text/plain"), input));
            pair.pump();
            break;
        }
        case 7: {
            // Any plaintext, text and records alike, sealed properly.
            SessionPair& pair = conversation();
            deliver(*pair.bob, pair.alice->handle_output(input, "text/plain"));
            pair.pump();
            break;
        }
        case 8: {
            // One message of a fresh key exchange, mutated.
            SessionPair pair;
            pair.alice->start();
            std::size_t step = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % 4;
            std::string_view script = input.empty() ? std::string_view() : std::string_view(input).substr(1);
            deliver(*pair.bob, pair.alice_out->pop());
            for (std::size_t i = 0; i < 4; ++i) {
                auto& from = i % 2 == 0 ? pair.bob_out : pair.alice_out;
                auto& to = i % 2 == 0 ? pair.alice : pair.bob;
                if (from->sent.empty()) break;
                std::string message = from->pop();
                deliver(*to, i == step ? mutated(message, script) : message);
            }
            pair.pump();
            break;
        }
    }
    return 0;
}
