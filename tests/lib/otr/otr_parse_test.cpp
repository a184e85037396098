// otr_parse, libotr's transcript reader, decodes every encoded message we write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support.h"
#include "support/testing.h"

namespace corvane::otr::testing {
namespace {

using namespace std::string_literals;

// Runs the program with the file as its standard input; its standard output.
std::string run(const std::vector<std::string>& argv, const std::string& input_path) {
    // The child writes to out[1] and the parent reads from out[0]; each closes the end it does not
    // use.
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    // The child leaves only through execvp or _exit. A normal exit would run the test program's
    // own cleanup and flush its copied buffers a second time.
    if (pid == 0) {
        int in = ::open(input_path.c_str(), O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out[1], 1);
        ::close(out[0]);
        // execvp wants a null-terminated array of mutable pointers. The strings stay owned by
        // argv, which lives until the exec.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its write end by now; otherwise read would never report the end.
    // Reading everything before waitpid also matters, since a child blocked on a full pipe would
    // never exit.
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program that could not be started ends with 127. The message prints the raw wait status,
    // so on Linux that case shows as 32512, which is 127 * 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(argv[0] + " failed (is libotr5-bin installed?), status " + std::to_string(status));
    }
    return output;
}

// One message as otr_parse prints it: its kind and its fields.
struct Parsed {
    std::string kind;
    std::map<std::string, std::string> fields;
    // Kept apart from the fields and in printed order, because the order of the keys is compared
    // too.
    std::vector<std::string> revealed;
};

// Indentation drives the parsing: a line without a tab opens a message, and tabbed lines belong to
// the latest one. The output must therefore begin with such an opening line, or back() would be
// called on an empty vector.
std::vector<Parsed> parse_output(const std::string& output) {
    std::vector<Parsed> parsed;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        if (line[0] != '\t') {
            // "D-H Key Message:" gives the kind "D-H Key". A line without that suffix is kept
            // whole.
            parsed.push_back({line.substr(0, line.find(" Message:")), {}, {}});
        } else if (line == "\tRevealed MAC keys:") {
            // Has to come before the general colon case, which would otherwise record this heading
            // as an empty field.
            continue;
        } else if (line.rfind("\t\tKey ", 0) == 0) {
            parsed.back().revealed.push_back(line.substr(line.find(": ") + 2));
        } else if (auto colon = line.find(':'); colon != std::string::npos) {
            // For "\tFlags: 0" the colon is at 6, so the name is "Flags" and the value starts at
            // 8. For "\tMAC:" the colon is at 4 and the size is 5; 6 is past the end, where substr
            // would throw, so the value is empty.
            std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
            parsed.back().fields[line.substr(1, colon - 1)] = value;
        }
    }
    return parsed;
}

// What otr_parse must show for a message of ours.
Parsed expected(const std::string& text) {
    auto message = peek(text);
    Parsed p;
    const std::string& h = message->header;
    // The version is a two-byte number, and h[1] is its low byte: 3 becomes "03".
    p.fields["Version"] = "0" + std::to_string(static_cast<int>(h[1]));
    // Eleven bytes are two of version, one of type and two four-byte instance tags. A version 2
    // header has no tags and stops at three.
    if (h.size() == 11) {
        p.fields["Sender instance"] = bytes_to_long(h.substr(3, 4)).get_str();
        p.fields["Receiver instance"] = bytes_to_long(h.substr(7, 4)).get_str();
    }
    auto number = [](const mpz_class& n) { return hex(long_to_bytes(n)); };
    if (auto* m = dynamic_cast<DHCommitMessage*>(message.get())) {
        p.kind = "D-H Commit";
        p.fields["Encrypted Key"] = hex(m->encrypted_gx);
        p.fields["Hashed Key"] = hex(m->hashed_gx);
    } else if (auto* m = dynamic_cast<DHKeyMessage*>(message.get())) {
        p.kind = "D-H Key";
        p.fields["D-H Key"] = number(m->dh_key);
    } else if (auto* m = dynamic_cast<RevealSignatureMessage*>(message.get())) {
        p.kind = "Reveal Signature";
        p.fields["Key"] = hex(m->revealed_key);
        p.fields["Encrypted Signature"] = hex(m->encrypted_signature);
        p.fields["MAC"] = hex(m->signature_mac);
    } else if (auto* m = dynamic_cast<SignatureMessage*>(message.get())) {
        p.kind = "Signature";
        p.fields["Encrypted Signature"] = hex(m->encrypted_signature);
        p.fields["MAC"] = hex(m->signature_mac);
    } else if (auto* m = dynamic_cast<DataMessage*>(message.get())) {
        p.kind = "Data";
        p.fields["Flags"] = std::to_string(m->flags);
        p.fields["Sender keyid"] = std::to_string(m->sender_keyid);
        p.fields["Rcpt keyid"] = std::to_string(m->recipient_keyid);
        p.fields["DH y"] = number(m->next_public_key);
        // The counter is a fixed eight-byte field, so it is padded: 1 is expected as
        // 0000000000000001.
        p.fields["Counter"] = hex(long_to_bytes(m->counter, 8));
        p.fields["Encrypted message"] = hex(m->encrypted_message);
        p.fields["MAC"] = hex(m->mac);
        // Old MAC keys are 20 bytes each, stored end to end: 40 bytes give two entries, from
        // offsets 0 and 20.
        for (std::size_t i = 0; i + 20 <= m->old_macs.size(); i += 20) p.revealed.push_back(hex(m->old_macs.substr(i, 20)));
    }
    return p;
}

// Every encoded message of a conversation: the key exchange, data both ways with
// rotation (and so revealed MAC keys), a verification and the disconnect.
std::vector<std::string> conversation(std::set<int> versions) {
    SessionPair pair(versions);
    std::vector<std::string> sent;
    // Records each message before delivering it, so the transcript keeps the sending order.
    // Replies go on until both queues are empty; the limit of 20 rounds stops an exchange that
    // would never settle.
    auto carry = [&] {
        for (int round = 0; round < 20 && (!pair.alice_out->sent.empty() || !pair.bob_out->sent.empty()); ++round) {
            while (!pair.alice_out->sent.empty()) {
                sent.push_back(pair.alice_out->pop());
                deliver(*pair.bob, sent.back());
            }
            while (!pair.bob_out->sent.empty()) {
                sent.push_back(pair.bob_out->pop());
                deliver(*pair.alice, sent.back());
            }
        }
    };
    // start() is needed because a session takes a commit only after its own query. That query is
    // then cleared from the queue, as it is not an encoded message and has no place in the
    // transcript, and an equal one is delivered to Bob by hand.
    pair.alice->start();
    pair.alice_out->sent.clear();
    deliver(*pair.bob, QueryMessage(versions).encode());
    carry();
    // Taking turns lets each side see the other's new keys, which drives the rotation.
    // handle_output returns its message instead of queueing it, so these are recorded here and not
    // by carry.
    for (int i = 0; i < 4; ++i) {
        sent.push_back(pair.alice->handle_output("ping " + std::to_string(i), "text/plain"));
        deliver(*pair.bob, sent.back());
        sent.push_back(pair.bob->handle_output("pong " + std::to_string(i), "text/plain"));
        deliver(*pair.alice, sent.back());
    }
    pair.alice->smp_verify("secret", "question?"s);
    carry();
    pair.bob->smp_answer("secret");
    carry();
    // Stopping while encrypted sends a disconnect notice, and the last carry picks it up.
    pair.alice->stop();
    carry();
    return sent;
}

TEST(OtrParse, DecodesEveryEncodedMessageWeWrite) {
    ::corvane::testing::TempDir dir;
    for (int version : {2, 3}) {
        std::vector<std::string> messages = conversation({version});
        std::set<std::string> kinds;
        std::string path = dir.file("transcript-" + std::to_string(version));
        {
            // The inner block closes the file, so the transcript is complete before otr_parse
            // reads it.
            std::ofstream out(path);
            for (auto& m : messages) out << m << "\n";
        }
        std::vector<Parsed> parsed = parse_output(run({"otr_parse"}, path));
        // Fatal on purpose, since the loop below indexes both vectors with the same i.
        ASSERT_EQ(parsed.size(), messages.size()) << "version " << version;
        bool revealed = false;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            Parsed want = expected(messages[i]);
            EXPECT_EQ(parsed[i].kind, want.kind) << messages[i];
            EXPECT_EQ(parsed[i].fields, want.fields) << messages[i];
            EXPECT_EQ(parsed[i].revealed, want.revealed) << messages[i];
            kinds.insert(parsed[i].kind);
            revealed = revealed || !want.revealed.empty();
        }
        // Guards the test itself: without these two checks, a conversation that skipped a message
        // type or never revealed a key would still pass.
        EXPECT_EQ(kinds, (std::set<std::string>{"D-H Commit", "D-H Key", "Reveal Signature", "Signature", "Data"}));
        EXPECT_TRUE(revealed) << "no data message revealed old MAC keys";
    }
}

}  // namespace
}  // namespace corvane::otr::testing
