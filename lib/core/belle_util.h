// Small helpers over belle-sip's reference counting, private to the core.
#pragma once

#include <belle-sip/belle-sip.h>

#include <string>
#include <utility>

namespace corvane::core {

// A pool for belle-sip's floating objects while it lives: parsers and builders called
// outside the stack's main loop leave no object behind.
class ObjectPool {
public:
    ObjectPool() : pool_(belle_sip_object_pool_push()) {}
    ~ObjectPool() { belle_sip_object_unref(pool_); }
    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

private:
    belle_sip_object_pool_t* pool_;
};

// Holds one reference to a belle-sip object.
template <class T>
class BelleRef {
public:
    BelleRef() = default;
    explicit BelleRef(T* object) : object_(object) {
        if (object_) belle_sip_object_ref(object_);
    }
    BelleRef(const BelleRef& other) : BelleRef(other.object_) {}
    BelleRef(BelleRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    BelleRef& operator=(BelleRef other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~BelleRef() {
        if (object_) belle_sip_object_unref(object_);
    }
    void reset(T* object = nullptr) { *this = BelleRef(object); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

// The wire form of any belle-sip object.
inline std::string belle_to_string(const void* object) {
    char* text = belle_sip_object_to_string(object);
    std::string out = text ? text : "";
    belle_sip_free(text);
    return out;
}

}  // namespace corvane::core
