/*
 * Runs calls on named worker threads, kept in one map guarded by lock_. call_in_thread and
 * schedule_in_thread go through dispatch, which queues a call or runs it in place. Queued calls
 * come out in handle, which logs standard exceptions; those of calls run in place reach the
 * caller. Both ways of stopping first take the thread out of the map, so later calls get a fresh
 * one.
 */
#include "threading/threadmanager.h"

#include <vector>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/repr.h"
#include "reactor/reactor.h"

namespace corvane::threading {

namespace {
log::Logger& logger() { return log::get_logger("corvane"); }
}  // namespace

std::shared_ptr<WorkerThread> ThreadManager::get_thread(const std::string& thread_id) {
    std::lock_guard lock(lock_);
    return get_thread_locked(thread_id);
}

// The caller must hold lock_, which is not recursive.
std::shared_ptr<WorkerThread> ThreadManager::get_thread_locked(const std::string& thread_id) {
    auto& slot = threads_[thread_id];
    if (!slot) {
        slot = std::make_shared<WorkerThread>([this, thread_id](CallFunctionEvent& e) { handle(e, thread_id); }, thread_id);
        slot->start();
    }
    return slot;
}

void ThreadManager::handle(CallFunctionEvent& event, const std::string& thread_id) {
    try {
        event.function();
    } catch (const std::exception&) {
        logger().exception("Exception occurred while calling %r in the %r thread", event.description, thread_id);
    }
}

void ThreadManager::stop() {
    std::map<std::string, std::shared_ptr<WorkerThread>> threads;
    {
        // Only the swap is locked: a queued call may itself dispatch, and would deadlock against a
        // join made with lock_ held.
        std::lock_guard lock(lock_);
        threads.swap(threads_);
    }
    // All are told to stop before the first join, so queues needing 2 and 3 seconds drain in about
    // 3, not 5.
    for (auto& [id, thread] : threads) thread->stop();
    for (auto& [id, thread] : threads) thread->join();
}

void ThreadManager::stop_thread(const std::string& thread_id) {
    // This thread performs the joins and cannot join itself.
    if (thread_id == "thread-ops") throw RuntimeError("Won't stop internal 'thread-ops' thread");
    std::shared_ptr<WorkerThread> thread;
    {
        std::lock_guard lock(lock_);
        auto it = threads_.find(thread_id);
        if (it == threads_.end()) throw KeyError(repr(thread_id));
        thread = std::move(it->second);
        threads_.erase(it);
    }
    thread->stop();
    // Joining there spares the caller the wait and lets a thread stop itself; the captured pointer
    // keeps the thread object alive until then.
    schedule_in_thread("thread-ops", [thread] { thread->join(); }, "join " + thread_id);
}

void ThreadManager::dispatch(const std::string& thread_id, std::function<void()> function, std::string description,
                             bool scheduled) {
    {
        std::lock_guard lock(lock_);
        std::shared_ptr<WorkerThread> thread = get_thread_locked(thread_id);
        // A thread already taken out of the map is not current here: its call to its own name is
        // queued on the new thread.
        if (scheduled || !thread->is_current_thread()) {
            thread->put(CallFunctionEvent{std::move(function), std::move(description)});
            return;
        }
    }
    // Runs with lock_ released, since the function may dispatch again.
    function();  // already on that thread: at once, nested in the current call
}

bool ThreadManager::is_current(const std::string& thread_id) {
    std::lock_guard lock(lock_);
    auto it = threads_.find(thread_id);
    return it != threads_.end() && it->second->is_current_thread();
}

bool in_thread(const std::string& thread_id) { return ThreadManager::instance().is_current(thread_id); }

void call_in_thread(const std::string& thread_id, std::function<void()> function, std::string description) {
    ThreadManager::instance().dispatch(thread_id, std::move(function), std::move(description), false);
}

void schedule_in_thread(const std::string& thread_id, std::function<void()> function, std::string description) {
    ThreadManager::instance().dispatch(thread_id, std::move(function), std::move(description), true);
}

void call_in_twisted_thread(std::function<void()> function) {
    reactor::Reactor& reactor = reactor::Reactor::global();
    // A call run in place overtakes those still waiting in the reactor's queue.
    if (reactor.isInIOThread()) {
        function();
        return;
    }
    reactor.callFromThread(std::move(function));
}

}  // namespace corvane::threading
