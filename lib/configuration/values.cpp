/*
 * Defines the DefaultValue marker and gives the change-report values equality by content and a
 * printable form.
 */
#include "configuration/values.h"

#include "foundation/format.h"

namespace corvane::configuration {

// Never destroyed, like every marker.
Marker& DefaultValue = *new Marker("DefaultValue");

// An object of another type is unequal: the failed cast gives null, which ends the test before
// value_ is read.
bool Secret::equals(const Object& other) const {
    auto* secret = dynamic_cast<const Secret*>(&other);
    return secret && secret->value_ == value_;
}

std::string ModifiedValue::repr() const { return format("%s(old=%r, new=%r)", type_name(), old_, new_); }

bool ModifiedValue::equals(const Object& other) const {
    auto* m = dynamic_cast<const ModifiedValue*>(&other);
    return m && m->old_ == old_ && m->new_ == new_;
}

std::string ModifiedList::repr() const {
    return format("%s(added=%r, removed=%r, modified=%r)", type_name(), Value(added_), Value(removed_), Value(modified_));
}

}  // namespace corvane::configuration
