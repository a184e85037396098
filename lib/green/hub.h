// The hub: the coroutine in which the reactor loop runs, and through which every green
// thread waits. A green thread that waits arranges a reactor callback that will switch back
// into it, then switches to the hub; the loop goes on and the callback resumes it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/object.h"
#include "green/errors.h"
#include "green/greenlet.h"
#include "reactor/reactor.h"

namespace corvane::green {

// A number of seconds as given: an integer prints as one ("-1"), a fraction as a real.
class Seconds {
public:
    template <class T, std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, int> = 0>
    Seconds(T value) : value_(static_cast<double>(value)), integral_(std::is_integral_v<T>) {}  // NOLINT
    template <class Rep, class Period>
    Seconds(std::chrono::duration<Rep, Period> duration)  // NOLINT
        : value_(std::chrono::duration<double>(duration).count()), integral_(false) {}

    double value() const { return value_; }
    std::string repr() const;

private:
    double value_;
    bool integral_;
};

// What the hub's delayed calls return: something that can be cancelled.
class HubTimer {
public:
    virtual ~HubTimer() = default;
    // Cancelling may be done any number of times, also after the call ran.
    virtual void cancel() = 0;
    virtual bool cancelled() const = 0;
    // Still to run.
    virtual bool pending() const = 0;
};

// A timer that stands for no timer.
class FakeTimer final : public HubTimer {
public:
    void cancel() override {}
    bool cancelled() const override { return false; }
    bool pending() const override { return false; }
};

// The registration of one wait on one descriptor.
class Descriptor : public virtual Object {
public:
    using Ready = std::function<void(Descriptor&)>;
    using Lost = std::function<void(Descriptor&, const std::optional<reactor::Failure>&)>;
    virtual int fileno() const = 0;
    // Set once the reactor reported the descriptor lost.
    bool disconnected = false;
};

class Timer;

// The operations every hub offers to the core.
class Hub : public Object {
public:
    explicit Hub(std::shared_ptr<Greenlet> loop) : loop_(std::move(loop)) {}

    // The loop coroutine.
    const std::shared_ptr<Greenlet>& greenlet() const { return loop_; }

    // Suspends the calling green thread and resumes the loop; returns what the green
    // thread is resumed with. AssertionError from the loop coroutine itself.
    virtual Value switch_();

    // A delayed call that runs in the loop coroutine (it must not wait). The local kind does
    // nothing when its creator (the running coroutine) has ended by then; the global kind
    // runs regardless. AssertionError "%s is not callable" and "%s is not greater than or
    // equal to 0 seconds".
    virtual std::shared_ptr<HubTimer> schedule_call_local(Seconds seconds, std::function<void()> function) = 0;
    virtual std::shared_ptr<HubTimer> schedule_call_global(Seconds seconds, std::function<void()> function) = 0;
    std::shared_ptr<HubTimer> schedule_call(Seconds seconds, std::function<void()> function) {
        return schedule_call_local(seconds, std::move(function));
    }

    // Registers one wait on the descriptor: the read callback when it is readable, the write
    // callback when writable, the error callback when it is lost (each optional).
    virtual std::shared_ptr<Descriptor> add_descriptor(int fd, Descriptor::Ready read, Descriptor::Ready write,
                                                       Descriptor::Lost error) = 0;
    virtual void remove_descriptor(const std::shared_ptr<Descriptor>& descriptor) = 0;
    // Tells the hub that the descriptor was closed.
    virtual void exc_descriptor(int fd) = 0;

    virtual void stop() = 0;
    virtual void abort() = 0;
    virtual bool running() const = 0;
    virtual std::size_t get_timers_count() const = 0;
    // Whether it runs on the networking reactor (green name lookups use the reactor then).
    virtual bool uses_twisted_reactor() const { return false; }

    // Timers made outside the hub (the generic hubs keep them in their timer list). The
    // reactor's hub uses the reactor's delayed calls instead and refuses them.
    virtual double add_timer(const std::shared_ptr<Timer>& timer);
    virtual void timer_finished(Timer& timer) {}
    virtual void timer_canceled(Timer& timer) {}

protected:
    // The checks every delayed call of a hub makes.
    static void check_call(Seconds seconds, const std::function<void()>& function);

private:
    std::shared_ptr<Greenlet> loop_;
};

// The hub of the reactor thread: the reactor's loop runs in the thread's main coroutine.
class BaseTwistedHub final : public Hub {
public:
    // RuntimeError "BaseTwistedHub hub can only be instantiated once" for a second one.
    BaseTwistedHub(std::shared_ptr<Greenlet> loop, reactor::Reactor& reactor);

    std::shared_ptr<HubTimer> schedule_call_local(Seconds seconds, std::function<void()> function) override;
    std::shared_ptr<HubTimer> schedule_call_global(Seconds seconds, std::function<void()> function) override;
    std::shared_ptr<Descriptor> add_descriptor(int fd, Descriptor::Ready read, Descriptor::Ready write,
                                               Descriptor::Lost error) override;
    void remove_descriptor(const std::shared_ptr<Descriptor>& descriptor) override;
    void exc_descriptor(int fd) override {}
    void stop() override { reactor_.stop(); }
    void abort() override { reactor_.crash(); }
    bool running() const override { return reactor_.running(); }
    std::size_t get_timers_count() const override { return reactor_.getDelayedCalls().size(); }
    bool uses_twisted_reactor() const override { return true; }

    std::vector<std::shared_ptr<reactor::IReadDescriptor>> get_readers() const { return reactor_.getReaders(); }
    std::vector<std::shared_ptr<reactor::IWriteDescriptor>> get_writers() const { return reactor_.getWriters(); }
    std::vector<std::shared_ptr<Descriptor>> get_excs() const { return {}; }

    reactor::Reactor& reactor() const { return reactor_; }

private:
    reactor::Reactor& reactor_;
};

// The kind of hub a thread makes on first use.
using HubKind = std::function<std::shared_ptr<Hub>()>;

// The calling thread's hub, made on first use from the selected kind.
Hub& get_hub();
// The calling thread's hub when it has one, else null.
Hub* find_hub();
// Selects the thread's hub kind (the default kind when none is given) and drops its hub.
void use_hub(HubKind kind = nullptr);
// Selects a kind registered under the name.
void use_hub(const std::string& name);
// Registers a kind under a name for use_hub.
void register_hub_kind(const std::string& name, HubKind kind);
// The kind registered as "default", else one that fails with RuntimeError: threads of
// this system get their hub from join_reactor.
HubKind get_default_hub();

// Binds a BaseTwistedHub to the calling thread and coroutine, which then runs the reactor:
// the reactor loop is the hub. RuntimeError "the current thread already has a hub".
BaseTwistedHub& join_reactor(reactor::Reactor& reactor = reactor::Reactor::global());

// The runtime's version.
inline constexpr const char* version = "0.3.0";

}  // namespace corvane::green
