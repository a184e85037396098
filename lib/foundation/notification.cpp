/*
 * Observers subscribe to a center under a pair of notification name and sender, where either can
 * be the wildcard Any, and a posted notification reaches the observers of the four pairs that
 * match it. Posting appends to a queue that belongs to the calling thread and the center; the
 * outermost post drains it, so a post made by a handler waits its turn. Threads share the
 * subscription table under the center's lock, which is let go before observers are called. Weak
 * proxies let an observer subscribe without being kept alive, and are purged from the centers when
 * it dies.
 */
#include "foundation/notification.h"

#include <chrono>
#include <deque>
#include <unordered_set>

#include "foundation/format.h"
#include "foundation/log.h"
#include "foundation/repr.h"

namespace corvane::foundation {

// ---- NotificationData ----

NotificationData::NotificationData(std::initializer_list<Field> fields) {
    // When a field is given twice, the later value wins.
    for (auto& f : fields) fields_.insert_or_assign(f.first, f.second);
}

Value NotificationData::make(std::initializer_list<Field> fields) {
    return Value(std::static_pointer_cast<Object>(std::make_shared<NotificationData>(fields)));
}

Value NotificationData::make(Map fields) {
    return Value(std::static_pointer_cast<Object>(std::make_shared<NotificationData>(std::move(fields))));
}

const Value& NotificationData::empty() {
    // One shared instance, not destroyed, so references to it stay valid for the life of the
    // process.
    static const Value* shared = new Value(std::static_pointer_cast<Object>(std::make_shared<NotificationData>()));
    return *shared;
}

const Value& NotificationData::get(std::string_view name) const {
    if (const Value* v = fields_.find(name)) return *v;
    // A missing field is an error here, not a null value.
    throw KeyError(corvane::repr(name));
}

std::string NotificationData::repr() const {
    std::string out = "NotificationData(";
    bool first = true;
    for (auto& [k, v] : fields_) {
        if (!first) out += ", ";
        first = false;
        out += k + "=" + v.repr();
    }
    return out + ")";
}

bool NotificationData::equals(const Object& other) const {
    auto* o = dynamic_cast<const NotificationData*>(&other);
    return o && Value(fields_) == Value(o->fields_);
}

// ---- Notification ----

namespace {

const char* const kAnyError = "name and/or sender must not be the special object Any";

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Notification::Notification(std::string name_, ObjectRef sender_, Value data_)
    : name(std::move(name_)), sender(std::move(sender_)), data(std::move(data_)), timestamp(now_seconds()) {
    // Any is the wildcard of the subscription table, so it cannot be a real sender. A null sender
    // is accepted and becomes UnknownSender, which means later code can use the sender without a
    // null test.
    if (sender.is(Any)) throw ValueError(kAnyError);
    if (!sender) sender = ObjectRef(UnknownSender);
}

// Gives handlers a record in every case: data of another kind, or none, reads as the shared empty
// record. The reference into data is good only as long as the notification holds it.
const NotificationData& Notification::record() const {
    if (data.is_object()) {
        if (auto* record = data.as_object().as<NotificationData>()) return *record;
    }
    return *NotificationData::empty().as_object().as<NotificationData>();
}

std::string Notification::repr() const {
    return "Notification(" + corvane::repr(name) + ", " + sender->repr() + ", " + data.repr() + ")";
}

// ---- ObserverWeakrefProxy ----

namespace {

struct ProxyRegistry {
    std::mutex lock;
    // Keyed by the observer's address and holding the proxy strongly, so repeated requests for one
    // observer return the same proxy and the center recognises it as a duplicate.
    std::unordered_map<const IObserver*, std::shared_ptr<ObserverWeakrefProxy>> proxies;
};

ProxyRegistry& proxy_registry() {
    static ProxyRegistry* registry = new ProxyRegistry();
    return *registry;
}

}  // namespace

// The description is taken as text up front because repr() must still work after the observer is
// gone.
ObserverWeakrefProxy::ObserverWeakrefProxy(std::weak_ptr<IObserver> observer, std::string observer_repr)
    : observer_(std::move(observer)), observer_repr_(std::move(observer_repr)) {}

std::shared_ptr<ObserverWeakrefProxy> ObserverWeakrefProxy::get(IObserver& observer) {
    auto owner = observer.weak_from_this().lock();
    if (!owner) throw TypeError("observer must be owned by a shared_ptr to be held through a weak proxy");
    // Shares ownership with the existing owner but points at the IObserver part. It also keeps the
    // observer alive until this call returns, so it cannot die between being registered and
    // getting its hook.
    std::shared_ptr<IObserver> strong(owner, &observer);

    ProxyRegistry& registry = proxy_registry();
    std::lock_guard lock(registry.lock);
    auto it = registry.proxies.find(&observer);
    if (it != registry.proxies.end()) return it->second;

    // observer.repr() runs with the registry lock held, so it must not ask for a proxy itself.
    auto proxy = std::make_shared<ObserverWeakrefProxy>(strong, observer.repr());
    registry.proxies.emplace(&observer, proxy);
    // The hook uses the address purely as a map key and does not dereference it, as the object is
    // being destroyed by then.
    const IObserver* key = &observer;
    // When the observer dies: forget its proxy and purge the proxy from every center.
    // Runs in the thread that drops the last reference, with no center lock held.
    observer.add_destruction_hook([key] {
        // Keeps the proxy alive through the purge below, after its registry entry is gone.
        std::shared_ptr<ObserverWeakrefProxy> dead;
        {
            ProxyRegistry& r = proxy_registry();
            std::lock_guard lock(r.lock);
            auto found = r.proxies.find(key);
            if (found == r.proxies.end()) return;
            dead = std::move(found->second);
            // The entry has to go, or a new observer allocated at the same address would be given
            // the proxy of the dead one.
            r.proxies.erase(found);
        }
        // Runs after the registry lock is released, so that lock is not held while the centers
        // take theirs.
        for (NotificationCenter* center : NotificationCenter::instances()) center->purge_observer(*dead);
    });
    return proxy;
}

void ObserverWeakrefProxy::handle_notification(const Notification& notification) {
    // The temporary strong reference keeps the observer alive for the length of the call; if it is
    // already gone, the notification is ignored.
    if (auto observer = observer_.lock()) observer->handle_notification(notification);
}

std::string ObserverWeakrefProxy::repr() const { return "<ObserverWeakrefProxy of " + observer_repr_ + ">"; }

// ---- NameFilter ----

NameFilter::NameFilter(const Marker& marker) : any_(true) {
    // Markers are compared by identity, and Any is the one accepted.
    if (&marker != &Any) throw ValueError("a notification name must be a text or Any");
}

std::string NameFilter::repr() const { return any_ ? Any.repr() : corvane::repr(name_); }

// ---- NotificationCenter ----

namespace {

// The per-thread delivery state of one center. All green threads of a thread share it.
struct DeliveryQueue {
    // A deque, because handlers may append while deliver() still holds a reference to the front
    // element, and push_back on a deque leaves such references valid.
    std::deque<Notification> queue;
    bool delivering = false;
};

DeliveryQueue& delivery_queue(const NotificationCenter* center) {
    // The queues are held by pointer, so a DeliveryQueue stays in place when a handler posts to
    // another center and the vector grows. Being local to the thread, they need no lock.
    thread_local std::vector<std::pair<const NotificationCenter*, std::unique_ptr<DeliveryQueue>>> queues;
    for (auto& [owner, q] : queues) {
        if (owner == center) return *q;
    }
    queues.emplace_back(center, std::make_unique<DeliveryQueue>());
    return *queues.back().second;
}

}  // namespace

std::size_t NotificationCenter::KeyHash::hash(std::string_view name, bool any, const Object* sender) {
    std::size_t h = std::hash<std::string_view>{}(name);
    h ^= std::hash<const void*>{}(sender) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    // Subscriptions to Any carry an empty name, so the flag is mixed in to set them apart from a
    // real empty name.
    return any ? ~h : h;
}

NotificationCenter::NotificationCenter(std::string name) : name_(std::move(name)) {}

std::string NotificationCenter::repr() const { return "<NotificationCenter " + corvane::repr(name_) + ">"; }

std::shared_ptr<IObserver> NotificationCenter::hold(IObserver& observer) {
    if (auto owner = observer.weak_from_this().lock()) return std::shared_ptr<IObserver>(owner, &observer);
    // Not owned by a shared_ptr: referred to without ownership.
    return std::shared_ptr<IObserver>(std::shared_ptr<IObserver>(), &observer);
}

void NotificationCenter::add_observer(IObserver& observer, NameFilter name, ObjectRef sender) {
    add_observer(hold(observer), std::move(name), std::move(sender));
}

void NotificationCenter::add_observer(const std::shared_ptr<IObserver>& observer, NameFilter name, ObjectRef sender) {
    if (!observer) throw TypeError("observer must implement the IObserver interface");
    // No sender means all senders.
    if (!sender) sender = ObjectRef(Any);
    std::lock_guard lock(lock_);
    Key key{name.any() ? std::string() : name.name(), name.any(), std::move(sender)};
    Observers& observers = table_[std::move(key)];
    for (auto& o : observers) {
        // The same observer under the same pair counts once, so a single removal undoes repeated
        // adds. Observers are compared by address.
        if (o.get() == observer.get()) return;
    }
    observers.push_back(observer);
}

// Expects the caller to hold lock_. The removed reference is handed out through released, because
// dropping the last one can run the observer's destructor and its hooks, and those may take the
// lock of this center.
bool NotificationCenter::remove_subscription(IObserver& observer, const NameFilter& name, const ObjectRef& sender,
                                             std::shared_ptr<IObserver>& released) {
    const Object* sender_ptr = sender ? sender.get() : &Any;
    KeyView view{name.any() ? std::string_view() : std::string_view(name.name()), name.any(), sender_ptr};
    auto it = table_.find(view);
    if (it == table_.end()) return false;
    Observers& observers = it->second;
    for (auto o = observers.begin(); o != observers.end(); ++o) {
        if (o->get() == &observer) {
            released = std::move(*o);
            observers.erase(o);
            // A pair without observers is removed, so the table does not grow with senders that
            // are no longer watched.
            if (observers.empty()) table_.erase(it);
            return true;
        }
    }
    return false;
}

void NotificationCenter::remove_observer(IObserver& observer, NameFilter name, ObjectRef sender) {
    std::shared_ptr<IObserver> released;  // dropped after the lock is let go
    bool removed;
    {
        std::lock_guard lock(lock_);
        removed = remove_subscription(observer, name, sender, released);
    }
    if (!removed) {
        Value shown_name = name.any() ? Value(Any) : Value(name.name());
        Value shown_sender = sender ? Value(sender) : Value(Any);
        // Raised after the lock is released, since formatting with %r calls the repr of the
        // objects involved.
        throw KeyError(format("observer %r not registered for %r events from %r", Value(observer), shown_name,
                              shown_sender));
    }
}

void NotificationCenter::discard_observer(IObserver& observer, NameFilter name, ObjectRef sender) {
    std::shared_ptr<IObserver> released;  // declared first: dropped after the lock is let go
    std::lock_guard lock(lock_);
    // The result is ignored: a subscription that does not exist is no error here, unlike in
    // remove_observer.
    remove_subscription(observer, name, sender, released);
}

void NotificationCenter::purge_observer(IObserver& observer) {
    // Collects the references from all pairs and drops them at the end of the function, outside
    // the lock.
    Observers released;
    {
        std::lock_guard lock(lock_);
        for (auto it = table_.begin(); it != table_.end();) {
            Observers& observers = it->second;
            for (auto o = observers.begin(); o != observers.end();) {
                if (o->get() == &observer) {
                    released.push_back(std::move(*o));
                    o = observers.erase(o);
                } else {
                    ++o;
                }
            }
            // erase returns the next entry, so the walk continues correctly after an emptied pair
            // is removed.
            it = observers.empty() ? table_.erase(it) : std::next(it);
        }
    }
}

void NotificationCenter::post_notification(std::string name, ObjectRef sender, Value data) {
    // Built before the queue is touched, so a rejected sender leaves the queue unchanged.
    Notification notification(std::move(name), std::move(sender), std::move(data));
    notification.center = this;

    DeliveryQueue& q = delivery_queue(this);
    q.queue.push_back(std::move(notification));
    // If a handler of A posts B, this returns before B is delivered; B goes out once all
    // recipients of A have been called.
    if (q.delivering) return;  // the delivery under way in this thread takes it in turn

    q.delivering = true;
    // An exit that is not an error leaves the delivery at once; the notification in hand
    // is dropped and the queue left usable, so later posts of this thread are delivered.
    struct Abandon {
        DeliveryQueue& q;
        bool done = false;
        ~Abandon() {
            if (done) return;
            // The front is the notification in hand, since it is popped only after deliver()
            // returns. Those behind it stay queued and go out ahead of the next one this thread
            // posts to this center.
            if (!q.queue.empty()) q.queue.pop_front();
            q.delivering = false;
        }
    } abandon{q};
    while (!q.queue.empty()) {
        deliver(q.queue.front());
        q.queue.pop_front();
    }
    q.delivering = false;
    abandon.done = true;
}

// Chosen when the name is a marker such as Any, which is valid for subscribing but not for
// posting.
void NotificationCenter::post_notification(const Marker&, ObjectRef, Value) { throw ValueError(kAnyError); }

void NotificationCenter::deliver(const Notification& notification) {
    // A copy of the matching observers, so handlers can subscribe or unsubscribe without meeting a
    // held lock. One that is removed during the delivery still gets this notification.
    Observers recipients;
    {
        std::lock_guard lock(lock_);
        const Object* sender = notification.sender.get();
        const KeyView keys[4] = {
            {std::string_view(), true, &Any},
            {std::string_view(), true, sender},
            {notification.name, false, &Any},
            {notification.name, false, sender},
        };
        // The pairs run from the widest to the most specific, which sets the calling order. An
        // observer subscribed both to everything and to this exact pair is called once, at its
        // first match.
        for (const KeyView& key : keys) {
            auto it = table_.find(key);
            if (it == table_.end()) continue;
            for (auto& observer : it->second) {
                bool seen = false;
                for (auto& r : recipients) {
                    if (r.get() == observer.get()) {
                        seen = true;
                        break;
                    }
                }
                if (!seen) recipients.push_back(observer);
            }
        }
    }
    for (auto& observer : recipients) {
        try {
            observer->handle_notification(notification);
        } catch (const std::exception&) {
            log::exception("Unhandled exception in notification observer %r while handling notification %r",
                           Value(*observer), notification.name);
        }
    }
}

}  // namespace corvane::foundation
