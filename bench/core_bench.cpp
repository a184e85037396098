// The SIP core: MESSAGE requests completed per second against a SIPp recipient on
// loopback, and SIP messages parsed per second (into the headers notifications carry).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/belle_util.h"
#include "core/engine.h"
#include "core/message_util.h"
#include "core/request.h"
#include "core/sip.h"

using namespace corvane;
using namespace corvane::core;

namespace {

// Binds to port 0 on loopback, which makes the kernel choose a free port, and reads the choice
// back with getsockname. The socket is closed before the return, so the caller gets a number and
// not a reservation.
int free_udp_port() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Counts the requests that ended.
class Ends final : public foundation::IObserver {
public:
    // How a request ended is not looked at; each end moves the count by one.
    void handle_notification(const foundation::Notification& n) override {
        if (n.name != "SIPRequestDidEnd") return;
        std::lock_guard lock(lock_);
        ++ended_;
        changed_.notify_all();
    }
    // Takes a running total, not a number of further ends. The predicate is tested before the
    // first wait, so ends that came earlier count too. After 10 seconds it returns whether or not
    // the total was reached.
    void wait_for(long count) {
        std::unique_lock lock(lock_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_ >= count; });
    }
    long ended() {
        std::lock_guard lock(lock_);
        return ended_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    // Not reset between runs, so callers work from the value they read beforehand.
    long ended_ = 0;
};

void BM_MessageRequestsAgainstSIPp(benchmark::State& state) {
    static auto ends = std::make_shared<Ends>();
    // The library calls this function several times, for each Arg and while it settles the number
    // of iterations. The engine and the observer are set up on the first call only.
    static bool started = false;
    if (!started) {
        started = true;
        foundation::NotificationCenter::instance().add_observer(std::static_pointer_cast<foundation::IObserver>(ends),
                                                               "SIPRequestDidEnd");
        Engine::instance().start({{"udp_port", Value(0)}});
        while (!Engine::instance().is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Chosen anew on each call, since each call starts its own SIPp and kills it at the end.
    int port = free_udp_port();
    std::string scenario = std::string(CORE_SCENARIO_DIR) + "/uas_message.xml";
    std::string port_text = std::to_string(port);
    pid_t sipp = ::fork();
    // The child silences its output and becomes SIPp. execlp returns only if it fails, and
    // _exit(127) then ends the child without running the exit handlers it inherited from the
    // parent.
    if (sipp == 0) {
        ::freopen("/dev/null", "w", stdout);
        ::freopen("/dev/null", "w", stderr);
        ::execlp("sipp", "sipp", "-sf", scenario.c_str(), "-i", "127.0.0.1", "-p", port_text.c_str(), "-nostdin",
                 "-max_recv_loops", "10000", nullptr);
        ::_exit(127);
    }
    // Waits until SIPp holds its port (a bind of ours then fails).
    for (int i = 0; i < 500; ++i) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
        ::close(fd);
        if (taken) break;
        // 500 tries with 10 ms between them give SIPp about 5 seconds; after that the benchmark
        // goes on either way.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int batch = static_cast<int>(state.range(0));
    SIPURI to("carol", "127.0.0.1");
    long sent = 0;
    for (auto _ : state) {
        // Read before the first send, because requests may end while the batch is still going out.
        // With 120 ended before and a batch of 50, the wait is for 170.
        long before = ends->ended();
        for (int i = 0; i < batch; ++i) {
            auto r = std::make_shared<Request>("MESSAGE", to, FromHeader(SIPURI("alice", "example.com")), ToHeader(to),
                                               RouteHeader(SIPURI("127.0.0.1", port)), std::nullopt, std::nullopt,
                                               std::nullopt, std::nullopt, HeaderList{}, std::string("text/plain"),
                                               std::string("hello there"));
            r->send(5.0);
        }
        sent += batch;
        ends->wait_for(before + batch);
    }
    state.SetItemsProcessed(sent);
    ::kill(sipp, SIGKILL);
    ::waitpid(sipp, nullptr, 0);
}
// Arg(1) has one request under way at a time, Arg(50) sends fifty before it waits. Real time is
// used because this thread mostly sleeps in wait_for(), which its CPU time would not show.
BENCHMARK(BM_MessageRequestsAgainstSIPp)->Arg(1)->Arg(50)->UseRealTime()->Unit(benchmark::kMicrosecond);

const char* const kInvite =
    "INVITE sip:bob@127.0.0.1:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-1-0;rport\r\n"
    "From: \"Carol\" <sip:carol@example.com>;tag=as7d8f9\r\n"
    "To: <sip:bob@example.com>\r\n"
    "Call-ID: 1-4392@127.0.0.1\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:carol@127.0.0.1:5070>;+sip.instance=\"<urn:uuid:6b3e3b1c-1b2a-4f0e-9d0b-3c3a8c0e4d2f>\"\r\n"
    "Max-Forwards: 70\r\n"
    "User-Agent: bench\r\n"
    "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, MESSAGE, NOTIFY, REFER\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 129\r\n\r\n"
    "v=0\r\no=carol 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 6000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n";

void BM_ParseSIPMessages(benchmark::State& state) {
    // An empty mask turns belle-sip's logging off for this domain, so log output is not timed with
    // the parsing.
    bctbx_set_log_level_mask(BELLE_SIP_LOG_DOMAIN, 0);
    for (auto _ : state) {
        // Declared inside the loop, and first, so it ends with each pass and after the headers and
        // the message reference: locals are destroyed in reverse order.
        ObjectPool pool;
        auto* message = belle_sip_message_parse(kInvite);
        BelleRef<belle_sip_message_t> hold(message);
        Map headers = headers_from_message(message);
        benchmark::DoNotOptimize(headers);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseSIPMessages)->Unit(benchmark::kMicrosecond);

void BM_ParseSIPURIs(benchmark::State& state) {
    for (auto _ : state) {
        // The text has a user, a host, a port and two parameters, one with a value and one
        // without.
        auto uri = SIPURI::parse("sip:alice@example.com:5061;transport=tls;lr");
        benchmark::DoNotOptimize(uri);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseSIPURIs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
