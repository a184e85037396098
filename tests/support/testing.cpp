/*
 * Implements the test helpers: capturing log output, polling for a condition, reserving ports and
 * making temporary directories. Log capture swaps the root logger's handlers for a sink of its own
 * and puts them back on destruction. Both port functions share one process-wide book under its
 * mutex and take blocks through the same file locks, but from separate number bands, so single
 * ports and ranges cannot collide.
 */
#include "support/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <set>
#include <filesystem>
#include <thread>

namespace corvane::testing {

// Stores captured text line by line. The mutex lets one thread log while another reads.
class LogCapture::Sink : public log::Handler {
public:
    // Returns a copy made under the lock, so the caller can walk it while logging goes on.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void emit(const log::LogRecord&, const std::string& text) override {
        std::lock_guard lock(mutex_);
        // Splits a record at its newlines: "a\nb" is stored as two entries, and text ending in a
        // newline leaves an empty last entry.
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
    // The handlers must be read before the sink is installed, or there would be nothing to go back
    // to.
    saved_ = log::root().handlers();
    log::set_handler(sink_);
}

// Restores the handlers found at construction, in their old order. Nested captures must therefore
// end in reverse order, or an outer one's sink could be put back after it has ended.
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
    // The last check catches a condition that came true during the final sleep, and means it is
    // evaluated at least once even with a zero timeout.
    return condition();
}

namespace {

// Binding to the wildcard address fails if the port is taken on any local address. The socket is
// closed again at once, so the answer holds only for that moment.
bool can_bind(int type, int port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

bool port_free(int port) { return can_bind(SOCK_DGRAM, port) && can_bind(SOCK_STREAM, port); }

// Ports are handed out in blocks of 100, each owned by one test process at a time through a
// lock on a file named after it: tests in parallel processes never share a port, whatever
// their random choices. The lock goes with the process.
constexpr int kBlockSize = 100;

// State shared by both port functions, which hold the mutex for their whole run; lock_block relies
// on that and takes no lock itself.
struct PortBook {
    std::mutex mutex;
    std::set<int> given;
    std::mt19937 random{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
    int single_block = -1;  // the block single ports come from
    int next_single = 0;
};

PortBook& port_book() {
    // Never deleted, so the book stays usable even while static objects are being destroyed.
    static PortBook* book = new PortBook();
    return *book;
}

// Locks a free block of the band [low, high); its first port, or -1 when all are taken.
int lock_block(PortBook& book, int low, int high) {
    static const std::string dir = (std::filesystem::temp_directory_path() / "orvex-test-ports").string();
    ::mkdir(dir.c_str(), 0777);
    int blocks = (high - low) / kBlockSize;
    // Starts at a random block and walks round the band once. With 120 blocks from 20000 and first
    // at 118, it tries 31800, 31900, then 20000 and upwards.
    int first = std::uniform_int_distribution<int>(0, blocks - 1)(book.random);
    for (int i = 0; i < blocks; ++i) {
        int start = low + ((first + i) % blocks) * kBlockSize;
        std::string path = dir + "/block-" + std::to_string(start);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        // flock belongs to the open file, not the process, so opening a block's file again here
        // also fails to lock it. A block is thus handed out at most once per process.
        // Close-on-exec keeps programs started by a test from inheriting the lock.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return start;  // the descriptor stays open: ours until exit
        ::close(fd);
    }
    return -1;
}

}  // namespace

int free_port() {
    PortBook& book = port_book();
    std::lock_guard lock(book.mutex);
    for (int attempt = 0; attempt < 50; ++attempt) {
        // A new block is locked only when there is none yet or the current one is used up: block
        // 20300 serves 20300 to 20399 first.
        if (book.single_block < 0 || book.next_single >= book.single_block + kBlockSize) {
            book.single_block = lock_block(book, 20000, 32000);
            if (book.single_block < 0) break;
            book.next_single = book.single_block;
        }
        while (book.next_single < book.single_block + kBlockSize) {
            // The counter moves on even when the port is rejected, so a busy port is not tried
            // again.
            int port = book.next_single++;
            if (!book.given.contains(port) && port_free(port)) {
                book.given.insert(port);
                return port;
            }
        }
    }
    throw std::runtime_error("no free port");
}

// Each call uses up a whole block, however small the count. Blocks start at multiples of 100,
// which makes the first port even; both ends are inclusive, so 40 ports from 12300 give {12300,
// 12339}.
std::pair<int, int> free_port_range(int count) {
    if (count > kBlockSize) throw std::invalid_argument("port ranges hold at most 100 ports");
    PortBook& book = port_book();
    std::lock_guard lock(book.mutex);
    for (int attempt = 0; attempt < 50; ++attempt) {
        int start = lock_block(book, 10000, 20000);
        if (start < 0) break;
        bool ok = true;
        for (int p = start; p < start + count && ok; ++p) ok = port_free(p);
        if (!ok) continue;  // another program holds one of them: keep the block from others anyway
        for (int p = start; p < start + count; ++p) book.given.insert(p);
        return {start, start + count - 1};
    }
    throw std::runtime_error("no free port range");
}

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvex-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor; what cannot be removed stays behind.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace corvane::testing
