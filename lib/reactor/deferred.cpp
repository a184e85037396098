/*
 * Runs a chain of callback and errback pairs over one outcome that is either a value or a failure.
 * Handles share one State: firing stores the value or failure, marks it called and runs the chain,
 * and pairs added later go through the same loop. Each step leaves behind the value or failure
 * from which the next pair starts.
 */
#include "reactor/deferred.h"

#include <deque>

#include "foundation/repr.h"
#include "reactor/errors.h"
#include "reactor/reactor.h"

namespace corvane::reactor {

Failure::Failure(std::exception_ptr value) : value_(std::move(value)) {
    if (!value_) throw AssertionError("a failure needs an exception");
}

std::string Failure::type_name() const { return exception_type_name(value_); }

std::string Failure::getErrorMessage() const { return exception_message(value_); }

std::string Failure::repr() const {
    std::string message = getErrorMessage();
    return "<Failure " + type_name() + (message.empty() ? "" : ": " + message) + ">";
}

struct Deferred::State {
    std::deque<std::pair<Callback, Errback>> chain;
    bool called = false;
    bool running = false;
    Value result;
    std::optional<Failure> failure;

    // Runs once the last handle is gone, when no errback can be added any more; a failure still
    // held then would vanish silently if it were not logged.
    ~State() {
        if (called && failure) log_failure(*failure, "Unhandled error in Deferred:");
    }
};

Deferred::Deferred() : state_(std::make_shared<State>()) {}

Deferred Deferred::succeed(Value result) {
    Deferred d;
    d.callback(std::move(result));
    return d;
}

Deferred Deferred::fail(Failure failure) {
    Deferred d;
    d.errback(std::move(failure));
    return d;
}

Deferred& Deferred::addCallbacks(Callback callback, Errback errback) {
    // Queued even when the deferred has already fired, which keeps the order of addition: a pair
    // added inside a callback waits behind those already in the queue.
    state_->chain.emplace_back(std::move(callback), std::move(errback));
    if (state_->called) run_callbacks();
    return *this;
}

Deferred& Deferred::addCallback(Callback callback) { return addCallbacks(std::move(callback), nullptr); }

Deferred& Deferred::addErrback(Errback errback) { return addCallbacks(nullptr, std::move(errback)); }

Deferred& Deferred::addBoth(Callback callback) {
    // Copies the callback before the next line moves it away; in the other order the lambda would
    // capture an empty function.
    Errback errback = [callback](const Failure& failure) { return callback(Value(failure.value())); };
    return addCallbacks(std::move(callback), std::move(errback));
}

void Deferred::callback(Value result) {
    if (state_->called) throw AlreadyCalledError("Deferred has already been fired");
    // Set before the chain runs, so a callback that fires the same deferred again gets
    // AlreadyCalledError.
    state_->called = true;
    state_->result = std::move(result);
    run_callbacks();
}

void Deferred::errback(Failure failure) {
    if (state_->called) throw AlreadyCalledError("Deferred has already been fired");
    state_->called = true;
    state_->failure = std::move(failure);
    run_callbacks();
}

bool Deferred::called() const { return state_->called; }

bool Deferred::failed() const { return state_->failure.has_value(); }

const Value& Deferred::result() const {
    if (!state_->called || state_->failure) throw AssertionError("Deferred holds no result");
    return state_->result;
}

const Failure& Deferred::failure() const {
    if (!state_->failure) throw AssertionError("Deferred holds no failure");
    return *state_->failure;
}

void Deferred::run_callbacks() {
    // Keeps the state alive while callbacks drop the last outside handle.
    std::shared_ptr<State> state = state_;
    if (state->running) return;  // the outer run picks up what was added
    state->running = true;
    while (!state->chain.empty()) {
        // Taken off the queue before it is called, since the callback may add pairs and so change
        // the deque.
        auto [callback, errback] = std::move(state->chain.front());
        state->chain.pop_front();
        try {
            if (state->failure) {
                // A pair with no handler for the current state is passed over and the state stays
                // as it is: after a failure, addCallback(f).addErrback(g) skips f and calls g.
                if (!errback) continue;
                // Cleared before the call, because an errback that returns has recovered; only a
                // throw stores a failure again.
                Failure failure = std::move(*state->failure);
                state->failure.reset();
                try {
                    state->result = errback(failure);
                } catch (...) {
                    state->failure = Failure::current();
                }
            } else {
                if (!callback) continue;
                state->result = callback(state->result);
            }
        } catch (...) {
            state->failure = Failure::current();
            state->result = Value();
        }
    }
    state->running = false;
}

}  // namespace corvane::reactor
