/*
 * Pins down how Value wraps and returns the supported kinds, and how the ordered Map behaves
 * underneath it. Reading goes through as, as_list or as_map, which throw TypeError when the kind
 * does not fit. The Map tests mix insert, replace and erase, then check both the key order and the
 * lookups, since an erase must keep the two in step.
 */
#include "foundation/value.h"

#include <gtest/gtest.h>

#include "foundation/repr.h"

namespace corvane {
namespace {

class Thing : public Object {
public:
    std::string repr() const override { return "<Thing>"; }
};

TEST(Value, HoldsEveryKindAndReadsItBack) {
    EXPECT_TRUE(Value().is_none());
    EXPECT_EQ(Value(5).as<int>(), 5);
    // An int may be read as a double, but the tests below show that it is not turned into a
    // string.
    EXPECT_EQ(Value(5).as<double>(), 5.0);
    EXPECT_EQ(Value("x").as<std::string>(), "x");
    // The length is given because the first byte is NUL and would end a C string at once.
    EXPECT_EQ(Value(Bytes("\x00\x01", 2)).as<Bytes>().size(), 2u);
    EXPECT_EQ(Value(List{1, 2}).as_list().size(), 2u);
    EXPECT_EQ(Value(Map{{"a", 1}}).as_map().at("a"), Value(1));
    EXPECT_EQ(Value(std::optional<int>()).as<std::optional<int>>(), std::nullopt);
    EXPECT_EQ(Value(std::optional<int>(3)).as<std::optional<int>>(), 3);
}

TEST(Value, WrongKindIsATypeErrorNamingBoth) {
    try {
        Value("text").as<int>();
        FAIL();
    } catch (const TypeError& e) {
        // The message names the requested kind first and the kind actually held second.
        EXPECT_STREQ(e.what(), "expected int, got str");
    }
    EXPECT_THROW(Value(1).as<std::string>(), TypeError);
    EXPECT_THROW(Value(1).as_list(), TypeError);
}

TEST(Value, ObjectsKeepIdentityAndSharedOwnership) {
    auto thing = std::make_shared<Thing>();
    Value v(thing);
    EXPECT_TRUE(v.is(*thing));
    EXPECT_EQ(v.as<Thing*>(), thing.get());
    EXPECT_EQ(v.as<std::shared_ptr<Thing>>(), thing);
    EXPECT_EQ(v.repr(), "<Thing>");
    std::weak_ptr<Thing> weak = thing;
    // From here the value is the only owner. Assigning an empty Value drops that last reference,
    // and the weak pointer expires.
    thing.reset();
    EXPECT_FALSE(weak.expired()) << "a value holding an owned object keeps it alive";
    v = Value();
    EXPECT_TRUE(weak.expired());
}

// Numbers compare across int and float, and maps ignore insertion order, while lists do not ignore
// theirs.
TEST(Value, EqualityFollowsTheValuesNotTheirForm) {
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_NE(Value(1), Value("1"));
    EXPECT_EQ(Value(Map{{"a", 1}, {"b", 2}}), Value(Map{{"b", 2}, {"a", 1}}));
    EXPECT_NE(Value(List{1, 2}), Value(List{2, 1}));
    EXPECT_EQ(Value(none), Value());
}

TEST(Value, TruthAndTextForms) {
    // The Any marker counts as false although it is not none, so a truth test cannot stand in for
    // is_none.
    EXPECT_FALSE(Value(Any).truth());
    EXPECT_FALSE(Value(List{}).truth());
    EXPECT_TRUE(Value("x").truth());
    EXPECT_EQ(Value(Any).repr(), "Any");
    EXPECT_EQ(Value(Map{{"a", "b"}}).repr(), "{'a': 'b'}");
    EXPECT_EQ(Value("x").str(), "x");
    EXPECT_EQ(Value(std::make_exception_ptr(ValueError("bad"))).repr(), "ValueError('bad')");
}

TEST(OrderedMap, KeepsInsertionOrderThroughReplaceAndErase) {
    Map m{{"c", 1}, {"a", 2}, {"b", 3}};
    // Replacing keeps a key's place and new keys go last: c, a, b becomes a, b after the erase,
    // then a, b, d.
    m.insert_or_assign("a", 20);
    m.erase("c");
    m["d"] = 4;
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(m.at("a"), Value(20));
    EXPECT_EQ(m.at("d"), Value(4));
}

TEST(OrderedMap, LargeMapsKeepOrderAndLookUpThroughEraseAndReplace) {
    Map m;
    for (int i = 0; i < 20; ++i) m.insert_or_assign("k" + std::to_string(i), i);
    m.erase("k3");
    m.erase(std::string_view("k0"));
    m.insert_or_assign("k5", 50);
    m["k20"] = 20;
    std::vector<std::string> expected;
    // Of k0 to k19, k0 and k3 were erased and k20 was added at the end, leaving 19 keys in their
    // original order. The replaced k5 has not moved.
    for (int i = 1; i <= 20; ++i) {
        if (i != 3) expected.push_back("k" + std::to_string(i));
    }
    EXPECT_EQ(m.keys(), expected);
    EXPECT_EQ(m.at("k5"), Value(50));
    EXPECT_EQ(m.at("k19"), Value(19));
    EXPECT_FALSE(m.contains("k3"));
    // Erasing down to nothing and inserting again shows that no stale lookup entry survives.
    for (int i = 1; i <= 20; ++i) {
        if (i != 3) m.erase("k" + std::to_string(i));
    }
    EXPECT_TRUE(m.empty());
    m.insert_or_assign("again", 1);
    EXPECT_EQ(m.at("again"), Value(1));
}

}  // namespace
}  // namespace corvane
