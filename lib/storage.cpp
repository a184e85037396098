/*
 * Pairs one configuration backend, made with the storage and shared, with a factory that makes a
 * new XCAP store on every call, on files or in memory.
 */
#include "storage.h"

#include "configuration/backend/file.h"
#include "configuration/backend/memory.h"
#include "foundation/format.h"

namespace corvane::storage {

// The path reads directory_, not the moved-from parameter, so directory_ must stay declared before
// backend_.
FileStorage::FileStorage(std::string directory)
    : directory_(std::move(directory)),
      backend_(std::make_shared<configuration::FileBackend>(directory_ + "/config", "utf-8")) {}

account::XCAPStorageFactory FileStorage::xcap_storage_factory() const {
    // Captures the path by value, so the factory can outlive this storage.
    return [base = directory_ + "/xcap"](const std::string& account_id) -> std::shared_ptr<account::IXCAPStorage> {
        return std::make_shared<account::XCAPFileStorage>(base, account_id);
    };
}

std::string FileStorage::repr() const { return format("%s(%r)", type_name(), directory_); }

MemoryStorage::MemoryStorage() : backend_(std::make_shared<configuration::MemoryBackend>()) {}

account::XCAPStorageFactory MemoryStorage::xcap_storage_factory() const {
    return [](const std::string& account_id) -> std::shared_ptr<account::IXCAPStorage> {
        return std::make_shared<account::XCAPMemoryStorage>(account_id);
    };
}

}  // namespace corvane::storage
