/*
 * Tests maps whose entries vanish when their key object is destroyed. The map does not own its
 * keys, so a test controls an entry's life by dropping the last shared pointer or by using keys on
 * the stack. Key destruction may happen in another thread, during other map operations, or after
 * the map itself has gone.
 */
#include "foundation/weakmap.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane {
namespace {

// Equal to every other Key and unhashable in spirit: identity is all that counts.
class Key : public Object {
public:
    explicit Key(std::string n) : name(std::move(n)) {}
    bool equals(const Object&) const override { return true; }
    std::string repr() const override { return "<Key " + name + ">"; }
    std::string name;
};

TEST(WeakObjectMap, KeysAreIdentitiesAndEntriesDieWithTheirKey) {
    weakobjectmap<Key, int> map;
    auto a = std::make_shared<Key>("a");
    // Same name as a, and equals returns true for anything, so only the address can tell the two
    // keys apart.
    auto b = std::make_shared<Key>("a");
    map.set(*a, 1);
    map.set(*b, 2);
    EXPECT_EQ(map.size(), 2u) << "equal objects are distinct keys";
    EXPECT_EQ(map.at(*a), 1);
    EXPECT_EQ(map.at(*b), 2);
    a.reset();
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.keys(), (std::vector<Key*>{b.get()}));
    // Moving the last pointer into a thread makes the key die there; the join makes sure that this
    // has happened before the map is checked.
    std::thread([key = std::move(b)]() mutable { key.reset(); }).join();
    EXPECT_TRUE(map.empty());
}

TEST(WeakObjectMap, MissingKeysAndOrderedPops) {
    weakobjectmap<Key, std::string> map;
    Key x("x"), y("y"), z("z");
    EXPECT_THROW(map.at(x), KeyError);
    EXPECT_THROW(map.erase(x), KeyError);
    EXPECT_EQ(map.get(x, "fallback"), "fallback");
    EXPECT_EQ(map.setdefault(x, "first"), "first");
    // The key now exists, so the stored "first" is returned and "second" is ignored.
    EXPECT_EQ(map.setdefault(x, "second"), "first");
    map.set(y, "why");
    map.set(z, "zed");
    EXPECT_EQ(map.popitem().first, &z) << "the most recently added first";
    EXPECT_EQ(map.pop(y), "why");
    // The key was removed by the line above, so the default is returned where erase would throw.
    EXPECT_EQ(map.pop(y, "gone"), "gone");
    map.clear();
    EXPECT_TRUE(map.empty());
}

TEST(WeakObjectMap, DefaultMapCreatesOnItemReadButNotOnGet) {
    defaultweakobjectmap<Key, int> map([] { return 42; });
    Key k("k");
    // Reading with get leaves the map unchanged, while at calls the factory and stores its 42.
    EXPECT_EQ(map.get(k, -1), -1);
    EXPECT_FALSE(map.contains(k));
    EXPECT_EQ(map.at(k), 42);
    EXPECT_TRUE(map.contains(k));
    defaultweakobjectmap<Key, int> copy = map;
    EXPECT_EQ(copy.at(k), 42);
    EXPECT_EQ(copy.kind_name(), "defaultweakobjectmap");
}

// Declared ahead because NodeMap names Node, and Node in turn holds a pointer to a NodeMap.
struct Node;
using NodeMap = weakobjectmap<Key, std::shared_ptr<Node>>;
struct Node {
    // Does not own the map; it points back at the map that stores this node, which closes the
    // cycle.
    NodeMap* inner;
    std::string repr() const { return inner->repr(); }
};

TEST(WeakObjectMap, AMapInsideItselfShowsAsEllipsis) {
    NodeMap map;
    Key k("self");
    map.set(k, std::make_shared<Node>(Node{&map}));
    // The outer repr reaches the node, which asks the same map again. That nested call prints
    // {...} and so ends the recursion.
    EXPECT_EQ(map.repr(), "weakobjectmap({<Key self>: weakobjectmap({...})})");
}

TEST(WeakObjectMap, KeysDyingInOtherThreadsWhileTheMapIsUsed) {
    weakobjectmap<Key, int> map;
    std::vector<std::thread> threads;
    // Eight threads add 500 keys each. A key dies at the end of its loop pass, often while other
    // threads are inserting or listing, and after the joins none of the 4000 entries may remain.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&map] {
            for (int i = 0; i < 500; ++i) {
                auto key = std::make_shared<Key>("k");
                map.set(*key, i);
                (void)map.items();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(map.empty());
}

TEST(WeakObjectMap, AMapMayDieBeforeItsKeys) {
    auto key = std::make_shared<Key>("survivor");
    weakobjectmap<Key, int> later;
    {
        weakobjectmap<Key, int> map;
        map.set(*key, 1);
    }
    later.set(*key, 2);
    key.reset();  // the first map's hook finds its map gone; the second map loses the entry
    EXPECT_TRUE(later.empty());
}

}  // namespace
}  // namespace corvane
