// The values that settings changes are reported with.
#pragma once

#include <string>

#include "foundation/object.h"
#include "foundation/value.h"

namespace corvane::configuration {

// Assigned to a setting, drops its explicit value so that the default applies again; as a
// stored form, means that nothing is stored.
extern Marker& DefaultValue;

inline bool is_default_value(const Value& value) { return value.is(DefaultValue); }

// The value of a secret setting (a password, a token, a key) where a change report carries
// it: every text form shows "********", only value() gives the text.
class Secret final : public Object {
public:
    explicit Secret(Value value) : value_(std::move(value)) {}
    const Value& value() const { return value_; }
    std::string repr() const override { return "'********'"; }
    std::string str() const override { return "********"; }
    bool truth() const override { return value_.truth(); }
    bool equals(const Object& other) const override;

private:
    Value value_;
};

// The change of one setting: its committed value and its new one.
class ModifiedValue final : public Object {
public:
    ModifiedValue(Value old_value, Value new_value) : old_(std::move(old_value)), new_(std::move(new_value)) {}
    const Value& old() const { return old_; }
    // The field the change reports name "new".
    const Value& new_value() const { return new_; }

    std::string repr() const override;
    bool equals(const Object& other) const override;

private:
    Value old_;
    Value new_;
};

// The change of an item collection: items added and removed, and the changes of the items
// kept (item id to that item's own change map).
class ModifiedList final : public Object {
public:
    ModifiedList(List added, List removed, Map modified)
        : added_(std::move(added)), removed_(std::move(removed)), modified_(std::move(modified)) {}
    const List& added() const { return added_; }
    const List& removed() const { return removed_; }
    const Map& modified() const { return modified_; }

    std::string repr() const override;

private:
    List added_;
    List removed_;
    Map modified_;
};

}  // namespace corvane::configuration
