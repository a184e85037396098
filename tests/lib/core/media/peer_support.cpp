/*
 * Gives the media tests remote parties to call: a small SIP caller written on a bare UDP socket,
 * and a linphonec process driven through its standard input. ChildProcess starts a program with
 * its output sent to a log file, and everything learned about that program is read back from the
 * log. MiniSipCaller handles one dialog at a time: invite stores the peer's port, tag and target,
 * and bye uses them to end the call. LinphonePeer writes a configuration, starts the process and
 * queues its commands; a test waits for ready before calling it. The sox and espeak-ng helpers run
 * their tools through ChildProcess too.
 */
#include "peer_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "media_support.h"
#include "support/testing.h"

namespace corvane::testing {

using Clock = std::chrono::steady_clock;

int free_udp_port() { return ::corvane::testing::free_port(); }

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& log_path, const std::string& home)
    : log_path_(log_path) {
    int in[2];
    // Close-on-exec keeps the child from holding the pipe's write end, which would stop it from
    // ever seeing end of input when the parent closes its own. The copy dup2 makes on descriptor 0
    // does not inherit the flag, so it survives the exec.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        // Truncated on opening, so output of an earlier run cannot satisfy a wait. Standard output
        // and standard error both go here.
        int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        // The pointers refer to the caller's strings, which live on in the forked copy until exec
        // replaces it. The closing null is required by execvp, and exit code 127 follows the
        // shell's convention for a command that could not be run.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    stdin_fd_ = in[1];
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int status;
    // This also reaps a child that has ended. Its pid is then forgotten, because the system may
    // give the number to another process and stop must not signal that one.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void ChildProcess::write(const std::string& text) {
    if (stdin_fd_ >= 0) {
        ssize_t n = ::write(stdin_fd_, text.data(), text.size());
        (void)n;
    }
}

std::string ChildProcess::output() const {
    std::ifstream in(log_path_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Only text starting at offset `from` or later counts. With 500 bytes logged and `from` at 500, an
// earlier identical line is ignored and the wait goes on until it is printed again.
bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout, std::size_t from) const {
    return wait_until(
        [&] {
            auto out = output();
            return out.size() > from && out.find(text, from) != std::string::npos;
        },
        timeout);
}

void ChildProcess::stop() {
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
    if (pid_ <= 0) return;
    auto wait_exit = [&](std::chrono::milliseconds limit) {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            int status;
            // Success here also reaps the child, so no zombie is left.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    if (!wait_exit(std::chrono::milliseconds(1500))) {
        ::kill(pid_, SIGTERM);
        if (!wait_exit(std::chrono::milliseconds(1500))) {
            ::kill(pid_, SIGKILL);
            // SIGKILL cannot be caught or ignored, so this wait needs no time limit.
            int status;
            ::waitpid(pid_, &status, 0);
        }
    }
    pid_ = -1;
}

// ---------------------------------------------------------------------------------------

namespace {

std::string random_token() {
    std::random_device rd;
    std::mt19937_64 gen(rd());
    // Sixteen hex digits and the terminating null need 17 bytes.
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(gen()));
    return text;
}

// Gives the value of the first header with that name, ignoring case and trimming the spaces around
// it, or an empty string when there is none.
std::string header(const std::string& message, const std::string& name) {
    std::istringstream in(message);
    std::string line;
    std::string lname = name + ":";
    // getline removes the newline but leaves the carriage return, so the blank line that ends the
    // headers reads as "\r". Stopping there keeps body lines from being taken for headers.
    while (std::getline(in, line) && line != "\r") {
        if (line.size() > lname.size() && strncasecmp(line.c_str(), lname.c_str(), lname.size()) == 0) {
            std::string value = line.substr(lname.size());
            while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
            return value;
        }
    }
    return {};
}

}  // namespace

MiniSipCaller::MiniSipCaller() {
    fd_ = bound_udp_socket(port_);
    // The Call-ID and the From tag are made once per caller and repeated in each request, since
    // together with the peer's tag they identify the dialog.
    call_id_ = random_token() + "@127.0.0.1";
    from_tag_ = random_token();
}

MiniSipCaller::~MiniSipCaller() {
    if (fd_ >= 0) ::close(fd_);
}

// Goes to the port stored by invite, so nothing can be sent meaningfully before that.
void MiniSipCaller::send(const std::string& message) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(peer_port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Returns nothing on a timeout, an error or an empty datagram alike. The buffer is larger than any
// UDP payload, so a message is never cut short.
std::optional<std::string> MiniSipCaller::receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

// Sends the offer and handles replies until a final one arrives, acknowledges it, and returns the
// session description of a success. A refusal, a reply without a blank line or a timeout gives
// nothing; last_status_ keeps the latest status code seen.
std::optional<core::SDPSession> MiniSipCaller::invite(int peer_port, const core::SDPSession& offer,
                                                      std::chrono::milliseconds timeout) {
    peer_port_ = peer_port;
    std::string body = offer.print();
    // "z9hG4bK" is the prefix SIP requires of a branch, and the random part identifies the
    // transaction.
    std::string branch = "z9hG4bK" + random_token();
    std::ostringstream m;
    m << "INVITE sip:peer@127.0.0.1:" << peer_port << " SIP/2.0\r\n"
      << "Via: SIP/2.0/UDP 127.0.0.1:" << port_ << ";branch=" << branch << ";rport\r\n"
      << "Max-Forwards: 70\r\n"
      << "From: <sip:test@127.0.0.1>;tag=" << from_tag_ << "\r\n"
      << "To: <sip:peer@127.0.0.1:" << peer_port << ">\r\n"
      << "Call-ID: " << call_id_ << "\r\n"
      << "CSeq: " << cseq_ << " INVITE\r\n"
      << "Contact: <sip:test@127.0.0.1:" << port_ << ">\r\n"
      << "Content-Type: application/sdp\r\n"
      << "Content-Length: " << body.size() << "\r\n\r\n"
      << body;
    // Kept as text because a retransmission must repeat the request unchanged, branch included,
    // for the peer to recognise it as the same one.
    std::string invite = m.str();
    send(invite);
    auto end = Clock::now() + timeout;
    bool provisional = false;
    auto retransmit = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < end) {
        // Short waits let the loop look at both the retransmission time and the deadline while
        // nothing arrives.
        auto message = receive(std::chrono::milliseconds(100));
        if (!message) {
            // UDP may lose the request, so it is repeated every 500 ms or so until a provisional
            // reply shows that the peer has it.
            if (!provisional && Clock::now() > retransmit) {
                send(invite);
                retransmit = Clock::now() + std::chrono::milliseconds(500);
            }
            continue;
        }
        // Requests sent by the peer do not start with the version, so they are passed over.
        if (message->rfind("SIP/2.0 ", 0) != 0) continue;
        // The status follows the 8 characters of "SIP/2.0 ": "SIP/2.0 180 Ringing" gives 180,
        // which is provisional and keeps the loop waiting.
        int status = std::atoi(message->c_str() + 8);
        last_status_ = status;
        if (status < 200) {
            provisional = true;
            continue;
        }
        std::string to = header(*message, "To");
        if (auto at = to.find("tag="); at != std::string::npos) to_tag_ = to.substr(at + 4);
        std::smatch contact;
        std::string contact_header = header(*message, "Contact");
        // The fallback when the reply has no Contact in angle brackets; otherwise later requests
        // go to the URI given there.
        remote_target_ = "sip:peer@127.0.0.1:" + std::to_string(peer_port);
        if (std::regex_search(contact_header, contact, std::regex("<([^>]+)>"))) remote_target_ = contact[1];
        std::ostringstream ack;
        // The ACK of a success is a transaction of its own, sent to the peer's Contact with a new
        // branch. The ACK of a refusal belongs to the INVITE transaction and must repeat its URI
        // and branch.
        ack << "ACK " << (status < 300 ? remote_target_ : "sip:peer@127.0.0.1:" + std::to_string(peer_port))
            << " SIP/2.0\r\n"
            << "Via: SIP/2.0/UDP 127.0.0.1:" << port_ << ";branch=" << (status < 300 ? "z9hG4bK" + random_token() : branch)
            << ";rport\r\n"
            << "Max-Forwards: 70\r\n"
            << "From: <sip:test@127.0.0.1>;tag=" << from_tag_ << "\r\n"
            << "To: " << header(*message, "To") << "\r\n"
            << "Call-ID: " << call_id_ << "\r\n"
            << "CSeq: " << cseq_ << " ACK\r\n"
            << "Content-Length: 0\r\n\r\n";
        send(ack.str());
        if (status >= 300) return std::nullopt;
        auto blank = message->find("\r\n\r\n");
        if (blank == std::string::npos) return std::nullopt;
        return core::SDPSession::parse(message->substr(blank + 4));
    }
    return std::nullopt;
}

void MiniSipCaller::bye() {
    // Without the peer's tag there is no dialog to end, so a call that was never answered sends
    // nothing.
    if (to_tag_.empty()) return;
    // A new request within the dialog needs a higher sequence number than the INVITE; the ACK
    // reused the INVITE's number.
    ++cseq_;
    std::ostringstream m;
    m << "BYE " << remote_target_ << " SIP/2.0\r\n"
      << "Via: SIP/2.0/UDP 127.0.0.1:" << port_ << ";branch=z9hG4bK" << random_token() << ";rport\r\n"
      << "Max-Forwards: 70\r\n"
      << "From: <sip:test@127.0.0.1>;tag=" << from_tag_ << "\r\n"
      << "To: <sip:peer@127.0.0.1:" << peer_port_ << ">;tag=" << to_tag_ << "\r\n"
      << "Call-ID: " << call_id_ << "\r\n"
      << "CSeq: " << cseq_ << " BYE\r\n"
      << "Content-Length: 0\r\n\r\n";
    send(m.str());
    // Gives the peer up to half a second to reply. The message itself is discarded, and silence is
    // not an error.
    receive(std::chrono::milliseconds(500));
    // Makes a second bye do nothing.
    to_tag_.clear();
}

// ---------------------------------------------------------------------------------------

LinphonePeer::LinphonePeer(const std::string& dir, LinphoneOptions options) : dir_(dir) {
    sip_port_ = free_udp_port();
    // Without its data directory linphonec cannot open its database and never starts SIP.
    std::filesystem::create_directories(dir + "/.local/share/linphone");
    auto [rtp_start, rtp_end] = free_port_range(20);
    std::ofstream rc(dir + "/linphonerc");
    // Any encryption other than "none" is also made mandatory, so a call cannot quietly fall back
    // to plain media.
    rc << "[sip]\nsip_port=" << sip_port_ << "\nsip_tcp_port=-1\nsip_tls_port=-1\nmedia_encryption="
       << options.media_encryption << "\nmedia_encryption_mandatory=" << (options.media_encryption == "none" ? 0 : 1)
       << "\nzrtp_secrets_file=" << dir << "/zrtp-secrets\nguess_hostname=0\ncontact=sip:peer@127.0.0.1\n"
       << "\n[net]\nbind_address=127.0.0.1\n\n[rtp]\naudio_rtp_port=" << rtp_start << "-" << rtp_end
       << "\naudio_jitt_comp=60\n\n[sound]\necho_cancellation=0\n\n[video]\ncapture=0\ndisplay=0\n\n";
    int index = 0;
    for (const auto& codec : options.codecs) {
        // Opus is always announced in RTP as 48000 Hz with two channels, even for mono sound; the
        // other codecs are entered as 8000 Hz mono.
        int rate = codec == "opus" ? 48000 : 8000;
        rc << "[audio_codec_" << index++ << "]\nmime=" << codec << "\nrate=" << rate << "\nchannels="
           << (codec == "opus" ? 2 : 1) << "\nenabled=1\n\n";
    }
    // Closing flushes the configuration to disk before the process starts and reads it.
    rc.close();
    process_ = std::make_unique<ChildProcess>("linphonec", std::vector<std::string>{"-c", dir + "/linphonerc", "-d", "5"},
                                              dir + "/linphonec.log", dir);
    // The commands wait in the pipe until linphonec reads its input, so there is no need to wait
    // for it to start. "autoanswer enable" comes last because ready looks for its reply, by which
    // time the earlier commands have been read.
    command("soundcard use files");
    if (!options.play_file.empty()) command("play " + options.play_file);
    if (!options.record_file.empty()) command("record " + options.record_file);
    command("autoanswer enable");
}

LinphonePeer::~LinphonePeer() {
    command("quit");
    process_->stop();
}

void LinphonePeer::command(const std::string& line) { process_->write(line + "\n"); }

bool LinphonePeer::ready(std::chrono::milliseconds timeout) {
    return process_->wait_for_output("Auto answer enabled", timeout);
}

bool LinphonePeer::command_done(const std::string& line, std::chrono::milliseconds timeout) {
    // Measured before the command is sent, so help text printed by an earlier call does not match.
    std::size_t from = process_->output().size();
    command(line);
    // A marker: commands are read in order, so the help text appearing after `from` shows that
    // linphonec has got past `line`. It says nothing about whether `line` succeeded.
    command("help zrtp-set-verified");
    return process_->wait_for_output("'Set ZRTP SAS verified'", timeout, from);
}

std::optional<std::string> LinphonePeer::sas(std::chrono::milliseconds timeout) {
    std::optional<std::string> found;
    // Its ZRTP log line: "ZRTP secrets on: SAS is xxxx previously verified ...".
    std::regex pattern("SAS is ([A-Za-z0-9]{4}) ");
    // Searches the whole log on each poll and takes the first match: "SAS is ab12 previously"
    // gives "ab12". The result stays empty if no such line appears in time.
    wait_until(
        [&] {
            auto out = process_->output();
            std::smatch m;
            if (std::regex_search(out, m, pattern)) found = m[1];
            return found.has_value();
        },
        timeout);
    return found;
}

namespace {
// Runs a tool to its end (at most 10 s); what it printed.
std::string run_tool(const std::string& program, const std::vector<std::string>& args, const std::string& log) {
    // A tool still running after the time limit is ended by the destructor when this function
    // returns; what it had printed by then is still handed back.
    ChildProcess tool(program, args, log, "/tmp");
    auto end = Clock::now() + std::chrono::seconds(10);
    while (tool.running() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return tool.output();
}
}  // namespace

// The sox stat effect prints to standard error, which the log captures as well. The value is a
// fraction of full scale, unlike rms, which works in sample units; -1 means that the line was not
// found.
double sox_rms(const std::string& path) {
    std::istringstream out(run_tool("sox", {path, "-n", "stat"}, path + ".sox.log"));
    std::string line;
    while (std::getline(out, line))
        if (line.rfind("RMS     amplitude:", 0) == 0) return std::atof(line.c_str() + 18);
    return -1;
}

bool espeak_wav(const std::string& path, const std::string& text) {
    run_tool("espeak-ng", {"-w", path, text}, path + ".log");
    std::ifstream in(path, std::ios::binary);
    // Success is judged by the file rather than the exit code: it must open and hold at least one
    // byte.
    return in.good() && in.peek() != EOF;
}

}  // namespace corvane::testing
