// The core operations of green threads: start, kill, sleep, time limits and waits on
// descriptors. All of them belong to the reactor thread. The waiting ones need a green
// thread as caller; spawn, kill and the call_after kinds may also be called from reactor
// callbacks (the loop coroutine).
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "green/errors.h"
#include "green/greenlet.h"
#include "green/hub.h"

namespace corvane::green {

namespace detail {
std::shared_ptr<Greenlet> spawn_function(std::function<void()> function);
std::shared_ptr<HubTimer> call_after(Seconds seconds, std::function<void()> function, bool local);

template <class F, class... Args>
std::function<void()> bind_call(F&& function, Args&&... args) {
    return [function = std::forward<F>(function), ... args = std::forward<Args>(args)]() mutable {
        std::invoke(function, args...);
    };
}

enum class Role { read, write, error };
struct Ready {
    Role role;
    int fd;
};
// Waits until the first of the descriptors is ready in one of its roles; nullopt on time-out.
std::optional<Ready> select_descriptors(const std::map<int, std::vector<Role>>& wanted, std::optional<Seconds> seconds);
}  // namespace detail

// The function bound to its arguments, giving its result as a Value (null for a function
// without result).
template <class F, class... Args>
std::function<Value()> value_function(F&& function, Args&&... args) {
    return [function = std::forward<F>(function), ... args = std::forward<Args>(args)]() mutable -> Value {
        if constexpr (std::is_void_v<std::invoke_result_t<F&, Args&...>>) {
            std::invoke(function, args...);
            return Value();
        } else {
            return Value(std::invoke(function, args...));
        }
    };
}

// A new green thread that calls the function with the arguments from the next loop pass;
// returns at once. Its result is dropped; an error that leaves it is logged by the reactor,
// an exit ends it quietly.
template <class F, class... Args>
std::shared_ptr<Greenlet> spawn(F&& function, Args&&... args) {
    return detail::spawn_function(detail::bind_call(std::forward<F>(function), std::forward<Args>(args)...));
}

// Raises the exception (CoroutineExit by default) in the green thread at the next loop
// pass. From a green thread it yields once, so the target has handled it when kill returns.
// The throw is bound to the killer: when the killer ends first, it never happens.
void kill(const std::shared_ptr<Greenlet>& greenlet, std::exception_ptr exception = nullptr);

// Suspends the calling green thread for at least that long; 0 lets every green thread that
// is already due run first.
void sleep(Seconds seconds = 0);

// After the delay, runs the function in a new green thread of its own (it may wait), even
// when the caller has ended meanwhile; returns the timer.
template <class F, class... Args>
std::shared_ptr<HubTimer> call_after_global(Seconds seconds, F&& function, Args&&... args) {
    return detail::call_after(seconds, detail::bind_call(std::forward<F>(function), std::forward<Args>(args)...), false);
}
// The same, but nothing runs when the caller has ended by then.
template <class F, class... Args>
std::shared_ptr<HubTimer> call_after_local(Seconds seconds, F&& function, Args&&... args) {
    return detail::call_after(seconds, detail::bind_call(std::forward<F>(function), std::forward<Args>(args)...), true);
}
template <class F, class... Args>
std::shared_ptr<HubTimer> call_after(Seconds seconds, F&& function, Args&&... args) {
    return call_after_local(seconds, std::forward<F>(function), std::forward<Args>(args)...);
}

// After the delay, raises the exception in the calling green thread at its wait, unless it
// has ended; cancelling the timer disarms it.
std::shared_ptr<HubTimer> exc_after(Seconds seconds, std::exception_ptr exception);

// A scope that bounds the time its block may take, acting at the block's waits.
//
//     green::timeout limit(30);                     // TimeoutError after 30 seconds
//     green::timeout limit(5, make_exception_ptr(E())); // that exception instead
//     green::timeout limit(std::nullopt);            // no limit
//     green::timeout limit(1, nullptr);              // silent: see run_silently
//
// Leaving the scope disarms it. The silent form ends the block early without an error; it
// needs the block as a function: `bool completed = timeout::run_silently(1, [&] { ... })`.
class timeout {
public:
    struct Silent {};
    static constexpr Silent silent{};

    explicit timeout(std::optional<Seconds> seconds);
    // A null exception means TimeoutError.
    timeout(std::optional<Seconds> seconds, std::exception_ptr exception);
    timeout(std::optional<Seconds> seconds, Silent);
    // A single null throw argument: the silent form.
    timeout(std::optional<Seconds> seconds, std::nullptr_t) : timeout(seconds, silent) {}
    ~timeout() { cancel(); }
    timeout(const timeout&) = delete;
    timeout& operator=(const timeout&) = delete;

    // Disarms the limit (the timer's cancel).
    void cancel();
    const std::shared_ptr<HubTimer>& timer() const { return timer_; }
    // The exception the limit throws (null without a limit).
    const std::exception_ptr& exception() const { return exception_; }
    // Whether the exception is this silent scope's own, which ends the block quietly.
    bool swallows(const std::exception_ptr& error) const { return silent_ && error && error == exception_; }

    // Runs the block under a silent limit: false when the limit ended it early.
    template <class F>
    static bool run_silently(std::optional<Seconds> seconds, F&& block) {
        timeout limit(seconds, silent);
        try {
            block();
            return true;
        } catch (...) {
            if (limit.swallows(std::current_exception())) return false;
            throw;
        }
    }

private:
    void arm(std::optional<Seconds> seconds);

    std::exception_ptr exception_;
    std::shared_ptr<HubTimer> timer_;
    bool silent_ = false;
};

// Calls the function under a time limit; when its own TimeoutError ends it and a
// timeout_value is given, returns that value instead.
Value with_timeout(Seconds seconds, const std::function<Value()>& function,
                   std::optional<Value> timeout_value = std::nullopt);

// Suspends the caller until the descriptor is ready for reading and/or writing. With
// seconds, the time-out exception (TimeoutError by default) is raised after that long. A
// descriptor lost meanwhile raises its reason, or OSError errno 32 "Broken pipe".
Value trampoline(int fd, bool read, bool write, std::optional<Seconds> seconds = std::nullopt,
                 std::exception_ptr timeout_exception = nullptr);

// Throws the exception into the coroutine when one is given, else switches to it with the
// result; returns what the switch returns.
inline Value switch_(const std::shared_ptr<Greenlet>& greenlet, Value result = {}, std::exception_ptr exception = nullptr) {
    return exception ? greenlet->throw_(std::move(exception)) : greenlet->switch_(std::move(result));
}

// The descriptor number of an object that has one (fileno()), or the number itself.
template <class T>
int get_fileno(const T& object) {
    if constexpr (std::is_integral_v<T>) {
        return static_cast<int>(object);
    } else if constexpr (requires { object.fileno(); }) {
        return object.fileno();
    } else if constexpr (requires { object->fileno(); }) {
        return object->fileno();
    } else {
        static_assert(sizeof(T) == 0, "get_fileno needs a descriptor number or an object with fileno()");
        return -1;
    }
}

// trampoline on an object that has a descriptor number.
template <class T, std::enable_if_t<!std::is_integral_v<T>, int> = 0>
Value trampoline(const T& descriptor, bool read, bool write, std::optional<Seconds> seconds = std::nullopt,
                 std::exception_ptr timeout_exception = nullptr) {
    return trampoline(get_fileno(descriptor), read, write, seconds, std::move(timeout_exception));
}

template <class T>
struct SelectResult {
    std::vector<T> read, write, error;
};

// Suspends the caller until the first object is ready in its role (readable, writable,
// lost); returns that one object alone. Empty lists after the time-out.
template <class T>
SelectResult<T> select(const std::vector<T>& read, const std::vector<T>& write, const std::vector<T>& error,
                       std::optional<Seconds> seconds = std::nullopt) {
    std::map<int, std::vector<detail::Role>> wanted;
    std::map<std::pair<int, detail::Role>, const T*> objects;  // the last object of a number and role
    auto add = [&](const std::vector<T>& list, detail::Role role) {
        for (auto& object : list) {
            int fd = get_fileno(object);
            auto& roles = wanted[fd];
            if (std::find(roles.begin(), roles.end(), role) == roles.end()) roles.push_back(role);
            objects[{fd, role}] = &object;
        }
    };
    add(read, detail::Role::read);
    add(write, detail::Role::write);
    add(error, detail::Role::error);
    SelectResult<T> result;
    std::optional<detail::Ready> ready = detail::select_descriptors(wanted, seconds);
    if (!ready) return result;
    const T& object = *objects.at({ready->fd, ready->role});
    switch (ready->role) {
    case detail::Role::read: result.read.push_back(object); break;
    case detail::Role::write: result.write.push_back(object); break;
    case detail::Role::error: result.error.push_back(object); break;
    }
    return result;
}

}  // namespace corvane::green
