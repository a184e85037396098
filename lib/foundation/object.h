// Identity, destruction hooks and text forms shared by every object of the library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// Base of every object whose identity others rely on: observers, notification
// senders, keys of weak maps. Runs its destruction hooks when it dies, in the
// thread that drops the last reference. Hooks must not touch the dying object:
// by the time they run its derived parts are gone.
class Trackable : public std::enable_shared_from_this<Trackable> {
public:
    using HookId = std::uint64_t;

    Trackable() = default;
    // A copy is a new object: it gets neither the hooks nor the identity of the original.
    Trackable(const Trackable&) : std::enable_shared_from_this<Trackable>() {}
    Trackable& operator=(const Trackable&) { return *this; }
    virtual ~Trackable();

    HookId add_destruction_hook(std::function<void()> hook);
    // Removing a hook that already ran or never existed does nothing.
    void remove_destruction_hook(HookId id);

private:
    std::mutex hooks_mutex_;
    std::unique_ptr<std::vector<std::pair<HookId, std::function<void()>>>> hooks_;
};

// The common object: a Trackable with a text representation.
class Object : public virtual Trackable {
public:
    Object() = default;
    Object(const Object&) = default;
    Object& operator=(const Object&) = default;
    ~Object() override = default;

    // The form that messages quote with %r.
    virtual std::string repr() const;
    // The form that messages quote with %s.
    virtual std::string str() const { return repr(); }
    // Truth value in conditions; markers and empty containers are false.
    virtual bool truth() const { return true; }
    // Equality used by Value comparisons; identity unless a value class says otherwise.
    virtual bool equals(const Object& other) const { return this == &other; }
    // The class name without namespaces, as messages name it.
    virtual std::string type_name() const;

    // A shared reference to this object when it is owned by a shared_ptr, else null.
    std::shared_ptr<Object> shared_object();
    std::shared_ptr<const Object> shared_object() const;
};

// A sentinel value with a name (Any, UnknownSender, DefaultValue, ...). Markers are
// compared by identity; their text form is their name and they are false.
class Marker final : public Object {
public:
    explicit Marker(std::string_view name) : name_(name) {}
    Marker(const Marker&) = delete;
    Marker& operator=(const Marker&) = delete;

    const std::string& name() const { return name_; }
    std::string repr() const override { return name_; }
    bool truth() const override { return false; }
    std::string type_name() const override { return name_; }

private:
    std::string name_;
};

// Matches any notification name or sender in a subscription; never posted.
extern Marker& Any;
// The sender of a notification posted without one.
extern Marker& UnknownSender;

// A reference to an object held in values, notification senders and subscription keys.
// It keeps the object alive when the object is owned by a shared_ptr, and otherwise
// refers to it without owning it (static and stack objects, markers).
class ObjectRef {
public:
    ObjectRef() = default;
    ObjectRef(const Object& object);  // NOLINT: implicit by design, senders are passed as *this
    ObjectRef(const Object* object);  // NOLINT
    template <class T, class = std::enable_if_t<std::is_base_of_v<Object, T>>>
    ObjectRef(const std::shared_ptr<T>& object)  // NOLINT
        : ptr_(const_cast<std::remove_const_t<T>*>(object.get())), keep_(object) {}

    Object* get() const { return ptr_; }
    Object* operator->() const { return ptr_; }
    Object& operator*() const { return *ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    bool is(const Object& other) const { return ptr_ == &other; }
    bool owns() const { return keep_ != nullptr; }

    template <class T>
    T* as() const {
        return dynamic_cast<T*>(ptr_);
    }
    // A shared pointer of the wanted type; null when the object is not of that type or
    // is not owned by a shared_ptr.
    template <class T>
    std::shared_ptr<T> shared() const {
        auto* typed = dynamic_cast<T*>(ptr_);
        if (!typed || !keep_) return nullptr;
        return std::shared_ptr<T>(keep_, typed);
    }

    friend bool operator==(const ObjectRef& a, const ObjectRef& b) { return a.ptr_ == b.ptr_; }

private:
    Object* ptr_ = nullptr;
    std::shared_ptr<const void> keep_;
};

// Demangled name of a C++ type, without namespaces.
std::string short_type_name(const std::type_info& type);

}  // namespace corvane
