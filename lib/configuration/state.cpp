/*
 * Keeps the values of a settings container and moves them between memory, the stored form and
 * change reports. A name is looked up in the schema and the work passes to the setting's
 * declaration, or to a group object made on first use. Loading goes entry by entry: one that fails
 * is remembered, announced and given back by get_state(), so that saving does not lose it.
 * ItemCollection adds items by ID on top of this, with a snapshot of the items last reported.
 */
#include "configuration/state.h"

#include <algorithm>

#include "configuration/manager.h"
#include "configuration/notifications.h"
#include "configuration/values.h"
#include "foundation/format.h"
#include "foundation/notification.h"

namespace corvane::configuration {

namespace {

// A change of a secret setting, with both values masked in every text form.
Value masked(const Value& change) {
    auto* m = change.is_object() ? change.as_object().as<ModifiedValue>() : nullptr;
    if (!m) return change;
    // None stays visible, so a report still shows that a secret was set or cleared, and a value
    // already wrapped is not wrapped again.
    auto hide = [](const Value& v) -> Value {
        if (v.is_none() || (v.is_object() && v.as_object().as<Secret>())) return v;
        return Value(std::make_shared<Secret>(v));
    };
    return Value(std::make_shared<ModifiedValue>(hide(m->old()), hide(m->new_value())));
}

// Whether a stored form leaves everything as the configuration holds it: nothing explicit
// anywhere below it, and no item in it (an item is there because something put it there).
bool unchanged(const Value& state) {
    if (is_default_value(state)) return true;
    if (state.is_map()) {
        const Map& entries = state.as_map();
        return std::all_of(entries.begin(), entries.end(), [](const auto& entry) { return unchanged(entry.second); });
    }
    if (auto* container = state.is_object() ? state.as_object().as<ItemContainer>() : nullptr) {
        // The check does not descend here. An item's state is a map, so recursion would pass an
        // item holding {"a": DefaultValue} as unchanged; compared directly, it counts as a change.
        const Map& entries = container->entries();
        return std::all_of(entries.begin(), entries.end(), [](const auto& entry) { return is_default_value(entry.second); });
    }
    return false;
}

}  // namespace

SettingsState::~SettingsState() = default;

void SettingsState::keep_refused(std::string_view name, const Value& stored) {
    std::lock_guard lock(lock_);
    refused_.insert_or_assign(std::string(name), stored);
}

void SettingsState::forget_refused(std::string_view name) {
    std::lock_guard lock(lock_);
    if (!refused_.empty()) refused_.erase(name);
}

// Assigning a setting erases its kept form through forget_refused(), but the settings of a refused
// group are assigned in the group's own object, which leaves this record alone. So the current
// state decides: if "audio" was refused and audio.silent is then set to true, the group's state is
// no longer unchanged and replaces the kept form.
Value SettingsState::refused_or(std::string_view name, Value state) const {
    std::lock_guard lock(lock_);
    const Value* kept = refused_.find(name);
    return kept && unchanged(state) ? *kept : state;
}

// Slots are matched by the address of the declaration, not by name. The pointer leads into slots_
// and holds until make_slot() adds an entry that makes the vector grow.
const SettingSlot* SettingsState::find_slot(const AbstractSetting& declaration) const {
    for (const auto& entry : slots_) {
        if (entry.declaration.get() == &declaration) return &entry.slot;
    }
    return nullptr;
}

// shared_from_this() needs the declaration to be owned by a shared_ptr already, and the entry then
// keeps it alive. A new slot has both flags false, so making one does not by itself give the
// setting a value.
SettingSlot& SettingsState::make_slot(const AbstractSetting& declaration) {
    for (auto& entry : slots_) {
        if (entry.declaration.get() == &declaration) return entry.slot;
    }
    if (slots_.empty()) slots_.reserve(8);
    slots_.push_back(SlotEntry{declaration.shared_from_this(), SettingSlot{}});
    return slots_.back().slot;
}

// The returned reference outlasts growth of groups_, because the vector holds shared pointers. If
// a name comes to be declared with another class, a new group is made beside the old one, which
// stays alive for whoever still refers to it.
SettingsGroup& SettingsState::group_for(std::string_view name, const GroupClassPtr& klass) const {
    std::lock_guard lock(groups_lock_);
    for (auto& entry : groups_) {
        if (entry.name == name && entry.klass == klass) return *entry.group;
    }
    // The casts to ItemCollection in assign() and collection() rely on this choice.
    std::shared_ptr<SettingsGroup> made =
        klass->is_collection() ? std::make_shared<ItemCollection>(klass) : std::make_shared<SettingsGroup>(klass);
    if (groups_.empty()) groups_.reserve(4);
    groups_.push_back(GroupEntry{std::string(name), klass, made});
    return *made;
}

// The reference points into the schema, so callers hold the SchemaPtr in a local while they use
// it.
const Declaration& SettingsState::declaration(const Schema& schema, std::string_view name) const {
    const Declaration* d = schema.find(name);
    if (!d) throw AttributeError(format("'%s' object has no attribute '%s'", schema.name(), name));
    return *d;
}

Value SettingsState::read(std::string_view name) const {
    SchemaPtr table = schema();
    const Declaration& d = declaration(*table, name);
    if (!d.setting) throw AttributeError(format("'%s' is a group of settings", name));
    return d.setting->read(*this);
}

void SettingsState::assign(std::string_view name, const Value& value) {
    SchemaPtr table = schema();
    const Declaration& d = declaration(*table, name);
    if (d.setting) {
        d.setting->assign(*this, value);
        forget_refused(name);
    } else if (d.group->is_collection()) {
        std::vector<ItemCollection::Item> items;
        if (!value.is_list()) throw TypeError(format("items must be instances of %s", d.group->item_type()->name()));
        // Elements are checked before the collection is touched, so one wrong element leaves it as
        // it was.
        for (const auto& v : value.as_list()) {
            auto item = v.is_object() ? v.as_object().shared<SettingsItem>() : nullptr;
            if (!item) throw TypeError(format("items must be instances of %s", d.group->item_type()->name()));
            items.push_back(std::move(item));
        }
        static_cast<ItemCollection&>(group_for(name, d.group)).set_items(items);
    } else {
        throw AttributeError("cannot overwrite group of settings");
    }
}

void SettingsState::remove(std::string_view name) {
    SchemaPtr table = schema();
    const Declaration& d = declaration(*table, name);
    if (d.setting) {
        // AbstractSetting::remove() raises, so this succeeds only for a kind of setting that
        // overrides it.
        d.setting->remove(*this);
        return;
    }
    if (d.group->is_collection()) throw AttributeError("cannot delete item collection");
    throw AttributeError("cannot delete group of settings");
}

SettingsGroup& SettingsState::group(std::string_view name) const {
    SchemaPtr table = schema();
    const Declaration& d = declaration(*table, name);
    if (!d.group) throw AttributeError(format("'%s' is not a group of settings", name));
    return group_for(name, d.group);
}

ItemCollection& SettingsState::collection(std::string_view name) const {
    SchemaPtr table = schema();
    const Declaration& d = declaration(*table, name);
    if (!d.group || !d.group->is_collection()) throw AttributeError(format("'%s' is not an item collection", name));
    return static_cast<ItemCollection&>(group_for(name, d.group));
}

// Walks down one group per dot: "audio.echo_canceller.enabled" returns the echo_canceller group
// with "enabled". The last name is not looked up here, so a wrong one surfaces in the caller. The
// returned name is a view into the path and must not outlive it.
std::pair<SettingsState*, std::string_view> SettingsState::resolve(std::string_view path) const {
    SettingsState* container = &this->container();
    std::size_t dot;
    while ((dot = path.find('.')) != std::string_view::npos) {
        container = &container->group(path.substr(0, dot));
        path.remove_prefix(dot + 1);
    }
    return {container, path};
}

Value SettingsState::get(std::string_view path) const {
    auto [container, name] = resolve(path);
    return container->read(name);
}

void SettingsState::set(std::string_view path, const Value& value) {
    auto [container, name] = resolve(path);
    container->assign(name, value);
}

namespace {
const AbstractSetting& setting_named(const SettingsState& container, std::string_view name) {
    SchemaPtr table = container.schema();
    const Declaration* d = table->find(name);
    if (!d || !d->setting) throw AttributeError(format("'%s' object has no setting '%s'", table->name(), name));
    return *d->setting;
}
}  // namespace

// Tells a setting left at its default (nullopt) from one explicitly set to null, which comes back
// as a Value holding None.
std::optional<Value> SettingsState::explicit_value(std::string_view path) const {
    auto [container, name] = resolve(path);
    return container->with_slot(setting_named(*container, name), [](const SettingSlot* slot) -> std::optional<Value> {
        if (slot && slot->has_value) return slot->value;
        return std::nullopt;
    });
}

Value SettingsState::old_value(std::string_view path) const {
    auto [container, name] = resolve(path);
    return setting_named(*container, name).get_old(*container);
}

void SettingsState::undo(std::string_view path) {
    auto [container, name] = resolve(path);
    setting_named(*container, name).undo(*container);
}

// Collecting the changes also commits them, so the caller must use the result: the next call does
// not repeat it.
Map SettingsState::get_modified() {
    SchemaPtr table = schema();
    Map modified;
    for (const auto& [name, d] : table->declarations()) {
        if (d.group) {
            Map below = group_for(name, d.group).get_modified();
            for (auto& [path, change] : below) {
                // A group's path gets the name in front: "echo_canceller.enabled" under audio
                // becomes "audio.echo_canceller.enabled". An item collection reports its items
                // under the empty path, which becomes the bare name without a dot.
                modified.insert_or_assign(path.empty() ? name : name + "." + path, std::move(change));
            }
        } else {
            Value change = d.setting->get_modified(*this);
            if (change.is_none()) continue;
            if (d.setting->is_secret() || is_secret_name(name)) change = masked(change);
            modified.insert_or_assign(name, std::move(change));
        }
    }
    return modified;
}

Value SettingsState::get_state() {
    SchemaPtr table = schema();
    Map stored;
    for (const auto& [name, d] : table->declarations()) {
        Value state = d.group ? group_for(name, d.group).get_state() : d.setting->get_state(*this);
        // A stored form this run refused to load stays as it is until something replaces it.
        stored.insert_or_assign(name, refused_or(name, std::move(state)));
    }
    return Value(std::move(stored));
}

// Declared names missing from the map are left alone. A nested group given something other than a
// map raises here and the container above catches it, so that group is kept as refused while its
// siblings still load.
void SettingsState::set_state(const Value& stored) {
    if (!stored.is_map()) throw TypeError(format("expected a group of settings, got %s", stored.type_name()));
    SchemaPtr table = schema();
    for (const auto& [name, value] : stored.as_map()) {
        const Declaration* d = table->find(name);
        if (!d) continue;  // stays in the configuration tree for whoever knows it
        try {
            if (d->group) group_for(name, d->group).set_state(value);
            else d->setting->set_state(*this, value);
        } catch (const std::exception&) {
            // Kept before the failure is announced, so an observer that reads the state in
            // response finds the stored form in it.
            keep_refused(name, value);
            load_failed(name, std::current_exception());
        }
    }
}

void SettingsState::clone() { throw NotImplementedError(format("%s does not support clone", type_name())); }

void SettingsState::update(const SettingsState&) { throw NotImplementedError(format("%s does not support update", type_name())); }

void SettingsState::load_failed(std::string_view name, std::exception_ptr error) {
    foundation::NotificationCenter::instance().post_notification(
        CFGManagerLoadFailed, ConfigurationManager::instance(),
        foundation::NotificationData::make({{"attribute", std::string(name)}, {"container", Value(*this)}, {"error", error}}));
}

std::string SettingsGroup::repr() const { return format("<%s>", class_->name()); }

// ---- items ----

SettingsItem::SettingsItem(const SettingsClass& klass, IDDeclarationPtr id_declaration, const std::string& id)
    : class_(klass), schema_(klass.schema()), id_declaration_(std::move(id_declaration)) {
    // Done in the body, once the members it is handed are initialised. If it throws, the
    // destructor does not run and release() is not called.
    id_declaration_->assign(*this, class_.name(), id_state_, id);
}

SettingsItem::~SettingsItem() { id_declaration_->release(*this, id_state_); }

std::string SettingsItem::id() const {
    std::lock_guard lock(id_lock_);
    return id_state_.current;
}

void SettingsItem::set_id(const std::string& id) {
    std::lock_guard lock(id_lock_);
    id_declaration_->assign(*this, class_.name(), id_state_, id);
}

std::string SettingsItem::repr() const { return format("%s(%r)", class_.name(), id()); }

// Item IDs and declared names share one map in the stored form: an item named like a setting would
// be overwritten by it in get_state() and skipped in set_state().
void ItemCollection::check(const SettingsItem& item, const char* message) const {
    const auto& type = group_class()->item_type();
    if (!type->is_instance(item)) throw TypeError(format(message, type->name()));
    if (group_class()->find(item.id())) throw ValueError("item IDs cannot overlap with static setting names");
}

void ItemCollection::add(const Item& item) {
    if (!item) throw TypeError(format("item must be an instances of %s", group_class()->item_type()->name()));
    check(*item, "item must be an instances of %s");
    std::lock_guard lock(items_lock_);
    // Comes first, so that an exception from the management leaves items_ as it was.
    group_class()->item_management().add_item(*item, *this);
    // Otherwise get_state(), which writes refused items after live ones, would put the old stored
    // form over the new item.
    refused_items_.erase(item->id());
    items_.insert_or_assign(item->id(), item);
}

void ItemCollection::remove(const SettingsItem& item) {
    std::lock_guard lock(items_lock_);
    group_class()->item_management().remove_item(const_cast<SettingsItem&>(item), *this);
    // The lookup goes by ID, and a missing ID is no error at this point. An item reported earlier
    // stays in reported_, which is how get_modified() later notices the removal.
    auto it = items_.find(item.id());
    if (it != items_.end()) items_.erase(it);
}

void ItemCollection::set_items(const std::vector<Item>& items) {
    for (const auto& item : items) {
        if (!item) throw TypeError(format("items must be instances of %s", group_class()->item_type()->name()));
        check(*item, "items must be instances of %s");
    }
    std::lock_guard lock(items_lock_);
    group_class()->item_management().set_items(items, *this);
    items_.clear();
    // The list replaces the whole content, so items kept from a failed load go too.
    refused_items_.clear();
    for (const auto& item : items) items_.insert_or_assign(item->id(), item);
}

ItemCollection::Item ItemCollection::get(std::string_view id, Item fallback) const {
    std::lock_guard lock(items_lock_);
    auto it = items_.find(id);
    return it == items_.end() ? fallback : it->second;
}

ItemCollection::Item ItemCollection::at(std::string_view id) const {
    Item item = get(id);
    if (!item) throw KeyError(format("%r", id));
    return item;
}

bool ItemCollection::contains(std::string_view id) const { return get(id) != nullptr; }

// The map sorts by ID as text, so "10" comes before "2".
std::vector<std::string> ItemCollection::ids() const {
    std::lock_guard lock(items_lock_);
    std::vector<std::string> out;
    for (const auto& entry : items_) out.push_back(entry.first);
    return out;
}

std::size_t ItemCollection::size() const {
    std::lock_guard lock(items_lock_);
    return items_.size();
}

// Copies the shared pointers, so the caller can loop without the lock, and an item removed
// meanwhile stays alive.
std::vector<ItemCollection::Item> ItemCollection::items() const {
    std::lock_guard lock(items_lock_);
    std::vector<Item> out;
    for (const auto& entry : items_) out.push_back(entry.second);
    return out;
}

std::vector<ItemCollection::Item> ItemCollection::reversed_items() const {
    std::vector<Item> out = items();
    std::reverse(out.begin(), out.end());
    return out;
}

// Compares the items with reported_, the set as of the last report or load. If that was a and b
// and the items are now b and c, then c is added, a is removed, and b appears only when its own
// settings changed.
Map ItemCollection::get_modified() {
    std::lock_guard lock(items_lock_);
    Map modified = SettingsGroup::get_modified();
    List added, removed;
    Map changed;
    for (const auto& [id, item] : items_) {
        auto before = reported_.find(id);
        if (before == reported_.end()) {
            // Called for its side effect of committing; otherwise the next call would report these
            // settings as changes.
            item->get_modified();  // an added item's own changes are not reported
            added.emplace_back(item);
        } else {
            Map item_changes = item->get_modified();
            if (!item_changes.empty()) changed.insert_or_assign(id, std::move(item_changes));
        }
    }
    for (const auto& [id, item] : reported_) {
        if (!items_.count(id)) removed.emplace_back(item);
    }
    if (!added.empty() || !removed.empty() || !changed.empty()) {
        reported_ = items_;
        modified.insert_or_assign("", Value(std::make_shared<ModifiedList>(std::move(added), std::move(removed), std::move(changed))));
    }
    return modified;
}

// The order of merging decides conflicts: a refused form overrides an item with the same ID, and
// the collection's own settings override both. The result is an ItemContainer and not a plain map,
// which lets unchanged() treat items differently from settings.
Value ItemCollection::get_state() {
    std::lock_guard lock(items_lock_);
    Map entries;
    for (const auto& [id, item] : items_) entries.insert_or_assign(id, item->get_state());
    for (const auto& [id, stored] : refused_items_) entries.insert_or_assign(id, stored);  // kept as the file has them
    Value own = SettingsGroup::get_state();
    for (const auto& [name, state] : own.as_map()) entries.insert_or_assign(name, state);
    return Value(std::make_shared<ItemContainer>(std::move(entries)));
}

void ItemCollection::set_state(const Value& stored) {
    if (!stored.is_map()) throw TypeError(format("expected a group of settings, got %s", stored.type_name()));
    std::lock_guard lock(items_lock_);
    // The base loads the declared names and passes over the rest, which the loop below takes as
    // item IDs.
    SettingsGroup::set_state(stored);
    std::map<std::string, Item, std::less<>> loaded;
    Map refused;
    const auto& type = group_class()->item_type();
    for (const auto& [id, item_state] : stored.as_map()) {
        if (group_class()->find(id)) continue;
        try {
            loaded.insert_or_assign(id, type->make(id, item_state));
        } catch (const std::exception&) {
            refused.insert_or_assign(id, item_state);
            load_failed(id, std::current_exception());
        }
    }
    // Loaded items count as already reported, so the next get_modified() does not list them as
    // added. The copy must come before the next line moves loaded away.
    reported_ = loaded;
    items_ = std::move(loaded);
    refused_items_ = std::move(refused);
}

}  // namespace corvane::configuration
