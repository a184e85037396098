/*
 * Suspends green threads until an outcome, a unit or an item is there, and resumes them through
 * the hub. A waiter puts itself on a list and switches to the hub; the sending side changes the
 * state at once and, if somebody is listed, schedules the call that switches back into a waiter.
 * The list is shared between object, waiter and scheduled call, so it outlives the object. The
 * rest builds on event and Semaphore: a bounded semaphore pairs two plain ones, a queue guards its
 * deque with a semaphore, and metaphore keeps an event sent while its count is 0.
 */
#include "green/coros.h"

#include <algorithm>

#include "foundation/format.h"
#include "foundation/repr.h"

namespace corvane::green {

namespace {

std::string identity(const void* object) { return format("0x%x", reinterpret_cast<std::uintptr_t>(object)); }

// Takes the caller out of a list of waiters when its wait ends, by any path.
template <class List>
struct Unregister {
    List& list;
    const Greenlet* greenlet;
    ~Unregister() {
        auto it = std::find_if(list.begin(), list.end(), [this](auto& g) { return g.get() == greenlet; });
        // A missing entry is normal: the semaphore's wake-up takes the waiter off the list before
        // switching into it.
        if (it != list.end()) list.erase(it);
    }
};

}  // namespace

namespace detail {

bool WaitList::contains(const Greenlet* g) const {
    return std::any_of(waiters.begin(), waiters.end(), [g](auto& w) { return w.get() == g; });
}

void WaitList::remove(const Greenlet* g) {
    auto it = std::find_if(waiters.begin(), waiters.end(), [g](auto& w) { return w.get() == g; });
    if (it != waiters.end()) waiters.erase(it);
}

}  // namespace detail

// ---- event ----

event::event() : waiters_(std::make_shared<detail::WaitList>()) {}

void event::send(Value result, std::exception_ptr exception) {
    if (sent_) throw AssertionError("Trying to re-send() an already-triggered event.");
    sent_ = true;
    result_ = std::move(result);
    exception_ = std::move(exception);
    if (waiters_->waiters.empty()) return;
    // The call carries its own copies of the list and the outcome, so a reset or a new send before
    // it runs changes neither whom it wakes nor what they receive. With A, B and C waiting in that
    // order, C is resumed first, then B, then A.
    get_hub().schedule_call_global(0, [waiters = waiters_, snapshot = waiters_->waiters, result = result_,
                                       exception = exception_]() mutable {
        // The green thread that began to wait last is woken first.
        while (!snapshot.empty()) {
            std::shared_ptr<Greenlet> waiter = std::move(snapshot.back());
            snapshot.pop_back();
            if (!waiters->contains(waiter.get())) continue;  // stopped waiting meanwhile
            if (exception) waiter->throw_(exception);
            else waiter->switch_(result);
        }
    });
}

Value event::wait() {
    if (sent_) {
        if (exception_) std::rethrow_exception(exception_);
        return result_;
    }
    auto waiters = waiters_;  // the event may go while its waiter waits
    std::shared_ptr<Greenlet> me = getcurrent();
    waiters->waiters.push_back(me);
    // Declared after the local `waiters`, so it is destroyed first and its reference to the list
    // is still valid then, even if the event is gone.
    Unregister<std::vector<std::shared_ptr<Greenlet>>> done{waiters->waiters, me.get()};
    return get_hub().switch_();
}

// Once sent, wait() returns or raises without suspending, so this may be called where suspending
// is not possible.
Value event::poll(Value notready) { return sent_ ? wait() : notready; }

Value event::poll_exception(Value notready) { return has_exception() ? wait() : notready; }

Value event::poll_result(Value notready) { return has_result() ? wait() : notready; }

void event::reset() {
    if (!sent_) throw AssertionError("Trying to re-reset() a fresh event.");
    sent_ = false;
    result_ = Value();
    exception_ = nullptr;
}

std::string event::repr() const {
    return format("<%s at %s result=%s _exc=%s _waiters[%d]>", type_name(), identity(this),
                  sent_ ? result_.repr() : std::string("NOT_USED"), exception_ ? exception_repr(exception_) : "None",
                  waiters_->waiters.size());
}

void Event::send(Value result, std::exception_ptr exception) {
    if (ready()) reset();
    event::send(std::move(result), std::move(exception));
}

// ---- semaphores ----

Semaphore::Semaphore(int count) : state_(std::make_shared<State>(State{count, {}})) {}

bool Semaphore::acquire(bool blocking) {
    State& s = *state_;
    if (!blocking && s.counter <= 0) return false;
    // Keeps the counter and the list alive while suspended, should the semaphore be destroyed
    // meanwhile.
    auto state = state_;
    // Tested again after each resumption: being switched into is no proof that a unit is free.
    while (state->counter <= 0) {
        std::shared_ptr<Greenlet> me = getcurrent();
        // A caller that registers again goes to the end.
        auto it = std::find(state->waiters.begin(), state->waiters.end(), me);
        if (it != state->waiters.end()) state->waiters.erase(it);
        state->waiters.push_back(me);
        Unregister<std::vector<std::shared_ptr<Greenlet>>> done{state->waiters, me.get()};
        get_hub().switch_();
    }
    --state->counter;
    return true;
}

bool Semaphore::release(bool) {
    ++state_->counter;
    if (!state_->waiters.empty()) {
        get_hub().schedule_call_global(0, [state = state_] {
            // The unit may have been taken since the release by a caller that did not wait. The
            // waiter then stays listed, and a later release schedules a new attempt.
            if (state->waiters.empty() || state->counter <= 0) return;
            std::shared_ptr<Greenlet> waiter = std::move(state->waiters.back());
            state->waiters.pop_back();
            waiter->switch_();
        });
    }
    return true;
}

std::string Semaphore::repr() const {
    return format("<%s at %s counter=%d>", type_name(), identity(this), state_->counter);
}

// The two members carry the state, not the base's own counter. With count 1 and limit 3, one unit
// can be taken and two releases fit before one suspends.
BoundedSemaphore::BoundedSemaphore(int count, int limit) : Semaphore(0), lower_bound(count), upper_bound(limit - count) {
    if (count > limit) throw ValueError("'count' cannot be more than 'limit'");
}

bool BoundedSemaphore::acquire(bool blocking) {
    if (!blocking && locked()) return false;
    // Room is made before waiting, so a waiting acquirer counts as room: with limit 0, even a
    // non-blocking release succeeds while somebody waits here.
    upper_bound.release();
    try {
        lower_bound.acquire();
    } catch (...) {
        upper_bound.adjust(-1);  // undo the room made, without waking a releaser
        throw;
    }
    return true;
}

bool BoundedSemaphore::release(bool blocking) {
    if (!blocking && bounded()) return false;
    // The unit is offered before the wait for room. At limit 1 with one unit unclaimed, a second
    // release raises lower_bound to 2 and suspends until an acquire adds room.
    lower_bound.release();
    try {
        upper_bound.acquire();
    } catch (...) {
        lower_bound.adjust(-1);
        throw;
    }
    return true;
}

std::string BoundedSemaphore::repr() const {
    return format("<%s at %s %d/%d>", type_name(), identity(this), lower_bound.counter(), upper_bound.counter());
}

std::shared_ptr<Semaphore> semaphore(int count, std::optional<int> limit) {
    // Tests for presence, not value: a limit of 0 still gives a bounded semaphore.
    if (!limit) return std::make_shared<Semaphore>(count);
    return std::make_shared<BoundedSemaphore>(count, *limit);
}

// ---- metaphore ----

metaphore::metaphore() { event_.send(); }

void metaphore::inc(int by) {
    if (by <= 0) throw AssertionError(format("%d is not greater than 0", by));
    counter_ += by;
    // Equal only when the counter was 0 before, the state in which the event is sent and can be
    // reset. From 0, inc(3) resets it; a following inc(2) gives 5 and leaves it alone.
    if (counter_ == by) event_.reset();
}

void metaphore::dec(int by) {
    if (by <= 0) throw AssertionError(format("%d is not greater than 0", by));
    counter_ -= by;
    // Going below 0 is cut to 0, so dec(5) at 3 sends the event once. A dec at 0 raises the
    // event's AssertionError, as it is already sent.
    if (counter_ <= 0) {
        counter_ = 0;
        event_.send();
    }
}

// ---- queues ----

queue::queue(std::optional<int> max_size)
    : sem_(max_size ? std::unique_ptr<Semaphore>(new BoundedSemaphore(0, *max_size))
                    : std::make_unique<Semaphore>(0)) {}

void queue::send(Value result, std::exception_ptr exception) {
    // Stored before the release, so a receiver woken by the unit finds the item, even while a
    // bounded sender is still suspended in release().
    items_.emplace_back(std::move(result), std::move(exception));
    sem_->release();
}

Value queue::wait() {
    sem_->acquire();
    auto [value, exception] = std::move(items_.front());
    // Removed before any raise, so an exception item reaches one waiter only.
    items_.pop_front();
    if (exception) std::rethrow_exception(exception);
    return value;
}

std::string queue::repr() const {
    return format("<%s at %s sem=%s items[%d]>", type_name(), identity(this), sem_->repr(), items_.size());
}

void ValueQueue::send(Value result, std::exception_ptr exception) {
    // Returns before any release, so a dropped value adds no unit. A further exception is still
    // queued; the earlier one is then raised once, like an ordinary item.
    if (!exception && has_error()) return;  // the final exception stays last
    queue::send(std::move(result), std::move(exception));
}

Value ValueQueue::wait() {
    sem_->acquire();
    if (items_.size() == 1 && items_.front().second) {
        // The lasting exception: leave it, and let the next waiter through to it as well.
        sem_->release();
        std::rethrow_exception(items_.front().second);
    }
    auto [value, exception] = std::move(items_.front());
    items_.pop_front();
    if (exception) std::rethrow_exception(exception);
    return value;
}

void send_outcome(Sendable& receiver, const std::function<Value()>& function) {
    std::optional<Value> result;
    std::exception_ptr error;
    try {
        result = function();
    } catch (...) {
        error = std::current_exception();  // handed to the receiver, not lost
    }
    // Sent outside the try block, so an exception raised by the receiver's own send goes to the
    // caller instead of being sent as the function's outcome.
    if (error) receiver.send_exception(error);
    else receiver.send(std::move(*result));
}

std::shared_ptr<event> execute(std::function<Value()> function) {
    auto outcome = std::make_shared<event>();
    // The green thread holds its own reference to the event, so the caller may drop the returned
    // one before the function ends.
    spawn([outcome, function = std::move(function)] { send_outcome(*outcome, function); });
    return outcome;
}

}  // namespace corvane::green
