/*
 * Reads, assigns, loads and commits the values of settings. A setting object holds only the
 * declaration; the data of each owner sits in a SettingSlot reached through with_slot(), with a
 * current value, a committed value and a dirty flag. assign() changes the current value,
 * get_modified() reports the difference and commits it, and undo() goes back to what was
 * committed. A slot without a value reads as the default.
 */
#include "configuration/setting.h"

#include <mutex>

#include "configuration/state.h"
#include "configuration/values.h"

namespace corvane::configuration {

namespace {
// Every correlated assignment of the process runs under this one lock.
std::mutex& correlation_lock() {
    // Never deleted, so the lock stays usable while static objects are destroyed at exit.
    static std::mutex* lock = new std::mutex();
    return *lock;
}
}  // namespace

bool is_secret_name(std::string_view name) {
    for (std::string_view word : {"password", "secret", "token"}) {
        // Matches the end of the name only, and by case: "sip_password" is secret, "token_count"
        // is not.
        if (name.size() >= word.size() && name.substr(name.size() - word.size()) == word) return true;
    }
    return false;
}

void AbstractSetting::remove(SettingsState&) const { throw AttributeError("cannot delete attribute"); }

Setting::Setting(DatatypePtr type, Value default_value, bool nillable, bool secret)
    : type_(std::move(type)), default_(std::move(default_value)), nillable_(nillable), secret_(secret) {
    if (default_.is_none() && !nillable_) throw TypeError("default must be specified if object is not nillable");
}

Value Setting::converted(const Value& value) const {
    if (value.is_none()) return value;
    return type_->convert(value);
}

Value Setting::read(const SettingsState& owner) const {
    return owner.with_slot(*this, [&](const SettingSlot* slot) { return slot && slot->has_value ? slot->value : default_; });
}

void Setting::assign(SettingsState& owner, const Value& value) const {
    if (value.is_none() && !nillable_) throw ValueError("setting attribute is not nillable");
    // Assigning the default marker clears the slot instead of storing a value, so later reads give
    // the default.
    if (is_default_value(value)) {
        owner.with_slot(*this, [&](SettingSlot& slot) {
            if (!slot.has_value) return;
            slot.has_value = false;
            slot.value = Value();
            // Clearing a value that was never committed leaves nothing to report; clearing a
            // committed one is a change.
            slot.dirty = slot.has_committed;
        });
        return;
    }
    Value made = converted(value);  // outside the lock: a refusal changes nothing
    owner.with_slot(*this, [&](SettingSlot& slot) {
        if (slot.has_value && type_->equal(slot.value, made)) return;
        slot.value = made;
        slot.has_value = true;
        // Compared with the committed value, not the previous one: with 5 committed, assigning 6
        // sets dirty and assigning 5 again clears it.
        slot.dirty = !slot.has_committed || !type_->equal(slot.committed, made);
    });
}

Value Setting::get_state(const SettingsState& owner) const {
    return owner.with_slot(*this, [&](const SettingSlot* slot) -> Value {
        // Three results are kept apart: the default marker for an unset value, None for an
        // explicit None, and otherwise the type's stored form.
        if (!slot || !slot->has_value) return Value(DefaultValue);
        if (slot->value.is_none()) return Value();
        return type_->get_state(slot->value);
    });
}

void Setting::set_state(SettingsState& owner, const Value& stored) const {
    Value loaded;
    if (stored.is_none()) {
        if (!nillable_) throw ValueError("setting attribute is not nillable");
    } else {
        // Converted before the slot is touched, so a refusal leaves the old value in place.
        loaded = type_->set_state(stored);
    }
    owner.with_slot(*this, [&](SettingSlot& slot) {
        // Copied before the next line moves `loaded` away. With both values equal, a freshly
        // loaded setting has no change to report.
        slot.committed = loaded;
        slot.value = std::move(loaded);
        slot.has_value = slot.has_committed = true;
        slot.dirty = false;
    });
}

Value Setting::get_modified(SettingsState& owner) const {
    return owner.with_slot(*this, [&](SettingSlot& slot) -> Value {
        Value change;
        if (slot.dirty) {
            // An unset side is reported as the default: with default 10, nothing committed and 20
            // assigned, the change is from 10 to 20.
            change = Value(std::make_shared<ModifiedValue>(slot.has_committed ? slot.committed : default_,
                                                           slot.has_value ? slot.value : default_));
        }
        // Commits as it reports, so a second call returns None and undo() can no longer go back
        // past this point.
        slot.committed = slot.value;
        slot.has_committed = slot.has_value;
        slot.dirty = false;
        return change;
    });
}

Value Setting::get_old(const SettingsState& owner) const {
    return owner.with_slot(*this, [&](const SettingSlot* slot) { return slot && slot->has_committed ? slot->committed : default_; });
}

void Setting::undo(SettingsState& owner) const {
    owner.with_slot(*this, [&](SettingSlot& slot) {
        slot.value = slot.committed;
        // If nothing was committed, the slot becomes unset and reads as the default again.
        slot.has_value = slot.has_committed;
        slot.dirty = false;
    });
}

// Gives the default marker whatever the current value is, so a runtime value does not enter the
// state that is stored.
Value RuntimeSetting::get_state(const SettingsState&) const { return Value(DefaultValue); }

CorrelatedSetting::CorrelatedSetting(DatatypePtr type, std::string sibling, Validator validator, Value default_value,
                                     bool nillable)
    : Setting(std::move(type), std::move(default_value), nillable), sibling_(std::move(sibling)), validator_(std::move(validator)) {}

void CorrelatedSetting::assign(SettingsState& owner, const Value& value) const {
    // Covers both the check and the assignment; otherwise two siblings assigned at once could each
    // pass against the other's old value. The mutex is not recursive, so a validator must not
    // assign a correlated setting.
    std::lock_guard lock(correlation_lock());
    // The validator gets the value before conversion and refuses by throwing, which skips the
    // assignment. None and the default marker are not checked against the sibling.
    if (!value.is_none() && !is_default_value(value)) validator_(value, owner.read(sibling_));
    Setting::assign(owner, value);
}

}  // namespace corvane::configuration
