/*
 * Keeps the saved settings as one tree of nested maps behind a mutex, reached by paths of names.
 * The tree exists only once start has loaded it, and its presence is what marks the manager as
 * started. An edit gathers pointers to the maps along its key, changes the deepest one, then
 * prunes emptied maps back towards the top. Edits stay in memory until save hands the whole tree
 * to the backend.
 */
#include "configuration/manager.h"

#include "configuration/values.h"
#include "core/application.h"
#include "foundation/format.h"
#include "storage.h"

namespace corvane::configuration {

std::string key_text(const Key& key) {
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (i) out += '/';
        out += key[i].name;
    }
    return out;
}

std::string ItemContainer::repr() const { return format("%s(%r)", type_name(), Value(entries_)); }

bool ItemContainer::equals(const Object& other) const {
    auto* c = dynamic_cast<const ItemContainer*>(&other);
    return c && Value(c->entries_) == Value(entries_);
}

namespace {

void merge(ConfigMap& stored, const Map& data);

// The map stored under the name, made empty first when absent or not a map.
ConfigMap& map_under(ConfigMap& level, const std::string& name) {
    ConfigValue* value = level.find(name);
    if (!value || !value->is_map()) value = &level.insert_or_assign(name, ConfigValue(ConfigMap{}));
    return value->map();
}

// Data is laid over the stored map, so names it doesn't mention survive, except inside an
// ItemContainer. With {a: "1", b: "2"} stored, a container {b: DefaultValue, c: "3"} leaves {c:
// "3"}; the same data as a plain map leaves {a: "1", c: "3"}.
void merge(ConfigMap& stored, const Map& data) {
    for (const auto& [name, value] : data) {
        if (is_default_value(value)) {
            stored.erase(name);
        } else if (auto* container = value.is_object() ? value.as_object().as<ItemContainer>() : nullptr) {
            ConfigMap& items = map_under(stored, name);
            // Names are gathered first because erasing inside the loop would change the map being
            // iterated.
            std::vector<std::string> gone;
            for (auto& entry : items) {
                if (!container->entries().contains(entry.first)) gone.push_back(entry.first);
            }
            for (auto& g : gone) items.erase(g);
            merge(items, container->entries());
            // An empty container, or one whose items all reset to default, leaves no name behind.
            if (items.empty()) stored.erase(name);
        } else if (value.is_map()) {
            ConfigMap& level = map_under(stored, name);
            merge(level, value.as_map());
            if (level.empty()) stored.erase(name);
        } else {
            stored.insert_or_assign(name, ConfigValue::from_value(value));
        }
    }
}

void check_key(const Key& key) {
    if (key.empty()) throw KeyError("key cannot be empty");
}

// The maps along the key, from the top; fewer than the key's names when one is missing.
std::vector<ConfigMap*> walk(ConfigMap& top, const Key& key, std::size_t depth) {
    std::vector<ConfigMap*> path{&top};
    for (std::size_t i = 0; i < depth; ++i) {
        ConfigValue* value = path.back()->find(key[i].name);
        if (!value || !value->is_map()) break;
        path.push_back(&value->map());
    }
    return path;
}

// Removes the maps along the key that became empty, from the deepest up, stopping at a
// persistent name or at a map that still holds something.
void prune(std::vector<ConfigMap*>& path, const Key& key) {
    // path[i] is the map stored under key[i - 1] in path[i - 1]. For a/b/c, an empty c is erased
    // from b, then b from a if that emptied it. The top map itself is never removed.
    for (std::size_t i = path.size() - 1; i > 0; --i) {
        if (!path[i]->empty() || key[i - 1].persistent) break;
        path[i - 1]->erase(key[i - 1].name);
    }
}

}  // namespace

void ConfigurationManager::start() {
    std::lock_guard lock(lock_);
    if (tree_) throw RuntimeError("ConfigurationManager already started");
    auto storage = core::SIPApplication::instance().storage();
    if (!storage) throw RuntimeError("SIPApplication.storage must be defined before starting the ConfigurationManager");
    auto backend = storage->configuration_backend();
    if (!backend) {
        throw TypeError("SIPApplication.storage.configuration_backend must implement the IConfigurationBackend interface");
    }
    // Loaded into a local so that a throwing backend leaves both members untouched.
    ConfigMap tree = backend->load();
    backend_ = std::move(backend);
    tree_ = std::move(tree);
}

bool ConfigurationManager::started() const {
    std::lock_guard lock(lock_);
    return tree_.has_value();
}

// Takes no lock: callers already hold lock_, which is not recursive, so calling started() here
// instead would lock it twice.
void ConfigurationManager::check_started() const {
    if (!tree_) throw RuntimeError("ConfigurationManager cannot be used unless started");
}

void ConfigurationManager::update(const Key& key, const Map& data) {
    std::lock_guard lock(lock_);
    check_started();
    check_key(key);
    std::vector<ConfigMap*> path{&*tree_};
    // Creates missing levels on the way down; if the merge stores nothing, prune takes them out
    // again.
    for (const auto& name : key) path.push_back(&map_under(*path.back(), name.name));
    merge(*path.back(), data);
    prune(path, key);
}

void ConfigurationManager::rename(const Key& old_key, const Key& new_key) {
    std::lock_guard lock(lock_);
    check_started();
    if (old_key.empty() || new_key.empty()) throw KeyError("old_key and/or new_key cannot be empty");
    std::vector<ConfigMap*> old_path = walk(*tree_, old_key, old_key.size() - 1);
    // The lookup is made only when the walk reached the direct parent; otherwise the last name
    // would be sought at the wrong level.
    ConfigValue* moved = old_path.size() == old_key.size() ? old_path.back()->find(old_key.back().name) : nullptr;
    if (!moved) throw ObjectNotFoundError(format("object %s does not exist", key_text(old_key)));
    // The subtree is moved out before the erase destroys its slot.
    ConfigValue subtree = std::move(*moved);
    old_path.back()->erase(old_key.back().name);
    prune(old_path, old_key);

    // The destination is walked only now, since pruning may have removed maps that both keys
    // share.
    std::vector<ConfigMap*> path{&*tree_};
    for (std::size_t i = 0; i + 1 < new_key.size(); ++i) path.push_back(&map_under(*path.back(), new_key[i].name));
    ConfigValue* existing = path.back()->find(new_key.back().name);
    // Two maps combine, the moved names winning: {x: "1"} renamed onto {x: "2", y: "3"} gives {x:
    // "1", y: "3"}. In other cases the moved value replaces what was there.
    if (subtree.is_map() && existing && existing->is_map()) {
        for (auto& [name, value] : subtree.map()) existing->map().insert_or_assign(name, std::move(value));
    } else {
        path.back()->insert_or_assign(new_key.back().name, std::move(subtree));
    }
}

void ConfigurationManager::delete_(const Key& key) {
    std::lock_guard lock(lock_);
    check_started();
    check_key(key);
    // The walk ends at the parent, so prune never looks at the last name's persistent flag: a
    // persistent name can still be deleted itself.
    std::vector<ConfigMap*> path = walk(*tree_, key, key.size() - 1);
    if (path.size() != key.size() || !path.back()->erase(key.back().name)) return;
    prune(path, key);
}

Value ConfigurationManager::get(const Key& key) const {
    std::lock_guard lock(lock_);
    check_started();
    check_key(key);
    const ConfigMap* level = &*tree_;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const ConfigValue* value = level->find(key[i].name);
        if (!value) throw ObjectNotFoundError(format("object %s does not exist", key_text(key)));
        if (i + 1 == key.size()) return value->to_value();
        // A plain value in the middle of the key counts as missing.
        if (!value->is_map()) throw ObjectNotFoundError(format("object %s does not exist", key_text(key)));
        level = &value->map();
    }
    return Value();
}

std::vector<std::string> ConfigurationManager::get_names(const Key& key) const {
    std::lock_guard lock(lock_);
    check_started();
    check_key(key);
    const ConfigMap* level = &*tree_;
    for (const auto& name : key) {
        const ConfigValue* value = level->find(name.name);
        if (!value || !value->is_map()) return {};
        level = &value->map();
    }
    return level->keys();
}

void ConfigurationManager::save() {
    std::lock_guard lock(lock_);
    check_started();
    // The lock is held during the write, so other operations wait and the backend sees an
    // unchanging tree.
    backend_->save(*tree_);
}

}  // namespace corvane::configuration
