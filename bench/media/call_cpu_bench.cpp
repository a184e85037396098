// CPU of one audio call, opus with SDES-SRTP, measured on our side and on linphonec's side
// of the same call over loopback, and the cost of each extra mixer slot fed into the call.
// Reported as percent of one core (counters ours_cpu_pct, linphonec_cpu_pct,
// per_extra_slot_pct).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/media/audio_transport.h"
#include "core/media/wave.h"
#include "media_support.h"
#include "peer_support.h"

namespace {

using namespace corvane;
using namespace corvane::core;
using Clock = std::chrono::steady_clock;

// User and system time summed over all threads of this process. Only the difference between two
// readings is used.
double own_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Reads the user and system time of another process from /proc. A file that cannot be read gives
// an empty text and a result of 0.
double process_cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name is in parentheses and may itself contain spaces or a closing parenthesis,
    // so splitting starts after the last one.
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // The text left starts at field 3, hence the first index. Fields 14 and 15 are user and system
    // time in clock ticks: 250 and 50 at 100 ticks per second give 3 seconds.
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
        if (i == 15) break;
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Both values are percent of one core, so a process busy on several threads can go above 100.
struct Sample {
    double ours;
    double peer;
};

// Sleeps for the span and compares the CPU counters before and after: 0.2 seconds of CPU in 4
// seconds is 5 percent.
Sample measure(int peer_pid, std::chrono::milliseconds span) {
    double ours0 = own_cpu_seconds(), peer0 = process_cpu_seconds(peer_pid);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(span);
    // The time that really passed is used, since a sleep may last longer than asked.
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return {100 * (own_cpu_seconds() - ours0) / seconds, 100 * (process_cpu_seconds(peer_pid) - peer0) / seconds};
}

void BM_OpusSrtpCall(benchmark::State& state) {
    testing::MediaEngineGuard engine;
    testing::TempDir dir;
    std::string ours = dir.file("ours.wav"), theirs = dir.file("theirs.wav");
    testing::espeak_wav(ours, "This is the media core speaking for the benchmark, one two three four five six seven eight.");
    testing::espeak_wav(theirs, "And this is linphone answering the benchmark call, eight nine ten eleven twelve.");
    // Created before the transport, so that the notification cannot come before there is a log to
    // catch it.
    auto log = testing::NotificationLog::create({"RTPTransportDidInitialize"});
    for (auto _ : state) {
        testing::LinphonePeer peer(dir.path(), {"srtp", {"opus"}, theirs, dir.file("peer-heard.wav")});
        if (!peer.ready()) {
            // SkipWithError only marks the run as failed; the return is what leaves the function.
            state.SkipWithError("linphonec did not start");
            return;
        }
        auto mixer = AudioMixer::create(std::nullopt, std::nullopt, 48000, 0);
        auto rtp = RTPTransport::create(std::nullopt, 3478, std::string("sdes_mandatory"), false);
        rtp->set_INIT();
        // The audio transport is built on this RTP transport, so its initialization has to be over
        // first.
        log->wait_for("RTPTransportDidInitialize", rtp.get());
        auto audio = AudioTransport::create(mixer, rtp, nullptr, 0, {"opus"});
        SDPSession offer("127.0.0.1");
        offer.connection = SDPConnection("127.0.0.1");
        offer.media.push_back(audio->get_local_media(nullptr, 0));
        // Printing and parsing again gives the offer the form it has when read from text, and that
        // form is used for both the call and start().
        offer = SDPSession::parse(offer.print());
        testing::MiniSipCaller sip;
        auto answer = sip.invite(peer.sip_port(), offer);
        if (!answer) {
            state.SkipWithError("linphonec did not answer");
            return;
        }
        audio->start(offer, *answer, 0);
        // Written before the first measurement, so the cost of making the file falls in neither
        // sample.
        testing::write_tone_wav(dir.file("loop.wav"), {440}, 48000, 30);
        auto player = WaveFile::create(mixer, ours);
        player->start();
        mixer->connect_slots(*player->slot(), *audio->slot());
        auto recorder = RecordingWaveFile::create(mixer, dir.file("we-heard.wav"));
        recorder->start();
        mixer->connect_slots(*audio->slot(), *recorder->slot());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the start

        auto call = measure(peer.process().pid(), std::chrono::milliseconds(4000));

        constexpr int extra = 8;
        std::vector<std::shared_ptr<WaveFile>> slots;
        for (int i = 0; i < extra; ++i) {
            auto more = WaveFile::create(mixer, dir.file("loop.wav"));
            more->set_volume(5);
            more->start();
            mixer->connect_slots(*more->slot(), *audio->slot());
            // Keeps each player alive through the second measurement; "more" itself ends with each
            // turn of the loop.
            slots.push_back(more);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto loaded = measure(peer.process().pid(), std::chrono::milliseconds(4000));

        state.counters["ours_cpu_pct"] = call.ours;
        state.counters["linphonec_cpu_pct"] = call.peer;
        // The rise on our side shared among the added slots: from 6 to 10 percent with 8 slots is
        // 0.5 for each.
        state.counters["per_extra_slot_pct"] = (loaded.ours - call.ours) / extra;
        recorder->stop();
        sip.bye();
        audio->stop();
    }
}

// One iteration already sleeps for 8.7 seconds, and the counters are assigned and not summed, so
// more iterations would report only the last.
BENCHMARK(BM_OpusSrtpCall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
