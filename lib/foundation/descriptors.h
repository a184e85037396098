// Fields with special rules: write-once fields and run-once guards.
#pragma once

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "foundation/errors.h"

namespace corvane {

// A field whose value can be set once per object.
template <class T>
class WriteOnceAttribute {
public:
    bool is_set() const {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }
    // AttributeError "attribute is not set" before the first write.
    const T& get() const {
        std::lock_guard lock(mutex_);
        if (!value_) throw AttributeError("attribute is not set");
        return *value_;
    }
    // AttributeError "attribute is read-only" on any write after the first; the value stays.
    void set(T value) {
        std::lock_guard lock(mutex_);
        if (value_) throw AttributeError("attribute is read-only");
        value_.emplace(std::move(value));
    }
    // Fields of this kind cannot be deleted.
    [[noreturn]] void remove() { throw AttributeError("attribute cannot be deleted"); }

private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
};

// Lets an operation run only once: the first call runs it and returns its result,
// later calls return nothing. The check and the run happen under one reentrant lock, so
// concurrent first calls run it once and the operation may call itself. Keep one guard per
// object for a method that runs once per object.
class ExecuteOnce {
public:
    template <class F>
    auto operator()(F&& f) {
        using R = std::invoke_result_t<F>;
        std::lock_guard lock(mutex_);
        if constexpr (std::is_void_v<R>) {
            if (called_) return false;
            called_ = true;
            std::forward<F>(f)();
            return true;
        } else {
            if (called_) return std::optional<R>();
            called_ = true;
            return std::optional<R>(std::forward<F>(f)());
        }
    }
    bool called() const {
        std::lock_guard lock(mutex_);
        return called_;
    }
    std::recursive_mutex& lock() { return mutex_; }

private:
    mutable std::recursive_mutex mutex_;
    bool called_ = false;
};

}  // namespace corvane
