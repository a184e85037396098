// Independent peers for the media tests: linphonec (and baresip) run as child processes
// with configurations made in a temporary directory, reached by a minimal SIP exchange of
// the test's own (INVITE, ACK, BYE over UDP on 127.0.0.1) that carries our SDP.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sdp.h"

namespace corvane::testing {

// A free UDP port on 127.0.0.1.
int free_udp_port();

// Runs `program` with `args` (no shell), stdin from a pipe, stdout and stderr to `log_path`,
// HOME set to `home`.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& log_path,
                 const std::string& home);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running();
    void write(const std::string& text);  // to its standard input
    std::string output() const;           // what it wrote so far
    // Waits until the output contains `text` (after `from`, an offset into the output).
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout, std::size_t from = 0) const;
    // Ends it: closes stdin, then SIGTERM, then SIGKILL.
    void stop();
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int stdin_fd_ = -1;
    std::string log_path_;
};

// Our side of a SIP dialog, just enough to carry an offer and an answer.
class MiniSipCaller {
public:
    MiniSipCaller();
    ~MiniSipCaller();
    int port() const { return port_; }
    // Sends the INVITE with the offer to 127.0.0.1:peer_port and waits for the 2xx; sends
    // the ACK. The answer's SDP, or none when the peer refused or did not answer.
    std::optional<core::SDPSession> invite(int peer_port, const core::SDPSession& offer,
                                           std::chrono::milliseconds timeout = std::chrono::milliseconds(8000));
    void bye();
    int last_status() const { return last_status_; }

private:
    std::optional<std::string> receive(std::chrono::milliseconds timeout);
    void send(const std::string& message);
    int fd_ = -1;
    int port_ = 0;
    int peer_port_ = 0;
    std::string call_id_, from_tag_, to_tag_, remote_target_;
    int cseq_ = 1;
    int last_status_ = 0;
};

// linphonec with sound from and to WAV files, auto-answering.
struct LinphoneOptions {
    std::string media_encryption = "none";  // "none", "srtp", "zrtp"
    std::vector<std::string> codecs{"PCMU"};
    std::string play_file;    // what it says
    std::string record_file;  // what it hears
};

class LinphonePeer {
public:
    LinphonePeer(const std::string& dir, LinphoneOptions options);
    ~LinphonePeer();
    int sip_port() const { return sip_port_; }
    ChildProcess& process() { return *process_; }
    // Types a command at its prompt.
    void command(const std::string& line);
    // Types a command and waits until linphonec has carried it out: it reads its commands
    // one at a time, so the answer to a help request typed after it shows that it is done.
    bool command_done(const std::string& line, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // Whether the SIP side is up (it prints its prompt once it is).
    bool ready(std::chrono::milliseconds timeout = std::chrono::milliseconds(8000));
    // The ZRTP short authentication string it shows, once it shows one.
    std::optional<std::string> sas(std::chrono::milliseconds timeout);

private:
    std::string dir_;
    int sip_port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// The RMS amplitude of a WAV file as sox measures it (0 to 1); negative when sox fails.
double sox_rms(const std::string& path);
// Speech in a WAV file, spoken by espeak-ng; false when it failed.
bool espeak_wav(const std::string& path, const std::string& text);

}  // namespace corvane::testing
