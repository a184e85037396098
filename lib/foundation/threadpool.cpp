/*
 * Runs queued calls on worker threads, adding a thread when the calls outnumber the workers. run
 * puts a call at the back of the queue, and each worker takes from the front until it draws a stop
 * marker. Shrinking and stopping use the same queue, so a marker takes effect only after the calls
 * ahead of it have been taken. lock_ guards the counters, the queue and the thread list, and the
 * methods ending in _locked expect the caller to hold it.
 */
#include "foundation/threadpool.h"

#include <vector>

#include "foundation/errors.h"
#include "foundation/eventqueue.h"
#include "foundation/log.h"
#include "foundation/singleton.h"

namespace corvane::foundation {

namespace {
void check_bounds(int min_threads, int max_threads) {
    if (!(0 <= min_threads && min_threads <= max_threads && max_threads > 0)) throw ValueError("invalid bounds");
}
}  // namespace

ThreadPool::ThreadPool(std::optional<std::string> name, int min_threads, int max_threads)
    : name_(std::move(name)), min_threads_(min_threads), max_threads_(max_threads) {
    check_bounds(min_threads, max_threads);
}

ThreadPool::~ThreadPool() {
    stop();
}

int ThreadPool::wanted_locked() const { return limit(jobs_, min_threads_, max_threads_); }

void ThreadPool::start_worker_locked() {
    // Counted here rather than in the new thread, so that the loops in start and resize see their
    // progress.
    ++workers_;
    ++counter_;
    std::string pool = name_ ? *name_ : std::to_string(reinterpret_cast<std::uintptr_t>(this));
    std::string thread_name = "ThreadPoolThread-" + pool + "-" + std::to_string(counter_);
    threads_.emplace_back();
    Worker& w = threads_.back();
    // The caller holds lock_, and the worker needs it before it looks through threads_. So
    // w.thread is assigned by the time the worker compares thread ids.
    w.thread = std::thread([this, thread_name] { worker(thread_name); });
}

void ThreadPool::queue_stop_locked() {
    // The count drops when the marker is queued, not when a thread ends, so workers() can be lower
    // than threads_alive() for a while.
    --workers_;
    queue_.push_back(Call{nullptr, {}, true});
    queue_cond_.notify_one();
}

void ThreadPool::start() {
    std::lock_guard lock(lock_);
    if (started_) return;
    started_ = true;
    counter_ = 0;
    while (workers_ < wanted_locked()) start_worker_locked();
}

// Must not be called from a call running in this pool, since it waits for that call's own worker
// to end.
void ThreadPool::stop() {
    std::list<Worker> threads;
    {
        std::lock_guard lock(lock_);
        if (!started_) return;
        started_ = false;
        while (workers_ > 0) queue_stop_locked();
    }
    // Wait, with the lock released, for every worker that was alive at the stop.
    std::unique_lock lock(lock_);
    ended_cond_.wait(lock, [&] {
        for (auto& w : threads_) {
            if (!*w.done) return false;
        }
        return true;
    });
    threads.splice(threads.end(), threads_);
    lock.unlock();
    // The done flag is set shortly before a thread returns, so the join still waits for its real
    // end. Workers ended earlier by resize or compact are joined here too.
    for (auto& w : threads) {
        if (w.thread.joinable()) w.thread.join();
    }
}

void ThreadPool::resize(int min_threads, int max_threads) {
    check_bounds(min_threads, max_threads);
    std::lock_guard lock(lock_);
    min_threads_ = min_threads;
    max_threads_ = max_threads;
    if (!started_) return;
    while (workers_ > max_threads_) queue_stop_locked();
    while (workers_ < wanted_locked()) start_worker_locked();
}

void ThreadPool::compact() {
    std::lock_guard lock(lock_);
    while (workers_ > wanted_locked()) queue_stop_locked();
}

void ThreadPool::run(std::function<void()> call, std::string description) {
    std::lock_guard lock(lock_);
    queue_.push_back(Call{std::move(call), std::move(description), false});
    ++jobs_;
    queue_cond_.notify_one();
    // jobs_ counts queued and running calls: with 2 workers, a maximum of 10 and a third job, one
    // thread is added. Before start, the call just waits in the queue.
    if (started_ && workers_ < std::min(jobs_, max_threads_)) start_worker_locked();
}

void ThreadPool::worker(std::string thread_name) {
    set_current_thread_name(thread_name);
    while (true) {
        Call call;
        {
            std::unique_lock lock(lock_);
            queue_cond_.wait(lock, [&] { return !queue_.empty(); });
            call = std::move(queue_.front());
            queue_.pop_front();
            if (call.stop) {
                for (auto& w : threads_) {
                    if (w.thread.get_id() == std::this_thread::get_id()) *w.done = true;
                }
                ended_cond_.notify_all();
                return;
            }
        }
        try {
            call.function();
        } catch (const std::exception&) {
            log::exception("Unhandled exception while calling %r in the %r thread", call.description, thread_name);
        }
        std::lock_guard lock(lock_);
        --jobs_;
    }
}

int ThreadPool::min_threads() const {
    std::lock_guard lock(lock_);
    return min_threads_;
}
int ThreadPool::max_threads() const {
    std::lock_guard lock(lock_);
    return max_threads_;
}
int ThreadPool::workers() const {
    std::lock_guard lock(lock_);
    return workers_;
}
int ThreadPool::jobs() const {
    std::lock_guard lock(lock_);
    return jobs_;
}
bool ThreadPool::started() const {
    std::lock_guard lock(lock_);
    return started_;
}
int ThreadPool::threads_alive() const {
    std::lock_guard lock(lock_);
    int n = 0;
    for (auto& w : threads_) n += *w.done ? 0 : 1;
    return n;
}

}  // namespace corvane::foundation
