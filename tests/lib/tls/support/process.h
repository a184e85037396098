// Peer programs started by the TLS tests: their output goes to a file in the test's
// temporary directory, their standard input can be written, and they are ended by
// their process id when the test is over.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tls::testing {

class Process {
public:
    // Starts the program (looked up on PATH) with standard output and error appended to
    // `output_path`. Fails the test when it cannot be started.
    Process(std::vector<std::string> argv, std::string output_path);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    void write(std::string_view data);
    void close_stdin();
    // The exit status once the program has ended within `timeout`, else nothing.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Ends the program (SIGTERM, then SIGKILL) and reaps it.
    void terminate();
    std::string output() const;
    // Waits until the output holds `text`.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::optional<int> status_;
    std::string output_path_;
};

// Runs a program to its end; throws std::runtime_error with its output when it fails.
std::string run(const std::vector<std::string>& argv, const std::string& input = {});

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_listener(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace corvane::tls::testing

#include <memory>
#include <utility>

namespace corvane::tls {
class Socket;
}

namespace corvane::tls::testing {
// Both ends of a fresh TCP connection on 127.0.0.1, blocking, each with a 10-second
// limit on reads and writes so that a test fails instead of hanging.
std::pair<std::shared_ptr<Socket>, std::shared_ptr<Socket>> tcp_pair();
// A socket connected to 127.0.0.1:port, with the same limits.
std::shared_ptr<Socket> tcp_connect(int port);
}  // namespace corvane::tls::testing
