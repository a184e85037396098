/*
 * Keeps named pieces of XCAP data for one account, either as files in a directory of that account
 * or in a map in memory. The file store checks the account id and the entry name as path
 * components, does the file operation, and only then updates its set of names. purge() works from
 * that set, so it removes just the entries this object has loaded or saved. The lock covers the
 * set and not the file operations, while in the memory store it covers the whole operation.
 */
#include "account/xcap/storage.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/format.h"
#include "foundation/system.h"

namespace corvane::account {

namespace {

// Turns a rejected component into the storage's own error; the action and the name serve only for
// the message.
std::string component(const std::string& text, const char* action, const std::string& account, const std::string& name) {
    try {
        return foundation::safe_path_component(text);
    } catch (const ValueError& e) {
        throw XCAPStorageError(format("failed to %s XCAP data for %s/%s: %s", action, account, name, e.what()));
    }
}

std::string join(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

}  // namespace

XCAPFileStorage::XCAPFileStorage(std::string directory, std::string account_id)
    : directory_(std::move(directory)), account_id_(std::move(account_id)) {}

std::string XCAPFileStorage::account_directory(const char* action, const std::string& name) const {
    return directory_ + "/" + component(account_id_, action, account_id_, name);
}

std::string XCAPFileStorage::entry_path(const char* action, const std::string& name) const {
    return account_directory(action, name) + "/" + component(name, action, account_id_, name);
}

std::string XCAPFileStorage::load(const std::string& name) {
    std::string path = entry_path("load", name);
    std::string data;
    try {
        data = foundation::openfile(path, "rb").read();
    } catch (const OSError& e) {
        throw XCAPStorageError(format("failed to load XCAP data for %s/%s: %s", account_id_, name, e.what()));
    }
    std::lock_guard lock(lock_);
    // Reached only after a successful read, so purge() will also delete entries that were loaded
    // and never saved here.
    names_.insert(name);
    return data;
}

void XCAPFileStorage::save(const std::string& name, std::string_view data) {
    std::string path = entry_path("save", name);
    try {
        foundation::makedirs(account_directory("save", name));
#ifdef _WIN32
        foundation::unlink(path);
#endif
        // Mode 0600 lets only the file's owner read and write it.
        foundation::replace_file(path, data, 0600);
    } catch (const OSError& e) {
        throw XCAPStorageError(format("failed to save XCAP data for %s/%s: %s", account_id_, name, e.what()));
    }
    std::lock_guard lock(lock_);
    names_.insert(name);
}

void XCAPFileStorage::delete_(const std::string& name) {
    std::string path = entry_path("delete", name);
    // A file that is already gone counts as deleted, and its name is still dropped from the set.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        // Copied at once, because the calls that build the message may change errno.
        int error = errno;
        throw XCAPStorageError(format("failed to delete XCAP data for %s/%s: %s", account_id_, name,
                                      OSError::from_errno(error, path).what()));
    }
    std::lock_guard lock(lock_);
    names_.erase(name);
}

void XCAPFileStorage::purge() {
    std::set<std::string> names;
    {
        std::lock_guard lock(lock_);
        // Takes the names out in one step and frees the lock before the deletions; a name saved
        // meanwhile goes into the new set.
        names.swap(names_);
    }
    std::vector<std::string> failed;
    for (const auto& name : names) {
        std::string path = entry_path("delete", name);
        // One failure does not stop the rest; the names are collected and reported together at the
        // end.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) failed.push_back(name);
    }
    ::rmdir(account_directory("delete", "").c_str());  // may still hold files this store never touched
    if (!failed.empty()) {
        throw XCAPStorageError(format("the following files could not be deleted for %s: %s", account_id_, join(failed, ", ")));
    }
}

std::set<std::string> XCAPFileStorage::names() const {
    std::lock_guard lock(lock_);
    return names_;
}

std::string XCAPFileStorage::repr() const { return format("%s(%r, %r)", type_name(), directory_, account_id_); }

std::string XCAPMemoryStorage::load(const std::string& name) {
    std::lock_guard lock(lock_);
    auto it = entries_.find(name);
    if (it == entries_.end()) throw XCAPStorageError(format("missing entry: %s/%s", account_id_, name));
    return it->second;
}

void XCAPMemoryStorage::save(const std::string& name, std::string_view data) {
    std::lock_guard lock(lock_);
    entries_[name] = std::string(data);
}

void XCAPMemoryStorage::delete_(const std::string& name) {
    std::lock_guard lock(lock_);
    // Erasing a name that is not there does nothing, which matches the file store.
    entries_.erase(name);
}

void XCAPMemoryStorage::purge() {
    std::lock_guard lock(lock_);
    entries_.clear();
}

std::string XCAPMemoryStorage::repr() const { return format("%s(%r)", type_name(), account_id_); }

}  // namespace corvane::account
