// The process-wide notification bus.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/handlers.h"
#include "foundation/object.h"
#include "foundation/singleton.h"
#include "foundation/value.h"

namespace corvane::foundation {

// An immutable, ordered record of named values: what a poster tells its observers.
class NotificationData final : public Object {
public:
    using Field = std::pair<std::string, Value>;

    NotificationData() = default;
    NotificationData(std::initializer_list<Field> fields);
    explicit NotificationData(Map fields) : fields_(std::move(fields)) {}

    // A shared record ready to be posted.
    static Value make(std::initializer_list<Field> fields);
    static Value make(Map fields);
    // The one empty record shared by every post made without data.
    static const Value& empty();

    bool has(std::string_view name) const { return fields_.contains(name); }
    // The field's value; KeyError when absent.
    const Value& get(std::string_view name) const;
    // The field converted; KeyError when absent, TypeError when of another kind.
    template <class T>
    T get(std::string_view name) const {
        return get(name).template as<T>();
    }
    // The field converted, or the fallback when absent.
    template <class T>
    T get_or(std::string_view name, T fallback) const {
        const Value* v = fields_.find(name);
        return v ? v->template as<T>() : std::move(fallback);
    }
    const Map& fields() const { return fields_; }

    std::string repr() const override;
    bool equals(const Object& other) const override;

private:
    Map fields_;
};

class NotificationCenter;

// One posted notification.
class Notification final : public Object {
public:
    Notification(std::string name, ObjectRef sender, Value data);

    std::string name;
    ObjectRef sender;
    // Usually a NotificationData; where a poster hands a bare value, that value.
    Value data;
    // Seconds since the Unix epoch, read from the system clock when made.
    double timestamp;
    // The center that posted it; null for a notification made outside any center.
    NotificationCenter* center = nullptr;

    // The data as a record; an empty record when the data is no record.
    const NotificationData& record() const;
    // Shortcuts into the record.
    template <class T>
    T get(std::string_view field) const {
        return record().template get<T>(field);
    }
    bool has(std::string_view field) const { return record().has(field); }

    std::string repr() const override;
};

// The observer interface. Implementations dispatch to their NH_<name> handlers through a
// HandlerTable and ignore notifications they have no handler for.
class IObserver : public virtual Object {
public:
    virtual void handle_notification(const Notification& notification) = 0;
};

// Stands for an observer without keeping it alive. The same observer yields the same
// proxy while it lives; when it dies, its proxy's subscriptions leave every center.
// The observer must be owned by a shared_ptr.
class ObserverWeakrefProxy final : public IObserver {
public:
    static std::shared_ptr<ObserverWeakrefProxy> get(IObserver& observer);
    static std::shared_ptr<ObserverWeakrefProxy> get(const std::shared_ptr<IObserver>& observer) {
        return get(*observer);
    }

    void handle_notification(const Notification& notification) override;
    std::string repr() const override;
    // The observer while it lives.
    std::shared_ptr<IObserver> observer() const { return observer_.lock(); }

    explicit ObserverWeakrefProxy(std::weak_ptr<IObserver> observer, std::string observer_repr);

private:
    std::weak_ptr<IObserver> observer_;
    std::string observer_repr_;
};

// A notification name in a subscription: a name, or Any.
class NameFilter {
public:
    NameFilter(const char* name) : name_(name) {}  // NOLINT
    NameFilter(std::string name) : name_(std::move(name)) {}  // NOLINT
    NameFilter(std::string_view name) : name_(name) {}  // NOLINT
    NameFilter(const Marker& marker);  // NOLINT: only Any

    bool any() const { return any_; }
    const std::string& name() const { return name_; }
    std::string repr() const;

private:
    std::string name_;
    bool any_ = false;
};

class NotificationCenter final : public Object, public Singleton<NotificationCenter> {
public:
    // The one default center.
    static NotificationCenter& instance() { return Singleton::instance(std::string("default")); }
    static NotificationCenter& instance(const std::string& name) { return Singleton::instance(name); }

    const std::string& name() const { return name_; }

    // The table keeps the observer alive while subscribed (when it is owned by a
    // shared_ptr; an observer that is not must unsubscribe before it dies).
    void add_observer(IObserver& observer, NameFilter name = Any, ObjectRef sender = Any);
    void add_observer(const std::shared_ptr<IObserver>& observer, NameFilter name = Any, ObjectRef sender = Any);
    // KeyError "observer %r not registered for %r events from %r" when not subscribed so.
    void remove_observer(IObserver& observer, NameFilter name = Any, ObjectRef sender = Any);
    void remove_observer(const std::shared_ptr<IObserver>& observer, NameFilter name = Any, ObjectRef sender = Any) {
        remove_observer(*observer, std::move(name), std::move(sender));
    }
    void discard_observer(IObserver& observer, NameFilter name = Any, ObjectRef sender = Any);
    void discard_observer(const std::shared_ptr<IObserver>& observer, NameFilter name = Any, ObjectRef sender = Any) {
        discard_observer(*observer, std::move(name), std::move(sender));
    }
    void purge_observer(IObserver& observer);

    // ValueError "name and/or sender must not be the special object Any".
    void post_notification(std::string name, ObjectRef sender = UnknownSender, Value data = NotificationData::empty());
    // Any is no notification name: always the ValueError above.
    void post_notification(const Marker& name, ObjectRef sender = UnknownSender, Value data = NotificationData::empty());

    std::string repr() const override;

private:
    friend class Singleton<NotificationCenter>;
    explicit NotificationCenter(std::string name);

    struct Key {
        std::string name;  // empty with any_name
        bool any_name;
        ObjectRef sender;  // keeps the sender alive while subscribed, as the table's key
    };
    struct KeyView {
        std::string_view name;
        bool any_name;
        const Object* sender;
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(const Key& k) const { return hash(k.name, k.any_name, k.sender.get()); }
        std::size_t operator()(const KeyView& k) const { return hash(k.name, k.any_name, k.sender); }
        static std::size_t hash(std::string_view name, bool any, const Object* sender);
    };
    struct KeyEq {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return a.any_name == b.any_name && a.name == b.name && ptr(a) == ptr(b);
        }
        static const Object* ptr(const Key& k) { return k.sender.get(); }
        static const Object* ptr(const KeyView& k) { return k.sender; }
    };
    using Observers = std::vector<std::shared_ptr<IObserver>>;

    static std::shared_ptr<IObserver> hold(IObserver& observer);
    bool remove_subscription(IObserver& observer, const NameFilter& name, const ObjectRef& sender,
                             std::shared_ptr<IObserver>& released);
    void deliver(const Notification& notification);

    std::string name_;
    std::mutex lock_;
    std::unordered_map<Key, Observers, KeyHash, KeyEq> table_;
};

}  // namespace corvane::foundation
