/*
 * Runs an event loop on top of Boost.Asio that serves delayed calls, calls from other threads,
 * descriptors and system events. Each pass first runs the thread calls and the delayed calls that
 * are due, then works out how long it may sleep, waits for descriptors and dispatches those that
 * are ready. Asio handlers only queue readiness; the descriptors' own methods run afterwards, from
 * process_ready. Other threads enter through callFromThread, whose queue is locked, while the
 * timer and descriptor tables have no lock and belong to the reactor thread. The loop ends when
 * the crash flag is set, which the last phase of the shutdown event does.
 */
#include "reactor/reactor.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "foundation/format.h"
#include "foundation/log.h"
#include "foundation/threadpool.h"

namespace corvane::reactor {

namespace asio = boost::asio;

namespace {

log::Logger& logger() { return log::get_logger("corvane.reactor"); }

// Uses the steady clock, so changes to the system's wall time neither fire delayed calls early nor
// hold them back.
double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void log_failure(const Failure& failure, const std::string& message) {
    logger().exception_with(failure.value(), message);
}

// ---- clocks ----

double SystemClock::now() { return monotonic_seconds(); }

ScaledClock::ScaledClock(double rate) : rate_(rate), origin_(monotonic_seconds()) {
    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    if (!(rate > 0)) throw ValueError("the rate of a scaled clock must be greater than 0");
}

// Only the time since construction is scaled: with a rate of 10, two real seconds after the start
// the clock reads origin_ + 20.
double ScaledClock::now() { return origin_ + (monotonic_seconds() - origin_) * rate_; }

// ---- delayed calls ----

DelayedCall::DelayedCall(double due_time, std::function<void()> function)
    : time_(due_time), function_(std::move(function)) {}

void DelayedCall::cancel() {
    if (cancelled_) throw AlreadyCancelled();
    if (called_) throw AlreadyCalled();
    mark_cancelled();
}

// Drops the function at once, which frees whatever it captured. The heap entry stays where it is
// and is skipped when it reaches the top.
void DelayedCall::mark_cancelled() {
    cancelled_ = true;
    function_ = nullptr;
}

// Counts the new time from now, whereas delay counts from the old due time. An entry in the middle
// of the heap can't be moved cheaply, so a higher generation makes the old one stale and schedule
// queues the call afresh. A call due at 10 and reset at 4 by 20 leaves a dead entry at 10 and runs
// at 24.
void DelayedCall::reset(double seconds) {
    if (cancelled_) throw AlreadyCancelled();
    if (called_) throw AlreadyCalled();
    if (!reactor_) throw AssertionError("a delayed call must be scheduled before it is reset");
    time_ = reactor_->seconds() + seconds;
    ++generation_;
    reactor_->schedule(std::dynamic_pointer_cast<DelayedCall>(shared_from_this()));
}

void DelayedCall::delay(double seconds) {
    if (cancelled_) throw AlreadyCancelled();
    if (called_) throw AlreadyCalled();
    if (!reactor_) throw AssertionError("a delayed call must be scheduled before it is delayed");
    // Added to the due time, not to the present: a call due at 10 and delayed by 5 is due at 15,
    // whatever the time is now.
    time_ += seconds;
    ++generation_;
    reactor_->schedule(std::dynamic_pointer_cast<DelayedCall>(shared_from_this()));
}

void DelayedCall::run() {
    // Set before the function runs, so a call that tries to cancel or reset itself gets
    // AlreadyCalled.
    called_ = true;
    // Moved to a local, so the captures are freed when the function returns or throws, even if
    // someone still holds the DelayedCall.
    std::function<void()> function = std::move(function_);
    function_ = nullptr;
    if (function) function();
}

std::string DelayedCall::repr() const {
    std::string state = called_ ? " called" : cancelled() ? " cancelled" : "";
    return format("<DelayedCall at 0x%x due=%s%s>", reinterpret_cast<std::uintptr_t>(this), time_, state);
}

// ---- the reactor's state ----

namespace {

enum class Role { read, write };

// The state of one descriptor number, shared by all its readers and writers because asio gets the
// number only once. The waiting flags keep at most one wait open in each direction; assigned tells
// whether asio holds the number at present.
struct Watcher {
    Watcher(asio::io_context& io, int fd) : fd(fd), descriptor(io) {}
    int fd;
    asio::posix::stream_descriptor descriptor;
    std::vector<std::shared_ptr<IReadDescriptor>> readers;
    std::vector<std::shared_ptr<IWriteDescriptor>> writers;
    bool read_waiting = false;
    bool write_waiting = false;
    bool assigned = false;
};

// A finished wait, queued until process_ready. It owns its watcher, so a watcher retired in the
// meantime can still be compared with the one in the map.
struct Readiness {
    std::shared_ptr<Watcher> watcher;
    Role role;
    boost::system::error_code error;
};

// A heap entry with the due time and generation copied at insertion. The copies keep the heap
// order valid when the call is moved later, and a generation that no longer matches marks the
// entry as stale.
struct Pending {
    double time;
    std::uint64_t sequence;
    std::uint64_t generation;
    std::shared_ptr<DelayedCall> call;
};

// Orders the heap so that the earliest (time, sequence) is on top.
struct Later {
    bool operator()(const Pending& a, const Pending& b) const {
        // The standard heap functions keep the greatest element on top, so the comparison is
        // reversed. Entries due at 3 and 5 put 3 on top, and at equal times the call scheduled
        // first wins.
        if (a.time != b.time) return a.time > b.time;
        return a.sequence > b.sequence;
    }
};

struct TriggerEntry {
    Reactor::TriggerId id;
    std::string event;
    Phase phase;
    Reactor::Trigger trigger;
};

template <class T>
bool contains(const std::vector<std::shared_ptr<T>>& list, const T* item) {
    return std::any_of(list.begin(), list.end(), [item](auto& p) { return p.get() == item; });
}

// Removes the first match only, which is enough because addReader and addWriter refuse duplicates.
template <class T>
bool erase_item(std::vector<std::shared_ptr<T>>& list, const T* item) {
    auto it = std::find_if(list.begin(), list.end(), [item](auto& p) { return p.get() == item; });
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

}  // namespace

// The loop's working state. Apart from thread_calls, wake_pending and the pool, which other
// threads may reach, its members are used without a lock.
struct Reactor::Impl {
    explicit Impl(Reactor& owner) : owner(owner), work(asio::make_work_guard(io)) {}

    Reactor& owner;
    // The work guard and the watchers refer to it and are declared after it, so they are destroyed
    // first.
    asio::io_context io;
    // Without the guard, an io_context with no waits open would count as out of work and stop, and
    // run_one would return at once instead of sleeping.
    asio::executor_work_guard<asio::io_context::executor_type> work;

    // Calls scheduled since the last pass. They enter the heap only at the start of the next one,
    // so a call that keeps scheduling itself with delay 0 can't keep the loop from its
    // descriptors.
    std::vector<std::shared_ptr<DelayedCall>> new_calls;
    std::vector<Pending> pending;  // a heap under Later
    std::uint64_t next_sequence = 0;

    std::mutex thread_mutex;
    std::deque<Call> thread_calls;
    // Whether a wake-up has been posted since the queue was last drained; it limits a burst of
    // thread calls to one post.
    std::atomic<bool> wake_pending{false};

    std::map<int, std::shared_ptr<Watcher>> watchers;
    std::vector<Readiness> ready;

    std::unordered_map<const void*, std::shared_ptr<void>> kept;

    std::vector<TriggerEntry> triggers;
    TriggerId next_trigger = 1;
    bool stopping = false;
    bool crashed = false;

    std::once_flag pool_once;
    std::unique_ptr<foundation::ThreadPool> pool;

    // ---- delayed calls ----
    void run_until_current() {
        std::deque<Call> calls;
        {
            std::lock_guard lock(thread_mutex);
            // Swapped out so that the calls run without the mutex held: one that uses
            // callFromThread does not deadlock, and what it adds waits for the next pass.
            calls.swap(thread_calls);
            // Cleared under the same lock as the swap. A call queued after this point finds the
            // flag down and posts a new wake-up, so it can't be left waiting in a sleeping loop.
            wake_pending.store(false);
        }
        for (auto& call : calls) {
            try {
                call();
            } catch (...) {
                log_failure(Failure::current(), "Unhandled error in a call from another thread:");
            }
        }
        insert_new_calls();
        // Read once for the whole pass, so calls that fall due while others run wait for the next
        // pass.
        double now = owner.seconds();
        while (!pending.empty() && pending.front().time <= now) {
            std::pop_heap(pending.begin(), pending.end(), Later());
            Pending entry = std::move(pending.back());
            pending.pop_back();
            DelayedCall& call = *entry.call;
            // Skips entries outdated by reset or delay, cancelled calls, and the second entry of a
            // call that was queued twice before it reached the heap.
            if (entry.generation != call.generation_ || call.called() || call.cancelled()) continue;
            try {
                call.run();
            } catch (...) {
                log_failure(Failure::current(), format("Unhandled error in delayed call %s:", call.repr()));
            }
        }
    }

    void insert_new_calls() {
        std::vector<std::shared_ptr<DelayedCall>> calls;
        calls.swap(new_calls);
        for (auto& call : calls) {
            if (call->called() || call->cancelled()) continue;
            pending.push_back(Pending{call->getTime(), call->sequence_, call->generation_, call});
            std::push_heap(pending.begin(), pending.end(), Later());
        }
    }

    // Clears dead entries off the top so that timeout() does not wake the loop for a cancelled or
    // moved call. Dead entries further down stay until they rise.
    void drop_stale_top() {
        while (!pending.empty()) {
            const Pending& top = pending.front();
            if (top.generation == top.call->generation_ && top.call->active()) return;
            std::pop_heap(pending.begin(), pending.end(), Later());
            pending.pop_back();
        }
    }

    // How long the loop may sleep, in the clock's seconds; nullopt means until something happens.
    // With the earliest call due at 12.5 and the time at 10 it gives 2.5, and an overdue call
    // gives 0.
    std::optional<double> timeout() {
        {
            std::lock_guard lock(thread_mutex);
            if (!thread_calls.empty()) return 0.0;
        }
        std::optional<double> earliest;
        // Calls scheduled during this pass are not in the heap yet and have to be looked at
        // separately, or the loop would sleep past them.
        for (auto& call : new_calls) {
            if (!call->active()) continue;
            if (!earliest || call->getTime() < *earliest) earliest = call->getTime();
        }
        drop_stale_top();
        if (!pending.empty() && (!earliest || pending.front().time < *earliest)) earliest = pending.front().time;
        if (!earliest) return std::nullopt;
        return std::max(0.0, *earliest - owner.seconds());
    }

    // ---- descriptors ----
    std::shared_ptr<Watcher> watcher_for(int fd) {
        auto& slot = watchers[fd];
        if (!slot) slot = std::make_shared<Watcher>(io, fd);
        return slot;
    }

    // Starts the waits the watcher's registrations need. A descriptor the system refuses
    // to watch is reported as ready with the error.
    void arm(const std::shared_ptr<Watcher>& watcher) {
        if (!watcher->assigned) {
            boost::system::error_code error;
            watcher->descriptor.assign(watcher->fd, error);
            if (error) {
                // One entry is enough whatever its role, because process_ready disconnects the
                // readers and writers alike on an error.
                if (!watcher->readers.empty()) ready.push_back(Readiness{watcher, Role::read, error});
                else ready.push_back(Readiness{watcher, Role::write, error});
                return;
            }
            watcher->assigned = true;
        }
        if (!watcher->readers.empty() && !watcher->read_waiting) {
            watcher->read_waiting = true;
            watcher->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                           [this, watcher](const boost::system::error_code& error) {
                                               // A wait fires once. Lowering the flag lets arm
                                               // start the next one after the event has been
                                               // dispatched.
                                               watcher->read_waiting = false;
                                               // An aborted wait comes from retiring the watcher,
                                               // when no one is registered to be told.
                                               if (error != asio::error::operation_aborted)
                                                   ready.push_back(Readiness{watcher, Role::read, error});
                                           });
        }
        if (!watcher->writers.empty() && !watcher->write_waiting) {
            watcher->write_waiting = true;
            watcher->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                           [this, watcher](const boost::system::error_code& error) {
                                               watcher->write_waiting = false;
                                               if (error != asio::error::operation_aborted)
                                                   ready.push_back(Readiness{watcher, Role::write, error});
                                           });
        }
    }

    // Forgets the watcher once nothing is registered on its descriptor; the descriptor
    // itself stays open (its owner closes it).
    void retire_if_idle(const std::shared_ptr<Watcher>& watcher) {
        if (!watcher->readers.empty() || !watcher->writers.empty()) return;
        if (watcher->assigned) {
            boost::system::error_code ignored;
            watcher->descriptor.cancel(ignored);
            // Takes the descriptor back from asio, whose destructor would otherwise close it while
            // its owner still uses it.
            watcher->descriptor.release();
            watcher->assigned = false;
        }
        auto it = watchers.find(watcher->fd);
        // The number may already belong to a newer watcher, which must not be erased in place of
        // this one.
        if (it != watchers.end() && it->second == watcher) watchers.erase(it);
    }

    // An object may implement both interfaces, so both registrations are tried; removing one that
    // is not there does nothing.
    void remove_descriptor(IDescriptor* descriptor) {
        if (auto* reader = dynamic_cast<IReadDescriptor*>(descriptor)) owner.removeReader(reader);
        if (auto* writer = dynamic_cast<IWriteDescriptor*>(descriptor)) owner.removeWriter(writer);
    }

    // Unregisters before it calls connectionLost, so the descriptor can close its number there
    // with no wait left on it. The caller must hold its own reference, since the removal drops the
    // watcher's.
    void disconnect(const std::shared_ptr<IDescriptor>& descriptor, std::exception_ptr reason) {
        remove_descriptor(descriptor.get());
        try {
            descriptor->connectionLost(Failure(std::move(reason)));
        } catch (...) {
            log_failure(Failure::current(), format("Unhandled error in %s connectionLost:", descriptor->logPrefix()));
        }
    }

    // Runs one read or write step. A null result keeps the descriptor registered and anything else
    // is the reason to disconnect it; an exception is logged and then used as the reason.
    template <class D, class Step>
    void dispatch(const std::shared_ptr<D>& descriptor, Step step) {
        std::exception_ptr reason;
        try {
            reason = step(*descriptor);
        } catch (...) {
            reason = std::current_exception();
            log_failure(Failure(reason), format("Unhandled error in %s:", descriptor->logPrefix()));
        }
        if (reason) disconnect(descriptor, std::move(reason));
    }

    void process_ready() {
        std::vector<Readiness> batch;
        // Taken as a batch, so readiness queued by the steps below is left for the next call.
        batch.swap(ready);
        for (auto& event : batch) {
            auto& watcher = event.watcher;
            if (event.error) {
                auto reason = std::make_exception_ptr(OSError(event.error.value(), event.error.message()));
                // Built from the current lists, so when both waits of one watcher fail, the second
                // event finds them emptied by the first. An object that both reads and writes is
                // entered once and gets a single connectionLost.
                std::vector<std::shared_ptr<IDescriptor>> lost;
                for (auto& r : watcher->readers) lost.push_back(r);
                for (auto& w : watcher->writers) {
                    if (std::none_of(lost.begin(), lost.end(), [&](auto& d) { return d.get() == w.get(); }))
                        lost.push_back(w);
                }
                for (auto& descriptor : lost) disconnect(descriptor, reason);
                continue;
            }
            if (event.role == Role::read) {
                // A copy, because a step may add or remove readers while the loop goes through
                // them. It also keeps each reader alive during its own step.
                auto readers = watcher->readers;
                for (auto& reader : readers) {
                    if (!contains(watcher->readers, reader.get())) continue;  // removed meanwhile
                    dispatch(reader, [](IReadDescriptor& d) { return d.doRead(); });
                }
            } else {
                auto writers = watcher->writers;
                for (auto& writer : writers) {
                    if (!contains(watcher->writers, writer.get())) continue;
                    dispatch(writer, [](IWriteDescriptor& d) { return d.doWrite(); });
                }
            }
        }
        // Waits for what is still registered start again for the next pass.
        for (auto& event : batch) {
            // Watchers retired or replaced during the batch are left alone; arming one would give
            // asio a descriptor that has no user any more.
            auto it = watchers.find(event.watcher->fd);
            if (it != watchers.end() && it->second == event.watcher) arm(event.watcher);
        }
    }

    // Sleeps for at most the given time in one of three ways, then dispatches what became ready.
    // Zero only polls, a virtual clock polls and jumps, and a real clock blocks in asio. With no
    // timeout even a virtual clock blocks, as there is no due time to jump to.
    void wait_for_io(std::optional<double> timeout) {
        if (timeout && *timeout <= 0) {
            io.poll();
        } else if (timeout && owner.clock().is_virtual()) {
            std::size_t handled = io.poll();
            bool calls_waiting;
            {
                std::lock_guard lock(thread_mutex);
                calls_waiting = !thread_calls.empty();
            }
            // Time moves only when the poll found nothing to do, so pending work is handled at the
            // old time. With the next call due in 30 seconds, the clock then jumps by 30 without a
            // wait.
            if (handled == 0 && ready.empty() && !calls_waiting) owner.clock().advance(*timeout);
        } else {
            if (timeout) {
                double real = owner.clock().real_interval(*timeout);
                // Round up, so that the wait never ends just before the call falls due.
                auto wait = std::chrono::microseconds(static_cast<std::int64_t>(std::ceil(real * 1e6)));
                io.run_one_for(wait);
            } else {
                io.run_one();
            }
            // run_one ends after a single handler; polling collects the others that are ready, so
            // that they are dispatched in the same batch.
            io.poll();
        }
        process_ready();
    }

    // ---- system events ----
    void run_phase(const std::string& event, Phase phase, std::function<void()> next) {
        // Copied first, since a trigger may add or remove triggers while it runs.
        std::vector<Trigger> due;
        for (auto& t : triggers) {
            if (t.event == event && t.phase == phase) due.push_back(t.trigger);
        }
        // Starts at 1 for the loop itself, so that deferreds which have already fired can't start
        // the next phase before the last trigger was called. Two waiting deferreds bring it to 3,
        // the final finish() to 2, and their firing to 0.
        auto remaining = std::make_shared<int>(1);
        auto finish = [remaining, next] {
            if (--*remaining == 0) next();
        };
        for (auto& trigger : due) {
            std::optional<Deferred> deferred;
            try {
                deferred = trigger();
            } catch (...) {
                log_failure(Failure::current(), "Unhandled error in a system event trigger:");
            }
            if (deferred) {
                // Raised before the callback is added, because on a fired deferred addBoth calls
                // finish() at once.
                ++*remaining;
                deferred->addBoth([finish](const Value& v) {
                    finish();
                    return v;
                });
                // A failed trigger deferred is reported, not left to the next phase.
                deferred->addErrback([](const Failure& failure) {
                    log_failure(failure, "A system event trigger failed:");
                    return Value();
                });
            }
        }
        finish();
    }

    // Creates the pool on first use. callInThread may be called from several threads at the same
    // time, and call_once lets only one of them build it.
    foundation::ThreadPool& thread_pool() {
        std::call_once(pool_once, [this] {
            pool = std::make_unique<foundation::ThreadPool>("reactor", 0, 10);
            pool->start();
        });
        return *pool;
    }
};

// ---- the reactor ----

Reactor& Reactor::global() {
    static Reactor* reactor = new Reactor();  // never destroyed: the process ends with _exit
    return *reactor;
}

Reactor::Reactor(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()), impl_(std::make_unique<Impl>(*this)) {}

Reactor::~Reactor() {
    // Pool threads reach impl_ through callFromThread, so the pool is stopped while impl_ still
    // exists.
    if (impl_->pool) impl_->pool->stop();
    for (auto& [fd, watcher] : impl_->watchers) {
        // Given back rather than closed, since the descriptors belong to their owners.
        if (watcher->assigned) watcher->descriptor.release();
    }
}

double Reactor::seconds() const { return clock_->now(); }

std::shared_ptr<DelayedCall> Reactor::callLater(double delay, Call call) {
    // A negative delay counts as 0, so such a call is due at once and takes its turn by sequence.
    auto delayed = std::make_shared<DelayedCall>(seconds() + std::max(0.0, delay), std::move(call));
    schedule(delayed);
    return delayed;
}

void Reactor::schedule(const std::shared_ptr<DelayedCall>& call) {
    // Only the first scheduling hands out a number. A call that is reset keeps its own and at
    // equal times still goes before calls made after it.
    if (!call->reactor_) {
        call->reactor_ = this;
        call->sequence_ = impl_->next_sequence++;
    }
    impl_->new_calls.push_back(call);
}

std::vector<std::shared_ptr<DelayedCall>> Reactor::getDelayedCalls() const {
    std::vector<std::shared_ptr<DelayedCall>> out;
    auto add = [&out](const std::shared_ptr<DelayedCall>& call) {
        if (!call->active()) return;
        // A call reset before it reached the heap is in new_calls twice, and is listed once.
        if (std::find(out.begin(), out.end(), call) == out.end()) out.push_back(call);
    };
    for (auto& entry : impl_->pending) {
        if (entry.generation == entry.call->generation_) add(entry.call);
    }
    for (auto& call : impl_->new_calls) add(call);
    return out;
}

void Reactor::callFromThread(Call call) {
    {
        std::lock_guard lock(impl_->thread_mutex);
        impl_->thread_calls.push_back(std::move(call));
    }
    // Comes after the push: a wake-up sent first could be used up by a pass that finds the queue
    // still empty.
    wakeUp();
}

// run() records the thread; iterate() does not.
bool Reactor::isInIOThread() const { return io_thread_.load() == std::this_thread::get_id(); }

void Reactor::wakeUp() {
    if (impl_->wake_pending.exchange(true)) return;
    // The empty handler is there only to make a blocked run_one return.
    asio::post(impl_->io, [] {});
}

void Reactor::callInThread(Call call, std::string description) {
    impl_->thread_pool().run(std::move(call), std::move(description));
}

// Runs the function in the pool and carries its result or exception back through callFromThread,
// so the deferred fires, and its callbacks run, in the reactor thread. It therefore fires only
// while the loop is turning.
Deferred Reactor::deferToThread(std::function<Value()> function) {
    Deferred deferred;
    callInThread([this, deferred, function = std::move(function)]() mutable {
        std::optional<Value> result;
        std::exception_ptr error;
        try {
            result = function();
        } catch (...) {
            error = std::current_exception();
        }
        callFromThread([deferred, result = std::move(result), error]() mutable {
            if (error) deferred.errback(Failure(error));
            else deferred.callback(std::move(*result));
        });
    });
    return deferred;
}

// Gives the IPv4 address of a name as text. A numeric address comes back in a deferred that has
// already fired; other names go to the pool, because getaddrinfo blocks. Only the first address
// found is used.
Deferred Reactor::resolve(const std::string& name) {
    in_addr numeric{};
    if (::inet_pton(AF_INET, name.c_str(), &numeric) == 1) return Deferred::succeed(Value(name));
    return deferToThread([name]() -> Value {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
        if (status != 0 || !found) {
            // Thrown in the pool thread; deferToThread turns it into the failure of the deferred.
            throw DNSLookupError(format("address %r not found: %s", name, ::gai_strerror(status)));
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
        ::freeaddrinfo(found);
        return Value(std::string(text));
    });
}

// Adding a reader twice has no effect. A second reader on the same number joins the existing
// watcher, and arm starts a wait only where none is open.
void Reactor::addReader(const std::shared_ptr<IReadDescriptor>& reader) {
    auto watcher = impl_->watcher_for(reader->fileno());
    if (contains(watcher->readers, reader.get())) return;
    watcher->readers.push_back(reader);
    impl_->arm(watcher);
}

void Reactor::addWriter(const std::shared_ptr<IWriteDescriptor>& writer) {
    auto watcher = impl_->watcher_for(writer->fileno());
    if (contains(watcher->writers, writer.get())) return;
    watcher->writers.push_back(writer);
    impl_->arm(watcher);
}

// Searches the lists instead of asking fileno(), so removal works even if the reader's number has
// changed since it was added.
void Reactor::removeReader(const IReadDescriptor* reader) {
    for (auto& [fd, watcher] : impl_->watchers) {
        if (erase_item(watcher->readers, reader)) {
            // Keeps the watcher alive, because retire_if_idle may erase the map entry that the
            // loop variable refers to. For the same reason the method returns instead of going on
            // with the loop.
            auto keep = watcher;
            impl_->retire_if_idle(keep);
            return;
        }
    }
}

void Reactor::removeWriter(const IWriteDescriptor* writer) {
    for (auto& [fd, watcher] : impl_->watchers) {
        if (erase_item(watcher->writers, writer)) {
            auto keep = watcher;
            impl_->retire_if_idle(keep);
            return;
        }
    }
}

bool Reactor::isReading(const IReadDescriptor* reader) const {
    auto it = impl_->watchers.find(reader->fileno());
    return it != impl_->watchers.end() && contains(it->second->readers, reader);
}

bool Reactor::isWriting(const IWriteDescriptor* writer) const {
    auto it = impl_->watchers.find(writer->fileno());
    return it != impl_->watchers.end() && contains(it->second->writers, writer);
}

std::vector<std::shared_ptr<IReadDescriptor>> Reactor::getReaders() const {
    std::vector<std::shared_ptr<IReadDescriptor>> out;
    for (auto& [fd, watcher] : impl_->watchers) out.insert(out.end(), watcher->readers.begin(), watcher->readers.end());
    return out;
}

std::vector<std::shared_ptr<IWriteDescriptor>> Reactor::getWriters() const {
    std::vector<std::shared_ptr<IWriteDescriptor>> out;
    for (auto& [fd, watcher] : impl_->watchers) out.insert(out.end(), watcher->writers.begin(), watcher->writers.end());
    return out;
}

std::vector<std::shared_ptr<IDescriptor>> Reactor::removeAll() {
    std::vector<std::shared_ptr<IDescriptor>> out;
    // Works on a copy of the map, since retire_if_idle erases from the original.
    auto watchers = impl_->watchers;
    for (auto& [fd, watcher] : watchers) {
        for (auto& r : watcher->readers) out.push_back(r);
        // An object that both reads and writes is returned once. None of them gets connectionLost
        // from here; that is left to the caller.
        for (auto& w : watcher->writers) {
            if (std::none_of(out.begin(), out.end(), [&](auto& d) { return d.get() == w.get(); })) out.push_back(w);
        }
        watcher->readers.clear();
        watcher->writers.clear();
        impl_->retire_if_idle(watcher);
    }
    return out;
}

void Reactor::keep(std::shared_ptr<void> object) {
    // Read before the move empties the pointer. Keeping the same object again replaces its entry,
    // so one release lets it go.
    const void* key = object.get();
    impl_->kept[key] = std::move(object);
}

void Reactor::release(const void* object) {
    auto it = impl_->kept.find(object);
    if (it == impl_->kept.end()) return;
    auto held = std::move(it->second);  // destroyed after the map is consistent again
    impl_->kept.erase(it);
}

// Runs the loop in the calling thread until crash() or the end of a shutdown event. The flags are
// cleared on a normal end and on an exception alike, so the reactor can be run again.
void Reactor::run() {
    if (running_.load()) throw ReactorAlreadyRunning("The reactor is already running.");
    io_thread_.store(std::this_thread::get_id());
    running_.store(true);
    // A crash asked before the loop ran ends it after its first pass.
    auto finished = [this] {
        running_.store(false);
        impl_->stopping = false;
        impl_->crashed = false;
    };
    try {
        // Fired with running_ already set, so callWhenRunning inside a startup trigger calls at
        // once. The loop does not wait for deferreds from these triggers, as it may have to turn
        // for them to fire.
        fireSystemEvent("startup");
        while (true) {
            impl_->run_until_current();
            // Checked before the wait as well, or a crash asked for by a call would first sit
            // through the sleep.
            if (impl_->crashed) break;
            impl_->wait_for_io(impl_->timeout());
            if (impl_->crashed) break;
        }
    } catch (...) {
        finished();
        throw;
    }
    finished();
}

void Reactor::stop() {
    if (!running_.load() || impl_->stopping) throw ReactorNotRunning("Can't stop a reactor that isn't running.");
    impl_->stopping = true;
    // Shutdown starts from the loop and not inside the caller, who gets to finish first. The loop
    // goes on turning until the event's last phase calls crash(), which lets deferreds from the
    // shutdown triggers fire.
    callLater(0, [this] { fireSystemEvent("shutdown"); });
    wakeUp();
}

// Ends the loop after the current step without firing the shutdown event.
void Reactor::crash() {
    impl_->crashed = true;
    wakeUp();
}

void Reactor::callWhenRunning(Call call) {
    if (running_.load()) {
        call();
        return;
    }
    // Not running yet: the call waits for the last phase of startup, behind the before and during
    // triggers.
    addSystemEventTrigger(Phase::after, "startup", std::move(call));
}

// Does one pass by hand and sleeps no longer than the timeout: with a call due in 5 seconds and a
// timeout of 0.1 it waits 0.1. Calls that fall due during the wait run in the next pass.
void Reactor::iterate(double timeout) {
    impl_->run_until_current();
    std::optional<double> due = impl_->timeout();
    impl_->wait_for_io(due ? std::min(*due, timeout) : timeout);
}

Reactor::TriggerId Reactor::addSystemEventTrigger(Phase phase, const std::string& event, Trigger trigger) {
    TriggerId id = impl_->next_trigger++;
    impl_->triggers.push_back(TriggerEntry{id, event, phase, std::move(trigger)});
    return id;
}

Reactor::TriggerId Reactor::addSystemEventTrigger(Phase phase, const std::string& event, Call call) {
    // Wrapped to return no deferred, so the phase does not wait for anything beyond the call
    // itself.
    return addSystemEventTrigger(phase, event, Trigger([call = std::move(call)]() -> std::optional<Deferred> {
                                     call();
                                     return std::nullopt;
                                 }));
}

void Reactor::removeSystemEventTrigger(TriggerId id) {
    auto& triggers = impl_->triggers;
    auto it = std::find_if(triggers.begin(), triggers.end(), [id](auto& t) { return t.id == id; });
    if (it == triggers.end()) throw ValueError(format("no system event trigger %d", id));
    triggers.erase(it);
}

// Chains the three phases, each started by the one before when it is done. If a trigger returned a
// pending deferred, the rest runs after this method has returned, which is why the lambdas hold
// copies of event and shutdown.
void Reactor::fireSystemEvent(const std::string& event) {
    bool shutdown = event == "shutdown";
    impl_->run_phase(event, Phase::before, [this, event, shutdown] {
        impl_->run_phase(event, Phase::during, [this, event, shutdown] {
            impl_->run_phase(event, Phase::after, [this, shutdown] {
                if (shutdown) crash();
            });
        });
    });
}

}  // namespace corvane::reactor
