// One instance per class and argument key, made once and kept for the life of the process.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/value.h"

namespace corvane {

// Base of the process-wide managers: Derived::instance(args...) returns the one instance
// made with those arguments. A class derived from a singleton class declares its own
// Singleton base and so has its own registry.
//
// The first creation per key is atomic: threads asking at once for a new key all get the
// one instance. A constructor may itself ask for other singletons, of its own class too
// under another key, without blocking. A constructor that fails stores nothing.
// Instances are owned by shared_ptrs (so shared_from_this works) and never destroyed.
template <class Derived>
class Singleton {
public:
    // Every instance made so far, in creation order.
    static std::vector<Derived*> instances() {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        std::vector<Derived*> out;
        for (auto* slot : r.order) {
            if (slot->instance) out.push_back(slot->instance.get());
        }
        return out;
    }

protected:
    Singleton() = default;
    ~Singleton() = default;

    template <class... Args>
    static Derived& instance(const Args&... args) {
        std::string key = make_key({Value(args)...});
        Registry& r = registry();
        Slot* slot;
        {
            std::lock_guard lock(r.mutex);
            auto& entry = r.slots[key];
            if (!entry) entry = std::make_unique<Slot>();
            slot = entry.get();
            if (slot->instance) return *slot->instance;
        }
        std::call_once(slot->once, [&] {
            std::shared_ptr<Derived> made(new Derived(args...));
            std::lock_guard lock(r.mutex);
            slot->instance = std::move(made);
            r.order.push_back(slot);
        });
        return *slot->instance;
    }

private:
    struct Slot {
        std::once_flag once;
        std::shared_ptr<Derived> instance;
    };
    struct Registry {
        std::mutex mutex;
        std::map<std::string, std::unique_ptr<Slot>> slots;
        std::vector<Slot*> order;
    };
    static Registry& registry() {
        static Registry* r = new Registry();  // never destroyed, like the instances
        return *r;
    }
    static std::string make_key(const std::vector<Value>& args) {
        std::string key;
        for (auto& a : args) {
            key += a.type_name();
            key += ':';
            key += a.repr();
            key += '\x1f';
        }
        return key;
    }
};

// Clamps a value into [min, max]; the minimum wins when the bounds cross.
template <class T>
T limit(const T& value, const T& min, const T& max) {
    const T& upper = value < max ? value : max;
    return min < upper ? upper : min;
}

}  // namespace corvane
