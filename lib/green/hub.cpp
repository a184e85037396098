/*
 * Gives each thread its own hub and implements the hub that runs on the reactor. The thread's hub
 * and the kind that makes it sit in a thread-local record, while kinds registered by name are
 * shared by all threads under a mutex. Delayed calls and descriptor waits become objects the
 * reactor holds, and their callbacks run from its loop. A green thread arranges such a callback
 * first and then calls switch_ to give control to the loop coroutine. Unless a kind was chosen or
 * registered as "default", join_reactor has to come before get_hub.
 */
#include "green/hub.h"

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

#include "foundation/format.h"
#include "foundation/repr.h"

namespace corvane::green {

std::string Seconds::repr() const {
    if (integral_) return std::to_string(static_cast<long long>(value_));
    return corvane::repr(value_);
}

Value Hub::switch_() {
    Greenlet* current = current_greenlet();
    // The loop runs the callbacks that resume waiting coroutines, so if it waited here nothing
    // could wake it.
    if (current == loop_.get()) throw AssertionError("Cannot switch from MAINLOOP to MAINLOOP");
    // A green thread that ends hands control back to the loop.
    if (current->parent() != loop_) {
        try {
            current->set_parent(loop_);
        } catch (const ValueError&) {
        }
    }
    return loop_->switch_();
}

double Hub::add_timer(const std::shared_ptr<Timer>&) {
    throw NotImplementedError(format("%s keeps no timers of its own", type_name()));
}

void Hub::check_call(Seconds seconds, const std::function<void()>& function) {
    if (!function) throw AssertionError(format("%s is not callable", "None"));
    double value = seconds.value();
    // The negated test also rejects NaN, for which value < 0 would be false. Infinity fails the
    // upper bound.
    if (!(value >= 0) || value > 9.2e18) {
        throw AssertionError(format("%s is not greater than or equal to 0 seconds", seconds.repr()));
    }
}

namespace {

// A reactor delayed call whose cancel may be repeated, also after it ran.
class GlobalCall : public reactor::DelayedCall, public HubTimer {
public:
    using reactor::DelayedCall::DelayedCall;
    void cancel() override {
        // The qualified call reads the call's own flag. The virtual one would answer true for a
        // LocalCall whose creator has ended, and the flag would then not be set.
        if (!reactor::DelayedCall::cancelled()) mark_cancelled();
    }
    bool cancelled() const override { return reactor::DelayedCall::cancelled(); }
    bool pending() const override { return active(); }
};

// A delayed call bound to the coroutine that made it: it reads as cancelled once that
// coroutine has ended, so the reactor drops it.
class LocalCall final : public GlobalCall {
public:
    LocalCall(double due, std::function<void()> function, std::weak_ptr<Greenlet> creator)
        : GlobalCall(due, std::move(function)), creator_(std::move(creator)) {}
    bool cancelled() const override { return creator_ended() || GlobalCall::cancelled(); }
    bool creator_ended() const {
        // Held weakly so that a pending timer does not keep its creator alive; a creator already
        // destroyed counts as ended.
        auto creator = creator_.lock();
        return !creator || creator->dead();
    }

private:
    std::weak_ptr<Greenlet> creator_;
};

// One wait of the hub on one descriptor, as the reactor sees it.
class SocketRWDescriptor final : public Descriptor, public reactor::IReadWriteDescriptor {
public:
    SocketRWDescriptor(reactor::Reactor& reactor, int fd, Ready read, Ready write, Lost error)
        : reactor_(reactor), fd_(fd), read_(std::move(read)), write_(std::move(write)), error_(std::move(error)) {}

    int fileno() const override { return fd_; }
    std::exception_ptr doRead() override {
        if (read_) read_(*this);
        return nullptr;
    }
    std::exception_ptr doWrite() override {
        if (write_) write_(*this);
        return nullptr;
    }
    void connectionLost(const reactor::Failure& reason) override {
        disconnected = true;
        if (error_) error_(*this, reason);
        reactor_.wakeUp();
    }
    std::string logPrefix() const override { return "BaseTwistedHub"; }
    std::string repr() const override { return format("<socket_rwdescriptor fileno=%d>", fd_); }

private:
    reactor::Reactor& reactor_;
    int fd_;
    Ready read_;
    Ready write_;
    Lost error_;
};

std::atomic<bool> twisted_hub_made{false};

struct HubRegistry {
    HubKind kind;
    std::shared_ptr<Hub> hub;
};

HubRegistry& registry() {
    thread_local HubRegistry r;
    return r;
}

std::mutex& kinds_mutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

std::map<std::string, HubKind>& named_kinds() {
    static auto* kinds = new std::map<std::string, HubKind>();
    return *kinds;
}

}  // namespace

BaseTwistedHub::BaseTwistedHub(std::shared_ptr<Greenlet> loop, reactor::Reactor& reactor)
    : Hub(std::move(loop)), reactor_(reactor) {
    // exchange tests and sets in one step, so two threads cannot both pass. Nothing clears the
    // flag, so destroying the hub does not allow another.
    if (twisted_hub_made.exchange(true)) throw RuntimeError(format("%s hub can only be instantiated once", "BaseTwistedHub"));
}

std::shared_ptr<HubTimer> BaseTwistedHub::schedule_call_local(Seconds seconds, std::function<void()> function) {
    check_call(seconds, function);
    // The guard is the last of the checks: the reactor already drops a call whose creator
    // ended, when it takes the call in and when it falls due.
    auto self = std::make_shared<std::weak_ptr<LocalCall>>();
    // The guard needs the call that will own it, so it reads it from a box filled in once the call
    // is made. The box is weak because a strong pointer would form a cycle of call and guard.
    auto guard = [self, function = std::move(function)] {
        auto call = self->lock();
        if (!call || call->creator_ended()) return;
        function();
    };
    // The due time is absolute: at clock 100.0 a delay of 2.5 gives 102.5.
    auto call = std::make_shared<LocalCall>(reactor_.seconds() + seconds.value(), std::move(guard), getcurrent());
    *self = call;
    reactor_.schedule(call);
    return call;
}

std::shared_ptr<HubTimer> BaseTwistedHub::schedule_call_global(Seconds seconds, std::function<void()> function) {
    check_call(seconds, function);
    auto call = std::make_shared<GlobalCall>(reactor_.seconds() + seconds.value(), std::move(function));
    reactor_.schedule(call);
    return call;
}

std::shared_ptr<Descriptor> BaseTwistedHub::add_descriptor(int fd, Descriptor::Ready read, Descriptor::Ready write,
                                                           Descriptor::Lost error) {
    // Noted before the moves below, after which the functions can no longer be tested.
    bool reads = static_cast<bool>(read), writes = static_cast<bool>(write);
    auto descriptor = std::make_shared<SocketRWDescriptor>(reactor_, fd, std::move(read), std::move(write), std::move(error));
    if (reads) reactor_.addReader(descriptor);
    if (writes) reactor_.addWriter(descriptor);
    return descriptor;
}

void BaseTwistedHub::remove_descriptor(const std::shared_ptr<Descriptor>& descriptor) {
    auto* registered = dynamic_cast<SocketRWDescriptor*>(descriptor.get());
    if (!registered) return;
    reactor_.removeReader(registered);
    reactor_.removeWriter(registered);
}

Hub& get_hub() {
    HubRegistry& r = registry();
    if (r.hub) return *r.hub;
    if (!r.kind) r.kind = get_default_hub();
    // If this throws, no hub is stored but the kind stays, so the next get_hub tries the same kind
    // again.
    r.hub = r.kind();
    return *r.hub;
}

Hub* find_hub() { return registry().hub.get(); }

void use_hub(HubKind kind) {
    HubRegistry& r = registry();
    // References from an earlier get_hub may dangle from here on, since the registry can hold the
    // last owner.
    r.hub = nullptr;
    r.kind = kind ? std::move(kind) : get_default_hub();
}

void use_hub(const std::string& name) {
    HubKind kind;
    {
        std::lock_guard lock(kinds_mutex());
        auto it = named_kinds().find(name);
        if (it == named_kinds().end()) throw KeyError(repr(name));
        // Copied out so that the lock is released before use_hub runs: an empty kind makes it call
        // get_default_hub, which takes the same mutex and would deadlock.
        kind = it->second;
    }
    use_hub(std::move(kind));
}

void register_hub_kind(const std::string& name, HubKind kind) {
    std::lock_guard lock(kinds_mutex());
    named_kinds()[name] = std::move(kind);
}

HubKind get_default_hub() {
    {
        std::lock_guard lock(kinds_mutex());
        auto it = named_kinds().find("default");
        if (it != named_kinds().end()) return it->second;
    }
    // The failure is put off: selecting this kind succeeds, and the first get_hub throws.
    return []() -> std::shared_ptr<Hub> {
        throw RuntimeError("this thread has no hub: green threads run in the reactor thread, which joins the reactor");
    };
}

BaseTwistedHub& join_reactor(reactor::Reactor& reactor) {
    HubRegistry& r = registry();
    if (r.hub) throw RuntimeError("the current thread already has a hub");
    // Made before the record is touched, so a throw for a second hub leaves the thread's registry
    // unchanged.
    auto hub = std::make_shared<BaseTwistedHub>(getcurrent(), reactor);
    r.kind = [&reactor] { return std::make_shared<BaseTwistedHub>(getcurrent(), reactor); };
    r.hub = hub;
    return *hub;
}

}  // namespace corvane::green
