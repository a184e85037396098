/*
 * Lets coroutines wait for, link to and kill one another's work. A Source fires once, with a value
 * or an exception, and a snapshot of the matching links is then delivered from the hub's loop.
 * Waiting on one links a Waiter to it and switches to the hub, and delivery switches back. A Proc
 * is a Source that its own green thread fires with what its function returns or throws, and the
 * group functions and the pool are built from links to procs. Starts, kills and deliveries are
 * scheduled on the hub, so they need a thread that has one or can make one.
 */
#include "green/proc.h"

#include <algorithm>

#include "foundation/format.h"
#include "foundation/repr.h"

namespace corvane::green {

namespace {


std::exception_ptr proc_exit(std::exception_ptr exception) {
    return exception ? exception : std::make_exception_ptr(ProcExit());
}

bool in_hub_loop() { return current_greenlet() == get_hub().greenlet().get(); }

std::string identity(const void* object) { return format("0x%x", reinterpret_cast<std::uintptr_t>(object)); }

}  // namespace

// ---- exceptions ----

LinkedExited::LinkedExited(Value name, std::optional<std::string> message)
    : name(name), message_(message ? *message : format("%r exited", name)) {}

LinkedCompleted::LinkedCompleted(Value name)
    : LinkedExited(name, format("%r completed successfully", name), 0) {}

LinkedFailed::LinkedFailed(Value name, std::string kind, std::exception_ptr value)
    : LinkedFailed(name, kind, std::move(value), format("%r failed with %s", name, kind)) {}

LinkedKilled::LinkedKilled(Value name, std::string kind, std::exception_ptr value)
    : LinkedFailed(name, kind, std::move(value), format("%r was killed with %s", name, kind)) {}

// ---- listeners and links ----

Listener::Listener(std::shared_ptr<Greenlet> greenlet) : greenlet_(std::move(greenlet)), key_(greenlet_.get()) {}

// The key is the address of the object held, so two Listeners made for one proc stand for the same
// link.
Listener::Listener(std::shared_ptr<Proc> proc) : proc_(std::move(proc)), key_(proc_.get()) {}

Listener::Listener(std::shared_ptr<Sendable> receiver) : receiver_(std::move(receiver)), key_(receiver_.get()) {}

Listener::Listener(std::function<void(Source&)> callable) {
    // Functions cannot be compared, so the address of this heap copy is the key. Wrapping the same
    // function again gives a new key, so unlinking takes this Listener or a copy of it. An empty
    // function leaves no kind set, and getLink then throws TypeError.
    if (callable) callable_ = std::make_shared<std::function<void(Source&)>>(std::move(callable));
    key_ = callable_.get();
}

void Link::fire(Source& source) {
    if (cancelled_) return;
    deliver(source);
}

void LinkToGreenlet::deliver(Source& source) {
    std::exception_ptr news;
    if (source.has_value()) {
        news = std::make_exception_ptr(LinkedCompleted(source.name));
    } else {
        ExcInfo info = source.exc_info();
        if (exception_is<GreenletExit>(info.value)) news = std::make_exception_ptr(LinkedKilled(source.name, info.kind, info.value));
        else news = std::make_exception_ptr(LinkedFailed(source.name, info.kind, info.value));
    }
    if (listener_.proc()) listener_.proc()->throw_(news);
    else listener_.greenlet()->throw_(news);
}

void LinkToEvent::deliver(Source& source) {
    if (source.has_value()) listener_.receiver()->send(source.value());
    else listener_.receiver()->send_exception(source.exception());
}

void LinkToCallable::deliver(Source& source) { (*listener_.callable())(source); }

// ---- Source ----

Source::Source(Value name) : name(std::move(name)) {}

std::shared_ptr<Source> Source::self_source() { return std::dynamic_pointer_cast<Source>(shared_from_this()); }

ExcInfo Source::exc_info() const {
    if (!exception_) return ExcInfo{};
    return ExcInfo{exception_type_name(exception_), exception_};
}

std::shared_ptr<Link> Source::getLink(const Listener& listener) {
    if (listener.greenlet() || listener.proc()) return std::make_shared<LinkToGreenlet>(listener);
    if (listener.receiver()) return std::make_shared<LinkToEvent>(listener);
    if (listener.callable()) return std::make_shared<LinkToCallable>(listener);
    throw TypeError(format("Don't know how to link to %r", Value()));
}

std::shared_ptr<Link> Source::add_link(const Listener& listener, std::shared_ptr<Link> link, bool values, bool exceptions) {
    if (!link) link = getLink(listener);
    // Matches only a Listener keyed by the running greenlet; one made from its Proc has another
    // key and is told from the loop.
    if (fired_ && listener.key() == current_greenlet()) {
        // The caller links to a source that fired already: it learns so right away.
        link->fire(*this);
        return link;
    }
    auto put = [&](Links& links) {
        auto it = std::find_if(links.begin(), links.end(), [&](auto& entry) { return entry.first == listener.key(); });
        // One link per listener and map: linking again replaces the old link and keeps its place
        // in the order.
        if (it != links.end()) it->second = link;
        else links.emplace_back(listener.key(), link);
    };
    if (values) put(value_links_);
    if (exceptions) put(exception_links_);
    // Listener A may be in a pass still pending when B links. The passes then hold [A] and [A, B],
    // and the second skips A because the first removed its key.
    if (fired_) schedule_delivery(has_value() ? &Source::value_links_ : &Source::exception_links_);
    return link;
}

std::shared_ptr<Link> Source::link(std::optional<Listener> listener, std::shared_ptr<Link> link) {
    return add_link(listener ? *listener : Listener::current(), std::move(link), true, true);
}

std::shared_ptr<Link> Source::link_value(std::optional<Listener> listener, std::shared_ptr<Link> link) {
    if (has_exception()) return nullptr;
    return add_link(listener ? *listener : Listener::current(), std::move(link), true, false);
}

std::shared_ptr<Link> Source::link_exception(std::optional<Listener> listener, std::shared_ptr<Link> link) {
    if (has_value()) return nullptr;
    return add_link(listener ? *listener : Listener::current(), std::move(link), false, true);
}

void Source::unlink(std::optional<Listener> listener) {
    const void* key = listener ? listener->key() : static_cast<const void*>(current_greenlet());
    for (Links* links : {&value_links_, &exception_links_}) {
        auto it = std::find_if(links->begin(), links->end(), [key](auto& entry) { return entry.first == key; });
        // Removal here also stops a delivery already scheduled, because deliver checks the map
        // before each link.
        if (it != links->end()) links->erase(it);
    }
}

void Source::send(Value value, std::exception_ptr exception) {
    if (exception) {
        send_exception(std::move(exception));
        return;
    }
    if (fired_) throw AssertionError(format("%s has been fired already", repr()));
    fired_ = true;
    value_ = std::move(value);
    schedule_delivery(&Source::value_links_);
}

void Source::send_exception(std::exception_ptr exception) {
    if (fired_) throw AssertionError(format("%s has been fired already", repr()));
    // Refused because a null exception_ is how a fired source is read as holding a value.
    if (!exception) throw ValueError("send_exception needs an exception");
    fired_ = true;
    value_ = Value();
    exception_ = std::move(exception);
    schedule_delivery(&Source::exception_links_);
}

void Source::schedule_delivery(Links Source::*map) {
    if ((this->*map).empty()) return;
    // The closure owns the source, so it lives until the pass runs even if everyone else has let
    // go. The snapshot fixes who may be served, while the map stays the record of who is still
    // linked.
    get_hub().schedule_call_global(0, [self = self_source(), snapshot = this->*map, map]() mutable {
        self->deliver(std::move(snapshot), map);
    });
}

void Source::deliver(Links snapshot, Links Source::*map) {
    // Looks the key up afresh, because a fired link may have changed the map, or a woken waiter
    // may already have unlinked itself.
    auto forget = [this, map](const void* key) {
        Links& links = this->*map;
        auto it = std::find_if(links.begin(), links.end(), [key](auto& entry) { return entry.first == key; });
        if (it != links.end()) links.erase(it);
    };
    // The listener linked last is served first.
    while (!snapshot.empty()) {
        // Taken out before firing, so that after a throw the snapshot holds just those not yet
        // tried. With A, B, C linked in that order, C goes first; if B throws, a new pass gets [A]
        // only.
        auto [key, link] = std::move(snapshot.back());
        snapshot.pop_back();
        Links& links = this->*map;
        bool still_linked = std::any_of(links.begin(), links.end(), [key = key](auto& entry) { return entry.first == key; });
        if (!still_linked) continue;
        try {
            link->fire(*this);
        } catch (...) {
            // The others are told at the following pass; the error goes to the reactor's log.
            forget(key);
            if (!snapshot.empty()) {
                get_hub().schedule_call_global(0, [self = self_source(), rest = std::move(snapshot), map]() mutable {
                    self->deliver(std::move(rest), map);
                });
            }
            throw;
        }
        forget(key);
    }
}

Value Source::outcome() const {
    if (exception_) std::rethrow_exception(exception_);
    return value_;
}

Value Source::wait_unlimited() {
    auto waiter = std::make_shared<Waiter>();
    Listener listener(std::static_pointer_cast<Sendable>(waiter));
    link(listener);
    struct Unlink {
        Source& source;
        const Listener& listener;
        // Runs also when the wait ends by a timeout or a kill, so a later firing does not go to a
        // waiter that nobody waits on.
        ~Unlink() { source.unlink(listener); }
    } done{*this, listener};
    return waiter->wait();
}

Value Source::wait_limited(timeout& limit, bool silent, std::optional<Seconds> seconds) {
    if (seconds && seconds->value() == 0) {
        // A zero wait never suspends: the limit has expired already.
        limit.cancel();
        if (silent) return Value();
        std::rethrow_exception(limit.exception());
    }
    try {
        return wait_unlimited();
    } catch (...) {
        if (limit.swallows(std::current_exception())) return Value();
        throw;
    }
}

Value Source::wait(std::optional<Seconds> seconds) {
    // A source that has fired answers at once, even for wait(0), which would otherwise end with
    // the timeout.
    if (fired_) return outcome();
    if (!seconds) return wait_unlimited();
    timeout limit(seconds);
    return wait_limited(limit, false, seconds);
}

Value Source::wait(std::optional<Seconds> seconds, std::exception_ptr exception) {
    if (fired_) return outcome();
    if (!seconds) return wait_unlimited();
    timeout limit(seconds, std::move(exception));
    return wait_limited(limit, false, seconds);
}

// A literal nullptr picks this overload, not the exception_ptr one, and makes expiry return an
// empty Value.
Value Source::wait(std::optional<Seconds> seconds, std::nullptr_t) {
    if (fired_) return outcome();
    if (!seconds) return wait_unlimited();
    timeout limit(seconds, timeout::silent);
    return wait_limited(limit, true, seconds);
}

std::string Source::describe() const {
    std::string text = name.str();
    if (fired_) {
        if (exception_) {
            text += " raised=" + exception_repr(exception_);
        } else {
            std::string result = value_.str();
            // A 60-byte result prints as its first 50 bytes and "...", 53 in all.
            if (result.size() > 50) result = result.substr(0, 50) + "...";
            text += " result=" + result;
        }
    }
    text += format(" {{%d:%d}}", value_links_.size(), exception_links_.size());
    return text;
}

std::string Source::repr() const { return format("<%s at %s %s>", type_name(), identity(this), describe()); }

// ---- Waiter and decorate_send ----

void Waiter::send(Value value, std::exception_ptr exception) {
    // The waiter is entered directly and hands control to the loop when it next waits, so a green
    // thread calling this would be left with nothing to resume it.
    if (!in_hub_loop()) throw AssertionError("a Waiter is told only from the hub's loop");
    if (!waiting_) return;
    if (exception) waiting_->throw_(std::move(exception));
    else waiting_->switch_(std::move(value));
}

Value Waiter::wait() {
    if (waiting_) throw AssertionError(format("This Waiter is already used by %s", waiting_->repr()));
    if (in_hub_loop()) throw AssertionError("a Waiter cannot be waited on from the hub's loop");
    // Set before the switch so that send can find the coroutine. Forget clears it on return and on
    // throw, making the Waiter usable again.
    waiting_ = getcurrent();
    struct Forget {
        std::shared_ptr<Greenlet>& waiting;
        ~Forget() { waiting = nullptr; }
    } done{waiting_};
    return get_hub().switch_();
}

void decorate_send::send(Value value, std::exception_ptr exception) {
    if (exception) {
        target_->send_exception(std::move(exception));
        return;
    }
    // With tag 2, the value "x" arrives as the list [2, "x"]; an exception goes out without its
    // tag.
    target_->send(Value(List{tag_, std::move(value)}));
}

std::string decorate_send::repr() const {
    return format("<%s tag=%r event=%s>", type_name(), tag_, target_->repr());
}

// ---- Proc ----

std::shared_ptr<Greenlet> spawn_greenlet(std::function<void()> function) {
    Hub& hub = get_hub();
    // The hub's coroutine is the parent, so when the function returns or throws, control and the
    // error go to the loop.
    auto greenlet = Greenlet::create(
        [function = std::move(function)]() -> Value {
            function();
            return Value();
        },
        hub.greenlet());
    // Started from the loop, not here, so the caller goes on first; global, so it starts even if
    // the caller has ended by then.
    hub.schedule_call_global(0, [greenlet] { greenlet->switch_(); });
    return greenlet;
}

std::shared_ptr<Proc> Proc::create(Value name) { return std::make_shared<Proc>(std::move(name)); }

void Proc::run(std::function<Value()> function) {
    if (greenlet_) throw AssertionError("'run' can only be called once per instance");
    auto self = std::dynamic_pointer_cast<Proc>(shared_from_this());
    greenlet_ = spawn_greenlet([self, function = std::move(function)] {
        try {
            self->send(function());
        } catch (...) {
            // Fire with it, and let it end the green thread: an exit quietly, an error
            // through the reactor's log.
            self->send_exception(std::current_exception());
            throw;
        }
    });
}

// A proc that has fired is dead even while its green thread is still unwinding; one never run is
// neither dead nor true.
bool Proc::dead() const { return ready() || (greenlet_ && greenlet_->dead()); }

bool Proc::truth() const { return !ready() && greenlet_ && greenlet_->active(); }

void Proc::kill(std::exception_ptr exception) {
    if (dead()) return;
    exception = proc_exit(std::move(exception));
    auto self = std::dynamic_pointer_cast<Proc>(shared_from_this());
    // Global: the throw stands even when the killer ends first.
    get_hub().schedule_call_global(0, [self, exception] { self->throw_(exception); });
    // Yields so that the loop can make the throw before kill returns. The loop itself cannot wait,
    // so from there the throw comes later.
    if (!in_hub_loop()) sleep(0);
}

void Proc::throw_(std::exception_ptr exception) {
    if (dead()) return;
    greenlet_->throw_(proc_exit(std::move(exception)));
}

std::string Proc::repr() const {
    std::string coroutine = greenlet_ ? greenlet_->repr() : std::string("None");
    if (greenlet_ && greenlet_->dead()) coroutine += "(dead)";
    return format("<%s %s %s>", type_name(), coroutine, describe());
}

// ---- groups of procs ----

List waitall(const std::vector<std::shared_ptr<Proc>>& procs, bool trap_errors, std::shared_ptr<queue> results) {
    if (procs.empty()) return {};
    if (!results) results = std::make_shared<queue>();
    for (std::size_t i = 0; i < procs.size(); ++i) {
        // The index is the tag, since procs may finish in any order: if proc 1 ends first with "b"
        // and proc 0 then with "a", the pairs [1, "b"] and [0, "a"] fill values as ["a", "b"]. A
        // queue passed in must receive nothing else, as each value taken from it is read as such a
        // pair.
        procs[i]->link(Listener(std::static_pointer_cast<Sendable>(std::make_shared<decorate_send>(results, Value(i)))));
    }
    List values(procs.size());
    for (std::size_t n = 0; n < procs.size(); ++n) {
        try {
            Value item = results->wait();
            const List& pair = item.as_list();
            values[static_cast<std::size_t>(pair[0].as_int())] = pair[1];
        } catch (const GreenletExit&) {
            throw;  // a killed proc is never trapped
        } catch (...) {
            // A trapped failure still uses up one of the awaited items and leaves an empty Value
            // at that proc's index.
            if (!trap_errors) throw;
        }
    }
    return values;
}

void killall(const std::vector<std::shared_ptr<Proc>>& procs, std::exception_ptr exception, bool wait) {
    exception = proc_exit(std::move(exception));
    Hub& hub = get_hub();
    for (auto& proc : procs) {
        if (proc->dead()) continue;
        hub.schedule_call_global(0, [proc, exception] { proc->throw_(exception); });
    }
    if (wait && !in_hub_loop()) sleep(0);
}

void killall(const std::vector<std::shared_ptr<Greenlet>>& greenlets, std::exception_ptr exception, bool wait) {
    exception = proc_exit(std::move(exception));
    Hub& hub = get_hub();
    for (auto& greenlet : greenlets) {
        if (greenlet->dead()) continue;
        hub.schedule_call_global(0, [greenlet, exception] {
            if (!greenlet->dead()) greenlet->throw_(exception);
        });
    }
    if (wait && !in_hub_loop()) sleep(0);
}

RunningProcSet::RunningProcSet(const std::vector<std::shared_ptr<Proc>>& procs)
    : procs_(std::make_shared<std::vector<std::shared_ptr<Proc>>>()) {
    for (auto& proc : procs) add(proc);
}

bool RunningProcSet::contains(const std::shared_ptr<Proc>& proc) const {
    return std::find(procs_->begin(), procs_->end(), proc) != procs_->end();
}

bool RunningProcSet::contains(const std::shared_ptr<Greenlet>& greenlet) const {
    return std::any_of(procs_->begin(), procs_->end(), [&](auto& p) { return p->greenlet() == greenlet; });
}

void RunningProcSet::add(const std::shared_ptr<Proc>& proc) {
    if (!contains(proc)) procs_->push_back(proc);
    // The link holds the set weakly, so it may outlive the set, and the proc by a raw pointer that
    // is only compared. A shared pointer would have the proc own itself through its own link.
    std::weak_ptr<std::vector<std::shared_ptr<Proc>>> procs = procs_;
    Proc* raw = proc.get();
    proc->link(Listener(std::function<void(Source&)>([procs, raw](Source&) {
        auto set = procs.lock();
        if (!set) return;
        auto it = std::find_if(set->begin(), set->end(), [raw](auto& p) { return p.get() == raw; });
        if (it != set->end()) set->erase(it);
    })));
}

// Goes round again because each member leaves the set through its own link, and others may be
// added during the wait. A failure that is not trapped ends the loop early.
void RunningProcSet::waitall(bool trap_errors) {
    while (!procs_->empty()) green::waitall(*procs_, trap_errors);
}

void RunningProcSet::killall(std::exception_ptr exception, bool wait) { green::killall(*procs_, std::move(exception), wait); }

std::shared_ptr<Proc> Pool::allocate() {
    // Waits here when no place is free. The place comes back through the link below when the proc
    // fires, so one that is allocated and never run keeps it. With two places, a third allocate
    // waits for the first of the two to finish.
    sem_->acquire();
    auto proc = Proc::create();
    std::weak_ptr<Semaphore> places = sem_;
    proc->link(Listener(std::function<void(Source&)>([places](Source&) {
        if (auto sem = places.lock()) sem->release();
    })));
    return proc;
}

}  // namespace corvane::green
