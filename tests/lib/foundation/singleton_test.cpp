/*
 * Tests the per-key Singleton base, including racing, nested and failing constructions, then the
 * small helpers limit, the Any and UnknownSender markers, WriteOnceAttribute and ExecuteOnce. The
 * singleton classes keep their constructors private and befriend the base, so instances come from
 * instance() alone. Those instances outlive a test, so the tests use different keys or reset the
 * counter they check.
 */
#include "foundation/singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/descriptors.h"

namespace corvane {
namespace {

std::atomic<int> made{0};

class Manager final : public Singleton<Manager> {
public:
    static Manager& instance(const std::string& key = "default") { return Singleton::instance(key); }
    std::string key;

private:
    // Lets the base call the private constructor.
    friend class Singleton<Manager>;
    explicit Manager(std::string k) : key(std::move(k)) {
        made.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the window for racing first calls
    }
};

// A constructor that makes other singletons, of its own class too, without blocking.
class Chained final : public Singleton<Chained> {
public:
    static Chained& instance(int depth) { return Singleton::instance(depth); }
    Chained* next = nullptr;
    Manager* manager = nullptr;

private:
    friend class Singleton<Chained>;
    explicit Chained(int depth) {
        manager = &Manager::instance("chained");
        // Asks for another instance of the same class while this one is still under construction,
        // so instance() must not hold a lock that this nested call would need. Depth 3 creates 2,
        // 1 and 0 in turn.
        if (depth > 0) next = &Chained::instance(depth - 1);
    }
};

class Failing final : public Singleton<Failing> {
public:
    static Failing& instance() { return Singleton::instance(); }
    static inline int attempts = 0;

private:
    friend class Singleton<Failing>;
    Failing() {
        if (++attempts == 1) throw RuntimeError("first construction fails");
    }
};

TEST(Singleton, ManyThreadsAskingAtOnceGetOneInstancePerKey) {
    // Manager instances are made by other tests too, so the count starts afresh here.
    made = 0;
    std::vector<std::thread> threads;
    std::vector<Manager*> seen(16);
    for (int i = 0; i < 16; ++i) {
        // Every thread writes its own slot, so the vector needs no lock; i is copied because the
        // loop goes on changing it.
        threads.emplace_back([&, i] { seen[i] = &Manager::instance(i % 2 ? "odd" : "even"); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(made.load(), 2);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(seen[i], seen[i % 2]);
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_EQ(seen[1]->key, "odd");

}

TEST(Singleton, ConstructorsMayMakeOtherSingletons) {
    Chained& top = Chained::instance(3);
    ASSERT_NE(top.next, nullptr);
    EXPECT_EQ(top.next, &Chained::instance(2));
    EXPECT_EQ(top.manager, &Manager::instance("chained"));
    // The chain runs 3, 2, 1, 0, and the instance for depth 0 has no successor.
    EXPECT_EQ(top.next->next->next->next, nullptr);
}

TEST(Singleton, AFailedConstructionStoresNothing) {
    EXPECT_THROW(Failing::instance(), RuntimeError);
    Failing& made_now = Failing::instance();
    EXPECT_EQ(&made_now, &Failing::instance());
    // One attempt threw and one succeeded; the third request found the stored instance and
    // constructed nothing.
    EXPECT_EQ(Failing::attempts, 2);
}

TEST(Singleton, InstancesCanBeEnumerated) {
    Manager& a = Manager::instance("enumerated");
    auto all = Singleton<Manager>::instances();
    EXPECT_NE(std::find(all.begin(), all.end(), &a), all.end());
}

TEST(Limit, ClampsAndTheMinimumWinsWhenBoundsCross) {
    // The minimum 10 exceeds the maximum 0, and the minimum decides the result.
    EXPECT_EQ(limit(5, 10, 0), 10);
    EXPECT_EQ(limit(5, -1000, 3), 3);
    EXPECT_EQ(limit(-2, 0, 1000), 0);
    EXPECT_EQ(limit(2.5, 0.0, 3.0), 2.5);
}

TEST(Markers, AreFalseAndShowTheirName) {
    EXPECT_FALSE(Any.truth());
    EXPECT_EQ(Any.repr(), "Any");
    EXPECT_EQ(UnknownSender.repr(), "UnknownSender");
    EXPECT_NE(static_cast<Object*>(&Any), static_cast<Object*>(&UnknownSender));
}

TEST(WriteOnceAttribute, SetsOnceAndRefusesEverythingElse) {
    WriteOnceAttribute<int> field;
    try {
        field.get();
        FAIL();
    } catch (const AttributeError& e) {
        EXPECT_STREQ(e.what(), "attribute is not set");
    }
    field.set(1);
    try {
        field.set(2);
        FAIL();
    } catch (const AttributeError& e) {
        EXPECT_STREQ(e.what(), "attribute is read-only");
    }
    // The refused second set left the first value in place.
    EXPECT_EQ(field.get(), 1);
    EXPECT_THROW(field.remove(), AttributeError);
}

TEST(ExecuteOnce, RunsOnceEvenWhenCalledFromManyThreadsAndFromItself) {
    ExecuteOnce once;
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            once([&] {
                runs.fetch_add(1);
                once([&] { runs.fetch_add(100); });  // a nested call finds it already running
            });
        });
    }
    for (auto& t : threads) t.join();
    // A repeated outer call would raise the sum to 2 or more, and a nested run would add 100. The
    // inner call must return instead of waiting for the outer one, or the thread would block on
    // itself.
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(once.called());
    ExecuteOnce with_result;
    EXPECT_EQ(with_result([] { return 7; }), std::optional<int>(7));
    // Later calls skip the function and return nullopt, so the earlier 7 is not handed out again.
    EXPECT_EQ(with_result([] { return 8; }), std::nullopt);
}

}  // namespace
}  // namespace corvane
