/*
 * Drives the process-wide ConfigurationManager directly through starting, updating, reading,
 * renaming, deleting and saving its tree of named values. Tests that need a running manager use
 * the Manager fixture, which installs a MemoryStorage on the SIPApplication singleton and then
 * starts the manager. The other tests install a storage of their own first, because start() takes
 * its backend from there. Since start() throws on a manager that is already running, each test has
 * to begin with an unstarted one. Refusals are mostly compared by their exact message, through
 * error_of.
 */
#include "configuration/manager.h"

#include <fstream>

#include <gtest/gtest.h>

#include "configuration/values.h"
#include "core/application.h"
#include "storage.h"
#include "support/testing.h"

namespace corvane::configuration {
namespace {

ConfigurationManager& manager() { return ConfigurationManager::instance(); }

// Runs f and returns the message of the E it throws. An exception of another type is not caught
// here and fails the test in GoogleTest, so the template argument checks the type and the returned
// text checks the wording.
template <class E>
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    // Matches none of the expected messages, so a call that fails to throw shows up as a mismatch.
    return "<no error>";
}

// Builds a plain map value, which update() merges name by name into what is stored.
Value M(std::initializer_list<Map::value_type> entries) { return Value(Map(entries)); }
// Wraps the same kind of map in an ItemContainer, which makes update() drop the stored names it
// does not list.
Value container(std::initializer_list<Map::value_type> entries) {
    return Value(std::make_shared<ItemContainer>(Map(entries)));
}

class Manager : public ::testing::Test {
protected:
    void SetUp() override {
        // The storage has to be in place before start(), which refuses to run without one.
        core::SIPApplication::instance().set_storage(std::make_shared<storage::MemoryStorage>());
        manager().start();
    }
};

TEST(ManagerStart, RefusesToStartWithoutStorageAndToBeUsedBeforeStart) {
    core::SIPApplication::instance().set_storage(nullptr);
    // The failed start leaves the manager unstarted, and the refusals below depend on that.
    EXPECT_EQ(error_of<RuntimeError>([] { manager().start(); }),
              "SIPApplication.storage must be defined before starting the ConfigurationManager");
    const char* unused = "ConfigurationManager cannot be used unless started";
    EXPECT_EQ(error_of<RuntimeError>([] { manager().get({"a"}); }), unused);
    EXPECT_EQ(error_of<RuntimeError>([] { manager().get_names({"a"}); }), unused);
    EXPECT_EQ(error_of<RuntimeError>([] { manager().update({"a"}, Map{}); }), unused);
    EXPECT_EQ(error_of<RuntimeError>([] { manager().rename({"a"}, {"b"}); }), unused);
    EXPECT_EQ(error_of<RuntimeError>([] { manager().delete_({"a"}); }), unused);
    EXPECT_EQ(error_of<RuntimeError>([] { manager().save(); }), unused);
}

// A storage that is present but has no backend, so start() gets past the check for a missing
// storage and fails on the backend instead.
class NoBackendStorage final : public storage::ICorvaneStorage {
public:
    std::shared_ptr<IConfigurationBackend> configuration_backend() const override { return nullptr; }
    account::XCAPStorageFactory xcap_storage_factory() const override { return {}; }
};

TEST(ManagerStart, RefusesAStorageWithoutBackend) {
    core::SIPApplication::instance().set_storage(std::make_shared<NoBackendStorage>());
    EXPECT_EQ(error_of<TypeError>([] { manager().start(); }),
              "SIPApplication.storage.configuration_backend must implement the IConfigurationBackend interface");
    EXPECT_FALSE(manager().started());
}

TEST(ManagerStart, AFailedLoadLeavesItUnstartedAndStartCanBeRetried) {
    testing::TempDir dir;
    {
        std::ofstream(dir.file("config")) << "Accounts:\n    broken line\n";
    }
    core::SIPApplication::instance().set_storage(std::make_shared<storage::FileStorage>(dir.path()));
    EXPECT_EQ(error_of<FileParserError>([] { manager().start(); }), "expected one of `:' or `=' at line 2");
    EXPECT_FALSE(manager().started());
    {
        // Opening the stream again truncates the file, so nothing of the broken text remains for
        // the retry.
        std::ofstream(dir.file("config")) << "Accounts:\n    alice@example.com:\n        enabled = true\n";
    }
    manager().start();
    // The manager returns the stored text, not a bool; turning it into a typed value is not its
    // job.
    EXPECT_EQ(manager().get({"Accounts", "alice@example.com", "enabled"}), Value("true"));
    EXPECT_EQ(error_of<RuntimeError>([] { manager().start(); }), "ConfigurationManager already started");
}

TEST_F(Manager, EmptyKeysAreRefused) {
    EXPECT_EQ(error_of<KeyError>([] { manager().update({}, Map{}); }), "key cannot be empty");
    EXPECT_EQ(error_of<KeyError>([] { manager().get({}); }), "key cannot be empty");
    EXPECT_EQ(error_of<KeyError>([] { manager().get_names({}); }), "key cannot be empty");
    EXPECT_EQ(error_of<KeyError>([] { manager().delete_({}); }), "key cannot be empty");
    EXPECT_EQ(error_of<KeyError>([] { manager().rename({}, {"a"}); }), "old_key and/or new_key cannot be empty");
    EXPECT_EQ(error_of<KeyError>([] { manager().rename({"a"}, {}); }), "old_key and/or new_key cannot be empty");
}

TEST_F(Manager, MissingKeysOnAnEmptyTree) {
    // An absent key gives get_names an empty list, while get throws and names the whole path
    // joined with slashes.
    EXPECT_TRUE(manager().get_names({"Accounts"}).empty());
    EXPECT_EQ(error_of<ObjectNotFoundError>([] { manager().get({"Accounts"}); }), "object Accounts does not exist");
    EXPECT_EQ(error_of<ObjectNotFoundError>([] { manager().get({"Accounts", "x"}); }), "object Accounts/x does not exist");
    manager().delete_({"Accounts", "x"});  // nothing to remove is no error
}

TEST_F(Manager, ALastSettingRemovedKeepsOnlyAPersistentId) {
    manager().update({"Accounts", PersistentKey("alice@example.com")}, Map{{"enabled", "true"}});
    manager().update({"Accounts", "bob@example.com"}, Map{{"enabled", "true"}});
    // DefaultValue removes the name from the tree. That leaves both entries empty in turn: alice
    // stays as an empty map because her key was persistent, while bob disappears.
    manager().update({"Accounts", PersistentKey("alice@example.com")}, Map{{"enabled", Value(DefaultValue)}});
    EXPECT_EQ(manager().get({"Accounts", "alice@example.com"}), M({}));
    manager().update({"Accounts", "bob@example.com"}, Map{{"enabled", Value(DefaultValue)}});
    EXPECT_EQ(manager().get_names({"Accounts"}), std::vector<std::string>{"alice@example.com"});

    // An explicit delete removes even a persistent entry. It was the last one, so the emptied
    // Accounts group goes with it.
    manager().delete_({"Accounts", PersistentKey("alice@example.com")});
    EXPECT_EQ(error_of<ObjectNotFoundError>([] { manager().get({"Accounts"}); }), "object Accounts does not exist");
}

TEST_F(Manager, MergeReplacesKindsAndLeavesUnmentionedNamesAlone) {
    manager().update({"S"}, Map{{"a", "text"}, {"b", M({{"x", "1"}})}, {"keep", "me"}, {"l", Value(List{"1", "2"})}});
    // A map may replace a string and a string may replace a map. Value() stores a null under n,
    // unlike DefaultValue, which would remove the name.
    manager().update({"S"}, Map{{"a", M({{"y", "2"}})}, {"b", "now text"}, {"n", Value()}});
    EXPECT_EQ(manager().get({"S"}),
              M({{"a", M({{"y", "2"}})}, {"b", "now text"}, {"keep", "me"}, {"l", Value(List{"1", "2"})}, {"n", Value()}}));
    // A map that the merge leaves empty leaves the tree.
    manager().update({"S"}, Map{{"a", M({{"y", Value(DefaultValue)}})}});
    EXPECT_EQ(manager().get_names({"S"}), (std::vector<std::string>{"b", "keep", "l", "n"}));
    // An integer is no valid leaf here; numbers are passed as text, like "5060" for tcp_port
    // further down.
    EXPECT_THROW(manager().update({"S"}, Map{{"bad", 5}}), TypeError);
}

TEST_F(Manager, AnItemContainerReplacesTheSetOfNames) {
    manager().update({"C"}, Map{{"items", M({{"a", M({{"p", "1"}, {"q", "2"}})}, {"c", M({{"p", "3"}})}, {"x", "4"}})}});
    // Only the set of names is replaced. The entry a is on both sides, so its own map is still
    // merged: p stays 1 and q becomes 20. The names c and x are not listed and go, and b is added.
    manager().update({"C"}, Map{{"items", container({{"a", M({{"q", "20"}})}, {"b", M({{"p", "5"}})}})}});
    EXPECT_EQ(manager().get({"C", "items"}), M({{"a", M({{"p", "1"}, {"q", "20"}})}, {"b", M({{"p", "5"}})}}));
    // An empty container removes every item, and then items itself leaves the tree because it is
    // empty.
    manager().update({"C"}, Map{{"items", container({})}});
    EXPECT_TRUE(manager().get_names({"C"}).empty());
}

TEST_F(Manager, RenameMovesTheSubtreeAndMergesIntoWhatIsThere) {
    manager().update({"Accounts", PersistentKey("old@example.com")}, Map{{"a", "1"}, {"g", M({{"x", "1"}})}});
    manager().update({"Accounts", "new@example.com"}, Map{{"b", "2"}, {"g", M({{"y", "2"}})}});
    // The merge reaches only the first level below the target. Its b stays and a is added, but g
    // is replaced as a whole by {x: 1}, so the y that was stored there is gone.
    manager().rename({"Accounts", "old@example.com"}, {"Accounts", PersistentKey("new@example.com")});
    EXPECT_EQ(manager().get_names({"Accounts"}), std::vector<std::string>{"new@example.com"});
    EXPECT_EQ(manager().get({"Accounts", "new@example.com"}), M({{"b", "2"}, {"g", M({{"x", "1"}})}, {"a", "1"}}));

    EXPECT_EQ(error_of<ObjectNotFoundError>([] { manager().rename({"Accounts", "nobody"}, {"Accounts", "x"}); }),
              "object Accounts/nobody does not exist");
    // The refused rename must not have created the target x.
    EXPECT_EQ(manager().get_names({"Accounts"}), std::vector<std::string>{"new@example.com"});

    // Renaming the only entry of a group takes the emptied group away before re-creating it.
    manager().rename({"Accounts", "new@example.com"}, {"Moved", "x"});
    EXPECT_TRUE(manager().get_names({"Accounts"}).empty());
    EXPECT_EQ(manager().get({"Moved", "x", "b"}), Value("2"));
}

TEST_F(Manager, NamesKeepTheOrderInWhichTheyEnteredTheTree) {
    manager().update({"G"}, Map{{"z", "1"}, {"a", "2"}});
    // Updating z to 4 keeps its first place, and the new name m goes to the end.
    manager().update({"G"}, Map{{"m", "3"}, {"z", "4"}});
    EXPECT_EQ(manager().get_names({"G"}), (std::vector<std::string>{"z", "a", "m"}));
    EXPECT_TRUE(manager().get_names({"G", "z"}).empty()) << "a string has no names below it";
}

TEST(ManagerFile, SaveWritesTheTreeThroughTheStoragesFile) {
    testing::TempDir dir;
    core::SIPApplication::instance().set_storage(std::make_shared<storage::FileStorage>(dir.file("data")));
    manager().start();
    // An empty map under a persistent key still creates the entry, which is written as a bare
    // heading.
    manager().update({"Accounts", PersistentKey("alice@example.com")}, Map{});
    manager().update({"CorvaneSettings"}, Map{{"sip", M({{"tcp_port", "5060"}})}});
    // The file is read straight after this call, so save() must have written it by the time it
    // returns.
    manager().save();
    std::ifstream in(dir.file("data/config"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each group ends with a blank line. Where an inner and an outer group close together, as sip
    // and CorvaneSettings do, two blank lines follow.
    EXPECT_EQ(text, "Accounts:\n    alice@example.com:\n\n\nCorvaneSettings:\n    sip:\n        tcp_port = 5060\n\n\n");
}

}  // namespace
}  // namespace corvane::configuration
