// The configuration tree and the interface of the backends that load and store it whole.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/errors.h"
#include "foundation/ordered_map.h"
#include "foundation/value.h"

namespace corvane::configuration {

class ConfigMap;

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

// A level of the tree: names in the order in which they entered it. Most levels are small,
// so names are looked up in order; a level past a few dozen names gets an index.
class ConfigMap {
public:
    using value_type = std::pair<std::string, ConfigValue>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;

    ConfigMap() = default;
    ConfigMap(std::initializer_list<value_type> entries);
    ConfigMap(const ConfigMap& other) : entries_(other.entries_) {}
    ConfigMap(ConfigMap&&) noexcept = default;
    ConfigMap& operator=(const ConfigMap& other);
    ConfigMap& operator=(ConfigMap&&) noexcept = default;

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    bool contains(std::string_view name) const { return position(name) != npos; }
    const ConfigValue* find(std::string_view name) const;
    ConfigValue* find(std::string_view name);
    // std::out_of_range when absent.
    const ConfigValue& at(std::string_view name) const;
    // Stores at the end, or replaces in place keeping the name's position.
    ConfigValue& insert_or_assign(std::string name, ConfigValue value);
    bool erase(std::string_view name);
    void clear();
    std::vector<std::string> keys() const;

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    static constexpr std::size_t kIndexed = 32;
    std::size_t position(std::string_view name) const;
    void reindex(std::size_t from);

    std::vector<value_type> entries_;
    std::unique_ptr<std::unordered_map<std::string, std::size_t, OrderedMapHash<std::string>, std::equal_to<>>> index_;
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
