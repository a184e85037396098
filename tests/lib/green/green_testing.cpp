#include "green_testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

#include "green/core.h"
#include "green/hub.h"

namespace corvane::green::testing {

std::thread::id reactor_thread() {
    static std::thread::id id = [] {
        std::promise<std::thread::id> ready;
        std::thread([&ready] {
            join_reactor();
            ready.set_value(std::this_thread::get_id());
            reactor::Reactor::global().run();
        }).detach();
        return ready.get_future().get();
    }();
    return id;
}

namespace {

void wait_for(std::future<void>& done, std::chrono::milliseconds limit) {
    if (done.wait_for(limit) != std::future_status::ready) {
        // The green code may still use the caller's state: the process cannot go on safely.
        std::fprintf(stderr, "FAILED: the green code did not finish within %lld ms\n", static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    done.get();
}

}  // namespace

namespace {

// Hands the function to the reactor thread, in a green thread of its own or in the loop, and
// waits for its outcome.
void run_there(bool in_green_thread, std::function<void()> function, std::chrono::milliseconds limit) {
    reactor_thread();
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    auto body = [function = std::move(function), finished] {
        try {
            function();
            finished->set_value();
        } catch (...) {
            finished->set_exception(std::current_exception());
        }
    };
    reactor::Reactor::global().callFromThread([in_green_thread, body = std::move(body)]() mutable {
        if (in_green_thread) spawn(std::move(body));
        else body();
    });
    wait_for(done, limit);
}

}  // namespace

void run_green(std::function<void()> function, std::chrono::milliseconds limit) {
    run_there(true, std::move(function), limit);
}

void run_in_loop(std::function<void()> function, std::chrono::milliseconds limit) {
    run_there(false, std::move(function), limit);
}

}  // namespace corvane::green::testing
