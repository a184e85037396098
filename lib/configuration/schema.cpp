/*
 * Builds the tables that bind names to settings and groups, resolves dotted paths through them,
 * and keeps ids unique among the objects that share a declaration. Deriving a group or registering
 * an extension copies the declarations into a new table, so whoever holds the old one sees no
 * change. An id declaration maps ids in use to their holders, while each holder's IdState records
 * its current and committed id. assign() reserves an id, get_modified() commits a rename, undo()
 * abandons it, and release() frees whatever the holder still has.
 */
#include "configuration/schema.h"

#include "configuration/errors.h"
#include "configuration/values.h"
#include "foundation/format.h"

namespace corvane::configuration {

const Declaration* Schema::find(std::string_view name) const {
    auto it = declarations_.find(name);
    return it == declarations_.end() ? nullptr : &it->second;
}

GroupClass::GroupClass(std::string name, Declarations declarations, std::shared_ptr<const ItemType> item_type,
                       std::shared_ptr<const ItemManagement> management)
    : Schema(std::move(name), std::move(declarations)), item_type_(std::move(item_type)), management_(std::move(management)) {
    // item_management() dereferences this pointer, so it must not stay null; the base hooks do
    // nothing.
    if (!management_) management_ = std::make_shared<ItemManagement>();
}

GroupClassPtr GroupClass::make(std::string name, Entries entries) {
    return std::make_shared<GroupClass>(std::move(name), Declarations(entries), nullptr, nullptr);
}

GroupClassPtr GroupClass::derive(std::string name, const GroupClassPtr& base, Entries entries) {
    Declarations declarations = base->declarations();
    for (const auto& [n, d] : entries) declarations.insert_or_assign(n, d);
    // The item type and the hooks come from the base, so a class derived from a collection is a
    // collection too.
    return std::make_shared<GroupClass>(std::move(name), std::move(declarations), base->item_type_, base->management_);
}

GroupClassPtr GroupClass::collection(std::string name, std::shared_ptr<const ItemType> item_type,
                                     std::shared_ptr<const ItemManagement> management, Entries entries) {
    return std::make_shared<GroupClass>(std::move(name), Declarations(entries), std::move(item_type), std::move(management));
}

SettingsObjectExtension::SettingsObjectExtension(std::string name, GroupClass::Entries entries,
                                                 const SettingsObjectExtension* base)
    : name_(std::move(name)) {
    // The base's declarations are copied, so the base need not outlive this extension.
    if (base) declarations_ = base->declarations_;
    for (const auto& [n, d] : entries) declarations_.insert_or_assign(n, d);
}

SettingsClass::SettingsClass(std::string name, GroupClass::Entries entries)
    : SettingsClass(std::move(name), Declarations(entries)) {}

SettingsClass::SettingsClass(std::string name, Declarations declarations)
    : name_(name), schema_(std::make_shared<Schema>(std::move(name), std::move(declarations))) {}

SchemaPtr SettingsClass::schema() const {
    std::lock_guard lock(lock_);
    return schema_;
}

void SettingsClass::register_extension(const SettingsObjectExtension& extension) {
    std::lock_guard lock(lock_);
    Declarations declarations = schema_->declarations();
    for (const auto& [name, declaration] : extension.declarations()) declarations.insert_or_assign(name, declaration);
    // Replaces the table instead of editing it: objects already made keep the schema they were
    // built with.
    schema_ = std::make_shared<Schema>(name_, std::move(declarations));
}

SettingPtr SettingsClass::find_setting(std::string_view path) const { return schema()->find_setting(path); }

// Goes down one group per dot. For "a.b", "a" must name a group and "b" is then looked up in it. A
// path that ends on a group gives null, because such a declaration has no setting.
SettingPtr Schema::find_setting(std::string_view path) const {
    const Schema* level = this;
    while (true) {
        std::size_t dot = path.find('.');
        const Declaration* d = level->find(path.substr(0, dot));
        if (!d) return nullptr;
        if (dot == std::string_view::npos) return d->setting;
        if (!d->group) return nullptr;
        level = d->group.get();
        path.remove_prefix(dot + 1);
    }
}

// The caller holds lock_. An entry that belongs to another holder is left alone.
void IDDeclaration::drop(const std::string& id, const Object& holder) const {
    auto it = holders_.find(id);
    if (it != holders_.end() && it->second.object == &holder) holders_.erase(it);
}

void IDDeclaration::assign(const Object& holder, const std::string& holder_class, IdState& state,
                           const std::string& id) const {
    // Ids are compared and stored in converted form. A refusal by the type is thrown before
    // anything is reserved.
    std::string made = type_->convert(Value(id)).as_string();
    std::lock_guard lock(lock_);
    // Comes before the equality test, so even assigning the same immutable id again is refused.
    if (kind_ == Kind::Immutable && state.set) throw AttributeError("attribute is read-only");
    if (state.set && made == state.current) return;
    if (state.set && made == state.committed) {
        // Back to the stored id: the pending rename is cancelled.
        drop(state.current, holder);
        state.current = state.committed;
        state.dirty = false;
        return;
    }
    // Reserves the new id before the old one is given up, so a duplicate leaves the holder's state
    // as it was.
    auto [entry, inserted] = holders_.try_emplace(made, Holder{&holder, holder_class});
    if (!inserted && entry->second.object != &holder) {
        throw DuplicateIDError(format("SettingsObject ID already used by another %s", entry->second.class_name));
    }
    if (!state.set) {
        state.current = state.committed = std::move(made);
        state.set = true;
    } else {
        // Only an uncommitted id is freed. With "a" committed and "b" current, assigning "c" frees
        // "b" but keeps "a", which is reserved until the rename is committed.
        if (state.current != state.committed) drop(state.current, holder);
        state.current = std::move(made);
        state.dirty = true;
    }
}

Value IDDeclaration::get_modified(const Object& holder, IdState& state) const {
    std::lock_guard lock(lock_);
    if (!state.dirty) return Value();
    Value change(std::make_shared<ModifiedValue>(Value(state.committed), Value(state.current)));
    // From here on another object may take the old id. Renaming "a" to "c" reports that pair once;
    // a second call finds dirty unset and returns None.
    drop(state.committed, holder);
    state.committed = state.current;
    state.dirty = false;
    return change;
}

void IDDeclaration::undo(const Object& holder, IdState& state) const {
    std::lock_guard lock(lock_);
    if (state.current != state.committed) drop(state.current, holder);
    state.current = state.committed;
    state.dirty = false;
}

void IDDeclaration::release(const Object& holder, IdState& state) const {
    std::lock_guard lock(lock_);
    if (!state.set) return;
    drop(state.current, holder);
    // While a rename is pending the holder has two entries, and both must go.
    if (state.committed != state.current) drop(state.committed, holder);
}

}  // namespace corvane::configuration
