// Setting declarations: one per name of a settings class, shared by every object of it.
// The values of each object live in the object (its container's slots).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "configuration/datatype.h"
#include "foundation/value.h"

namespace corvane::configuration {

class SettingsState;

// What a container keeps for one setting.
struct SettingSlot {
    bool has_value = false;  // an explicit value was given
    Value value;
    bool has_committed = false;  // a value is stored
    Value committed;
    bool dirty = false;
    // For declaration kinds that keep more per object.
    std::shared_ptr<void> extra;
};

// The interface of every kind of setting declaration. Each operation takes the container
// that owns the value.
class AbstractSetting : public std::enable_shared_from_this<AbstractSetting> {
public:
    virtual ~AbstractSetting() = default;

    // The explicit value, or the default.
    virtual Value read(const SettingsState& owner) const = 0;
    virtual void assign(SettingsState& owner, const Value& value) const = 0;
    // AttributeError "cannot delete attribute".
    virtual void remove(SettingsState& owner) const;
    // The stored form of the explicit value; DefaultValue when there is none.
    virtual Value get_state(const SettingsState& owner) const = 0;
    // Loads a stored form; refusals are raised to the loading container.
    virtual void set_state(SettingsState& owner, const Value& stored) const = 0;
    // The change since the last commit (a ModifiedValue, or None), committing it.
    virtual Value get_modified(SettingsState& owner) const = 0;
    // The committed value, or the default.
    virtual Value get_old(const SettingsState& owner) const = 0;
    // Drops the uncommitted change.
    virtual void undo(SettingsState& owner) const = 0;

    // Whether the value lives only in memory and is never stored.
    virtual bool is_runtime() const { return false; }
    // Whether every text form of its changes must be masked.
    virtual bool is_secret() const { return false; }
};

using SettingPtr = std::shared_ptr<const AbstractSetting>;

// A typed setting with a default, which may or may not hold null.
class Setting : public AbstractSetting {
public:
    // The default stays as declared, unconverted. TypeError "default must be specified if
    // object is not nillable" for a null default of a setting that may not be null.
    Setting(DatatypePtr type, Value default_value, bool nillable, bool secret = false);

    static std::shared_ptr<Setting> make(DatatypePtr type, Value default_value = Value(), bool nillable = false) {
        return std::make_shared<Setting>(std::move(type), std::move(default_value), nillable);
    }
    // A setting whose changes are masked in every text form (a password, a token, a key).
    static std::shared_ptr<Setting> make_secret(DatatypePtr type, Value default_value = Value(), bool nillable = false) {
        return std::make_shared<Setting>(std::move(type), std::move(default_value), nillable, true);
    }

    const DatatypePtr& type() const { return type_; }
    const Value& default_value() const { return default_; }
    bool nillable() const { return nillable_; }

    Value read(const SettingsState& owner) const override;
    void assign(SettingsState& owner, const Value& value) const override;
    Value get_state(const SettingsState& owner) const override;
    void set_state(SettingsState& owner, const Value& stored) const override;
    Value get_modified(SettingsState& owner) const override;
    Value get_old(const SettingsState& owner) const override;
    void undo(SettingsState& owner) const override;
    bool is_secret() const override { return secret_; }

protected:
    // The value as the type makes it; refusals reach the assigning caller.
    Value converted(const Value& value) const;

private:
    DatatypePtr type_;
    Value default_;
    bool nillable_;
    bool secret_;
};

// A setting whose value lives only in memory: its stored form is always DefaultValue and
// loading it does nothing. Its changes are announced and never written.
class RuntimeSetting final : public Setting {
public:
    using Setting::Setting;
    static std::shared_ptr<RuntimeSetting> make(DatatypePtr type, Value default_value = Value(), bool nillable = false) {
        return std::make_shared<RuntimeSetting>(std::move(type), std::move(default_value), nillable);
    }

    Value get_state(const SettingsState& owner) const override;
    void set_state(SettingsState& owner, const Value& stored) const override {}
    bool is_runtime() const override { return true; }
};

// A setting checked against a sibling setting of the same container when assigned (not when
// loaded). The validator gets the value as assigned and the sibling's current value and
// refuses the pair with a ValueError.
class CorrelatedSetting final : public Setting {
public:
    using Validator = std::function<void(const Value& value, const Value& sibling)>;

    CorrelatedSetting(DatatypePtr type, std::string sibling, Validator validator, Value default_value, bool nillable = false);
    static std::shared_ptr<CorrelatedSetting> make(DatatypePtr type, std::string sibling, Validator validator,
                                                   Value default_value = Value(), bool nillable = false) {
        return std::make_shared<CorrelatedSetting>(std::move(type), std::move(sibling), std::move(validator),
                                                   std::move(default_value), nillable);
    }

    const std::string& sibling() const { return sibling_; }
    void assign(SettingsState& owner, const Value& value) const override;

private:
    std::string sibling_;
    Validator validator_;
};

// Whether a setting of that name is secret by its name alone: "password", "secret", "token"
// or a name ending in one of them.
bool is_secret_name(std::string_view name);

}  // namespace corvane::configuration
