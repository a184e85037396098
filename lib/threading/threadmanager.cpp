#include "threading/threadmanager.h"

#include <vector>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/repr.h"

namespace corvane::threading {

namespace {
log::Logger& logger() { return log::get_logger("corvane"); }
}  // namespace

std::shared_ptr<WorkerThread> ThreadManager::get_thread(const std::string& thread_id) {
    std::lock_guard lock(lock_);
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
        std::lock_guard lock(lock_);
        threads.swap(threads_);
    }
    for (auto& [id, thread] : threads) thread->stop();
    for (auto& [id, thread] : threads) thread->join();
}

void ThreadManager::stop_thread(const std::string& thread_id) {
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
    schedule_in_thread("thread-ops", [thread] { thread->join(); }, "join " + thread_id);
}

bool in_thread(const std::string& thread_id) {
    auto thread = ThreadManager::instance().get_thread(thread_id);
    return thread->is_current_thread();
}

void call_in_thread(const std::string& thread_id, std::function<void()> function, std::string description) {
    auto thread = ThreadManager::instance().get_thread(thread_id);
    if (thread->is_current_thread()) {
        function();
        return;
    }
    thread->put(CallFunctionEvent{std::move(function), std::move(description)});
}

void schedule_in_thread(const std::string& thread_id, std::function<void()> function, std::string description) {
    ThreadManager::instance().get_thread(thread_id)->put(CallFunctionEvent{std::move(function), std::move(description)});
}

}  // namespace corvane::threading
