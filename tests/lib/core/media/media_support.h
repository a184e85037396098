// Helpers of the media tests: a media engine on its own port range, WAV files made and
// measured, and tone detection.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/media/engine.h"
#include "foundation/notification.h"
#include "support/testing.h"

namespace corvane::testing {

// Blocks of RTP ports come from free_port_range (support/testing.h): oRTP binds with
// SO_REUSEADDR, so tests in parallel processes must not share ports.

// A UDP socket bound to 127.0.0.1 on a port the system picks; its port in `port`.
int bound_udp_socket(int& port);

// A media engine bound to 127.0.0.1 on a port range of its own, with the synthetic camera
// listed; shut down when the object dies.
class MediaEngineGuard {
public:
    explicit MediaEngineGuard(core::MediaEngineOptions options = {});
    ~MediaEngineGuard();
    const std::shared_ptr<core::MediaEngine>& engine() const { return engine_; }
    core::MediaEngine* operator->() const { return engine_.get(); }

private:
    std::shared_ptr<core::MediaEngine> engine_;
};

struct Wave {
    int rate = 0;
    int channels = 1;
    std::vector<int16_t> samples;  // interleaved
};

// A mono WAV of sine tones summed (each at `amplitude`), `seconds` long.
void write_tone_wav(const std::string& path, const std::vector<double>& frequencies, int rate, double seconds,
                    double amplitude = 6000);
// Reads a PCM 16-bit WAV; an empty wave when the file is not one.
Wave read_wav(const std::string& path);
// The power of one frequency in a stretch of samples (Goertzel), normalised per sample.
double tone_power(const std::vector<int16_t>& samples, int rate, double frequency);
// RMS of the samples, in sample units.
double rms(const std::vector<int16_t>& samples);
// The tones among `candidates` clearly present in the samples: each well above the weakest
// candidate and above an absolute floor.
std::vector<double> detect_tones(const std::vector<int16_t>& samples, int rate, const std::vector<double>& candidates);

// Records every notification of the given names (any sender) while it lives.
class NotificationLog final : public foundation::IObserver {
public:
    static std::shared_ptr<NotificationLog> create(std::vector<std::string> names);
    ~NotificationLog() override;
    void handle_notification(const foundation::Notification& notification) override;

    // Copies of what arrived, in order.
    std::vector<std::shared_ptr<const foundation::Notification>> all() const;
    std::vector<std::shared_ptr<const foundation::Notification>> named(const std::string& name,
                                                                       const Object* sender = nullptr) const;
    // Waits for a notification of that name (from that sender when given).
    std::shared_ptr<const foundation::Notification> wait_for(const std::string& name, const Object* sender = nullptr,
                                                             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    void stop();

private:
    explicit NotificationLog(std::vector<std::string> names) : names_(std::move(names)) {}
    std::vector<std::string> names_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<const foundation::Notification>> log_;
    bool stopped_ = false;
};

}  // namespace corvane::testing
