/*
 * Builds settings objects from the configuration tree and saves, renames and deletes their
 * entries. build() constructs an object, load() fills it with what the manager holds, and
 * establish() then activates it if it was loaded or is a singleton. save() and delete_() hand
 * run_save() and run_delete() to the "file-io" thread, where the tree is changed, observers are
 * told and the manager is saved. The id has a current and a committed value under id_lock_; a
 * changeable id that differs between the two is a rename waiting for the next save.
 */
#include "configuration/object.h"

#include "configuration/notifications.h"
#include "configuration/values.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "foundation/notification.h"
#include "threading/threadmanager.h"

namespace corvane::configuration {

namespace {

log::Logger& logger() { return log::get_logger("corvane"); }

void post(const char* name, const Object& sender, Value data = foundation::NotificationData::empty()) {
    foundation::NotificationCenter::instance().post_notification(name, sender, std::move(data));
}

}  // namespace

SettingsObjectClass::SettingsObjectClass(std::string name, ClassID id, std::optional<std::string> group_name,
                                         GroupClass::Entries entries)
    : SettingsClass(std::move(name), entries), id_(std::move(id)), group_name_(std::move(group_name)) {}

SettingsObject::SettingsObject(const ConstructionKey& key) : class_(key.klass), schema_(class_->schema()) {
    if (const auto& declaration = class_->id().declaration()) {
        declaration->assign(*this, class_->name(), id_state_, key.id);  // last: nothing to undo when it refuses
    } else {
        // Without a declaration both ids start equal and set_id() keeps them equal, so no rename
        // is ever pending.
        id_state_.current = id_state_.committed = key.id;
        id_state_.set = true;
    }
}

SettingsObject::~SettingsObject() {
    // Without this the declaration would keep the id taken, with a pointer to a dead object, and a
    // later object with that id would be refused as a duplicate.
    if (const auto& declaration = class_->id().declaration()) declaration->release(*this, id_state_);
}

std::shared_ptr<SettingsObject> SettingsObject::build(SettingsObjectClass& klass, std::optional<std::string> id,
                                                      const Factory& factory) {
    if (klass.is_singleton()) {
        if (id && !id->empty()) throw TypeError(format("cannot have arguments for %s because it is a singleton", klass.name()));
        std::shared_ptr<SettingsObject> object;
        {
            // Held through load(), so other threads wait until the instance is loaded. It is
            // recursive because an observer on this thread may call back into build() during the
            // load.
            std::lock_guard lock(klass.singleton_lock_);
            if (klass.singleton_) return klass.singleton_;
            object = factory(ConstructionKey(klass, *klass.id().fixed()));
            // Observers of the load notifications may ask for the instance: they get this one.
            klass.singleton_ = object;
            try {
                object->load();
            } catch (...) {
                // A failed load must not leave a half-loaded instance behind; the next call builds
                // a new one.
                klass.singleton_.reset();
                throw;
            }
        }
        // Runs after the lock is released, so observers of the activation are not called with it
        // held.
        object->establish();
        return object;
    }
    // An empty id counts as missing. The kind of class decides which error the caller gets.
    if (!id || id->empty()) {
        if (klass.id().declaration()) throw TypeError("id needs to be a string instance");
        throw ValueError(format("id is required for instantiating %s", klass.name()));
    }
    std::shared_ptr<SettingsObject> object = factory(ConstructionKey(klass, std::move(*id)));
    object->load();
    object->establish();
    return object;
}

void SettingsObject::load() {
    Value stored;
    try {
        stored = ConfigurationManager::instance().get(key());
    } catch (const ObjectNotFoundError&) {
        // Nothing stored is a normal case: the object stays New, which makes run_save() write it
        // even if no setting was changed.
        return;
    }
    if (!stored.is_map()) {
        // A hand-edited file may hold text where the object's group should be.
        load_failed(key().back().name, std::make_exception_ptr(TypeError(format(
                                            "expected a group of settings, got %s", stored.type_name()))));
        return;
    }
    set_state(stored);
    state_ = State::Loaded;
}

void SettingsObject::establish() {
    // A new object of an ordinary class stays New until run_save() activates it. A singleton
    // becomes active even with nothing stored, so its first save is announced as a change, not as
    // a creation.
    if (state_ == State::Loaded || class_->is_singleton()) {
        state_ = State::Active;
        post(CFGSettingsObjectWasActivated, *this);
    }
}

std::string SettingsObject::id() const {
    std::lock_guard lock(id_lock_);
    return id_state_.current;
}

void SettingsObject::set_id(const std::string& id) {
    std::lock_guard lock(id_lock_);
    // id_lock_ is taken before the declaration's own lock, here and in run_save(). New code must
    // keep this order, or two threads could deadlock.
    if (const auto& declaration = class_->id().declaration()) {
        declaration->assign(*this, class_->name(), id_state_, id);
    } else if (class_->id().fixed()) {
        throw AttributeError("attribute is read-only");
    } else {
        id_state_.current = id_state_.committed = id;
    }
}

const char* SettingsObject::state_name(State state) {
    switch (state) {
        case State::New: return "new";
        case State::Loaded: return "loaded";
        case State::Active: return "active";
        case State::Deleted: return "deleted";
    }
    return "new";
}

KeyName SettingsObject::key_name(const std::string& id) const {
    return class_->id().declaration() ? PersistentKey(id) : KeyName(id);
}

// Follows the current id, so it already names the new place while a rename is pending: group
// "Accounts" and id "b" give ["Accounts", "b"].
Key SettingsObject::key() const {
    Key key;
    if (class_->group_name()) key.emplace_back(*class_->group_name());
    key.push_back(key_name(id()));
    return key;
}

Key SettingsObject::old_key() const {
    const auto& declaration = class_->id().declaration();
    // Only a changeable id can differ from its committed value; for the other kinds both keys are
    // the same.
    if (!declaration || declaration->kind() != IDDeclaration::Kind::Changeable) return key();
    Key key;
    if (class_->group_name()) key.emplace_back(*class_->group_name());
    // Taken only after the early return, because key() locks id_lock_ through id() and the mutex
    // is not recursive.
    std::lock_guard lock(id_lock_);
    key.push_back(key_name(id_state_.committed));
    return key;
}

void SettingsObject::save() {
    // The captured pointer keeps the object alive while the call waits in the queue.
    auto self = std::static_pointer_cast<SettingsObject>(shared_object());
    threading::call_in_thread("file-io", [self] { self->run_save(); }, format("%r.save", Value(*this)));
}

void SettingsObject::delete_() {
    auto self = std::static_pointer_cast<SettingsObject>(shared_object());
    threading::call_in_thread("file-io", [self] { self->run_delete(); }, format("%r.delete", Value(*this)));
}

void SettingsObject::run_save() {
    if (state_ == State::Deleted) return;
    // Must come before the id's get_modified(), which commits the new id. With "a" committed and
    // "b" current, this key ends in "a" and key() in "b"; taken later, both would end in "b" and
    // the rename would have no source.
    Key previous = old_key();
    Value id_change;
    if (const auto& declaration = class_->id().declaration();
        declaration && declaration->kind() == IDDeclaration::Kind::Changeable) {
        std::lock_guard lock(id_lock_);
        id_change = declaration->get_modified(*this, id_state_);
    }
    Map modified = get_modified();
    bool renamed = !id_change.is_none();
    if (!renamed && modified.empty() && state_ != State::New) return;

    ConfigurationManager& manager = ConfigurationManager::instance();
    Value reported;
    if (state_ == State::New) {
        // The whole state is written under the current id. An id changed before the first save
        // needs no rename, since this object has stored nothing under the earlier one.
        manager.update(key(), get_state().as_map());
        state_ = State::Active;
        post(CFGSettingsObjectWasActivated, *this);
        post(CFGSettingsObjectWasCreated, *this);
    } else {
        // A path that the schema does not resolve counts as not runtime, so the save goes on.
        // Without a rename `modified` has at least one entry here, so all_of cannot succeed on an
        // empty map.
        bool runtime_only = !renamed && std::all_of(modified.begin(), modified.end(), [&](const auto& entry) {
            SettingPtr setting = schema_->find_setting(entry.first);
            return setting && setting->is_runtime();
        });
        if (runtime_only) {
            post(CFGSettingsObjectDidChange, *this, foundation::NotificationData::make({{"modified", Value(modified)}}));
            return;
        }
        // The rename goes first, so that the update is made at the key where the entry now is.
        if (renamed) manager.rename(previous, key());
        if (!modified.empty()) manager.update(key(), get_state().as_map());
        if (renamed) modified.insert_or_assign("__id__", id_change);
        reported = Value(modified);
        post(CFGSettingsObjectDidChange, *this, foundation::NotificationData::make({{"modified", reported}}));
    }
    // The tree is changed and observers are told by now, so a failure to save is logged and posted
    // instead of thrown.
    try {
        manager.save();
    } catch (const std::exception&) {
        logger().exception("Failed to save %r", Value(*this));
        post(CFGManagerSaveFailed, manager,
             foundation::NotificationData::make({{"object", Value(*this)},
                                                 {"operation", "save"},
                                                 {"modified", reported},
                                                 {"exception", std::current_exception()}}));
    }
}

void SettingsObject::run_delete() {
    if (class_->is_singleton()) throw TypeError(format("cannot delete %s instance with default id", class_->name()));
    if (state_ == State::Deleted) return;
    // Set before the tree is touched: a save that runs later returns at once and cannot bring the
    // entry back. A declared id stays taken until the object is destroyed.
    state_ = State::Deleted;
    ConfigurationManager& manager = ConfigurationManager::instance();
    // A pending rename has not reached the tree, so the entry is still under the committed id.
    manager.delete_(old_key());
    post(CFGSettingsObjectWasDeleted, *this);
    try {
        manager.save();
    } catch (const std::exception&) {
        logger().exception("Failed to delete %r", Value(*this));
        post(CFGManagerSaveFailed, manager,
             foundation::NotificationData::make(
                 {{"object", Value(*this)}, {"operation", "delete"}, {"exception", std::current_exception()}}));
    }
}

std::shared_ptr<SettingsObject> SettingsObject::clone(const std::string&) {
    throw NotImplementedError(format("%s does not support clone", class_->name()));
}

std::string SettingsObject::repr() const { return format("%s(%r)", class_->name(), id()); }

}  // namespace corvane::configuration
