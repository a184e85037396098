// Deferred results: a value that arrives later, with a chain of callbacks for success
// and errbacks for failure.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/value.h"

namespace corvane::reactor {

// An exception travelling as a value: the failure of a deferred result, the reason a
// connection ended. Holds any thrown object, exits of green threads included.
class Failure {
public:
    // The exception being handled.
    static Failure current() { return Failure(std::current_exception()); }
    template <class E>
    static Failure make(E exception) {
        return Failure(std::make_exception_ptr(std::move(exception)));
    }

    // AssertionError when the pointer is null.
    explicit Failure(std::exception_ptr value);

    const std::exception_ptr& value() const { return value_; }
    [[noreturn]] void raise() const { std::rethrow_exception(value_); }

    // Whether the exception is of kind E (or derived from it).
    template <class E>
    bool check() const {
        try {
            std::rethrow_exception(value_);
        } catch (const E&) {
            return true;
        } catch (...) {
            return false;
        }
    }
    // The address of the exception when it is of kind E, else null.
    template <class E>
    const E* get() const {
        try {
            std::rethrow_exception(value_);
        } catch (const E& e) {
            return &e;
        } catch (...) {
            return nullptr;
        }
    }

    // The kind as messages name it ("ConnectionRefusedError").
    std::string type_name() const;
    // The exception's message.
    std::string getErrorMessage() const;
    // "<Failure ConnectionDone: Connection was closed cleanly.>"
    std::string repr() const;

    friend bool operator==(const Failure& a, const Failure& b) { return a.value_ == b.value_; }

private:
    std::exception_ptr value_;
};

// A result that is not there yet. A handle: copies share the one result and chain.
//
// Callbacks take the current result and return the next; errbacks take the failure and
// return a value to recover, or throw (f.raise() passes the failure on unchanged). Whatever
// a callback or errback throws becomes the failure passed down the chain. Callbacks added
// after the result arrived run at once, in the caller. A deferred whose chain ends in a
// failure logs it as unhandled when its last handle goes away.
//
// Deferreds belong to the reactor thread; other threads fire them through callFromThread.
class Deferred {
public:
    using Callback = std::function<Value(const Value&)>;
    using Errback = std::function<Value(const Failure&)>;

    Deferred();

    static Deferred succeed(Value result);
    static Deferred fail(Failure failure);

    Deferred& addCallbacks(Callback callback, Errback errback);
    Deferred& addCallback(Callback callback);
    Deferred& addErrback(Errback errback);
    // The same function on both paths; it gets the failure as a Value holding its exception.
    Deferred& addBoth(Callback callback);

    // Fire with a value; AlreadyCalledError when fired before.
    void callback(Value result);
    // Fire with a failure; AlreadyCalledError when fired before.
    void errback(Failure failure);
    // Fire with the exception being handled.
    void errback() { errback(Failure::current()); }

    // Whether it was fired.
    bool called() const;
    // Whether the chain currently holds a failure (only meaningful once called).
    bool failed() const;
    // The current result of the chain; AssertionError while not called or when failed.
    const Value& result() const;
    // The current failure of the chain; AssertionError unless failed.
    const Failure& failure() const;

    // Whether two handles share one result.
    friend bool operator==(const Deferred& a, const Deferred& b) { return a.state_ == b.state_; }

private:
    struct State;
    explicit Deferred(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void run_callbacks();

    std::shared_ptr<State> state_;
};

}  // namespace corvane::reactor
