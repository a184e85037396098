/*
 * Reads and replaces the shared storage pointer under one lock; a caller's copy outlives a later
 * replacement.
 */
#include "core/application.h"

namespace corvane::core {

std::shared_ptr<storage::ICorvaneStorage> SIPApplication::storage() const {
    std::lock_guard lock(lock_);
    return storage_;
}

void SIPApplication::set_storage(std::shared_ptr<storage::ICorvaneStorage> storage) {
    std::lock_guard lock(lock_);
    storage_ = std::move(storage);
}

}  // namespace corvane::core
