/*
 * Runs helper programs for tests and opens loopback sockets to talk to them. A started program
 * reads from a pipe and writes to a file; callers learn what happened by polling that file and the
 * exit status, so every wait made here has a time limit. A program's status is stored once it has
 * been collected, and from then on its process id is not signalled or waited for again. The socket
 * helpers apply their limits only after the connection stands.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/testing.h"

extern char** environ;

namespace corvane::tls::testing {

namespace {

pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
    std::vector<char*> args;
    // The array borrows the characters of argv, so argv must stay unchanged until the spawn call
    // returns. The interface wants non-const pointers and a null pointer at the end.
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    // Standard error shares the open file with standard output, so both land in one log.
    // Descriptors made by dup2 lose close-on-exec and so survive into the program, unlike the
    // originals.
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    pid_t pid = -1;
    // The error number comes back as the return value and not through errno, hence strerror(rc)
    // below.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

Process::Process(std::vector<std::string> argv, std::string output_path) : output_path_(std::move(output_path)) {
    int pipe_fds[2];
    // Without close-on-exec the program would inherit the write end of its own input pipe and
    // would never see end of file after close_stdin().
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int out = ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error("cannot open " + output_path_);
    // A constructor that throws gets no destructor call, so the descriptors have to be closed by
    // hand here.
    try {
        pid_ = spawn(argv, pipe_fds[0], out);
    } catch (...) {
        ::close(pipe_fds[0]), ::close(pipe_fds[1]), ::close(out);
        throw;
    }
    ::close(pipe_fds[0]);
    ::close(out);
    stdin_ = pipe_fds[1];
}

Process::~Process() {
    terminate();
    close_stdin();
}

void Process::write(std::string_view data) {
    // A pipe may take only part of the data, so the loop goes on with the rest; a call interrupted
    // by a signal is simply repeated.
    while (!data.empty()) {
        auto n = ::write(stdin_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("write to peer failed");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Process::close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    // The reset makes a second call harmless, such as the destructor's after run() has closed the
    // input: the old number could by then belong to another open file.
    stdin_ = -1;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    corvane::testing::wait_until(
        [this] {
            int status = 0;
            // Death by a signal is folded into the same number as shells do it: SIGTERM, 15, gives
            // 143.
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_.has_value();
        },
        timeout);
    return status_;
}

void Process::terminate() {
    // Once the program is reaped, its id may be given to an unrelated process, so no signal may be
    // sent after status_ is set.
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
}

std::string Process::output() const { return read_file(output_path_); }

bool Process::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) const {
    // The file is read afresh on each poll, and text that was in it before the program started
    // counts as well.
    return corvane::testing::wait_until([&] { return output().find(text) != std::string::npos; }, timeout);
}

std::string run(const std::vector<std::string>& argv, const std::string& input) {
    corvane::testing::TempDir dir;
    auto out_path = dir.file("output");
    std::optional<int> status;
    {
        // The inner scope ends the program, even one that overran its 60 seconds, before the
        // output is read.
        Process process(argv, out_path);
        if (!input.empty()) process.write(input);
        process.close_stdin();
        status = process.wait(std::chrono::seconds(60));
    }
    auto output = read_file(out_path);
    // No status means the time ran out, which counts as a failure like a non-zero status.
    if (!status || *status != 0) {
        std::string command;
        for (auto& a : argv) command += a + " ";
        throw std::runtime_error("command failed: " + command + "\n" + output);
    }
    return output;
}

int free_port() { return ::corvane::testing::free_port(); }

bool wait_for_listener(int port, std::chrono::milliseconds timeout) {
    return corvane::testing::wait_until(
        [port] {
            // Each attempt takes a new socket, since one whose connect failed can't be relied on
            // for another try.
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            return ok;
        },
        timeout);
}

}  // namespace corvane::tls::testing

#include <sys/time.h>

#include "tls/connection.h"

namespace corvane::tls::testing {

namespace {
void limit(Socket& socket) {
    timeval limit{10, 0};
    ::setsockopt(socket.fileno(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.fileno(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}
}  // namespace

std::pair<std::shared_ptr<Socket>, std::shared_ptr<Socket>> tcp_pair() {
    auto listener = Socket::tcp();
    // Port 0 lets the system choose a free port, which getsockname() then reports.
    listener->bind({"127.0.0.1", 0});
    listener->listen(1);
    auto client = Socket::tcp();
    // Connecting before accept() works on a single thread because the kernel completes the
    // connection into the listen queue.
    client->connect(listener->getsockname());
    auto server = listener->accept().first;
    limit(*client);
    limit(*server);
    return {client, server};
}

std::shared_ptr<Socket> tcp_connect(int port) {
    auto socket = Socket::tcp();
    socket->connect({"127.0.0.1", port});
    limit(*socket);
    return socket;
}

}  // namespace corvane::tls::testing
