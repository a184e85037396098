#include "foundation/system.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/testing.h"

namespace corvane::foundation {
namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReplaceFile, WritesOwnerOnlyAndLeavesNoTemporaryFile) {
    testing::TempDir dir;
    std::string path = dir.file("config");
    {
        std::ofstream old(path);
        old << "old contents";
    }
    ::chmod(path.c_str(), 0644);
    replace_file(path, "new contents\n");
    EXPECT_EQ(read_all(path), "new contents\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config"});
}

TEST(ReplaceFile, FailureKeepsTheOldFileWholeAndRemovesTheTemporary) {
    testing::TempDir dir;
    std::string target = dir.file("target");
    std::filesystem::create_directory(target);  // a rename cannot put a file over a directory
    std::filesystem::create_directory(dir.file("target/inside"));
    try {
        replace_file(target, "data");
        FAIL() << "replacing a directory must fail";
    } catch (const OSError& e) {
        EXPECT_NE(e.error_number(), 0);
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target"});
    EXPECT_TRUE(std::filesystem::is_directory(target));
}

TEST(ReplaceFile, MissingDirectoryIsAnOSError) {
    testing::TempDir dir;
    EXPECT_THROW(replace_file(dir.file("no/such/file"), "x"), OSError);
}

TEST(SafePathComponent, KeepsEveryNameInsideItsDirectory) {
    EXPECT_EQ(safe_path_component("alice@example.com"), "alice@example.com");
    EXPECT_EQ(safe_path_component("../etc/passwd"), "%2E.%2Fetc%2Fpasswd");
    EXPECT_EQ(safe_path_component(".hidden"), "%2Ehidden");
    EXPECT_EQ(safe_path_component("a\\b%c"), "a%5Cb%25c");
    EXPECT_EQ(safe_path_component(std::string_view("a\0b", 3)), "a%00b");
    for (const char* refused : {"", ".", ".."}) {
        try {
            safe_path_component(refused);
            FAIL() << refused;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("illegal path component: '") + refused + "'");
        }
    }
}

}  // namespace
}  // namespace corvane::foundation
