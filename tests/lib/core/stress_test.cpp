// Many threads call the core at once while calls run; run under AddressSanitizer too.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/invitation.h"
#include "core/request.h"
#include "peers.h"

namespace corvane::core {
namespace {

using testing::Recorder;

// Reads a field that may be none as an empty string, so the comparison at the end of the test
// works for every event.
std::string text(const Value& v) { return v.is_none() ? std::string() : v.as_string(); }

// Four threads place calls while four others query the engine, parse URIs and send requests that
// get no answer. The calls must all complete and end for the right reason in spite of that load.
TEST(CoreFromManyThreads, CallsRunWhileOtherThreadsUseTheCore) {
    testing::start_engine({{"udp_port", Value(0)}});
    ::corvane::testing::TempDir dir;
    constexpr int callers = 4, calls_each = 6;
    int port = testing::free_port();
    // SIPp is told to take 4 * 6 = 24 calls and then exit, so its exit code can be checked at the
    // end. Changing the constants changes both sides together.
    auto sipp = testing::run_sipp(dir, "uas_answer.xml", port, std::nullopt, {}, callers * calls_each);
    ASSERT_TRUE(testing::wait_for_udp_port(port)) << sipp->log();
    auto recorder = Recorder::create();
    std::atomic<bool> calling{true};
    std::atomic<int> completed{0}, side_work{0};
    int local = *Engine::instance().udp_port();
    int silent = testing::free_port();  // nobody answers there

    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
        // The lambda refers to locals of the test, which is sound only because every thread is
        // joined before the test returns.
        threads.emplace_back([&] {
            for (int i = 0; i < calls_each; ++i) {
                auto invitation = std::make_shared<Invitation>();
                SIPURI target("callee", "127.0.0.1", port);
                SDPSession offer("127.0.0.1", 1, 1);
                offer.media.push_back(SDPMediaStream("audio", 40000, "RTP/AVP", {"0"}));
                invitation->send_invite(target, FromHeader(SIPURI("alice", "127.0.0.1")),
                                        ToHeader(SIPURI("callee", "127.0.0.1")), RouteHeader(SIPURI("127.0.0.1", port)),
                                        ContactHeader(SIPURI("alice", "127.0.0.1", local)), offer);
                // States change on the engine's side, so the thread polls until the call is up
                // before it ends it.
                bool connected = ::corvane::testing::wait_until([&] { return invitation->state() == "connected"; });
                EXPECT_TRUE(connected);
                invitation->end();
                if (::corvane::testing::wait_until([&] { return invitation->state() == "disconnected"; }))
                    ++completed;
            }
        });
    }
    for (int w = 0; w < 4; ++w) {
        // The worker number is copied, as the loop variable moves on while the thread runs.
        threads.emplace_back([&, silent, w] {
            while (calling) {
                EXPECT_EQ(Engine::instance().udp_port(), local);
                EXPECT_FALSE(Engine::instance().user_agent().empty());
                auto uri = SIPURI::parse("sip:user" + std::to_string(w) + "@127.0.0.1:5070;transport=tcp");
                EXPECT_EQ(uri.transport(), "tcp");
                auto request = std::make_shared<Request>(
                    "OPTIONS", SIPURI("127.0.0.1", 9), FromHeader(SIPURI("a", "example.com")),
                    ToHeader(SIPURI("b", "example.com")), RouteHeader(SIPURI("127.0.0.1", silent)));
                request->send(0.2);
                // Ends the request right after sending, without waiting for the 0.2 seconds to
                // pass, so cancelling races with the send on purpose.
                request->end();
                // Each thread keeps one request in flight: the engine is busy, not flooded.
                EXPECT_TRUE(::corvane::testing::wait_until([&] { return request->state() == "TERMINATED"; }));
                ++side_work;
            }
        });
    }
    // The callers fill the first four places of the vector. They are joined before the flag is
    // cleared, so the side load lasts until the last call is over.
    for (int c = 0; c < callers; ++c) threads[c].join();
    calling = false;
    // The callers are no longer joinable here and are skipped; joining a thread twice would throw.
    for (auto& t : threads)
        if (t.joinable()) t.join();
    EXPECT_EQ(completed, callers * calls_each);
    EXPECT_GT(side_work, 0);
    EXPECT_EQ(sipp->wait(std::chrono::seconds(20)), 0) << sipp->log();
    // This side ended every call, so any other reason would mean that a call was dropped under
    // load.
    for (const auto& e : recorder->all("SIPInvitationChangedState"))
        if (text(e.record().get("state")) == "disconnected")
            EXPECT_EQ(e.record().get<std::string>("disconnect_reason"), "user request");
}

}  // namespace
}  // namespace corvane::core
