// Runs green code in tests: the process reactor runs in a thread of its own, with the hub
// joined there, for the whole test process.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "reactor/reactor.h"

namespace corvane::green::testing {

// The thread that runs the process reactor, started on first use.
std::thread::id reactor_thread();

// Runs the function in a new green thread of the reactor thread and waits for it. What it
// throws is thrown again in the calling thread; a function that does not finish within the
// limit fails the test.
void run_green(std::function<void()> function, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs the function in the reactor loop itself (outside any green thread) and waits for it.
void run_in_loop(std::function<void()> function, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace corvane::green::testing
