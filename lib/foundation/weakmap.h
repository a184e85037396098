// Maps keyed by object identity whose entries vanish with their key objects.
#pragma once

#include <algorithm>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "foundation/object.h"
#include "foundation/repr.h"
#include "foundation/value.h"

namespace corvane {

namespace detail {
// The maps whose text form is being made in this thread, so that a map met again
// inside itself shows as "kind({...})".
std::vector<const void*>& weakmap_repr_guard();
}  // namespace detail

// Keys are compared by identity and held weakly (K derives from Trackable); values are
// held strongly. An entry disappears when its key object is destroyed, in the thread that
// destroys it. Listings work on a snapshot. The map guards its entries with its own lock,
// so key destructions in other threads are safe.
template <class K, class V>
class weakobjectmap {
    static_assert(std::is_base_of_v<Trackable, K>, "weakobjectmap keys must be Trackable");

public:
    weakobjectmap() : state_(std::make_shared<State>()) {}
    weakobjectmap(std::initializer_list<std::pair<K*, V>> entries) : weakobjectmap() {
        for (auto& [k, v] : entries) set(*k, v);
    }
    weakobjectmap(const weakobjectmap& other) : weakobjectmap() { copy_from(other); }
    weakobjectmap& operator=(const weakobjectmap& other) {
        if (this != &other) {
            clear();
            copy_from(other);
        }
        return *this;
    }
    // Keys are not touched here: one may be dying in another thread. Their hooks find
    // the state gone and do nothing.
    virtual ~weakobjectmap() = default;

    // Stores or replaces the value for that very object.
    void set(K& key, V value) {
        std::unique_lock lock(state_->mutex);
        auto it = state_->index.find(&key);
        if (it != state_->index.end()) {
            V old = std::exchange(it->second->value, std::move(value));
            lock.unlock();
            return;
        }
        lock.unlock();
        // Register the hook without holding our lock: the key's hook lock is taken inside.
        std::weak_ptr<State> weak_state = state_;
        K* raw = &key;
        auto hook = key.add_destruction_hook([weak_state, raw] {
            if (auto s = weak_state.lock()) s->drop(raw);
        });
        lock.lock();
        it = state_->index.find(&key);
        if (it != state_->index.end()) {  // set meanwhile by another thread
            it->second->value = std::move(value);
            lock.unlock();
            key.remove_destruction_hook(hook);
            return;
        }
        state_->entries.push_back(Entry{raw, std::move(value), hook});
        state_->index.emplace(raw, std::prev(state_->entries.end()));
    }

    // The stored value; a missing key goes through missing().
    V at(K& key) {
        {
            std::lock_guard lock(state_->mutex);
            auto it = state_->index.find(&key);
            if (it != state_->index.end()) return it->second->value;
        }
        return missing(key);
    }

    // The value or the fallback; never runs the missing-key step.
    V get(K& key, V fallback = V{}) const {
        std::lock_guard lock(state_->mutex);
        auto it = state_->index.find(&key);
        return it == state_->index.end() ? fallback : it->second->value;
    }

    V setdefault(K& key, V fallback = V{}) {
        {
            std::lock_guard lock(state_->mutex);
            auto it = state_->index.find(&key);
            if (it != state_->index.end()) return it->second->value;
        }
        set(key, fallback);
        return fallback;
    }

    bool contains(const K& key) const {
        std::lock_guard lock(state_->mutex);
        return state_->index.count(const_cast<K*>(&key)) != 0;
    }
    bool has_key(const K& key) const { return contains(key); }

    // KeyError naming the key when missing.
    void erase(K& key) {
        if (!remove(key)) throw KeyError(key_repr(key));
    }
    V pop(K& key) {
        std::optional<V> v = take(key);
        if (!v) throw KeyError(key_repr(key));
        return std::move(*v);
    }
    V pop(K& key, V fallback) {
        std::optional<V> v = take(key);
        return v ? std::move(*v) : std::move(fallback);
    }
    // The most recently added entry first; KeyError when empty.
    std::pair<K*, V> popitem() {
        std::unique_lock lock(state_->mutex);
        if (state_->entries.empty()) throw KeyError("popitem(): dictionary is empty");
        Entry e = std::move(state_->entries.back());
        state_->index.erase(e.key);
        state_->entries.pop_back();
        lock.unlock();
        e.key->remove_destruction_hook(e.hook);
        return {e.key, std::move(e.value)};
    }

    // Keys may be dying in other threads meanwhile, so their hooks stay; each finds its
    // entry gone and does nothing.
    void clear() {
        std::list<Entry> entries;  // values destroyed after the lock is released
        std::lock_guard lock(state_->mutex);
        entries.swap(state_->entries);
        state_->index.clear();
    }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->entries.size();
    }
    bool empty() const { return size() == 0; }

    std::vector<K*> keys() const {
        std::lock_guard lock(state_->mutex);
        std::vector<K*> out;
        for (auto& e : state_->entries) out.push_back(e.key);
        return out;
    }
    std::vector<V> values() const {
        std::lock_guard lock(state_->mutex);
        std::vector<V> out;
        for (auto& e : state_->entries) out.push_back(e.value);
        return out;
    }
    std::vector<std::pair<K*, V>> items() const {
        std::lock_guard lock(state_->mutex);
        std::vector<std::pair<K*, V>> out;
        for (auto& e : state_->entries) out.emplace_back(e.key, e.value);
        return out;
    }

    virtual std::string kind_name() const { return "weakobjectmap"; }

    // kind({key: value, ...}); the map met again inside itself shows as kind({...}).
    std::string repr() const {
        auto& guard = detail::weakmap_repr_guard();
        if (std::find(guard.begin(), guard.end(), this) != guard.end()) return kind_name() + "({...})";
        guard.push_back(this);
        struct Pop {
            std::vector<const void*>& g;
            ~Pop() { g.pop_back(); }
        } pop{guard};
        std::string out = kind_name() + "({";
        bool first = true;
        for (auto& [k, v] : items()) {
            if (!first) out += ", ";
            first = false;
            out += key_repr(*k) + ": " + value_repr(v);
        }
        return out + "})";
    }

protected:
    virtual V missing(K& key) { throw KeyError(key_repr(key)); }

private:
    struct Entry {
        K* key;
        V value;
        typename Trackable::HookId hook;
    };
    struct State {
        mutable std::mutex mutex;
        std::list<Entry> entries;
        std::unordered_map<K*, typename std::list<Entry>::iterator> index;

        void drop(K* key) {
            std::optional<V> value;  // destroyed after the lock is released
            std::lock_guard lock(mutex);
            auto it = index.find(key);
            if (it == index.end()) return;
            value.emplace(std::move(it->second->value));
            entries.erase(it->second);
            index.erase(it);
        }
    };

    bool remove(K& key) { return take(key).has_value(); }
    std::optional<V> take(K& key) {
        std::unique_lock lock(state_->mutex);
        auto it = state_->index.find(&key);
        if (it == state_->index.end()) return std::nullopt;
        Entry e = std::move(*it->second);
        state_->entries.erase(it->second);
        state_->index.erase(it);
        lock.unlock();
        key.remove_destruction_hook(e.hook);
        return std::move(e.value);
    }
    void copy_from(const weakobjectmap& other) {
        for (auto& [k, v] : other.items()) set(*k, v);
    }
    static std::string key_repr(const K& key) {
        if constexpr (std::is_base_of_v<Object, K>) return key.repr();
        else return "<object at " + std::to_string(reinterpret_cast<std::uintptr_t>(&key)) + ">";
    }
    static std::string value_repr(const V& v) {
        if constexpr (std::is_constructible_v<Value, const V&>) return Value(v).repr();
        else if constexpr (requires { v.repr(); }) return v.repr();
        else if constexpr (requires { v->repr(); }) return v ? v->repr() : std::string("None");
        else return "<value>";
    }

    std::shared_ptr<State> state_;
};

// A weakobjectmap that makes a missing entry with its factory on item read.
template <class K, class V>
class defaultweakobjectmap : public weakobjectmap<K, V> {
public:
    explicit defaultweakobjectmap(std::function<V()> default_factory = [] { return V{}; })
        : default_factory(std::move(default_factory)) {}

    std::string kind_name() const override { return "defaultweakobjectmap"; }

    std::function<V()> default_factory;

protected:
    V missing(K& key) override {
        V v = default_factory();
        this->set(key, v);
        return v;
    }
};

}  // namespace corvane
