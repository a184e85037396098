// The configuration tree and the interface of the backends that load and store it whole.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "foundation/errors.h"
#include "foundation/ordered_map.h"
#include "foundation/value.h"

namespace corvane::configuration {

class ConfigValue;
// A level of the tree: names in the order in which they entered it.
using ConfigMap = OrderedMap<std::string, ConfigValue>;

// One value of the configuration tree: null, a string, a list of strings or a map.
class ConfigValue {
public:
    enum class Kind { Null, String, List, Map };

    ConfigValue() = default;
    ConfigValue(std::nullptr_t) {}
    ConfigValue(std::string text) : data_(std::move(text)) {}
    ConfigValue(const char* text) : data_(std::string(text)) {}
    ConfigValue(std::vector<std::string> items) : data_(std::move(items)) {}
    ConfigValue(ConfigMap map);
    ConfigValue(const ConfigValue& other);
    ConfigValue(ConfigValue&&) noexcept = default;
    ConfigValue& operator=(const ConfigValue& other);
    ConfigValue& operator=(ConfigValue&&) noexcept = default;
    ~ConfigValue();

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_list() const { return kind() == Kind::List; }
    bool is_map() const { return kind() == Kind::Map; }

    // The held value; TypeError when the value is of another kind.
    const std::string& string() const;
    const std::vector<std::string>& list() const;
    const ConfigMap& map() const;
    ConfigMap& map();

    // The value in the open form the settings model works with: None, a string, a list of
    // strings or a Map.
    Value to_value() const;
    // TypeError for anything the tree cannot hold.
    static ConfigValue from_value(const Value& value);

    // Maps compare regardless of the order of their names.
    friend bool operator==(const ConfigValue& a, const ConfigValue& b);

private:
    std::variant<std::monostate, std::string, std::vector<std::string>, std::unique_ptr<ConfigMap>> data_;
};

// Map conversions of whole levels.
Map to_value_map(const ConfigMap& map);
// Equality of two levels regardless of the order of their names.
bool maps_equal(const ConfigMap& a, const ConfigMap& b);

CORVANE_DECLARE_EXCEPTION(ConfigurationBackendError, Exception);
// A syntax error of the configuration file; the message names the line.
CORVANE_DECLARE_EXCEPTION(FileParserError, ConfigurationBackendError);
// A tree that the configuration file cannot hold.
CORVANE_DECLARE_EXCEPTION(FileBuilderError, ConfigurationBackendError);
// Bytes that do not decode in the file's encoding.
CORVANE_DECLARE_EXCEPTION(UnicodeDecodeError, ValueError);

// Loads and stores the whole configuration tree.
class IConfigurationBackend {
public:
    virtual ~IConfigurationBackend() = default;
    // The stored tree.
    virtual ConfigMap load() = 0;
    // Stores the tree whole.
    virtual void save(const ConfigMap& tree) = 0;
};

}  // namespace corvane::configuration
