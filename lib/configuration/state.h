// Settings containers: groups, item collections, items and (object.h) settings objects. A
// container holds the values of the settings its class declares, and its groups.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/schema.h"
#include "configuration/setting.h"
#include "foundation/object.h"
#include "foundation/value.h"

namespace corvane::configuration {

class SettingsGroup;
class SettingsState;

// Something that yields a settings container: a container itself, or a typed view of a
// group that finds the group in its owner when used.
class ContainerHandle {
public:
    virtual SettingsState& container() const = 0;

protected:
    ~ContainerHandle() = default;
};

class SettingsState : public Object, public ContainerHandle {
public:
    SettingsState(const SettingsState&) = delete;
    SettingsState& operator=(const SettingsState&) = delete;
    ~SettingsState() override;

    // The table of declarations of this container's class, as it stands now.
    virtual SchemaPtr schema() const = 0;
    SettingsState& container() const override { return const_cast<SettingsState&>(*this); }

    // Every change below this container since the last report, by dotted path relative to
    // it (a ModifiedValue per setting, a ModifiedList per item collection); commits them.
    virtual Map get_modified();
    // The stored form: each declared name to its setting's stored form (a string, a list of
    // strings, None or DefaultValue) or its group's stored map.
    virtual Value get_state();
    // Loads a stored map. A name that fails to load is announced with CFGManagerLoadFailed
    // and keeps its value; names no declaration knows are ignored. The stored form that
    // failed stays in the configuration (get_state gives it back) until the name is assigned.
    virtual void set_state(const Value& stored);
    // Not supported unless a subclass supplies them.
    virtual void clone();
    virtual void update(const SettingsState& other);

    // One level, by name. AttributeError for a name the class does not declare.
    Value read(std::string_view name) const;
    void assign(std::string_view name, const Value& value);
    void remove(std::string_view name);
    SettingsGroup& group(std::string_view name) const;
    ItemCollection& collection(std::string_view name) const;

    // Dotted paths ("audio.echo_canceller.enabled").
    Value get(std::string_view path) const;
    void set(std::string_view path, const Value& value);
    // The explicit value of the setting at the path, none while it reads its default.
    std::optional<Value> explicit_value(std::string_view path) const;
    // The committed value of the setting at the path, or its default.
    Value old_value(std::string_view path) const;
    // Drops the uncommitted change of the setting at the path.
    void undo(std::string_view path);

    // The per-container record of a setting, for declaration kinds: the callback runs under
    // the container's lock. The const form passes null when nothing is recorded yet.
    template <class F>
    auto with_slot(const AbstractSetting& declaration, F&& f) const -> decltype(f(static_cast<const SettingSlot*>(nullptr))) {
        std::lock_guard lock(lock_);
        return f(find_slot(declaration));
    }
    template <class F>
    auto with_slot(const AbstractSetting& declaration, F&& f) -> decltype(f(std::declval<SettingSlot&>())) {
        std::lock_guard lock(lock_);
        return f(make_slot(declaration));
    }

protected:
    SettingsState() = default;

    // Posts CFGManagerLoadFailed for a name that failed to load.
    void load_failed(std::string_view name, std::exception_ptr error);
    // The declaration a name is bound to; AttributeError when there is none.
    const Declaration& declaration(const Schema& schema, std::string_view name) const;
    // The container that holds the last name of the path, and that name.
    std::pair<SettingsState*, std::string_view> resolve(std::string_view path) const;

    // Stored forms refused by this run's declarations, kept so that saves do not lose them.
    void keep_refused(std::string_view name, const Value& stored);
    void forget_refused(std::string_view name);
    Value refused_or(std::string_view name, Value state) const;

private:
    const SettingSlot* find_slot(const AbstractSetting& declaration) const;
    SettingSlot& make_slot(const AbstractSetting& declaration);
    SettingsGroup& group_for(std::string_view name, const GroupClassPtr& klass) const;

    mutable std::recursive_mutex lock_;
    struct SlotEntry {
        SettingPtr declaration;  // keeps the key alive
        SettingSlot slot;
    };
    std::vector<SlotEntry> slots_;
    Map refused_;
    struct GroupEntry {
        std::string name;
        GroupClassPtr klass;
        std::shared_ptr<SettingsGroup> group;
    };
    mutable std::mutex groups_lock_;
    mutable std::vector<GroupEntry> groups_;
};

// One instance of a group class, owned by the container that declares it.
class SettingsGroup : public SettingsState {
public:
    explicit SettingsGroup(GroupClassPtr klass) : class_(std::move(klass)) {}
    SchemaPtr schema() const override { return class_; }
    const GroupClassPtr& group_class() const { return class_; }
    std::string repr() const override;

private:
    GroupClassPtr class_;
};

// An item of an item collection: a container with an id of its own.
class SettingsItem : public SettingsState {
public:
    ~SettingsItem() override;
    // The class's declarations as they stood when the item was made.
    SchemaPtr schema() const override { return schema_; }
    const SettingsClass& settings_class() const { return class_; }

    std::string id() const;
    // Through the id declaration (DuplicateIDError, or "attribute is read-only" for an
    // immutable one).
    void set_id(const std::string& id);
    std::string repr() const override;

protected:
    SettingsItem(const SettingsClass& klass, IDDeclarationPtr id_declaration, const std::string& id);

private:
    const SettingsClass& class_;
    SchemaPtr schema_;
    IDDeclarationPtr id_declaration_;
    mutable std::mutex id_lock_;
    IdState id_state_;
};

// A group that also holds items keyed by id, iterated in id order.
class ItemCollection : public SettingsGroup {
public:
    using Item = std::shared_ptr<SettingsItem>;

    explicit ItemCollection(GroupClassPtr klass) : SettingsGroup(std::move(klass)) {}

    // TypeError "item must be an instances of %s", ValueError "item IDs cannot overlap with
    // static setting names"; an item with the same id is replaced.
    void add(const Item& item);
    // By the item's id; an id that is not present is ignored.
    void remove(const SettingsItem& item);
    // Replaces every item: TypeError "items must be instances of %s", ValueError as add.
    void set_items(const std::vector<Item>& items);
    Item get(std::string_view id, Item fallback = nullptr) const;
    // KeyError when absent.
    Item at(std::string_view id) const;
    bool contains(std::string_view id) const;
    std::vector<std::string> ids() const;
    std::size_t size() const;
    // In ascending id order; reversed, descending.
    std::vector<Item> items() const;
    std::vector<Item> reversed_items() const;

    Map get_modified() override;
    Value get_state() override;
    void set_state(const Value& stored) override;

private:
    void check(const SettingsItem& item, const char* message) const;

    mutable std::recursive_mutex items_lock_;
    std::map<std::string, Item, std::less<>> items_;
    std::map<std::string, Item, std::less<>> reported_;
    // Stored items refused at loading (a taken id, a value that is no item), kept as stored.
    Map refused_items_;
};

template <class T>
std::string ItemTypeOf<T>::name() const {
    return T::settings_class().name();
}

template <class T>
std::shared_ptr<SettingsItem> ItemTypeOf<T>::make(const std::string& id, const Value& stored) const {
    static_assert(std::is_base_of_v<SettingsItem, T>, "the items of a collection derive from SettingsItem");
    auto item = std::make_shared<T>(id);
    item->set_state(stored);
    return item;
}

}  // namespace corvane::configuration
