// A pool of worker threads that grows with demand between a minimum and a maximum.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace corvane::foundation {

class ThreadPool {
public:
    // "invalid bounds" (ValueError) unless 0 <= min_threads <= max_threads and max_threads > 0.
    explicit ThreadPool(std::optional<std::string> name = std::nullopt, int min_threads = 1, int max_threads = 10);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void start();
    // Every call queued before the stop finishes before it returns.
    void stop();
    void resize(int min_threads = 1, int max_threads = 10);
    // Stops the workers beyond what the queued and running calls need.
    void compact();
    // Queues the call; `description` names it in the log when it fails.
    void run(std::function<void()> call, std::string description = "<function>");

    const std::optional<std::string>& name() const { return name_; }
    int min_threads() const;
    int max_threads() const;
    int workers() const;
    int jobs() const;
    bool started() const;
    // Threads alive (started and not yet ended).
    int threads_alive() const;

private:
    struct Call {
        std::function<void()> function;
        std::string description;
        bool stop = false;
    };

    void start_worker_locked();
    void queue_stop_locked();
    void worker(std::string thread_name);
    int wanted_locked() const;

    std::optional<std::string> name_;
    int min_threads_;
    int max_threads_;
    int workers_ = 0;
    int jobs_ = 0;
    bool started_ = false;
    int counter_ = 0;
    mutable std::mutex lock_;
    std::condition_variable queue_cond_;
    std::deque<Call> queue_;
    struct Worker {
        std::thread thread;
        std::shared_ptr<bool> done = std::make_shared<bool>(false);
    };
    std::list<Worker> threads_;
    std::condition_variable ended_cond_;
};

}  // namespace corvane::foundation
