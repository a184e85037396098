// The stores of one account's XCAP document cache: entries of raw octets by name.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "foundation/errors.h"
#include "foundation/object.h"

namespace corvane::account {

CORVANE_DECLARE_EXCEPTION(XCAPStorageError, Exception);

class IXCAPStorage {
public:
    virtual ~IXCAPStorage() = default;
    // The octets stored under the name.
    virtual std::string load(const std::string& name) = 0;
    // Stores the octets (text as its UTF-8 octets) under the name.
    virtual void save(const std::string& name, std::string_view data) = 0;
    virtual void delete_(const std::string& name) = 0;
    // Removes everything of the account.
    virtual void purge() = 0;
};

// Makes the store of an account, given the account id.
using XCAPStorageFactory = std::function<std::shared_ptr<IXCAPStorage>(const std::string& account_id)>;

// One file per entry in a directory named after the account, inside the base directory.
// The account id and the entry names are each made into one file name, so that nothing
// lands outside the store. Nothing is created until the first save.
class XCAPFileStorage final : public Object, public IXCAPStorage {
public:
    XCAPFileStorage(std::string directory, std::string account_id);

    // XCAPStorageError "failed to load XCAP data for %s/%s: %s".
    std::string load(const std::string& name) override;
    // Written through a temporary file renamed over the entry; XCAPStorageError
    // "failed to save XCAP data for %s/%s: %s".
    void save(const std::string& name, std::string_view data) override;
    // A missing entry is no error; XCAPStorageError "failed to delete XCAP data for %s/%s: %s".
    void delete_(const std::string& name) override;
    // Removes the entries this store has loaded or saved, then tries to remove the account
    // directory; XCAPStorageError "the following files could not be deleted for %s: %s".
    void purge() override;

    const std::string& directory() const { return directory_; }
    const std::string& account_id() const { return account_id_; }
    // The entries loaded or saved in this process.
    std::set<std::string> names() const;

    std::string repr() const override;

private:
    std::string account_directory(const char* action, const std::string& name) const;
    std::string entry_path(const char* action, const std::string& name) const;

    std::string directory_;
    std::string account_id_;
    mutable std::mutex lock_;
    std::set<std::string> names_;
};

// A table from entry name to octets.
class XCAPMemoryStorage final : public Object, public IXCAPStorage {
public:
    explicit XCAPMemoryStorage(std::string account_id) : account_id_(std::move(account_id)) {}

    // XCAPStorageError "missing entry: %s/%s".
    std::string load(const std::string& name) override;
    void save(const std::string& name, std::string_view data) override;
    // A missing entry is no error.
    void delete_(const std::string& name) override;
    void purge() override;

    const std::string& account_id() const { return account_id_; }
    std::string repr() const override;

private:
    std::string account_id_;
    std::mutex lock_;
    std::map<std::string, std::string> entries_;
};

}  // namespace corvane::account
