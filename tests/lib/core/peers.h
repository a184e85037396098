// Real peers for the core's tests: child processes on 127.0.0.1 with their files in a
// temporary directory, and a recorder of the core's notifications.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine.h"
#include "foundation/notification.h"
#include "support/testing.h"

namespace corvane::core::testing {

// A free port on 127.0.0.1 for UDP and TCP at once, different on every call of the process.
int free_port();

// A child process started from an argument vector; killed (its own pid) when it dies.
class Process {
public:
    // With `input`, the child's standard input is a pipe that stays open until the process
    // dies (interactive peers quit at the end of their input).
    Process(std::vector<std::string> argv, const std::string& log_file, const std::string& workdir = {},
            bool input = false, std::vector<std::string> environment = {});
    void write_input(const std::string& text);
    ~Process();
    // Waits for the exit; the exit status, or nullopt after the time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();
    void kill();
    std::string log() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::optional<int> status_;
    std::string log_file_;
};

// Waits until something listens on the UDP port of 127.0.0.1.
bool wait_for_udp_port(int port, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Waits until something accepts TCP connections on the port of 127.0.0.1.
bool wait_for_tcp_port(int port, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Records every notification of the core and waits for the ones a test expects.
class Recorder final : public foundation::IObserver {
public:
    struct Event {
        std::string name;
        ObjectRef sender;
        Value data;
        const foundation::NotificationData& record() const;
        template <class T>
        T get(std::string_view field) const {
            return record().get<T>(field);
        }
        bool has(std::string_view field) const { return record().has(field); }
    };

    static std::shared_ptr<Recorder> create();
    void handle_notification(const foundation::Notification& n) override;
    // The next event of that name (from that sender, when given) after the ones already
    // taken; fails the test after the time-out.
    Event next(const std::string& name, const Object* sender = nullptr,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    std::vector<Event> all(const std::string& name, const Object* sender = nullptr);
    void clear();

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<bool> taken_;
};

// Starts the engine once for the test process with these options and waits for it.
void start_engine(const Map& options);

// The whole content of a file, empty when it cannot be read.
std::string read_file(const std::string& path);

// The path of a SIPp scenario of the test suite.
std::string scenario(const std::string& name);

// A scenario of the suite with @NAME@ placeholders filled in, written into the directory.
std::string scenario_from_template(const ::corvane::testing::TempDir& dir, const std::string& name,
                                   const std::vector<std::pair<std::string, std::string>>& values);

// A SIPp process playing a scenario against 127.0.0.1.
std::unique_ptr<Process> run_sipp(const ::corvane::testing::TempDir& dir, const std::string& scenario_path,
                                  int& local_port, std::optional<int> remote_port,
                                  std::vector<std::string> extra = {}, int calls = 1);

}  // namespace corvane::core::testing
