// The run-time schema of settings classes: which name is bound to which setting
// declaration, group class or item collection; the ids of objects and items; extensions.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "configuration/datatype.h"
#include "configuration/setting.h"
#include "foundation/object.h"

namespace corvane::configuration {

class GroupClass;
class ItemCollection;
class SettingsItem;
using GroupClassPtr = std::shared_ptr<const GroupClass>;

// What one name of a class is bound to: a setting declaration or a group class (an item
// collection being a group class with an item type).
struct Declaration {
    template <class S, std::enable_if_t<std::is_base_of_v<AbstractSetting, S>, int> = 0>
    Declaration(std::shared_ptr<S> s) : setting(std::move(s)) {}  // NOLINT: declarations are written as tables
    template <class G, std::enable_if_t<std::is_base_of_v<GroupClass, G>, int> = 0>
    Declaration(std::shared_ptr<G> g) : group(std::move(g)) {}  // NOLINT

    SettingPtr setting;
    GroupClassPtr group;
};

// The names of a class in name order, which is the order in which they are walked.
using Declarations = std::map<std::string, Declaration, std::less<>>;

// An immutable table of declarations.
class Schema {
public:
    Schema(std::string name, Declarations declarations) : name_(std::move(name)), declarations_(std::move(declarations)) {}
    virtual ~Schema() = default;

    // The class name, as messages name it.
    const std::string& name() const { return name_; }
    const Declarations& declarations() const { return declarations_; }
    const Declaration* find(std::string_view name) const;
    // The setting declaration a dotted path names, through the group classes; null when the
    // path names no setting.
    SettingPtr find_setting(std::string_view path) const;

private:
    std::string name_;
    Declarations declarations_;
};

using SchemaPtr = std::shared_ptr<const Schema>;

// Hooks an item collection calls under its lock before its item map changes. The base
// hooks do nothing.
class ItemManagement {
public:
    virtual ~ItemManagement() = default;
    virtual void add_item(SettingsItem& item, ItemCollection& collection) const {}
    virtual void remove_item(SettingsItem& item, ItemCollection& collection) const {}
    virtual void set_items(const std::vector<std::shared_ptr<SettingsItem>>& items, ItemCollection& collection) const {}
};

// The class of the items of a collection: makes an item from its id and its stored map.
class ItemType {
public:
    virtual ~ItemType() = default;
    virtual std::string name() const = 0;
    virtual std::shared_ptr<SettingsItem> make(const std::string& id, const Value& stored) const = 0;
    virtual bool is_instance(const SettingsItem& item) const = 0;
};

// The item type of a SettingsItem subclass T, which is constructible from an id and names
// its class with T::settings_class().
template <class T>
class ItemTypeOf final : public ItemType {
public:
    ItemTypeOf() = default;
    std::string name() const override;
    std::shared_ptr<SettingsItem> make(const std::string& id, const Value& stored) const override;
    bool is_instance(const SettingsItem& item) const override { return dynamic_cast<const T*>(&item) != nullptr; }
};

// A group of settings declared as a class: each owning container gets its own instance,
// made on first access. Extensions add settings to a group by deriving a class from it.
class GroupClass : public Schema {
public:
    using Entries = std::initializer_list<Declarations::value_type>;

    static GroupClassPtr make(std::string name, Entries entries);
    // The base's declarations and these, which replace same-named ones.
    static GroupClassPtr derive(std::string name, const GroupClassPtr& base, Entries entries);
    // An item collection: a group that also holds items of one type, keyed by id.
    static GroupClassPtr collection(std::string name, std::shared_ptr<const ItemType> item_type,
                                    std::shared_ptr<const ItemManagement> management, Entries entries);

    bool is_collection() const { return item_type_ != nullptr; }
    const std::shared_ptr<const ItemType>& item_type() const { return item_type_; }
    const ItemManagement& item_management() const { return *management_; }

    GroupClass(std::string name, Declarations declarations, std::shared_ptr<const ItemType> item_type,
               std::shared_ptr<const ItemManagement> management);

private:
    std::shared_ptr<const ItemType> item_type_;
    std::shared_ptr<const ItemManagement> management_;
};

// Declares settings and groups to be merged into a settings class; never instantiated. An
// extension derived from another also carries the other's declarations.
class SettingsObjectExtension {
public:
    SettingsObjectExtension(std::string name, GroupClass::Entries entries, const SettingsObjectExtension* base = nullptr);
    const std::string& name() const { return name_; }
    const Declarations& declarations() const { return declarations_; }

private:
    std::string name_;
    Declarations declarations_;
};

// The class of settings objects and items: a name and the current table of declarations,
// which extensions change at start-up.
class SettingsClass {
public:
    SettingsClass(std::string name, GroupClass::Entries entries);
    SettingsClass(std::string name, Declarations declarations);
    SettingsClass(const SettingsClass&) = delete;
    SettingsClass& operator=(const SettingsClass&) = delete;
    virtual ~SettingsClass() = default;

    const std::string& name() const { return name_; }
    SchemaPtr schema() const;

    // Sets every declaration of the extension on this class under its name, replacing what
    // was there. Objects take the class's declarations when they are made, so extensions
    // are registered before the first object of the class is made.
    void register_extension(const SettingsObjectExtension& extension);

    // The setting declaration a dotted path names, through the group classes; null when the
    // path names no setting.
    SettingPtr find_setting(std::string_view path) const;

private:
    std::string name_;
    mutable std::mutex lock_;
    SchemaPtr schema_;
};

// The per-object record of an id.
struct IdState {
    bool set = false;
    std::string current;
    std::string committed;
    bool dirty = false;
};

// An id declaration: converts ids to its type and keeps them unique among the live objects
// that share it. A changeable id is committed at save; an immutable one is set once.
class IDDeclaration {
public:
    enum class Kind { Changeable, Immutable };

    IDDeclaration(Kind kind, DatatypePtr type) : kind_(kind), type_(std::move(type)) {}
    Kind kind() const { return kind_; }

    // DuplicateIDError "SettingsObject ID already used by another %s" for an id that another
    // live holder holds (as its current or committed id); AttributeError "attribute is
    // read-only" for a second assignment of an immutable id. The type's refusals pass on.
    // The holder's class name goes into that message for others.
    void assign(const Object& holder, const std::string& holder_class, IdState& state, const std::string& id) const;
    // A ModifiedValue of the committed and the current id, or None; commits.
    Value get_modified(const Object& holder, IdState& state) const;
    void undo(const Object& holder, IdState& state) const;
    // Frees the holder's ids; called when it dies.
    void release(const Object& holder, IdState& state) const;

private:
    struct Holder {
        const Object* object;
        std::string class_name;
    };
    void drop(const std::string& id, const Object& holder) const;

    Kind kind_;
    DatatypePtr type_;
    mutable std::mutex lock_;
    mutable std::unordered_map<std::string, Holder> holders_;
};

using IDDeclarationPtr = std::shared_ptr<IDDeclaration>;

// A changeable id of the given type.
inline IDDeclarationPtr SettingsObjectID(DatatypePtr type) {
    return std::make_shared<IDDeclaration>(IDDeclaration::Kind::Changeable, std::move(type));
}
// An id set once per object.
inline IDDeclarationPtr SettingsObjectImmutableID(DatatypePtr type) {
    return std::make_shared<IDDeclaration>(IDDeclaration::Kind::Immutable, std::move(type));
}

}  // namespace corvane::configuration
