// The meeting points of green threads: one-shot events, counting semaphores, the inverse
// counter, queues of values and exceptions.
//
// Waking never runs inside the call that causes it: a send or a release schedules a
// zero-delay call of the hub, and the woken green threads run at the next loop pass. Where
// several green threads wait on one thing, the one that began to wait last is woken first.
// Everything here belongs to the reactor thread; the operations that do not wait may be
// called from reactor callbacks too.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/object.h"
#include "foundation/value.h"
#include "green/core.h"
#include "green/greenlet.h"

namespace corvane::green {

// Anything that takes an outcome: a value, or an exception to raise in whoever waits.
class Sendable : public virtual Object {
public:
    virtual void send(Value value = {}, std::exception_ptr exception = nullptr) = 0;
    virtual void send_exception(std::exception_ptr exception) { send(Value(), std::move(exception)); }
};

namespace detail {
// The green threads waiting on something, in the order they began to wait; shared with the
// wake-up calls, which may run after their object is gone.
struct WaitList {
    std::vector<std::shared_ptr<Greenlet>> waiters;
    bool contains(const Greenlet* g) const;
    void remove(const Greenlet* g);
};
}  // namespace detail

// A one-shot event: send stores the outcome and wakes the waiters at the next pass.
class event : public Sendable {
public:
    event();

    // AssertionError "Trying to re-send() an already-triggered event." when sent already.
    void send(Value result = {}, std::exception_ptr exception = nullptr) override;
    // The stored result, or the stored exception raised in the caller; suspends while not
    // sent. Repeats for ever once sent.
    Value wait();
    bool ready() const { return sent_; }
    bool has_exception() const { return sent_ && exception_ != nullptr; }
    bool has_result() const { return sent_ && !exception_; }
    // wait() when it would not suspend (respectively: when it holds an exception, a
    // result), else `notready`.
    Value poll(Value notready = {});
    Value poll_exception(Value notready = {});
    Value poll_result(Value notready = {});
    // Makes a sent event fresh again; AssertionError "Trying to re-reset() a fresh event.".
    // Waiters are left as they are; a wake-up already scheduled still delivers.
    void reset();

    const Value& result() const { return result_; }
    const std::exception_ptr& exception() const { return exception_; }
    std::size_t waiting() const { return waiters_->waiters.size(); }

    std::string repr() const override;

private:
    bool sent_ = false;
    Value result_;
    std::exception_ptr exception_;
    std::shared_ptr<detail::WaitList> waiters_;
};

// An event that may be sent again: a send on a sent event resets it first. Waiters of a
// pending wake-up receive the outcome of the send that scheduled it.
class Event : public event {
public:
    void send(Value result = {}, std::exception_ptr exception = nullptr) override;
};

// A counting semaphore with no owner: a green thread that acquires while a unit is free
// takes it at once, even when others wait.
class Semaphore : public virtual Object {
public:
    explicit Semaphore(int count = 0);

    // Takes a unit, suspending while there is none (non-blocking: false at once).
    virtual bool acquire(bool blocking = true);
    // Gives a unit back and schedules one wake attempt; true.
    virtual bool release(bool blocking = true);
    virtual bool locked() const { return state_->counter <= 0; }
    virtual bool bounded() const { return false; }
    int counter() const { return state_->counter; }
    // Changes the counter without waking anybody (a bounded semaphore undoing a step).
    void adjust(int by) { state_->counter += by; }

    // Scope use: std::lock_guard<Semaphore> acquires on entry and releases on exit.
    void lock() { acquire(); }
    void unlock() { release(); }

    std::string repr() const override;

private:
    struct State {
        int counter;
        std::vector<std::shared_ptr<Greenlet>> waiters;  // in the order they registered
    };
    std::shared_ptr<State> state_;
};

// A semaphore whose releases suspend at the limit.
class BoundedSemaphore : public Semaphore {
public:
    // ValueError "'count' cannot be more than 'limit'".
    BoundedSemaphore(int count, int limit);

    bool acquire(bool blocking = true) override;
    bool release(bool blocking = true) override;
    bool locked() const override { return lower_bound.locked(); }
    bool bounded() const override { return upper_bound.locked(); }
    int balance() const { return lower_bound.counter() - upper_bound.counter(); }

    std::string repr() const override;

    Semaphore lower_bound;  // units that can be taken
    Semaphore upper_bound;  // room for releases
};

// Semaphore(count) without a limit, else BoundedSemaphore(count, limit).
std::shared_ptr<Semaphore> semaphore(int count = 0, std::optional<int> limit = std::nullopt);

// An inverse counter: its event is sent whenever the counter is 0.
class metaphore : public virtual Object {
public:
    metaphore();
    // AssertionError unless `by` is above 0.
    void inc(int by = 1);
    void dec(int by = 1);
    // Returns at once while the counter is 0.
    void wait() { event_.wait(); }
    int counter() const { return counter_; }

private:
    int counter_ = 0;
    event event_;
};

// A first-in first-out queue of values and exceptions. Without a size limit, send never
// suspends; with one, the sender waits while more items than the limit are unclaimed.
class queue : public Sendable {
public:
    explicit queue(std::optional<int> max_size = std::nullopt);

    void send(Value result = {}, std::exception_ptr exception = nullptr) override;
    // The oldest item's value, or its exception raised in the caller; suspends while there
    // is none.
    virtual Value wait();
    bool ready() const { return !items_.empty(); }
    std::size_t size() const { return items_.size(); }
    bool truth() const override { return ready(); }

    std::string repr() const override;

protected:
    std::deque<std::pair<Value, std::exception_ptr>> items_;
    std::unique_ptr<Semaphore> sem_;
};

// A queue whose exception item, once it is the last one, stays: values sent after it are
// dropped, and every wait raises it again once the items before it have been taken.
class ValueQueue : public queue {
public:
    using queue::queue;
    void send(Value result = {}, std::exception_ptr exception = nullptr) override;
    Value wait() override;
    // The queue has items and its last one carries an exception.
    bool has_error() const { return !items_.empty() && items_.back().second != nullptr; }
};

// Calls the function and sends its result, or the exception it raised, to the receiver.
void send_outcome(Sendable& receiver, const std::function<Value()>& function);

// A fresh event that receives the function's outcome from a new green thread.
std::shared_ptr<event> execute(std::function<Value()> function);

}  // namespace corvane::green
