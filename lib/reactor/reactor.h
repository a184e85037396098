// The networking reactor: the main loop of the reactor thread.
//
// One loop pass, in this order:
//   1. the calls handed over by other threads (callFromThread) that were queued when the
//      pass began, in the order handed over;
//   2. the delayed calls made since the last pass join the pending set (those that read as
//      cancelled are dropped); then every pending call whose due time has come runs, in
//      due-time order, equal due times in the order the calls were made, each checked for
//      cancellation just before it runs;
//   3. the wait for input and output, at most until the next due call (not at all when
//      something is already due), then the read-ready and write-ready callbacks of the
//      descriptors that became ready.
// A delayed call made while step 2 runs, even with no delay, joins the pending set only at
// the next pass, so it runs after the next wait for input and output. An exception that
// leaves a delayed call or a thread call is logged and the loop goes on; one that leaves a
// descriptor callback is logged under the descriptor's log prefix and the descriptor is
// then reported lost and dropped.
//
// The reactor waits for input and output with one Boost.Asio io_context. Every descriptor
// has one watcher, shared by its readers and writers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/object.h"
#include "reactor/deferred.h"
#include "reactor/errors.h"

namespace corvane::foundation {
class ThreadPool;
}

namespace corvane::reactor {

class Reactor;

// The reactor's time source, in seconds as a real number. The loop asks it how long a
// wait of so many reactor seconds lasts in real time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() = 0;
    // The real time that `seconds` of this clock take.
    virtual double real_interval(double seconds) { return seconds; }
    // A virtual clock does not wait: when nothing is ready, the loop moves it forward to the
    // next due call.
    virtual bool is_virtual() const { return false; }
    virtual void advance(double seconds) {}
};

// Monotonic real time.
class SystemClock final : public Clock {
public:
    double now() override;
};

// Real time running `rate` times faster, for tests of long timers.
class ScaledClock final : public Clock {
public:
    explicit ScaledClock(double rate);
    double now() override;
    double real_interval(double seconds) override { return seconds / rate_; }

private:
    double rate_;
    double origin_;
};

// Time that moves only when the loop has nothing else to do: each idle wait jumps to the
// next due call. Starts at `start`.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(double start = 0.0) : now_(start) {}
    double now() override { return now_.load(); }
    bool is_virtual() const override { return true; }
    void advance(double seconds) override { now_.store(now_.load() + seconds); }

private:
    std::atomic<double> now_;
};

// A call that runs once at its due time, in the reactor thread, unless cancelled first.
//
// Made by Reactor::callLater, or made elsewhere (a subclass) and handed to
// Reactor::schedule. cancel() and reset() of a call that already ran or was cancelled
// fail with AlreadyCalled and AlreadyCancelled; subclasses may relax that.
class DelayedCall : public Object {
public:
    DelayedCall(double due_time, std::function<void()> function);
    ~DelayedCall() override = default;

    // The due time, in reactor seconds.
    double getTime() const { return time_; }
    // Whether it is still to run: not run and not cancelled.
    bool active() const { return !called_ && !cancelled(); }
    bool called() const { return called_; }
    // Whether it reads as cancelled. The reactor reads this when the call joins the
    // pending set and again when it falls due; a subclass may add conditions.
    virtual bool cancelled() const { return cancelled_; }

    virtual void cancel();
    // A new due time `seconds` from now; it keeps its place among calls of equal due time.
    virtual void reset(double seconds);
    // Moves the due time by `seconds` (negative: earlier).
    virtual void delay(double seconds);

    // Sequence number given when first scheduled: the order among equal due times.
    std::uint64_t sequence() const { return sequence_; }
    Reactor* reactor() const { return reactor_; }

    std::string repr() const override;

protected:
    // Marks it cancelled and drops the function, without checks.
    void mark_cancelled();

private:
    friend class Reactor;
    void run();

    double time_;
    std::function<void()> function_;
    bool called_ = false;
    bool cancelled_ = false;
    std::uint64_t sequence_ = 0;
    std::uint64_t generation_ = 0;  // bumped by reset and delay: older pending entries are stale
    Reactor* reactor_ = nullptr;
};

// A descriptor the reactor watches for reading or writing.
//
// doRead and doWrite run when the descriptor is ready; a non-null result is the reason to
// drop it: the reactor removes it and calls connectionLost with that reason. An exception
// they throw is logged under logPrefix(), and the descriptor is reported lost with it.
class IDescriptor {
public:
    virtual ~IDescriptor() = default;
    virtual int fileno() const = 0;
    virtual void connectionLost(const Failure& reason) = 0;
    virtual std::string logPrefix() const { return "-"; }
};

class IReadDescriptor : public virtual IDescriptor {
public:
    virtual std::exception_ptr doRead() = 0;
};

class IWriteDescriptor : public virtual IDescriptor {
public:
    virtual std::exception_ptr doWrite() = 0;
};

class IReadWriteDescriptor : public IReadDescriptor, public IWriteDescriptor {};

// The phases of a system event ("startup", "shutdown").
enum class Phase { before, during, after };

class Reactor {
public:
    using Call = std::function<void()>;
    // A trigger may hand back a deferred: the next phase starts once every deferred of the
    // current phase has fired.
    using Trigger = std::function<std::optional<Deferred>()>;
    using TriggerId = std::uint64_t;

    // The reactor of the process, made on first use and never destroyed.
    static Reactor& global();

    // A reactor of its own (tests), with its own clock (system time by default).
    explicit Reactor(std::shared_ptr<Clock> clock = nullptr);
    ~Reactor();
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;

    // ---- time and delayed calls ----
    double seconds() const;
    Clock& clock() const { return *clock_; }
    // Runs the call after `delay` seconds. Negative delays count as 0.
    std::shared_ptr<DelayedCall> callLater(double delay, Call call);
    // Hands a delayed call made elsewhere to the list of new calls.
    void schedule(const std::shared_ptr<DelayedCall>& call);
    // The pending and new calls that are not cancelled, in no particular order.
    std::vector<std::shared_ptr<DelayedCall>> getDelayedCalls() const;

    // ---- other threads ----
    // Runs the call in the reactor thread at the start of a later pass, in the order handed
    // over. Safe from any thread; wakes the loop.
    void callFromThread(Call call);
    // Whether the calling thread runs this reactor's loop now. Before the loop runs, no
    // thread does.
    bool isInIOThread() const;
    // Interrupts a wait for input and output. Safe from any thread.
    void wakeUp();
    // Runs the call on the reactor's thread pool.
    void callInThread(Call call, std::string description = "<function>");
    // A deferred fired in the reactor thread with the function's result or failure, after
    // the function ran on the thread pool.
    Deferred deferToThread(std::function<Value()> function);
    // The first IPv4 address of the name (text), resolved on the thread pool; fails with
    // DNSLookupError.
    Deferred resolve(const std::string& name);

    // ---- descriptors ----
    void addReader(const std::shared_ptr<IReadDescriptor>& reader);
    void addWriter(const std::shared_ptr<IWriteDescriptor>& writer);
    // Removing one that is not registered does nothing.
    void removeReader(const IReadDescriptor* reader);
    void removeWriter(const IWriteDescriptor* writer);
    bool isReading(const IReadDescriptor* reader) const;
    bool isWriting(const IWriteDescriptor* writer) const;
    std::vector<std::shared_ptr<IReadDescriptor>> getReaders() const;
    std::vector<std::shared_ptr<IWriteDescriptor>> getWriters() const;
    // Removes every reader and writer and returns them.
    std::vector<std::shared_ptr<IDescriptor>> removeAll();

    // Keeps an object alive until released: open connections live until they are closed.
    void keep(std::shared_ptr<void> object);
    void release(const void* object);

    // ---- the loop ----
    // Fires "startup", runs the loop until stopped, fires the "shutdown" triggers on the way
    // out. ReactorAlreadyRunning when it runs already. It may run again after it returned.
    void run();
    // Asks the loop to fire "shutdown" and then end. ReactorNotRunning when it does not run.
    void stop();
    // Ends the loop after the current pass, without the shutdown triggers.
    void crash();
    // True from the start of run() until it returns.
    bool running() const { return running_.load(); }
    // Runs the call once the loop runs (at once when it runs already).
    void callWhenRunning(Call call);
    // One pass of the loop, waiting at most `timeout` seconds for input and output
    // (tests drive a reactor with it).
    void iterate(double timeout = 0.0);

    // ---- system events ----
    TriggerId addSystemEventTrigger(Phase phase, const std::string& event, Trigger trigger);
    TriggerId addSystemEventTrigger(Phase phase, const std::string& event, Call call);
    // ValueError when there is no such trigger.
    void removeSystemEventTrigger(TriggerId id);
    // Runs the event's before, during and after triggers, each phase once the deferreds of
    // the one before it have fired.
    void fireSystemEvent(const std::string& event);

private:
    struct Impl;
    friend class DelayedCall;

    std::shared_ptr<Clock> clock_;
    std::unique_ptr<Impl> impl_;
    std::atomic<bool> running_{false};
    std::atomic<std::thread::id> io_thread_{};
};

// Logs the failure through the reactor's logger ("corvane.reactor") as an error.
void log_failure(const Failure& failure, const std::string& message);

}  // namespace corvane::reactor
