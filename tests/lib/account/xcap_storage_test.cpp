/*
 * Exercises the two XCAP stores through saves, loads, deletes and purges. The file store works
 * under a fresh temporary directory, and its results are checked both through the store's own
 * methods and by looking at the directory itself. Failures are compared as text, which error_of
 * collects from the thrown XCAPStorageError. The memory store gets a shorter round, with its own
 * wording for a missing entry.
 */
#include "account/xcap/storage.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/testing.h"

namespace corvane::account {
namespace {

namespace fs = std::filesystem;

// Only XCAPStorageError is turned into text; another exception type leaves the helper and fails
// the test. The fixed text for success makes a call that should have failed show up in the
// comparison.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const XCAPStorageError& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(XCAPFileStorage, EntriesAreFilesInTheAccountsDirectoryWrittenOwnerOnly) {
    testing::TempDir dir;
    XCAPFileStorage store(dir.file("xcap"), "alice@example.com");
    EXPECT_FALSE(fs::exists(dir.file("xcap"))) << "nothing is made before the first save";
    store.save("resource-lists", "\"etag\"\n<xml/>");
    // The length is given because a plain literal would end at its first octet, a NUL. The entry
    // checks that octets which are not text are kept.
    store.save("journal", std::string("\x00\xff", 2));
    std::string path = dir.file("xcap/alice@example.com/resource-lists");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(store.load("resource-lists"), "\"etag\"\n<xml/>");
    EXPECT_EQ(store.load("journal"), std::string("\x00\xff", 2));
    EXPECT_EQ(store.names(), (std::set<std::string>{"journal", "resource-lists"}));

    XCAPFileStorage again(dir.file("xcap"), "alice@example.com");
    EXPECT_EQ(again.load("journal"), std::string("\x00\xff", 2)) << "entries survive the store object";
}

TEST(XCAPFileStorage, FailuresAreStorageErrorsNamingAccountAndEntry) {
    testing::TempDir dir;
    XCAPFileStorage store(dir.file("xcap"), "alice@example.com");
    EXPECT_EQ(error_of([&] { store.load("pres-rules"); }),
              "failed to load XCAP data for alice@example.com/pres-rules: [Errno 2] No such file or directory: '" +
                  dir.file("xcap/alice@example.com/pres-rules") + "'");
    store.delete_("pres-rules");  // a missing entry is already deleted
    // A directory with content stands where the entry's file would be, so the entry can neither be
    // replaced by a file nor removed as one.
    fs::create_directories(dir.file("xcap/alice@example.com/dir-entry/inner"));
    EXPECT_EQ(error_of([&] { store.save("dir-entry", "x"); }).rfind("failed to save XCAP data for alice@example.com/dir-entry: ", 0), 0u);
    EXPECT_EQ(error_of([&] { store.delete_("dir-entry"); }).rfind("failed to delete XCAP data for alice@example.com/dir-entry: ", 0), 0u);
    EXPECT_EQ(error_of([&] { store.save("..", "x"); }).rfind("failed to save XCAP data for alice@example.com/..: ", 0), 0u);
}

TEST(XCAPFileStorage, NamesFromOutsideStayInsideTheStore) {
    testing::TempDir dir;
    XCAPFileStorage store(dir.file("xcap"), "../../evil");
    store.save("../escape", "x");
    // The leading dot becomes %2E and each slash %2F, so "../../evil" turns into the single path
    // component "%2E.%2F..%2Fevil".
    EXPECT_TRUE(fs::exists(dir.file("xcap/%2E.%2F..%2Fevil/%2E.%2Fescape")));
    EXPECT_EQ(store.load("../escape"), "x");
    // Counting starts above the store's root, so a second file beside "xcap" would be noticed too.
    std::size_t files = 0;
    for (auto& e : fs::recursive_directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
}

TEST(XCAPFileStorage, PurgeRemovesOnlyWhatThisStoreTouched) {
    testing::TempDir dir;
    XCAPFileStorage store(dir.file("xcap"), "bob@example.com");
    store.save("a", "1");
    store.save("b", "2");
    // Written without going through the store, which therefore has no record of it. While it is
    // there, the purge has to leave the directory as well.
    std::ofstream(dir.file("xcap/bob@example.com/foreign")) << "kept";
    store.purge();
    EXPECT_TRUE(store.names().empty());
    EXPECT_FALSE(fs::exists(dir.file("xcap/bob@example.com/a")));
    EXPECT_TRUE(fs::exists(dir.file("xcap/bob@example.com/foreign"))) << "the directory is not listed";
    fs::remove(dir.file("xcap/bob@example.com/foreign"));
    store.save("c", "3");
    store.purge();
    EXPECT_FALSE(fs::exists(dir.file("xcap/bob@example.com"))) << "an emptied directory goes too";
    XCAPFileStorage untouched(dir.file("xcap"), "carol@example.com");
    untouched.purge();  // nothing loaded, nothing removed, no error
}

TEST(XCAPMemoryStorage, KeepsOctetsByName) {
    XCAPMemoryStorage store("alice@example.com");
    EXPECT_EQ(error_of([&] { store.load("journal"); }), "missing entry: alice@example.com/journal");
    store.save("journal", "data");
    EXPECT_EQ(store.load("journal"), "data");
    store.delete_("journal");
    store.delete_("journal");
    EXPECT_EQ(error_of([&] { store.load("journal"); }), "missing entry: alice@example.com/journal");
    store.save("a", "1");
    store.purge();
    EXPECT_EQ(error_of([&] { store.load("a"); }), "missing entry: alice@example.com/a");
}

}  // namespace
}  // namespace corvane::account
