/*
 * Keeps one tree under a mutex; save() copies its argument before locking, so the lock covers only
 * the move.
 */
#include "configuration/backend/memory.h"

namespace corvane::configuration {

ConfigMap MemoryBackend::load() {
    std::lock_guard lock(lock_);
    return tree_;
}

void MemoryBackend::save(const ConfigMap& tree) {
    ConfigMap copy = tree;
    std::lock_guard lock(lock_);
    tree_ = std::move(copy);
}

}  // namespace corvane::configuration
