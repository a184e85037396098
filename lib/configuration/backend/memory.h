// A configuration backend that keeps the tree in memory and leaves no files.
#pragma once

#include <mutex>

#include "configuration/backend/backend.h"

namespace corvane::configuration {

class MemoryBackend final : public IConfigurationBackend {
public:
    MemoryBackend() = default;

    // The tree held, empty at first.
    ConfigMap load() override;
    // Holds the given tree.
    void save(const ConfigMap& tree) override;

private:
    std::mutex lock_;
    ConfigMap tree_;
};

}  // namespace corvane::configuration
