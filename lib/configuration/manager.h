// The configuration manager: the process's whole tree of saved settings, in memory,
// loaded once from the storage's backend and written whole on every save.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "configuration/backend/backend.h"
#include "configuration/errors.h"
#include "foundation/object.h"
#include "foundation/singleton.h"
#include "foundation/value.h"

namespace corvane::configuration {

// One name of a key. A persistent name keeps its subtree in the tree even when the subtree
// becomes empty; settings objects with ids of their own use one for the id.
struct KeyName {
    KeyName(std::string n) : name(std::move(n)) {}  // NOLINT: keys are written as lists of names
    KeyName(const char* n) : name(n) {}              // NOLINT
    KeyName(std::string n, bool p) : name(std::move(n)), persistent(p) {}

    std::string name;
    bool persistent = false;
};

inline KeyName PersistentKey(std::string name) { return KeyName(std::move(name), true); }

// The path of names from the top of the tree.
using Key = std::vector<KeyName>;

// "a/b/c": how messages name a key.
std::string key_text(const Key& key);

// Marks, inside data given to update, a map whose set of names replaces the stored one:
// stored names it lacks are removed. Item collections store their items in one.
class ItemContainer final : public Object {
public:
    explicit ItemContainer(Map entries) : entries_(std::move(entries)) {}
    const Map& entries() const { return entries_; }
    std::string repr() const override;
    bool equals(const Object& other) const override;

private:
    Map entries_;
};

class ConfigurationManager final : public Object, public Singleton<ConfigurationManager> {
public:
    static ConfigurationManager& instance() { return Singleton::instance(); }

    // Loads the tree from the backend of the SIP application's storage. RuntimeError
    // "ConfigurationManager already started", RuntimeError "SIPApplication.storage must be
    // defined before starting the ConfigurationManager", TypeError when the storage has no
    // backend; a failed load leaves the manager unstarted and reaches the caller.
    void start();
    bool started() const;

    // Every operation below: RuntimeError "ConfigurationManager cannot be used unless
    // started" before start, KeyError for an empty key.

    // Merges a stored form into the tree at the key: DefaultValue removes a name, an
    // ItemContainer replaces the set of names below it, maps merge, anything else (a
    // string, a list of strings, None) is stored. Maps left empty are pruned along the
    // key, except at a persistent name.
    void update(const Key& key, const Map& data);
    // Moves the subtree: ObjectNotFoundError "object %s does not exist" for a missing old key.
    void rename(const Key& old_key, const Key& new_key);
    // Removes the subtree and prunes the maps it leaves empty; a missing key is no error.
    void delete_(const Key& key);
    // A copy of the subtree or value at the key; ObjectNotFoundError "object %s does not exist".
    Value get(const Key& key) const;
    // The names directly below the key, in the order they entered the tree; none when missing.
    std::vector<std::string> get_names(const Key& key) const;
    // Writes the whole tree through the backend; its failures reach the caller.
    void save();

    std::string repr() const override { return "<ConfigurationManager>"; }

private:
    friend class Singleton<ConfigurationManager>;
    ConfigurationManager() = default;

    void check_started() const;

    mutable std::mutex lock_;
    std::shared_ptr<IConfigurationBackend> backend_;
    std::optional<ConfigMap> tree_;
};

}  // namespace corvane::configuration
