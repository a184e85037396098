// Starting calls in green threads of the reactor thread from any thread, the commands of the
// green command loops, and workers whose outcome a green thread collects.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "foundation/errors.h"
#include "foundation/object.h"
#include "foundation/value.h"
#include "green/coros.h"
#include "green/core.h"

namespace corvane::threading {

// Starts the function in a new green thread of the reactor thread and returns at once. From
// the reactor thread the green thread starts at a later turn of the hub; from any other
// thread (also before the reactor runs) the start itself goes through the reactor's
// cross-thread queue, in order. An error that escapes the function is logged by the hub.
void call_in_green_thread(std::function<void()> function);
// The same, returning at once a one-shot green event that receives the function's result or
// the exception it raised. Only green threads of the reactor thread may wait on it.
std::shared_ptr<green::event> call_in_waitable_green_thread(std::function<Value()> function);

// Wraps a function so that every call of it starts it in a new green thread.
template <class... Args>
std::function<void(Args...)> run_in_green_thread(std::function<void(Args...)> function) {
    return [function = std::move(function)](Args... args) {
        call_in_green_thread([function, ... args = std::move(args)]() mutable { function(std::move(args)...); });
    };
}

// Wraps a function so that every call of it starts it in a new green thread and returns an
// event for its outcome.
template <class R, class... Args>
std::function<std::shared_ptr<green::event>(Args...)> run_in_waitable_green_thread(std::function<R(Args...)> function) {
    return [function = std::move(function)](Args... args) {
        return call_in_waitable_green_thread([function, ... args = std::move(args)]() mutable -> Value {
            if constexpr (std::is_void_v<R>) {
                function(std::move(args)...);
                return Value();
            } else {
                return Value(function(std::move(args)...));
            }
        });
    };
}

// Thrown into a command loop's green thread to abandon the command at hand; the loop
// catches it and goes on with its queue.
class InterruptCommand : public Exception {
public:
    InterruptCommand() = default;
    const char* type_name() const noexcept override { return "InterruptCommand"; }
};

// A named command for a green command loop, which calls its CH_<name> handler and completes
// it with the result or the exception.
//
// Components that make commands keep their own defaults per command name, under a tag of
// their own: Command::register_defaults("registration", "register", {{"refresh_interval",
// Value()}}), then Command("register", {...}, {.component = "registration"}).
class Command : public Object {
public:
    using Clock = std::chrono::system_clock;

    struct Options {
        // The component whose defaults apply; none by default.
        std::string component;
        // A new event unless given.
        std::shared_ptr<green::event> event;
        // Now (UTC) unless given.
        std::optional<Clock::time_point> timestamp;
    };

    // The attributes given override the component's defaults for the name.
    explicit Command(std::string name, Map attributes = {}, Options options = {});

    // Replaces the component's defaults for the command name.
    static void register_defaults(const std::string& component, const std::string& name, Map attributes);

    const std::string& name() const { return name_; }
    const std::shared_ptr<green::event>& event() const { return event_; }
    // When it was made, in UTC.
    Clock::time_point timestamp() const { return timestamp_; }

    bool has(const std::string& attribute) const { return attributes_.contains(attribute); }
    // AttributeError "'Command' object has no attribute %r" when absent.
    const Value& get(const std::string& attribute) const;
    template <class T>
    T get(const std::string& attribute) const {
        return get(attribute).as<T>();
    }
    void set(const std::string& attribute, Value value) { attributes_.insert_or_assign(attribute, std::move(value)); }
    const Map& attributes() const { return attributes_; }

    // Completes it: an exception (a Value holding one) reaches the waiters as that exception,
    // anything else (null included) as the result.
    void signal(Value result = {});
    void signal(std::exception_ptr exception);
    // Waits, in a green thread, for its completion: the result, or the exception raised.
    Value wait();

    std::string repr() const override;

private:
    std::string name_;
    std::shared_ptr<green::event> event_;
    Clock::time_point timestamp_;
    Map attributes_;
};

// Runs one function in a new green thread of the reactor thread and lets a green thread
// collect its outcome.
class Worker : public Object {
public:
    explicit Worker(std::function<Value()> function);

    // A started worker for the function and arguments.
    template <class F, class... Args>
    static std::shared_ptr<Worker> spawn(F&& function, Args&&... args) {
        auto worker = std::make_shared<Worker>(green::value_function(std::forward<F>(function), std::forward<Args>(args)...));
        worker->start();
        return worker;
    }

    // RuntimeError "worker has already been started"; "worker can only be started in the IO
    // thread" outside the reactor thread.
    void start();
    // The result, or the exception raised; RuntimeError "worker has not been started".
    Value wait();
    // The result, or the exception object (an ordinary error) as a value instead of raising
    // it; GreenletExit still propagates.
    Value wait_ex();
    bool started() const { return started_; }

private:
    std::function<Value()> function_;
    std::shared_ptr<green::event> event_;
    bool started_ = false;
};

}  // namespace corvane::threading
