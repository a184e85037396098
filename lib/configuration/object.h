// Settings objects: the top-level persistent objects of the settings model, identified by an
// id and an optional group name, saved into the configuration tree on the "file-io" thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "configuration/manager.h"
#include "configuration/schema.h"
#include "configuration/state.h"

namespace corvane::configuration {

class SettingsObject;

// The class id of a settings object class: absent (every construction gives an id), a fixed
// string (the class is a singleton) or an id declaration (ids vary per object).
class ClassID {
public:
    ClassID() = default;
    ClassID(const char* fixed) : fixed_(std::string(fixed)) {}     // NOLINT
    ClassID(std::string fixed) : fixed_(std::move(fixed)) {}       // NOLINT
    ClassID(IDDeclarationPtr declaration) : declaration_(std::move(declaration)) {}  // NOLINT

    const std::optional<std::string>& fixed() const { return fixed_; }
    const IDDeclarationPtr& declaration() const { return declaration_; }

private:
    std::optional<std::string> fixed_;
    IDDeclarationPtr declaration_;
};

class SettingsObjectClass final : public SettingsClass {
public:
    SettingsObjectClass(std::string name, ClassID id, std::optional<std::string> group_name, GroupClass::Entries entries);

    const ClassID& id() const { return id_; }
    // The top-level group under which the objects are stored ("Accounts"), if any.
    const std::optional<std::string>& group_name() const { return group_name_; }
    bool is_singleton() const { return id_.fixed().has_value(); }

private:
    friend class SettingsObject;
    ClassID id_;
    std::optional<std::string> group_name_;
    std::recursive_mutex singleton_lock_;
    std::shared_ptr<SettingsObject> singleton_;
};

class SettingsObject : public SettingsState {
public:
    enum class State { New, Loaded, Active, Deleted };

    // Only make() can build one: it loads and establishes the object right after its
    // construction.
    class ConstructionKey {
    private:
        friend class SettingsObject;
        ConstructionKey(SettingsObjectClass& klass, std::string id) : klass(&klass), id(std::move(id)) {}
        SettingsObjectClass* klass;
        std::string id;
    };

    explicit SettingsObject(const ConstructionKey& key);
    ~SettingsObject() override;

    // Makes an object of T (whose class is T::settings_class(), and which is constructible
    // from a ConstructionKey), loading what the configuration holds under its key. A
    // singleton class takes no id and always gives its one instance. ValueError "id is
    // required for instantiating %s", TypeError "id needs to be a string instance" (no id
    // for a class with an id declaration), TypeError "cannot have arguments for %s because
    // it is a singleton", DuplicateIDError; RuntimeError before the manager is started.
    template <class T>
    static std::shared_ptr<T> make(std::optional<std::string> id = std::nullopt) {
        static_assert(std::is_base_of_v<SettingsObject, T>, "settings objects derive from SettingsObject");
        return std::static_pointer_cast<T>(build(T::settings_class(), std::move(id), [](const ConstructionKey& key) {
            return std::shared_ptr<SettingsObject>(std::make_shared<T>(key));
        }));
    }

    const SettingsObjectClass& settings_class() const { return *class_; }
    // The class's declarations as they stood when the object was made (extensions come first).
    SchemaPtr schema() const override { return schema_; }

    std::string id() const;
    // Through the class's id declaration; AttributeError "attribute is read-only" for a
    // fixed id.
    void set_id(const std::string& id);
    State state() const { return state_.load(); }
    // "new", "loaded", "active" or "deleted".
    static const char* state_name(State state);

    // Where the object is stored, and where it is stored still while a rename is pending:
    // [group name, id] or [id]. Kinds kept elsewhere in the tree say so here.
    virtual Key key() const;
    virtual Key old_key() const;

    // Stores what changed and announces it, on the "file-io" thread: called there it runs at
    // once, called elsewhere it is queued there and returns at once.
    void save();
    // Removes the object from the configuration, on the "file-io" thread. TypeError
    // "cannot delete %s instance with default id" for a singleton.
    void delete_();
    // Not supported unless a subclass supplies it.
    virtual std::shared_ptr<SettingsObject> clone(const std::string& new_id);

    std::string repr() const override;

protected:
    // Runs once, right after construction and loading, in the constructing thread: a loaded
    // object or a singleton becomes active and announces it.
    virtual void establish();

private:
    using Factory = std::function<std::shared_ptr<SettingsObject>(const ConstructionKey&)>;
    static std::shared_ptr<SettingsObject> build(SettingsObjectClass& klass, std::optional<std::string> id, const Factory& factory);
    void load();
    void run_save();
    void run_delete();
    KeyName key_name(const std::string& id) const;

    SettingsObjectClass* class_;
    SchemaPtr schema_;
    mutable std::mutex id_lock_;
    IdState id_state_;
    std::atomic<State> state_{State::New};
};

}  // namespace corvane::configuration
