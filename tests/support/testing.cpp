#include "support/testing.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace corvane::testing {

class LogCapture::Sink : public log::Handler {
public:
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void emit(const log::LogRecord&, const std::string& text) override {
        std::lock_guard lock(mutex_);
        std::size_t start = 0;
        while (true) {
            std::size_t end = text.find('\n', start);
            lines_.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    saved_ = log::root().handlers();
    log::set_handler(sink_);
}

LogCapture::~LogCapture() {
    log::root().clear_handlers();
    for (auto& h : saved_) log::root().add_handler(h);
}

std::vector<std::string> LogCapture::lines() const { return sink_->lines(); }

std::string LogCapture::text() const {
    std::string out;
    for (auto& l : lines()) out += l + "\n";
    return out;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvex-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace corvane::testing
