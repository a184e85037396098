// The SIP application object, as far as the settings need it: the process-wide storage.
#pragma once

#include <memory>
#include <mutex>

#include "foundation/object.h"
#include "foundation/singleton.h"
#include "storage.h"

namespace corvane::core {

class SIPApplication final : public Object, public Singleton<SIPApplication> {
public:
    static SIPApplication& instance() { return Singleton::instance(); }

    // The storage given to start, kept for the life of the process; null before start and
    // after a start that failed. The configuration manager takes its backend from it.
    std::shared_ptr<storage::ICorvaneStorage> storage() const;
    // What start does with its storage: keep it (or, undoing a failed start, drop it).
    void set_storage(std::shared_ptr<storage::ICorvaneStorage> storage);

    std::string repr() const override { return "<SIPApplication>"; }

private:
    friend class Singleton<SIPApplication>;
    SIPApplication() = default;

    mutable std::mutex lock_;
    std::shared_ptr<storage::ICorvaneStorage> storage_;
};

}  // namespace corvane::core
