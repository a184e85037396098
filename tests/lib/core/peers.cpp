/*
 * Runs SIP peers as child processes and lets tests wait for what the peers and the core do. A
 * Process sends its child's output to a file, which is also how failures such as a port clash are
 * noticed. The port helpers tell when a peer is reachable, and run_sipp combines both to start
 * SIPp again on another port. On the core's side a Recorder collects notifications under a lock,
 * and a waiting test takes them one at a time; start_engine uses one itself to block until the
 * engine is up.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::core::testing {

namespace {
// Probes by binding and closing again, so the port is not held afterwards. It also reports false
// when no socket can be made.
bool can_bind(int type, int port) {
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return false;
    int one = 1;
    // Lets TCP ignore old connections in TIME_WAIT. UDP goes without it, because there the option
    // can let two sockets share a port and hide that it is in use.
    if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}
}  // namespace

int free_port() { return ::corvane::testing::free_port(); }

Process::Process(std::vector<std::string> argv, const std::string& log_file, const std::string& workdir, bool input,
                 std::vector<std::string> environment)
    : log_file_(log_file) {
    // The pointers refer to the strings in argv and end with a null, as execvp requires. They are
    // built before the fork, which spares the child that allocation.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    if (input && ::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
        // Opened before the chdir below, so a relative log path is resolved against the parent's
        // directory.
        int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        // The child closes its copy of the write end; otherwise it would hold its own input open
        // and never see the end of it.
        if (input) {
            ::dup2(pipe_fds[0], 0);
            ::close(pipe_fds[1]);
        } else {
            // Without a pipe the child reads end of file at once instead of sharing the test's
            // terminal.
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
        }
        // putenv keeps the pointer, and the strings live until execvp replaces the process. The
        // parent's environment is untouched.
        for (auto& e : environment) ::putenv(e.data());
        // Status 126 means the directory could not be entered and 127 that the program could not
        // be run. _exit skips the exit handlers and buffered output inherited from the test.
        if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) ::_exit(126);
        ::setpgid(0, 0);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (input) {
        ::close(pipe_fds[0]);
        input_ = pipe_fds[1];
    }
}

// The child is ended and reaped first, so it gets SIGTERM before its input closes.
Process::~Process() {
    kill();
    if (input_ >= 0) ::close(input_);
}

// Text for a process made without input is dropped silently; a failed write marks the test as
// failed but lets it go on.
void Process::write_input(const std::string& text) {
    if (input_ >= 0 && ::write(input_, text.data(), text.size()) < 0) ADD_FAILURE() << "cannot write to the peer";
}

// Also reaps the child. An exit status can be collected only once, so it is stored and later calls
// answer from it.
bool Process::running() {
    if (status_) return false;
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // Death by signal is reported as in a shell: SIGKILL, number 9, gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

// Checks the process before the clock, so even a zero time-out notices a child that has already
// ended.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

void Process::kill() {
    if (pid_ > 0 && running()) {
        ::kill(pid_, SIGTERM);
        if (!wait(std::chrono::milliseconds(2000))) {
            ::kill(pid_, SIGKILL);
            // Waiting again after SIGKILL collects the status, so no zombie is left behind.
            wait(std::chrono::milliseconds(2000));
        }
    }
}

std::string Process::log() const { return read_file(log_file_); }

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// UDP has no handshake to test, so a port counts as served once binding it fails. Nothing is sent
// to the peer.
bool wait_for_udp_port(int port, std::chrono::milliseconds timeout) {
    return ::corvane::testing::wait_until([&] { return !can_bind(SOCK_DGRAM, port); }, timeout);
}

bool wait_for_tcp_port(int port, std::chrono::milliseconds timeout) {
    // Makes a real connection and closes it at once, which the peer will see. A port that is bound
    // but not listening does not pass.
    return ::corvane::testing::wait_until(
        [&] {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            return ok;
        },
        timeout);
}

// Falls back to a shared empty record, so get and has also work on the blank event that next()
// returns after a time-out.
const foundation::NotificationData& Recorder::Event::record() const {
    static const foundation::NotificationData empty;
    if (data.is_object())
        if (auto* r = data.as_object().as<foundation::NotificationData>()) return *r;
    return empty;
}

// Events posted before this call are not seen, so create the recorder before triggering what you
// wait for.
std::shared_ptr<Recorder> Recorder::create() {
    auto r = std::make_shared<Recorder>();
    foundation::NotificationCenter::instance().add_observer(std::static_pointer_cast<foundation::IObserver>(r));
    return r;
}

void Recorder::handle_notification(const foundation::Notification& n) {
    if (n.name == "SIPEngineLog") return;
    std::lock_guard lock(lock_);
    events_.push_back({n.name, n.sender, n.data});
    // Both vectors grow together: taken_[i] tells whether next() has handed out events_[i].
    taken_.push_back(false);
    changed_.notify_all();
}

// Searches from the oldest event, so one that came before the call matches at once. After A, B, A,
// asking for B and then A returns the first A, and asking for A again returns the last.
Recorder::Event Recorder::next(const std::string& name, const Object* sender, std::chrono::milliseconds timeout) {
    std::unique_lock lock(lock_);
    std::optional<Event> found;
    auto find = [&] {
        for (std::size_t i = 0; i < events_.size(); ++i) {
            if (taken_[i] || events_[i].name != name) continue;
            if (sender && events_[i].sender.get() != sender) continue;
            taken_[i] = true;
            // Copied, because new events may reallocate the vector once the lock is released.
            found = events_[i];
            return true;
        }
        return false;
    };
    if (!changed_.wait_for(lock, timeout, find)) {
        ADD_FAILURE() << "no " << name << " within " << timeout.count() << " ms";
        return Event{name, ObjectRef(), Value()};
    }
    return *found;
}

// Ignores what next() has taken, so it suits checks that something never happened.
std::vector<Recorder::Event> Recorder::all(const std::string& name, const Object* sender) {
    std::lock_guard lock(lock_);
    std::vector<Event> out;
    for (auto& e : events_)
        if (e.name == name && (!sender || e.sender.get() == sender)) out.push_back(e);
    return out;
}

void Recorder::clear() {
    std::lock_guard lock(lock_);
    events_.clear();
    taken_.clear();
}

namespace {
// CORE_DEBUG=1 prints every event of the core and the stack's log while a test runs.
struct Printer final : foundation::IObserver {
    void handle_notification(const foundation::Notification& n) override {
        if (n.name == "SIPEngineLog")
            std::fprintf(stderr, "log: %s\n", n.get<std::string>("message").c_str());
        else
            std::fprintf(stderr, "event: %s %s\n", n.name.c_str(), n.data.repr().c_str());
    }
};
}  // namespace

void start_engine(const Map& given) {
    static bool started = false;
    // Later calls return here and their options have no effect.
    if (std::exchange(started, true)) return;
    Map options = given;
    // The stack's own choice of a port is random over the whole range, so it can land on a
    // port that a peer of a test in another process holds on 127.0.0.1, which would then
    // receive what is meant for us. Tests give the engine ports from the shared helper.
    for (const char* name : {"udp_port", "tcp_port", "tls_port"}) {
        const Value* port = options.find(name);
        // Only a port given as 0 is replaced; a fixed or absent one stays as it is.
        if (port && port->is_int() && port->as_int() == 0) options.insert_or_assign(name, Value(free_port()));
    }
    if (std::getenv("CORE_DEBUG")) {
        static auto printer = std::make_shared<Printer>();
        foundation::NotificationCenter::instance().add_observer(std::static_pointer_cast<foundation::IObserver>(printer));
        options.insert_or_assign("log_level", Value(5));
    }
    // Listening starts before the engine does, so its start event cannot be missed, and ends
    // afterwards so that events do not pile up for the rest of the run.
    auto recorder = Recorder::create();
    Engine::instance().start(options);
    recorder->next("SIPEngineDidStart", &Engine::instance());
    foundation::NotificationCenter::instance().discard_observer(*recorder);
}

std::string scenario(const std::string& name) { return std::string(CORE_SCENARIO_DIR) + "/" + name; }

std::string scenario_from_template(const ::corvane::testing::TempDir& dir, const std::string& name,
                                   const std::vector<std::pair<std::string, std::string>>& values) {
    std::ifstream in(scenario(name));
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    for (const auto& [key, value] : values) {
        std::string placeholder = "@" + key + "@";
        // The search restarts from the beginning after each replacement, so a value must not
        // contain its own placeholder or the loop never ends.
        for (auto pos = text.find(placeholder); pos != std::string::npos; pos = text.find(placeholder))
            text.replace(pos, placeholder.size(), value);
    }
    std::string path = dir.file(name);
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path) << text;
    return path;
}

std::unique_ptr<Process> run_sipp(const ::corvane::testing::TempDir& dir, const std::string& scenario_path,
                                  int& local_port, std::optional<int> remote_port, std::vector<std::string> extra,
                                  int calls) {
    // A port found free can still be taken by another process before SIPp binds it: then
    // SIPp is started again on another one.
    for (int attempt = 0;; ++attempt) {
        // A name without a slash is looked up in the suite; anything else is used as a path.
        std::vector<std::string> argv = {"sipp",  "-sf", scenario_path.find('/') == std::string::npos ? scenario(scenario_path) : scenario_path, "-i", "127.0.0.1", "-p",
                                         std::to_string(local_port), "-m", std::to_string(calls), "-nostdin", "-timeout", "20s",
                                         "-trace_err", "-error_file", dir.file("sipp_errors.log")};
        for (auto& e : extra) argv.push_back(e);
        if (remote_port) argv.push_back("127.0.0.1:" + std::to_string(*remote_port));
        auto p = std::make_unique<Process>(argv, dir.file("sipp.log"), dir.path());
        auto bind_failed = [&] { return p->log().find("Unable to bind") != std::string::npos; };
        ::corvane::testing::wait_until(
            [&] { return bind_failed() || !can_bind(SOCK_DGRAM, local_port) || !can_bind(SOCK_STREAM, local_port); },
            std::chrono::milliseconds(5000));
        // Gives up after the fifth attempt and returns that process anyway, leaving its log for
        // the caller to show.
        if (!bind_failed() || attempt == 4) return p;
        p->wait(std::chrono::milliseconds(2000));
        // Written through the reference, so callers must read their port variable after this
        // function returns.
        local_port = free_port();
    }
}

}  // namespace corvane::core::testing
