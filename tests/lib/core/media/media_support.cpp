/*
 * Supplies the media tests with sockets, an engine, WAV files, measurements and a record of
 * notifications. A test typically synthesises tones into a file, lets the engine carry them, reads
 * the result back into a Wave and asks which tones survived. The WAV writer and reader treat bytes
 * explicitly as little-endian. The notification log is filled through the notification centre and
 * read by the test, so one mutex guards its list and its stopped flag.
 */
#include "media_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <mutex>

namespace corvane::testing {


// The port in `addr` stays zero, which asks the system for a free one; getsockname then reads back
// which it chose. The caller owns the descriptor and must close it.
int bound_udp_socket(int& port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

MediaEngineGuard::MediaEngineGuard(core::MediaEngineOptions options) {
    if (!options.ip_address) options.ip_address = "127.0.0.1";
    // The pair 50000-50500 is taken to mean that the caller chose no range, so passing exactly
    // that pair also yields a free block.
    if (options.rtp_port_range == std::pair<int, int>{50000, 50500}) options.rtp_port_range = free_port_range();
    options.enable_colorbar_device = true;
    engine_ = core::MediaEngine::create(std::move(options));
}

MediaEngineGuard::~MediaEngineGuard() {
    engine_->shutdown();
}

namespace {
// Low byte first whatever the host's byte order: 0x1234 is written as 34 12.
void put16(std::ofstream& out, uint16_t v) { out.put(static_cast<char>(v & 0xff)).put(static_cast<char>(v >> 8)); }
void put32(std::ofstream& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v & 0xffff));
    put16(out, static_cast<uint16_t>(v >> 16));
}
}  // namespace

void write_tone_wav(const std::string& path, const std::vector<double>& frequencies, int rate, double seconds,
                    double amplitude) {
    auto n = static_cast<uint32_t>(rate * seconds);
    std::ofstream out(path, std::ios::binary);
    out.write("RIFF", 4);
    // The RIFF size counts what follows its own field: 36 more header bytes and two bytes per
    // sample, so 16000 samples give 32036.
    put32(out, 36 + n * 2);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, 1);
    put16(out, 1);
    put32(out, static_cast<uint32_t>(rate));
    put32(out, static_cast<uint32_t>(rate * 2));
    put16(out, 2);
    put16(out, 16);
    out.write("data", 4);
    put32(out, n * 2);
    for (uint32_t i = 0; i < n; ++i) {
        double v = 0;
        // The sum is not clamped, so the number of tones times `amplitude` must stay within 32767;
        // three tones at the default 6000 peak at 18000 at most.
        for (double f : frequencies) v += amplitude * std::sin(2 * M_PI * f * i / rate);
        put16(out, static_cast<uint16_t>(static_cast<int16_t>(std::lround(v))));
    }
}

Wave read_wav(const std::string& path) {
    Wave wave;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0 || std::memcmp(data.data() + 8, "WAVE", 4) != 0)
        return wave;
    // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended where char is
    // signed.
    auto u16 = [&](std::size_t at) { return static_cast<uint16_t>(static_cast<uint8_t>(data[at]) | (static_cast<uint8_t>(data[at + 1]) << 8)); };
    auto u32 = [&](std::size_t at) { return static_cast<uint32_t>(u16(at) | (static_cast<uint32_t>(u16(at + 2)) << 16)); };
    std::size_t at = 12;
    while (at + 8 <= data.size()) {
        std::string id(data.data() + at, 4);
        uint32_t size = u32(at + 4);
        std::size_t body = at + 8;
        if (id == "fmt " && body + 16 <= data.size()) {
            wave.channels = u16(body + 2);
            wave.rate = static_cast<int>(u32(body + 4));
        } else if (id == "data") {
            // A data chunk that claims more than the file holds is cut at the end of the file, and
            // an odd last byte is dropped.
            std::size_t end = std::min<std::size_t>(data.size(), body + size);
            for (std::size_t i = body; i + 1 < end; i += 2) wave.samples.push_back(static_cast<int16_t>(u16(i)));
        }
        // RIFF chunks are padded to an even length, so a chunk of 5 bytes takes up 6.
        at = body + size + (size & 1);
    }
    return wave;
}

// Runs a two-term recurrence tuned to `frequency` and takes the power from its last two states.
// Dividing by the squared sample count makes stretches of different length comparable: a steady
// sine of amplitude 6000 gives about 9,000,000.
double tone_power(const std::vector<int16_t>& samples, int rate, double frequency) {
    if (samples.empty()) return 0;
    double coeff = 2 * std::cos(2 * M_PI * frequency / rate);
    double s1 = 0, s2 = 0;
    for (int16_t x : samples) {
        double s = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return power / (static_cast<double>(samples.size()) * samples.size());
}

double rms(const std::vector<int16_t>& samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (int16_t x : samples) sum += static_cast<double>(x) * x;
    return std::sqrt(sum / samples.size());
}

std::vector<double> detect_tones(const std::vector<int16_t>& samples, int rate, const std::vector<double>& candidates) {
    std::vector<double> found;
    // The result keeps the order of `candidates`, which matters to callers that compare whole
    // vectors.
    for (double f : candidates) {
        // A full-scale sine of amplitude A gives about A*A/4 here; 1000 units is far below the
        // test tones and far above what leaks from the other tones.
        if (tone_power(samples, rate, f) > 1000.0 * 1000.0 / 4) found.push_back(f);
    }
    return found;
}

std::shared_ptr<NotificationLog> NotificationLog::create(std::vector<std::string> names) {
    // The constructor is private, so make_shared cannot reach it. Registration waits until the
    // shared pointer owns the object.
    std::shared_ptr<NotificationLog> log(new NotificationLog(std::move(names)));
    auto proxy = foundation::ObserverWeakrefProxy::get(*log);
    for (const auto& name : log->names_) foundation::NotificationCenter::instance().add_observer(*proxy, name);
    return log;
}

NotificationLog::~NotificationLog() = default;

void NotificationLog::stop() {
    {
        // The lock covers only the flag and is released before the notification centre is called,
        // since handle_notification takes the same mutex. A second call returns here.
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    auto proxy = foundation::ObserverWeakrefProxy::get(*this);
    for (const auto& name : names_) foundation::NotificationCenter::instance().discard_observer(*proxy, name);
}

void NotificationLog::handle_notification(const foundation::Notification& notification) {
    // Copied before locking, so the mutex is held only for the push.
    auto copy = std::make_shared<foundation::Notification>(notification.name, notification.sender, notification.data);
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(copy));
}

std::vector<std::shared_ptr<const foundation::Notification>> NotificationLog::all() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<std::shared_ptr<const foundation::Notification>> NotificationLog::named(const std::string& name,
                                                                                      const Object* sender) const {
    std::vector<std::shared_ptr<const foundation::Notification>> out;
    std::lock_guard lock(mutex_);
    for (const auto& n : log_)
        if (n->name == name && (!sender || n->sender.get() == sender)) out.push_back(n);
    return out;
}

std::shared_ptr<const foundation::Notification> NotificationLog::wait_for(const std::string& name, const Object* sender,
                                                                          std::chrono::milliseconds timeout) const {
    std::shared_ptr<const foundation::Notification> found;
    // Each poll calls named, which takes and releases the mutex, so notifications can arrive in
    // between. The earliest match wins, even one logged before this call; a timeout leaves the
    // result null.
    wait_until(
        [&] {
            auto matches = named(name, sender);
            if (!matches.empty()) found = matches.front();
            return found != nullptr;
        },
        timeout);
    return found;
}

}  // namespace corvane::testing
