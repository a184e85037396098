// Named worker threads: each runs the calls queued to it one at a time, in arrival order.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/eventqueue.h"
#include "foundation/singleton.h"

namespace corvane::threading {

// One queued call. `description` names it in the log when it fails.
struct CallFunctionEvent {
    std::function<void()> function;
    std::string description;
};

using WorkerThread = foundation::EventQueue<CallFunctionEvent>;

class ThreadManager final : public Singleton<ThreadManager> {
public:
    static ThreadManager& instance() { return Singleton::instance(); }

    // The worker thread of that name, made and started on first use.
    std::shared_ptr<WorkerThread> get_thread(const std::string& thread_id);
    // Does nothing; the SIP application calls it when it starts.
    void start() {}
    // Stops every worker thread after the calls already queued on it, and waits for each.
    // A call dispatched afterwards starts a new thread of its name.
    void stop();
    // Stops one worker thread without waiting for it; its queued calls still run.
    // RuntimeError for "thread-ops", KeyError when there is no such thread.
    void stop_thread(const std::string& thread_id);

    // Runs the call at once when made on the named thread (unless `scheduled`), else queues
    // it there. Finding the thread and queueing are one step with respect to stop(), so a
    // call is never queued behind a stop mark.
    void dispatch(const std::string& thread_id, std::function<void()> function, std::string description, bool scheduled);
    // Whether the calling thread is the named worker thread (no thread is made to find out).
    bool is_current(const std::string& thread_id);

private:
    friend class Singleton<ThreadManager>;
    ThreadManager() = default;
    void handle(CallFunctionEvent& event, const std::string& thread_id);
    std::shared_ptr<WorkerThread> get_thread_locked(const std::string& thread_id);

    std::mutex lock_;
    std::map<std::string, std::shared_ptr<WorkerThread>> threads_;
};

// Runs the call at once when made on the named thread, else queues it there. The caller
// gets nothing back; a queued call's error is logged and swallowed.
void call_in_thread(const std::string& thread_id, std::function<void()> function,
                    std::string description = "<function>");
// Always queues the call on the named thread, even from that thread.
void schedule_in_thread(const std::string& thread_id, std::function<void()> function,
                        std::string description = "<function>");
// Wraps a function so that every call of it runs on the named thread (queued unless made
// there already and not `scheduled`).
template <class... Args>
std::function<void(Args...)> run_in_thread(std::string thread_id, std::function<void(Args...)> function,
                                           bool scheduled = false, std::string description = "<function>") {
    return [thread_id = std::move(thread_id), function = std::move(function), scheduled,
            description = std::move(description)](Args... args) {
        auto call = [function, ... args = std::move(args)]() mutable { function(std::move(args)...); };
        if (scheduled) schedule_in_thread(thread_id, std::move(call), description);
        else call_in_thread(thread_id, std::move(call), description);
    };
}
// Whether the calling thread is the named worker thread.
bool in_thread(const std::string& thread_id);

// Runs the call at once when made in the reactor thread, else hands it to the reactor's
// cross-thread call queue, which runs the calls in the reactor thread in the order handed
// over. Before the reactor runs no thread is the reactor thread: the calls wait for it. The
// caller gets nothing back; a queued call's error is logged by the reactor.
void call_in_twisted_thread(std::function<void()> function);
// Wraps a function so that every call of it runs in the reactor thread.
template <class... Args>
std::function<void(Args...)> run_in_twisted_thread(std::function<void(Args...)> function) {
    return [function = std::move(function)](Args... args) {
        call_in_twisted_thread([function, ... args = std::move(args)]() mutable { function(std::move(args)...); });
    };
}

}  // namespace corvane::threading
