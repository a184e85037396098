/*
 * Runs a callback once when the hub says it is due. Scheduling clears the called flag and keeps
 * the due time the hub returns; invoking or cancelling sets the flag again, so whichever comes
 * first shuts out the other. The green-thread-bound kind checks its weak reference to the thread
 * that built it, then falls through to the same base path.
 */
#include "green/timer.h"

#include "foundation/format.h"

namespace corvane::green {

Timer::Timer(Seconds seconds, Callback callback, List args, Map kwargs, std::string name)
    : seconds_(seconds), callback_(std::move(callback)), args_(std::move(args)), kwargs_(std::move(kwargs)), name_(std::move(name)) {}

std::shared_ptr<Timer> Timer::schedule() {
    auto self = std::dynamic_pointer_cast<Timer>(shared_from_this());
    called_ = false;
    scheduled_time_ = get_hub().add_timer(self);
    return self;
}

void Timer::operator()() {
    if (called_) return;
    called_ = true;
    // The guard's destructor reports to the hub on both paths out, a normal return and a throwing
    // callback.
    struct Finished {
        Timer& timer;
        ~Finished() { get_hub().timer_finished(timer); }
    } finished{*this};
    if (callback_) callback_(args_, kwargs_);
}

void Timer::cancel() {
    cancelled_ = true;
    called_ = true;
    get_hub().timer_canceled(*this);
    // Dropping the callback and arguments releases whatever they hold, even while something still
    // keeps the timer.
    callback_ = nullptr;
    args_.clear();
    kwargs_ = Map();
}

std::shared_ptr<Timer> Timer::copy() const {
    return std::make_shared<Timer>(seconds_, callback_, args_, kwargs_, name_);
}

std::string Timer::repr() const {
    if (!callback_) return format("Timer(%s, None, *None, **None)", seconds_.repr());
    return format("Timer(%s, %s, *%s, **%s)", seconds_.repr(), name_, Value(args_).repr(), Value(kwargs_).repr());
}

LocalTimer::LocalTimer(Seconds seconds, Callback callback, List args, Map kwargs, std::string name)
    : Timer(seconds, std::move(callback), std::move(args), std::move(kwargs), std::move(name)), greenlet_(getcurrent()) {}

bool LocalTimer::cancelled() const {
    auto greenlet = greenlet_.lock();
    if (forgotten_ || !greenlet || greenlet->dead()) return true;
    return Timer::cancelled();
}

void LocalTimer::operator()() {
    auto greenlet = greenlet_.lock();
    if (!forgotten_ && (!greenlet || greenlet->dead())) {
        mark_called();  // its green thread has ended: nothing runs
        return;
    }
    Timer::operator()();
}

void LocalTimer::cancel() {
    greenlet_.reset();
    // Tells a cancelled timer from one whose green thread has gone, since the reference is empty
    // in both cases.
    forgotten_ = true;
    Timer::cancel();
}

std::shared_ptr<Timer> LocalTimer::copy() const {
    return std::make_shared<LocalTimer>(seconds_, callback_, args_, kwargs_, name_);
}

}  // namespace corvane::green
