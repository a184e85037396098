/*
 * Runs the destruction hooks of a dying object, shortens type names, and finds the owner an object
 * already has. Hooks are added and removed under a per-object mutex, and the destructor takes the
 * whole list before calling them. Owner look-ups go through weak_from_this, so an object that no
 * shared_ptr manages yields null from shared_object() and a non-owning ObjectRef.
 */
#include "foundation/object.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <typeinfo>

#include <fmt/format.h>

namespace corvane {

namespace {
// Shared by all objects, so an id given out by one does not match a hook of another; relaxed order
// suffices because only uniqueness matters.
std::atomic<Trackable::HookId> next_hook_id{1};
}

Trackable::~Trackable() {
    std::unique_ptr<std::vector<std::pair<HookId, std::function<void()>>>> hooks;
    {
        std::lock_guard lock(hooks_mutex_);
        // Moved out under the lock and run after it is released, in the order added, so the mutex
        // is not held while the callbacks run.
        hooks = std::move(hooks_);
    }
    if (!hooks) return;
    for (auto& [id, hook] : *hooks) {
        try {
            hook();
        } catch (...) {
            // A failing hook must not stop the others, nor escape a destructor.
        }
    }
}

Trackable::HookId Trackable::add_destruction_hook(std::function<void()> hook) {
    HookId id = next_hook_id.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(hooks_mutex_);
    if (!hooks_) hooks_ = std::make_unique<std::vector<std::pair<HookId, std::function<void()>>>>();
    hooks_->emplace_back(id, std::move(hook));
    return id;
}

void Trackable::remove_destruction_hook(HookId id) {
    std::function<void()> removed;  // destroyed after the lock is released
    std::lock_guard lock(hooks_mutex_);
    if (!hooks_) return;
    for (auto it = hooks_->begin(); it != hooks_->end(); ++it) {
        if (it->first == id) {
            removed = std::move(it->second);
            hooks_->erase(it);
            break;
        }
    }
}

std::string short_type_name(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : type.name();
    std::free(demangled);
    // Drop template arguments' namespaces only at the outer level: "corvane::foo::Bar<int>" -> "Bar<int>".
    std::size_t depth = 0, cut = 0;
    // With "a::b::Foo<c::D>", cut moves to 3, then to 6; the inner colons are at depth 1 and
    // ignored, which leaves "Foo<c::D>".
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '<') ++depth;
        else if (c == '>') --depth;
        else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') cut = i + 2;
    }
    return name.substr(cut);
}

std::string Object::type_name() const { return short_type_name(typeid(*this)); }

std::string Object::repr() const {
    return fmt::format("<{} object at {}>", type_name(), static_cast<const void*>(this));
}

std::shared_ptr<Object> Object::shared_object() {
    auto owner = weak_from_this().lock();
    if (!owner) return nullptr;
    // Trackable is a virtual base, so no static_cast leads down from owner; the aliasing
    // constructor shares its count but points at this.
    return std::shared_ptr<Object>(owner, this);
}

std::shared_ptr<const Object> Object::shared_object() const {
    auto owner = weak_from_this().lock();
    if (!owner) return nullptr;
    return std::shared_ptr<const Object>(owner, this);
}

// Markers live for the whole process; they are never destroyed, so that no static
// destructor can race a thread that still compares against them.
Marker& Any = *new Marker("Any");
Marker& UnknownSender = *new Marker("UnknownSender");

ObjectRef::ObjectRef(const Object& object) : ptr_(const_cast<Object*>(&object)) {
    if (auto owner = object.weak_from_this().lock()) keep_ = std::move(owner);
}

ObjectRef::ObjectRef(const Object* object) : ptr_(const_cast<Object*>(object)) {
    if (object) {
        if (auto owner = object->weak_from_this().lock()) keep_ = std::move(owner);
    }
}

}  // namespace corvane
