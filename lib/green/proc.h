// Linkable green threads: a Source holds an outcome (a value or an exception) and delivers
// it to listeners through links; a Proc is a Source that runs a function in a green thread.
//
// A listener is told at the next loop pass after the source fires, the one linked last
// first: a green thread (a greenlet or a Proc) has LinkedCompleted, LinkedFailed or
// LinkedKilled thrown into it; anything with send and send_exception (an event, a queue)
// receives the value or the exception; a callable is called with the source.
//
// Sources and procs are always owned by a std::shared_ptr (Proc::create, make_shared).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "foundation/value.h"
#include "green/coros.h"
#include "green/core.h"
#include "green/errors.h"
#include "green/greenlet.h"

namespace corvane::green {

// A source a listener was linked to has fired; thrown into a linked green thread. `name` is
// the source's name. Like a kill, it is not an error: handlers of ordinary errors leave it
// alone; a green thread that must react to a linked end catches LinkedExited.
class LinkedExited : public Exit {
public:
    explicit LinkedExited(Value name = {}, std::optional<std::string> message = std::nullopt);
    const char* type_name() const noexcept override { return "LinkedExited"; }
    std::string message() const override { return message_; }
    const char* what() const noexcept { return message_.c_str(); }
    Value name;

protected:
    LinkedExited(Value name, std::string message, int) : name(std::move(name)), message_(std::move(message)) {}

private:
    std::string message_;
};

class LinkedCompleted : public LinkedExited {
public:
    explicit LinkedCompleted(Value name = {});
    const char* type_name() const noexcept override { return "LinkedCompleted"; }
};

// The source fired with an exception: `kind` names it, `value` is the exception itself.
class LinkedFailed : public LinkedExited {
public:
    LinkedFailed(Value name, std::string kind, std::exception_ptr value = nullptr);
    const char* type_name() const noexcept override { return "LinkedFailed"; }
    std::string kind;
    std::exception_ptr value;

protected:
    LinkedFailed(Value name, std::string kind, std::exception_ptr value, std::string message)
        : LinkedExited(std::move(name), std::move(message), 0), kind(std::move(kind)), value(std::move(value)) {}
};

// The source ended by an exit (a kill).
class LinkedKilled : public LinkedFailed {
public:
    LinkedKilled(Value name, std::string kind, std::exception_ptr value = nullptr);
    const char* type_name() const noexcept override { return "LinkedKilled"; }
};

class Source;
class Proc;

// Whoever is told when a source fires. Two listeners are the same when they stand for the
// same object; a callable listener is the same only as its copies.
class Listener {
public:
    Listener(std::shared_ptr<Greenlet> greenlet);              // NOLINT
    Listener(std::shared_ptr<Proc> proc);                      // NOLINT
    Listener(std::shared_ptr<Sendable> receiver);              // NOLINT
    Listener(std::function<void(Source&)> callable);           // NOLINT
    // The calling green thread.
    static Listener current() { return Listener(getcurrent()); }

    const void* key() const { return key_; }
    const std::shared_ptr<Greenlet>& greenlet() const { return greenlet_; }
    const std::shared_ptr<Proc>& proc() const { return proc_; }
    const std::shared_ptr<Sendable>& receiver() const { return receiver_; }
    const std::shared_ptr<std::function<void(Source&)>>& callable() const { return callable_; }

private:
    std::shared_ptr<Greenlet> greenlet_;
    std::shared_ptr<Proc> proc_;
    std::shared_ptr<Sendable> receiver_;
    std::shared_ptr<std::function<void(Source&)>> callable_;
    const void* key_ = nullptr;
};

// One registration of a listener; cancel drops the listener and makes the link do nothing.
class Link {
public:
    explicit Link(Listener listener) : listener_(std::move(listener)) {}
    virtual ~Link() = default;
    void cancel() { cancelled_ = true; }
    bool cancelled() const { return cancelled_; }
    const Listener& listener() const { return listener_; }
    void fire(Source& source);

    // Cancels the link when the scope ends.
    struct Scope {
        std::shared_ptr<Link> link;
        ~Scope() {
            if (link) link->cancel();
        }
    };

protected:
    virtual void deliver(Source& source) = 0;
    Listener listener_;

private:
    bool cancelled_ = false;
};

class LinkToGreenlet final : public Link {
public:
    using Link::Link;

protected:
    void deliver(Source& source) override;
};

class LinkToEvent final : public Link {
public:
    using Link::Link;

protected:
    void deliver(Source& source) override;
};

class LinkToCallable final : public Link {
public:
    using Link::Link;

protected:
    void deliver(Source& source) override;
};

// The exception of a fired source, as kind and value.
struct ExcInfo {
    std::string kind;  // empty when there is none
    std::exception_ptr value;
};

class Source : public Sendable {
public:
    explicit Source(Value name = {});

    bool ready() const { return fired_; }
    bool has_value() const { return fired_ && !exception_; }
    bool has_exception() const { return fired_ && exception_ != nullptr; }
    ExcInfo exc_info() const;
    const Value& value() const { return value_; }
    const std::exception_ptr& exception() const { return exception_; }

    // Links for both outcomes; the listener defaults to the calling green thread. When the
    // source has fired and the listener is the caller, the link fires at once in the caller.
    std::shared_ptr<Link> link(std::optional<Listener> listener = std::nullopt, std::shared_ptr<Link> link = nullptr);
    // Links for one outcome; null (and nothing registered) when the source fired with the other.
    std::shared_ptr<Link> link_value(std::optional<Listener> listener = std::nullopt, std::shared_ptr<Link> link = nullptr);
    std::shared_ptr<Link> link_exception(std::optional<Listener> listener = std::nullopt,
                                         std::shared_ptr<Link> link = nullptr);
    // Removes the listener's links (the calling green thread's by default).
    void unlink(std::optional<Listener> listener = std::nullopt);
    // The link kind for the listener.
    static std::shared_ptr<Link> getLink(const Listener& listener);

    // Fires it; AssertionError "%s has been fired already" when fired before.
    void send(Value value = {}, std::exception_ptr exception = nullptr) override;
    void send_exception(std::exception_ptr exception) override;

    // The value, or the exception raised in the caller; suspends until fired. With seconds,
    // TimeoutError (or the exception given) when it takes longer; with the exception null,
    // the limit is silent and the wait returns nothing.
    Value wait(std::optional<Seconds> seconds = std::nullopt);
    Value wait(std::optional<Seconds> seconds, std::exception_ptr exception);
    Value wait(std::optional<Seconds> seconds, std::nullptr_t);

    std::size_t value_links() const { return value_links_.size(); }
    std::size_t exception_links() const { return exception_links_.size(); }

    std::string repr() const override;

    Value name;

protected:
    // The parts of the text form after the class name.
    std::string describe() const;
    std::shared_ptr<Source> self_source();

private:
    using Links = std::vector<std::pair<const void*, std::shared_ptr<Link>>>;
    std::shared_ptr<Link> add_link(const Listener& listener, std::shared_ptr<Link> link, bool values, bool exceptions);
    void schedule_delivery(Links Source::*map);
    void deliver(Links snapshot, Links Source::*map);
    Value outcome() const;
    Value wait_unlimited();
    Value wait_limited(timeout& limit, bool silent, std::optional<Seconds> seconds);

    bool fired_ = false;
    Value value_;
    std::exception_ptr exception_;
    Links value_links_;
    Links exception_links_;
};

// A listener for one waiting green thread: it is switched into (or has the exception thrown
// into it) from the hub's loop.
class Waiter final : public Sendable {
public:
    // AssertionError unless called from the hub's loop.
    void send(Value value = {}, std::exception_ptr exception = nullptr) override;
    // AssertionError when somebody waits already, or from the hub's loop.
    Value wait();

private:
    std::shared_ptr<Greenlet> waiting_;
};

// Wraps a receiver so that send hands it the pair (tag, value); exceptions pass unchanged.
class decorate_send final : public Sendable {
public:
    decorate_send(std::shared_ptr<Sendable> target, Value tag) : target_(std::move(target)), tag_(std::move(tag)) {}
    void send(Value value = {}, std::exception_ptr exception = nullptr) override;
    void send_exception(std::exception_ptr exception) override { target_->send_exception(std::move(exception)); }
    std::string repr() const override;

private:
    std::shared_ptr<Sendable> target_;
    Value tag_;
};

// A green thread whose outcome is its function's result or the exception that ended it.
class Proc : public Source {
public:
    explicit Proc(Value name = {}) : Source(std::move(name)) {}
    // An unrun proc.
    static std::shared_ptr<Proc> create(Value name = {});
    // A proc running the function (with the arguments) from the next loop pass. A function
    // that returns nothing gives a null value.
    template <class F, class... Args>
    static std::shared_ptr<Proc> spawn(F&& function, Args&&... args) {
        auto proc = create();
        proc->run(value_function(std::forward<F>(function), std::forward<Args>(args)...));
        return proc;
    }
    template <class F, class... Args>
    static std::shared_ptr<Proc> spawn_named(Value name, F&& function, Args&&... args) {
        auto proc = create(std::move(name));
        proc->run(value_function(std::forward<F>(function), std::forward<Args>(args)...));
        return proc;
    }

    // Starts it; AssertionError "'run' can only be called once per instance".
    void run(std::function<Value()> function);
    // Fired, or its green thread has ended.
    bool dead() const;
    // Running: not fired, and its green thread started and not ended.
    bool truth() const override;
    // Raises the exception (ProcExit by default) in it at the next loop pass, then yields once
    // unless called from the hub's loop; nothing when it is dead.
    void kill(std::exception_ptr exception = nullptr);
    // Raises it at once; for delayed calls of the hub. Nothing when it is dead.
    void throw_(std::exception_ptr exception = nullptr);
    const std::shared_ptr<Greenlet>& greenlet() const { return greenlet_; }

    std::string repr() const override;

private:
    std::shared_ptr<Greenlet> greenlet_;
};

// A raw green thread whose parent is the hub's loop, started at the next loop pass.
std::shared_ptr<Greenlet> spawn_greenlet(std::function<void()> function);

// spawn, then link (both outcomes, or one) with the calling green thread as listener.
template <class F, class... Args>
std::shared_ptr<Proc> spawn_link(F&& function, Args&&... args) {
    auto proc = Proc::spawn(std::forward<F>(function), std::forward<Args>(args)...);
    proc->link();
    return proc;
}
template <class F, class... Args>
std::shared_ptr<Proc> spawn_link_value(F&& function, Args&&... args) {
    auto proc = Proc::spawn(std::forward<F>(function), std::forward<Args>(args)...);
    proc->link_value();
    return proc;
}
template <class F, class... Args>
std::shared_ptr<Proc> spawn_link_exception(F&& function, Args&&... args) {
    auto proc = Proc::spawn(std::forward<F>(function), std::forward<Args>(args)...);
    proc->link_exception();
    return proc;
}

// Waits for every proc and returns their results in the order given. The first failure is
// raised at once unless trapped (its place stays null); a proc ended by GreenletExit (a
// kill) is raised whatever trap_errors says.
List waitall(const std::vector<std::shared_ptr<Proc>>& procs, bool trap_errors = false,
             std::shared_ptr<queue> results = nullptr);

// Raises the exception (ProcExit by default) in every live proc at the next loop pass; with
// `wait`, yields once so that they have handled it.
void killall(const std::vector<std::shared_ptr<Proc>>& procs, std::exception_ptr exception = nullptr, bool wait = false);
void killall(const std::vector<std::shared_ptr<Greenlet>>& greenlets, std::exception_ptr exception = nullptr, bool wait = false);

// The function's result, or the exception as a value when it raised one of the kinds.
template <class... Errors, class F>
Value trap_errors(F&& function) {
    try {
        return Value(function());
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        if ((... || exception_is<Errors>(error))) return Value(error);
        throw;
    }
}

// A callable doing what trap_errors does on each call.
template <class... Errors>
std::function<Value()> wrap_errors(std::function<Value()> function) {
    return [function = std::move(function)] { return trap_errors<Errors...>(function); };
}

// A set of running procs that forgets each one when it fires.
class RunningProcSet {
public:
    explicit RunningProcSet(const std::vector<std::shared_ptr<Proc>>& procs = {});
    std::size_t size() const { return procs_->size(); }
    bool contains(const std::shared_ptr<Proc>& proc) const;
    // Whether some proc of the set runs in that green thread.
    bool contains(const std::shared_ptr<Greenlet>& greenlet) const;
    void add(const std::shared_ptr<Proc>& proc);
    template <class F, class... Args>
    std::shared_ptr<Proc> spawn(F&& function, Args&&... args) {
        auto proc = Proc::spawn(std::forward<F>(function), std::forward<Args>(args)...);
        add(proc);
        return proc;
    }
    // Waits until the set is empty, procs added meanwhile included.
    void waitall(bool trap_errors = true);
    void killall(std::exception_ptr exception = nullptr, bool wait = false);
    std::vector<std::shared_ptr<Proc>> procs() const { return *procs_; }

private:
    std::shared_ptr<std::vector<std::shared_ptr<Proc>>> procs_;
};

// Places for at most `limit` procs at a time.
class Pool {
public:
    explicit Pool(int limit) : sem_(std::make_shared<Semaphore>(limit)) {}
    // An unrun proc holding a place until it fires; suspends while every place is taken.
    std::shared_ptr<Proc> allocate();
    int free_places() const { return sem_->counter(); }

private:
    std::shared_ptr<Semaphore> sem_;
};

}  // namespace corvane::green
