// The one interface every setting datatype implements, and the plain families built on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/value.h"

namespace corvane::configuration {

// A value type of settings. Values are held as Value: booleans, integers, reals and texts
// as such, lists as lists of element values, structured values as shared immutable objects.
class Datatype {
public:
    explicit Datatype(std::string name) : name_(std::move(name)) {}
    virtual ~Datatype() = default;
    Datatype(const Datatype&) = delete;
    Datatype& operator=(const Datatype&) = delete;

    // The type's name as messages show it.
    const std::string& name() const { return name_; }

    // An assigned value made into a value of this type; ValueError (TypeError for a value
    // of a kind the type cannot take) when refused.
    virtual Value convert(const Value& value) const = 0;
    // The stored form of a value of this type: a string, or a list of strings.
    virtual Value get_state(const Value& value) const = 0;
    // The value a stored form loads as; refused as convert refuses.
    virtual Value set_state(const Value& stored) const = 0;
    // The text form, as the user sees it.
    virtual std::string text(const Value& value) const { return value.str(); }
    virtual bool equal(const Value& a, const Value& b) const { return a == b; }

private:
    std::string name_;
};

using DatatypePtr = std::shared_ptr<const Datatype>;

namespace datatypes {

// "true" or "false"; loads "true", "yes", "on", "1" and "false", "no", "off", "0" in any
// letter case, else ValueError "invalid boolean value: %s".
class BooleanType : public Datatype {
public:
    BooleanType() : Datatype("bool") {}
    Value convert(const Value& value) const override;
    Value get_state(const Value& value) const override;
    Value set_state(const Value& stored) const override;
    std::string text(const Value& value) const override { return value.as_bool() ? "true" : "false"; }
};

// Integers, stored in decimal; decimal text with an optional sign and surrounding white space
// converts. Derived types check the range with check().
class IntegerType : public Datatype {
public:
    explicit IntegerType(std::string name = "int") : Datatype(std::move(name)) {}
    Value convert(const Value& value) const override;
    Value get_state(const Value& value) const override;
    Value set_state(const Value& stored) const override;

protected:
    // ValueError when the number is refused.
    virtual void check(std::int64_t) const {}
};

// Real numbers, stored as their text form.
class FloatType : public Datatype {
public:
    FloatType() : Datatype("float") {}
    Value convert(const Value& value) const override;
    Value get_state(const Value& value) const override;
    Value set_state(const Value& stored) const override { return convert(stored); }
    std::string text(const Value& value) const override;
};

// Texts, stored as they are. Derived types check and normalise with accept().
class TextType : public Datatype {
public:
    explicit TextType(std::string name = "str") : Datatype(std::move(name)) {}
    Value convert(const Value& value) const override;
    Value get_state(const Value& value) const override { return Value(value.as_string()); }
    Value set_state(const Value& stored) const override;

protected:
    // The text as this type keeps it; ValueError when refused.
    virtual std::string accept(std::string text) const { return text; }
};

// The integer conversion every integer type shares.
std::int64_t to_integer(const Value& value);

// The plain types of settings: booleans, integers, reals, texts.
struct Boolean {
    static const DatatypePtr& type();
};
struct Integer {
    static const DatatypePtr& type();
};
struct Float {
    static const DatatypePtr& type();
};
struct Text {
    static const DatatypePtr& type();
};

}  // namespace datatypes
}  // namespace corvane::configuration
