/*
 * Builds blocking-style waits out of loop callbacks. A waiting function registers timers or
 * descriptor callbacks that hold its caller weakly, then switches to the hub; a callback later
 * switches back to the caller or throws into it. Registration has to come before that switch, and
 * OnExit guards withdraw what was registered once the wait ends. Time limits throw an exception
 * object created for that one limit, so its owner can recognise it by identity.
 */
#include "green/core.h"

#include <cerrno>

namespace corvane::green {

namespace {

// A wait ends when the loop runs a callback, so the loop's own coroutine cannot wait: it would be
// switching to itself.
void refuse_mainloop(Hub& hub) {
    if (current_greenlet() == hub.greenlet().get()) throw AssertionError("do not call blocking functions from the mainloop");
}

// Runs the cleanup when the wait is left, by any path.
template <class F>
struct OnExit {
    F cleanup;
    // Also runs during unwinding. Destructors are noexcept by default, so a cleanup that throws
    // terminates the program.
    ~OnExit() { cleanup(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

Greenlet::Function returning_none(std::function<void()> function) {
    return [function = std::move(function)]() -> Value {
        function();
        return Value();
    };
}

}  // namespace

namespace detail {

std::shared_ptr<Greenlet> spawn_function(std::function<void()> function) {
    Hub& hub = get_hub();
    auto greenlet = Greenlet::create(returning_none(std::move(function)));
    // Global: the green thread starts even when its spawner has ended meanwhile.
    hub.schedule_call_global(0, [greenlet] {
        // The parent is set at start time, to the coroutine running this callback, not at spawn
        // time. On ValueError the greenlet starts with the parent it already has.
        try {
            greenlet->set_parent(getcurrent());
        } catch (const ValueError&) {
        }
        greenlet->switch_();
    });
    return greenlet;
}

std::shared_ptr<HubTimer> call_after(Seconds seconds, std::function<void()> function, bool local) {
    Hub& hub = get_hub();
    // The function gets a greenlet of its own because the timer callback runs in the loop, where
    // sleep and the other waits throw AssertionError.
    auto run = [function = std::move(function)] {
        auto greenlet = Greenlet::create(returning_none(function), get_hub().greenlet());
        greenlet->switch_();
    };
    return local ? hub.schedule_call_local(seconds, std::move(run)) : hub.schedule_call_global(seconds, std::move(run));
}

std::optional<Ready> select_descriptors(const std::map<int, std::vector<Role>>& wanted, std::optional<Seconds> seconds) {
    Hub& hub = get_hub();
    refuse_mainloop(hub);
    std::weak_ptr<Greenlet> me = getcurrent();
    // Shared by the callbacks and this frame. The first callback to fill it wins: if descriptor 5
    // reports first, a later report for 7 returns without switching.
    auto outcome = std::make_shared<std::optional<Ready>>();
    auto resume_with = [me, outcome](Ready ready) {
        auto caller = me.lock();
        if (!caller || caller->dead() || *outcome) return;
        *outcome = ready;
        // The outcome must be stored before this switch, since the caller reads it as soon as it
        // resumes.
        caller->switch_();
    };
    std::shared_ptr<HubTimer> timer;
    if (seconds) {
        timer = hub.schedule_call_local(*seconds, [me] {
            // Leaves the outcome empty, which the caller returns as nullopt.
            if (auto caller = me.lock(); caller && !caller->dead()) caller->switch_();
        });
    }
    std::vector<std::shared_ptr<Descriptor>> descriptors;
    // Set up before the loop below, so if adding the third descriptor throws, the first two and
    // the timer are still withdrawn.
    OnExit done{[&] {
        for (auto& d : descriptors) hub.remove_descriptor(d);
        if (timer) timer->cancel();
    }};
    for (auto& [fd, roles] : wanted) {
        auto has = [&roles](Role r) { return std::find(roles.begin(), roles.end(), r) != roles.end(); };
        Descriptor::Ready read, write;
        Descriptor::Lost lost;
        int number = fd;
        if (has(Role::read)) read = [resume_with, number](Descriptor&) { resume_with(Ready{Role::read, number}); };
        if (has(Role::write)) write = [resume_with, number](Descriptor&) { resume_with(Ready{Role::write, number}); };
        if (has(Role::error)) {
            lost = [resume_with, number](Descriptor&, const std::optional<reactor::Failure>&) {
                resume_with(Ready{Role::error, number});
            };
        }
        descriptors.push_back(hub.add_descriptor(fd, std::move(read), std::move(write), std::move(lost)));
    }
    hub.switch_();
    return *outcome;
}

}  // namespace detail

void kill(const std::shared_ptr<Greenlet>& greenlet, std::exception_ptr exception) {
    if (!exception) exception = std::make_exception_ptr(CoroutineExit());
    Hub& hub = get_hub();
    hub.schedule_call_local(0, [greenlet, exception] { greenlet->throw_(exception); });
    // The throw is queued before sleep queues its own wake-up. The loop coroutine skips the yield,
    // because sleep would refuse it.
    if (current_greenlet() != hub.greenlet().get()) sleep(0);
}

void sleep(Seconds seconds) {
    Hub& hub = get_hub();
    refuse_mainloop(hub);
    std::weak_ptr<Greenlet> me = getcurrent();
    auto timer = hub.schedule_call_local(seconds, [me] {
        if (auto caller = me.lock()) caller->switch_();
    });
    // An exception may end the sleep early. If a 3-second limit breaks a sleep of 10, the leftover
    // timer would otherwise switch into whatever the caller is doing 7 seconds later.
    OnExit cancel{[&timer] { timer->cancel(); }};
    hub.switch_();
}

std::shared_ptr<HubTimer> exc_after(Seconds seconds, std::exception_ptr exception) {
    Hub& hub = get_hub();
    std::weak_ptr<Greenlet> me = getcurrent();
    // The throw comes from the loop itself; being a local call, it is dropped once the
    // caller has ended.
    return hub.schedule_call_local(seconds, [me, exception] {
        if (auto caller = me.lock(); caller && !caller->dead()) caller->throw_(exception);
    });
}

// The typed null matters: a plain nullptr would select the silent overload.
timeout::timeout(std::optional<Seconds> seconds) : timeout(seconds, std::exception_ptr()) {}

timeout::timeout(std::optional<Seconds> seconds, std::exception_ptr exception) {
    if (!seconds) {
        // Without a limit a timer object still exists, so timer() is not null, while exception_
        // stays null.
        timer_ = std::make_shared<FakeTimer>();
        return;
    }
    exception_ = exception ? std::move(exception) : std::make_exception_ptr(TimeoutError());
    arm(seconds);
}

timeout::timeout(std::optional<Seconds> seconds, Silent) {
    if (!seconds) {
        timer_ = std::make_shared<FakeTimer>();
        return;
    }
    silent_ = true;
    // A fresh object for each scope: swallows() compares identity, so a nested silent scope lets
    // an outer scope's exception pass.
    exception_ = std::make_exception_ptr(SilentException());
    arm(seconds);
}

// Dereferences without a check; the constructors return early on nullopt and set exception_ before
// calling this.
void timeout::arm(std::optional<Seconds> seconds) { timer_ = exc_after(*seconds, exception_); }

void timeout::cancel() {
    if (timer_) timer_->cancel();
}

Value with_timeout(Seconds seconds, const std::function<Value()>& function, std::optional<Value> timeout_value) {
    std::exception_ptr own = std::make_exception_ptr(TimeoutError());
    auto timer = exc_after(seconds, own);
    OnExit cancel{[&timer] { timer->cancel(); }};
    try {
        return function();
    } catch (...) {
        // Identity, not type, decides. With an outer limit of 1 second around this one of 5, the
        // outer TimeoutError is another object and is rethrown even when a timeout_value is given.
        if (timeout_value && std::current_exception() == own) return *timeout_value;
        throw;
    }
}

Value trampoline(int fd, bool read, bool write, std::optional<Seconds> seconds, std::exception_ptr timeout_exception) {
    Hub& hub = get_hub();
    refuse_mainloop(hub);
    std::weak_ptr<Greenlet> me = getcurrent();
    std::shared_ptr<HubTimer> timer;
    if (seconds) {
        std::exception_ptr exception = timeout_exception ? timeout_exception : std::make_exception_ptr(TimeoutError());
        timer = hub.schedule_call_local(*seconds, [me, exception] {
            if (auto caller = me.lock(); caller && !caller->dead()) caller->throw_(exception);
        });
    }
    auto resume = [me](Descriptor&) {
        if (auto caller = me.lock(); caller && !caller->dead()) caller->switch_();
    };
    auto lost = [me](Descriptor&, const std::optional<reactor::Failure>& reason) {
        auto caller = me.lock();
        if (!caller || caller->dead()) return;
        caller->throw_(reason ? reason->value() : std::make_exception_ptr(OSError::from_errno(EPIPE)));
    };
    // A direction not asked for gets a null callback, but lost is always passed, so losing the
    // descriptor wakes a reader or a writer alike.
    std::shared_ptr<Descriptor> descriptor =
        hub.add_descriptor(fd, read ? Descriptor::Ready(resume) : nullptr, write ? Descriptor::Ready(resume) : nullptr, lost);
    // Runs before the caller goes on, so neither the descriptor nor the timer can resume it in a
    // later, unrelated wait.
    OnExit done{[&] {
        hub.remove_descriptor(descriptor);
        if (timer) timer->cancel();
    }};
    return hub.switch_();
}

}  // namespace corvane::green
