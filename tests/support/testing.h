// Helpers shared by the test suites.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log.h"

namespace corvane::testing {

// Captures what reaches the root logger while it lives; the usual output is restored after.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    std::string text() const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::vector<std::shared_ptr<log::Handler>> saved_;
};

// Waits up to `timeout` for the condition, polling; true when it held.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// A port that is free for both UDP and TCP on every local address, for a peer a test starts.
// Chosen at random below the kernel's ephemeral range, so that the outgoing connections of
// other processes never take it, and never the same twice in one process.
int free_port();
// `count` consecutive free ports starting at an even one (RTP and RTCP pairs), from a band
// of their own below the ports that free_port gives.
std::pair<int, int> free_port_range(int count = 40);

// A fresh temporary directory, removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace corvane::testing
