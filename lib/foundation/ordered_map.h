// A map that lists its entries in insertion order, with hashed look-up once it holds more
// than a few entries (small maps, the common case, are searched in order and allocate no
// index).
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane {

template <class K>
struct OrderedMapHash {
    using is_transparent = void;
    std::size_t operator()(const K& k) const { return std::hash<K>{}(k); }
};

// Strings are hashed as string_view, so an indexed map can be searched by a string_view or a
// literal without building a std::string.
template <>
struct OrderedMapHash<std::string> {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
};

template <class K, class V>
class OrderedMap {
public:
    using value_type = std::pair<K, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    OrderedMap() = default;
    // A repeated key keeps its first position and takes its last value: {a:1, b:2, a:3} becomes
    // a:3, b:2.
    OrderedMap(std::initializer_list<value_type> entries) {
        for (auto& e : entries) insert_or_assign(e.first, e.second);
    }

    std::size_t size() const { return entries_.size(); }
    // Room for that many entries without growing.
    void reserve(std::size_t count) { entries_.reserve(count); }
    bool empty() const { return entries_.empty(); }
    // Values may be changed through these iterators but keys must not: the index holds its own
    // copies and would no longer match.
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    template <class Q>
    bool contains(const Q& key) const {
        return position(key) != npos;
    }

    // The pointer leads into the entry vector, so an insertion that reallocates it, or an erase at
    // or before the entry, leaves it stale.
    template <class Q>
    const V* find(const Q& key) const {
        std::size_t i = position(key);
        return i == npos ? nullptr : &entries_[i].second;
    }
    template <class Q>
    V* find(const Q& key) {
        std::size_t i = position(key);
        return i == npos ? nullptr : &entries_[i].second;
    }

    template <class Q>
    const V& at(const Q& key) const {
        if (auto* v = find(key)) return *v;
        throw std::out_of_range("OrderedMap::at");
    }
    template <class Q>
    V& at(const Q& key) {
        if (auto* v = find(key)) return *v;
        throw std::out_of_range("OrderedMap::at");
    }

    // Inserts at the end, or replaces in place keeping the entry's position.
    V& insert_or_assign(const K& key, V value) {
        std::size_t i = position(key);
        if (i != npos) {
            entries_[i].second = std::move(value);
            return entries_[i].second;
        }
        entries_.emplace_back(key, std::move(value));
        // An existing index just gains the new position. Without one, the ninth entry, the first
        // beyond kInOrder, builds the index for all nine.
        if (indexed()) {
            index_.emplace(key, entries_.size() - 1);
        } else if (entries_.size() > kInOrder) {
            for (std::size_t j = 0; j < entries_.size(); ++j) index_.emplace(entries_[j].first, j);
        }
        return entries_.back().second;
    }

    // A missing key is added at the end with a value-initialised V, so even a read through this
    // operator can grow the map.
    V& operator[](const K& key) {
        if (auto* v = find(key)) return *v;
        return insert_or_assign(key, V{});
    }

    template <class Q>
    bool erase(const Q& key) {
        std::size_t pos = position(key);
        if (pos == npos) return false;
        if (indexed()) index_.erase(index_.find(entries_[pos].first));
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
        if (indexed()) {
            // Entries behind the gap moved down by one: erasing position 2 of 10 rewrites
            // positions 2 to 8, so the cost grows with the entries that follow.
            for (std::size_t i = pos; i < entries_.size(); ++i) index_[entries_[i].first] = i;
        }
        return true;
    }

    void clear() {
        entries_.clear();
        index_.clear();
    }

    std::vector<K> keys() const {
        std::vector<K> out;
        out.reserve(entries_.size());
        for (auto& e : entries_) out.push_back(e.first);
        return out;
    }

    // Order counts: the same pairs inserted in another order compare unequal.
    friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.entries_ == b.entries_; }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    // Up to this many entries a search in order is faster than hashing.
    static constexpr std::size_t kInOrder = 8;

    // Erasing back to eight entries or fewer keeps the index, which goes on being updated until
    // the map is empty; hence the test looks at the index, not the size.
    bool indexed() const { return !index_.empty(); }

    template <class Q>
    std::size_t position(const Q& key) const {
        if (indexed()) {
            auto it = index_.find(key);
            return it == index_.end() ? npos : it->second;
        }
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].first == key) return i;
        }
        return npos;
    }

    std::vector<value_type> entries_;
    // Either empty or holding the current position of every entry; position() relies on it without
    // checking the vector.
    std::unordered_map<K, std::size_t, OrderedMapHash<K>, std::equal_to<>> index_;
};

}  // namespace corvane
