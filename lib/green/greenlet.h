// Stackful coroutines of one OS thread, over Boost.Context fibers.
//
// A greenlet runs its function on a stack of its own (guarded, fixed size) when first
// switched to. Switching hands a value (or an exception to raise) to the target, which
// resumes where it last switched away; the switch returns what the greenlet is resumed
// with later. When the function returns, the parent is resumed with the result; when it
// ends by GreenletExit (or a kind derived from it), the parent is resumed with the
// exception as a plain value; any other exception is raised in the parent where it waits. Exceptions never unwind across a stack switch: they are caught at the entry of the
// greenlet, kept, and raised again on the other side.
//
// A greenlet that has started and not ended stays alive (its thread keeps it) until it ends,
// whoever else holds it. Each OS thread has a main greenlet, the thread's own stack.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <boost/context/fiber.hpp>

#include "foundation/errors.h"
#include "foundation/object.h"
#include "foundation/value.h"

namespace corvane::green {

struct ThreadGreenlets;
class Greenlet;
std::shared_ptr<Greenlet> getcurrent();

class Greenlet final : public Object {
public:
    using Function = std::function<Value()>;

    // The stack size of every greenlet: libxml2 and GnuTLS run on these stacks.
    static constexpr std::size_t kStackSize = 256 * 1024;

    // A greenlet of the calling thread that will run `function` at its first switch. Its
    // parent is `parent`, or the current greenlet when none is given.
    static std::shared_ptr<Greenlet> create(Function function, std::shared_ptr<Greenlet> parent = nullptr);
    ~Greenlet() override;

    // Switches into it with a value: the first switch starts the function, later ones make
    // its pending switch return the value. Returns the value this greenlet is resumed with;
    // raises what is thrown into it. Switching to a greenlet that has ended goes to its
    // parent instead.
    Value switch_(Value value = {});
    // Raises the exception in it where it waits; in one that has not started, before its
    // function runs (the function then never runs).
    Value throw_(std::exception_ptr exception);

    bool started() const { return started_; }
    bool dead() const { return dead_; }
    // Started and not ended.
    bool active() const { return started_ && !dead_; }
    bool is_main() const { return main_; }
    bool truth() const override { return active(); }

    const std::shared_ptr<Greenlet>& parent() const { return parent_; }
    // ValueError "cyclic parent chain" when the greenlet would become its own ancestor;
    // ValueError "parent cannot be on a different thread" across OS threads.
    void set_parent(std::shared_ptr<Greenlet> parent);

    std::string repr() const override;

private:
    friend struct ThreadGreenlets;
    friend std::shared_ptr<Greenlet> getcurrent();
    struct Payload {
        Value value;
        std::exception_ptr error;
    };
    struct EhState {
        void* caught = nullptr;
        unsigned int uncaught = 0;
    };

    Greenlet(Function function, std::shared_ptr<Greenlet> parent, ThreadGreenlets* thread, bool main);
    static Value switch_into(Greenlet* target, Value&& value, std::exception_ptr&& error);
    static void put(Payload& slot, Value&& value, std::exception_ptr&& error);
    void start();
    boost::context::fiber run(boost::context::fiber&& caller);
    void landed(boost::context::fiber&& from);
    Greenlet* live_parent() const;

    Function function_;
    std::shared_ptr<Greenlet> parent_;
    std::weak_ptr<Greenlet> self_;
    ThreadGreenlets* thread_;
    boost::context::fiber fiber_;  // this greenlet's context while it is suspended
    EhState eh_;                   // the C++ runtime's record of exceptions being handled here
    void* stack_bottom_ = nullptr;
    std::size_t stack_size_ = 0;
    void* fake_stack_ = nullptr;  // AddressSanitizer's shadow frames while switched away
    bool main_;
    bool started_ = false;
    bool dead_ = false;
};

// The running greenlet of the calling thread (its main greenlet outside any other).
std::shared_ptr<Greenlet> getcurrent();
// The same without taking a reference, for checks on hot paths.
Greenlet* current_greenlet();

}  // namespace corvane::green
