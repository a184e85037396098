// Event queues: one daemon thread handing queued events to a handler, one at a time,
// in arrival order; and the cumulative kind that hands them over in batches.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "foundation/errors.h"
#include "foundation/log.h"

namespace corvane::foundation {

void set_current_thread_name(const std::string& name);

namespace detail {
enum class QueueMarker { StopProcessing, ProcessEvents, DiscardEvents };
}

// Whether an event must reach a cumulative queue's handler at once; events that can say
// so offer a `high_priority` field.
template <class E>
bool is_high_priority(const E& event) {
    if constexpr (requires { event.high_priority; }) return static_cast<bool>(event.high_priority);
    else return false;
}

template <class E>
class EventQueueBase {
public:
    virtual ~EventQueueBase() {
        // A queue thread is a daemon: it never keeps the process, nor its owner's destructor, waiting.
        if (thread_.joinable()) thread_.detach();
    }
    EventQueueBase(const EventQueueBase&) = delete;
    EventQueueBase& operator=(const EventQueueBase&) = delete;

    const std::string& name() const { return name_; }

    void start() {
        std::lock_guard lock(mutex_);
        if (started_) return;
        started_ = true;
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    void join() {
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }
    bool running() const {
        std::lock_guard lock(mutex_);
        return running_;
    }
    bool is_current_thread() const { return std::this_thread::get_id() == thread_id_.load(); }

    void put(E event) {
        if (!accepting_.load()) return;
        push(Item(std::move(event)));
    }
    void load(std::vector<E> events) {
        if (!accepting_.load()) return;
        std::lock_guard lock(mutex_);
        for (auto& e : events) items_.emplace_back(std::move(e));
        cond_.notify_all();
    }
    void pause() {
        std::lock_guard lock(mutex_);
        ++pause_counter_;
        active_ = false;
    }
    void unpause() {
        std::lock_guard lock(mutex_);
        if (pause_counter_ == 0) return;
        if (--pause_counter_ == 0) {
            active_ = true;
            cond_.notify_all();
        }
    }
    void resume(std::vector<E> events = {}) {
        {
            std::lock_guard lock(mutex_);
            for (auto& e : events) items_.emplace_back(std::move(e));
            cond_.notify_all();
        }
        unpause();
        accept_events();
    }
    void accept_events() { accepting_.store(true); }
    void ignore_events() { accepting_.store(false); }
    bool accepting() const { return accepting_.load(); }

    virtual void empty() {
        pause();
        {
            std::lock_guard lock(mutex_);
            items_.clear();
        }
        unpause();
    }

    void stop(bool force_exit = false) {
        std::lock_guard lock(mutex_);
        if (force_exit) exit_ = true;
        items_.emplace_back(detail::QueueMarker::StopProcessing);
        pause_counter_ = 0;
        active_ = true;
        cond_.notify_all();
    }

    // The events still queued, without markers; only once the thread no longer runs.
    virtual std::vector<E> get_unhandled() {
        std::lock_guard lock(mutex_);
        if (running_) throw RuntimeError("Queue is still running");
        return take_events_locked();
    }

protected:
    using Item = std::variant<E, detail::QueueMarker>;

    EventQueueBase(std::string name, std::vector<E> preload) : name_(std::move(name)) {
        for (auto& e : preload) items_.emplace_back(std::move(e));
    }

    void push(Item item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        cond_.notify_all();
    }

    std::vector<E> take_events_locked() {
        std::vector<E> out;
        for (auto& item : items_) {
            if (auto* e = std::get_if<E>(&item)) out.push_back(std::move(*e));
        }
        items_.clear();
        return out;
    }

    bool running_unlocked() const { return running_; }

    // Handles one item taken off the queue; markers other than the stop marker included.
    virtual void handle_item(Item& item) = 0;

    mutable std::mutex mutex_;

private:
    void run() {
        thread_id_.store(std::this_thread::get_id());
        set_current_thread_name(name_);
        while (true) {
            std::optional<Item> item;
            {
                std::unique_lock lock(mutex_);
                if (exit_) break;
                cond_.wait(lock, [&] { return active_; });
                cond_.wait(lock, [&] { return !items_.empty(); });
                item.emplace(std::move(items_.front()));
                items_.pop_front();
            }
            if (auto* marker = std::get_if<detail::QueueMarker>(&*item);
                marker && *marker == detail::QueueMarker::StopProcessing) {
                break;
            }
            handle_item(*item);
            item.reset();  // drop the event before taking the next
        }
        std::lock_guard lock(mutex_);
        running_ = false;
    }

    std::string name_;
    std::thread thread_;
    std::atomic<std::thread::id> thread_id_{};
    std::condition_variable cond_;
    std::deque<Item> items_;
    bool exit_ = false;
    bool active_ = true;
    unsigned pause_counter_ = 0;
    bool started_ = false;
    bool running_ = false;
    std::atomic<bool> accepting_{true};
};

// One daemon thread that hands each queued event to the handler, in arrival order.
// An error the handler raises is logged as "Unhandled exception during event handling"
// and the loop goes on.
template <class E>
class EventQueue : public EventQueueBase<E> {
public:
    using Handler = std::function<void(E&)>;

    explicit EventQueue(Handler handler, std::string name = {}, std::vector<E> preload = {})
        : EventQueueBase<E>(name.empty() ? "EventQueue" : std::move(name), std::move(preload)),
          handler_(std::move(handler)) {
        if (!handler_) throw TypeError("handler should be a callable");
    }

protected:
    void handle_item(typename EventQueueBase<E>::Item& item) override {
        auto* event = std::get_if<E>(&item);
        if (!event) return;
        try {
            handler_(*event);
        } catch (const std::exception&) {
            log::exception("Unhandled exception during event handling");
        }
    }

private:
    Handler handler_;
};

// Gathers events and hands them to the handler in batches when asked to process them.
// The handler returns the events it left unhandled (kept for the next batch), or nothing.
// An event with high_priority set reaches the handler alone and at once.
template <class E>
class CumulativeEventQueue : public EventQueueBase<E> {
public:
    using Handler = std::function<std::optional<std::vector<E>>(std::vector<E>&)>;

    explicit CumulativeEventQueue(Handler handler, std::string name = {}, std::vector<E> preload = {})
        : EventQueueBase<E>(name.empty() ? "CumulativeEventQueue" : std::move(name), std::move(preload)),
          handler_(std::move(handler)) {
        if (!handler_) throw TypeError("handler should be a callable");
    }

    void process() {
        if (!this->accepting()) return;
        this->push(detail::QueueMarker::ProcessEvents);
    }

    void empty() override {
        EventQueueBase<E>::empty();
        this->push(detail::QueueMarker::DiscardEvents);
    }

    std::vector<E> get_unhandled() override {
        std::lock_guard lock(this->mutex_);
        if (this->running_unlocked()) throw RuntimeError("Queue is still running");
        std::vector<E> out = std::move(waiting_);
        waiting_.clear();
        for (auto& e : this->take_events_locked()) out.push_back(std::move(e));
        return out;
    }

protected:
    void handle_item(typename EventQueueBase<E>::Item& item) override {
        if (auto* marker = std::get_if<detail::QueueMarker>(&item)) {
            if (*marker == detail::QueueMarker::DiscardEvents) {
                waiting_.clear();
            } else if (*marker == detail::QueueMarker::ProcessEvents && !waiting_.empty()) {
                try {
                    std::optional<std::vector<E>> left = handler_(waiting_);
                    waiting_ = left ? std::move(*left) : std::vector<E>{};
                } catch (const std::exception&) {
                    log::exception("Unhandled exception during event handling");
                    waiting_.clear();
                }
            }
            return;
        }
        E& event = std::get<E>(item);
        if (is_high_priority(event)) {
            std::vector<E> single;
            single.push_back(std::move(event));
            try {
                handler_(single);
            } catch (const std::exception&) {
                log::exception("Unhandled exception during high priority event handling");
            }
            return;
        }
        waiting_.push_back(std::move(event));
    }

private:
    Handler handler_;
    std::vector<E> waiting_;  // touched by the queue's thread, or after it has ended
};

}  // namespace corvane::foundation
