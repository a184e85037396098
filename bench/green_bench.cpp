// Green-thread switches through the hub beside a bare Boost.Context fiber switch, and a
// notification post to one observer beside a std::function call.
#include <benchmark/benchmark.h>

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include "foundation/notification.h"
#include "green/core.h"
#include "green/greenlet.h"
#include "green/hub.h"
#include "reactor/reactor.h"

namespace {

namespace ctx = boost::context;
using namespace corvane;

// The reference: two fibers handing control back and forth, two switches per iteration.
void BM_BareFiberSwitch(benchmark::State& state) {
    bool running = true;
    ctx::fiber other(std::allocator_arg, ctx::protected_fixedsize_stack(256 * 1024), [&running](ctx::fiber&& back) {
        while (running) back = std::move(back).resume();
        return std::move(back);
    });
    for (auto _ : state) other = std::move(other).resume();
    running = false;
    other = std::move(other).resume();
    state.counters["per_switch"] = benchmark::Counter(2, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareFiberSwitch);

green::BaseTwistedHub& hub() {
    static green::BaseTwistedHub& joined = green::join_reactor();
    return joined;
}

// A green thread that waits in the hub and the loop that resumes it: a switch into the green
// thread and a switch back through the hub per iteration.
void BM_HubSwitch(benchmark::State& state) {
    green::BaseTwistedHub& h = hub();
    bool running = true;
    auto worker = green::Greenlet::create([&] {
        while (running) h.switch_();
        return Value();
    });
    for (auto _ : state) worker->switch_();
    running = false;
    worker->switch_();
    state.counters["per_switch"] = benchmark::Counter(2, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HubSwitch);

// A whole wait: sleep(0) makes a delayed call, the loop runs a pass (with its poll for input
// and output) and resumes the green thread.
void BM_SleepZeroThroughTheLoop(benchmark::State& state) {
    hub();
    reactor::Reactor& reactor = reactor::Reactor::global();
    constexpr int kSleeps = 1000;
    for (auto _ : state) {
        green::spawn([&reactor] {
            for (int i = 0; i < kSleeps; ++i) green::sleep(0);
            reactor.crash();
        });
        reactor.run();
    }
    state.counters["per_sleep"] = benchmark::Counter(kSleeps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SleepZeroThroughTheLoop)->Unit(benchmark::kMicrosecond);

// The reference for a post: one call through a std::function.
void BM_StdFunctionCall(benchmark::State& state) {
    int sum = 0;
    std::function<void(int)> call = [&sum](int n) { sum += n; };
    benchmark::DoNotOptimize(call);
    for (auto _ : state) {
        call(1);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_StdFunctionCall);

class Counter final : public foundation::IObserver {
public:
    void handle_notification(const foundation::Notification&) override { ++seen; }
    long seen = 0;
};

class Sender final : public Object {};

void BM_NotificationPostToOneObserver(benchmark::State& state) {
    auto& center = foundation::NotificationCenter::instance();
    auto observer = std::make_shared<Counter>();
    auto sender = std::make_shared<Sender>();
    center.add_observer(observer, "BenchmarkDidTick", sender);
    for (auto _ : state) center.post_notification("BenchmarkDidTick", sender);
    center.remove_observer(observer, "BenchmarkDidTick", sender);
    if (observer->seen != static_cast<long>(state.iterations())) state.SkipWithError("a post was not delivered");
}
BENCHMARK(BM_NotificationPostToOneObserver);

}  // namespace

BENCHMARK_MAIN();
