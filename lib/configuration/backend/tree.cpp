/*
 * Implements a map from names to configuration values that keeps insertion order, and the values
 * themselves: null, a string, a list of strings or a nested map. Entries live in one sequence;
 * from kIndexed entries on, a hash index from name to position serves lookups. Lookups go through
 * position(), while insertion, erasure and copy assignment finish with reindex() so that index and
 * sequence agree. The conversions to and from Value recurse through nested maps.
 */
#include "configuration/backend/backend.h"

#include <stdexcept>

#include "foundation/format.h"

namespace corvane::configuration {

ConfigMap::ConfigMap(std::initializer_list<value_type> entries) {
    // A name listed twice keeps its first position and takes the last value.
    for (const auto& [name, value] : entries) insert_or_assign(name, value);
}

ConfigMap& ConfigMap::operator=(const ConfigMap& other) {
    if (this != &other) {
        entries_ = other.entries_;
        // reindex() only adds or overwrites names, so an old index kept here would still hold
        // names the new entries lack.
        index_.reset();
        reindex(0);
    }
    return *this;
}

std::size_t ConfigMap::position(std::string_view name) const {
    // An existing index covers every entry, so a miss in it is final; short maps have none and are
    // scanned.
    if (index_) {
        auto it = index_->find(name);
        return it == index_->end() ? npos : it->second;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].first == name) return i;
    }
    return npos;
}

// Records positions from the given one onward; earlier ones must already be right. A map under
// kIndexed entries drops its index, and one that has just reached that size gets a new index
// filled from 0, whatever the caller passed.
void ConfigMap::reindex(std::size_t from) {
    if (entries_.size() < kIndexed) {
        index_.reset();
        return;
    }
    if (!index_) {
        index_ = std::make_unique<std::unordered_map<std::string, std::size_t, OrderedMapHash<std::string>, std::equal_to<>>>();
        from = 0;
    }
    for (std::size_t i = from; i < entries_.size(); ++i) (*index_)[entries_[i].first] = i;
}

const ConfigValue* ConfigMap::find(std::string_view name) const {
    std::size_t i = position(name);
    return i == npos ? nullptr : &entries_[i].second;
}

ConfigValue* ConfigMap::find(std::string_view name) {
    std::size_t i = position(name);
    return i == npos ? nullptr : &entries_[i].second;
}

const ConfigValue& ConfigMap::at(std::string_view name) const {
    if (const ConfigValue* v = find(name)) return *v;
    throw std::out_of_range("ConfigMap::at");
}

// An existing name keeps its place and only its value changes; a new one goes last, so just that
// position needs indexing.
ConfigValue& ConfigMap::insert_or_assign(std::string name, ConfigValue value) {
    std::size_t i = position(name);
    if (i != npos) {
        entries_[i].second = std::move(value);
        return entries_[i].second;
    }
    entries_.emplace_back(std::move(name), std::move(value));
    reindex(entries_.size() - 1);
    return entries_.back().second;
}

bool ConfigMap::erase(std::string_view name) {
    std::size_t i = position(name);
    if (i == npos) return false;
    // Must come before the entry is removed, since the name is read from it. Later entries then
    // move down by one: after erasing position 4 the old 5 is at 4, and reindex(4) rewrites it.
    if (index_) index_->erase(entries_[i].first);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    reindex(i);
    return true;
}

void ConfigMap::clear() {
    entries_.clear();
    index_.reset();
}

std::vector<std::string> ConfigMap::keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
}

ConfigValue::ConfigValue(ConfigMap map) : data_(std::make_unique<ConfigMap>(std::move(map))) {}

ConfigValue::ConfigValue(const ConfigValue& other) { *this = other; }

ConfigValue& ConfigValue::operator=(const ConfigValue& other) {
    if (this == &other) return *this;
    // A unique_ptr cannot be copied, so a new map is built, which copies every nested level in
    // turn.
    if (other.is_map()) data_ = std::make_unique<ConfigMap>(other.map());
    else if (other.is_string()) data_ = other.string();
    else if (other.is_list()) data_ = other.list();
    else data_ = std::monostate{};
    return *this;
}

ConfigValue::~ConfigValue() = default;

namespace {
[[noreturn]] void wrong_kind(const char* wanted, ConfigValue::Kind held) {
    // Indexed by the number behind Kind, so the order must match the enum.
    static const char* names[] = {"None", "str", "list", "dict"};
    throw TypeError(format("expected %s, got %s", wanted, names[static_cast<int>(held)]));
}
}  // namespace

const std::string& ConfigValue::string() const {
    if (!is_string()) wrong_kind("str", kind());
    return std::get<std::string>(data_);
}

const std::vector<std::string>& ConfigValue::list() const {
    if (!is_list()) wrong_kind("list", kind());
    return std::get<std::vector<std::string>>(data_);
}

const ConfigMap& ConfigValue::map() const {
    if (!is_map()) wrong_kind("dict", kind());
    return *std::get<std::unique_ptr<ConfigMap>>(data_);
}

ConfigMap& ConfigValue::map() {
    if (!is_map()) wrong_kind("dict", kind());
    return *std::get<std::unique_ptr<ConfigMap>>(data_);
}

Value ConfigValue::to_value() const {
    switch (kind()) {
        case Kind::Null: return Value();
        case Kind::String: return Value(string());
        case Kind::List: return Value(list());
        case Kind::Map: return Value(to_value_map(map()));
    }
    return Value();
}

Map to_value_map(const ConfigMap& map) {
    Map out;
    out.reserve(map.size());
    for (auto& [name, value] : map) out.insert_or_assign(name, value.to_value());
    return out;
}

// Takes less than Value can hold: a number or boolean raises TypeError, whether at the top, in a
// list or in a nested map, and is not turned into text.
ConfigValue ConfigValue::from_value(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::None: return ConfigValue();
        case Value::Kind::String: return ConfigValue(value.as_string());
        case Value::Kind::List: {
            std::vector<std::string> items;
            items.reserve(value.as_list().size());
            for (auto& item : value.as_list()) {
                if (!item.is_string()) {
                    throw TypeError(format("configuration lists hold only strings, got %s", item.type_name()));
                }
                items.push_back(item.as_string());
            }
            return ConfigValue(std::move(items));
        }
        case Value::Kind::Map: {
            ConfigMap map;
            for (auto& [name, item] : value.as_map()) map.insert_or_assign(name, from_value(item));
            return ConfigValue(std::move(map));
        }
        default:
            throw TypeError(format("expected a string, a list of strings, a map or None, got %s", value.type_name()));
    }
}

bool operator==(const ConfigValue& a, const ConfigValue& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case ConfigValue::Kind::Null: return true;
        case ConfigValue::Kind::String: return a.string() == b.string();
        case ConfigValue::Kind::List: return a.list() == b.list();
        case ConfigValue::Kind::Map: return maps_equal(a.map(), b.map());
    }
    return false;
}

// Order does not count: names are unique and the sizes equal, so finding each name of a in b with
// an equal value is enough. Nested maps come back here through operator==.
bool maps_equal(const ConfigMap& a, const ConfigMap& b) {
    if (a.size() != b.size()) return false;
    for (auto& [name, value] : a) {
        const ConfigValue* other = b.find(name);
        if (!other || !(*other == value)) return false;
    }
    return true;
}

}  // namespace corvane::configuration
