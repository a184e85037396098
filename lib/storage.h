// Storage objects: where the library keeps its persistent data.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "account/xcap/storage.h"
#include "configuration/backend/backend.h"
#include "foundation/object.h"

namespace corvane::storage {

// What the SIP application requires of the storage it is started with.
class ICorvaneStorage {
public:
    virtual ~ICorvaneStorage() = default;
    // The backend of the configuration tree.
    virtual std::shared_ptr<configuration::IConfigurationBackend> configuration_backend() const = 0;
    // Makes the store of one account's XCAP document cache, given the account id.
    virtual account::XCAPStorageFactory xcap_storage_factory() const = 0;
};

// Offered by storages that keep files: the application data directory.
class ICorvaneApplicationDataStorage {
public:
    virtual ~ICorvaneApplicationDataStorage() = default;
    virtual const std::string& directory() const = 0;
};

// Keeps everything below an application data directory: the configuration in the file
// "config", the XCAP caches below "xcap". Nothing is created on disk until something is saved.
class FileStorage final : public Object, public ICorvaneStorage, public ICorvaneApplicationDataStorage {
public:
    explicit FileStorage(std::string directory);

    std::shared_ptr<configuration::IConfigurationBackend> configuration_backend() const override { return backend_; }
    account::XCAPStorageFactory xcap_storage_factory() const override;
    const std::string& directory() const override { return directory_; }

    std::string repr() const override;

private:
    std::string directory_;
    std::shared_ptr<configuration::IConfigurationBackend> backend_;
};

// Keeps the configuration and the XCAP caches in memory and leaves no files.
class MemoryStorage final : public Object, public ICorvaneStorage {
public:
    MemoryStorage();

    std::shared_ptr<configuration::IConfigurationBackend> configuration_backend() const override { return backend_; }
    account::XCAPStorageFactory xcap_storage_factory() const override;

private:
    std::shared_ptr<configuration::IConfigurationBackend> backend_;
};

}  // namespace corvane::storage
