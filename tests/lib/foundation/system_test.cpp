#include "foundation/system.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "foundation/errors.h"
#include "support/testing.h"

namespace corvane::foundation {
namespace {

using corvane::testing::TempDir;

// Reads in binary so that no byte is translated. A file that cannot be opened also gives an empty
// string, so a comparison with "" does not prove that the file exists.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct BadMode {
    const char* mode;
    const char* message;
};

// The modes all use the same path, so the one access check after the loop covers the whole table:
// had "wU" been refused only after opening, "never" would exist by then.
TEST(OpenFile, RefusesBadModesBeforeOpeningAnything) {
    TempDir dir;
    const BadMode cases[] = {
        {"rw", "Must have exactly one of create/read/write/append mode and at most one plus"},
        {"r++", "Must have exactly one of create/read/write/append mode and at most one plus"},
        {"b", "Must have exactly one of create/read/write/append mode and at most one plus"},
        {"rbt", "Cannot have both text and binary modes specified at the same time"},
        {"rq", "Invalid mode: 'rq'"},
        {"wU", "Invalid mode: 'wU'"},
    };
    for (auto& c : cases) {
        try {
            openfile(dir.file("never"), c.mode);
            FAIL() << c.mode;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.mode;
        }
    }
    EXPECT_NE(access(dir.file("never").c_str(), F_OK), 0);
}

// The steps share one file and depend on their order: "hello" is appended to, giving "hello
// world", then patched to "Jello world", then truncated to nothing.
TEST(OpenFile, ModesCreateTruncateAppendAndRefuseExisting) {
    TempDir dir;
    std::string path = dir.file("data");
    ::umask(022);
    {
        // With the umask at 022 the requested 0600 loses no bits, so the exact comparison below
        // holds whatever umask the tests were started with. The block closes the file before it is
        // examined.
        File f = openfile(path, "wb", 0600);
        f.write("hello");
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        File f = openfile(path, "ab");
        f.write(" world");
    }
    EXPECT_EQ(slurp(path), "hello world");
    // The file exists from the steps above, so exclusive creation has to fail with EEXIST and must
    // not truncate on the way.
    try {
        openfile(path, "xb");
        FAIL();
    } catch (const FileExistsError& e) {
        EXPECT_EQ(e.error_number(), EEXIST);
    }
    EXPECT_EQ(slurp(path), "hello world") << "an exclusive creation leaves the file alone";
    {
        // The second read continues where the first stopped: five bytes, then the remaining six.
        // Writing to a file opened only for reading must throw.
        File f = openfile(path, "rb");
        EXPECT_EQ(f.read(5), "hello");
        EXPECT_EQ(f.read(), " world");
        EXPECT_THROW(f.write("x"), OSError);
    }
    {
        // The r+ mode starts at offset 0 without truncating, so one byte replaces the "h" and the
        // other ten stay.
        File f = openfile(path, "r+b");
        f.write("J");
    }
    EXPECT_EQ(slurp(path), "Jello world");
    {
        // Opening alone truncates; nothing needs to be written.
        File f = openfile(path, "wb");
    }
    EXPECT_EQ(slurp(path), "");
    try {
        openfile(dir.file("missing"), "rb");
        FAIL();
    } catch (const OSError& e) {
        EXPECT_EQ(e.error_number(), ENOENT);
        EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + dir.file("missing") + "'");
    }
}

TEST(OpenFile, DescriptorsAreNotInheritedAndLinksAreNotFollowedOnCreation) {
    TempDir dir;
    File f = openfile(dir.file("plain"), "wb");
    EXPECT_TRUE(::fcntl(f.fileno(), F_GETFD) & FD_CLOEXEC);
    // The link dangles: its target does not exist. An open that followed it would create the
    // target, which the last check would find.
    std::string target = dir.file("target");
    std::string link = dir.file("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_THROW(openfile(link, "wb"), OSError);
    EXPECT_THROW(openfile(link, "ab"), OSError);
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "nothing was created through the link";
}

TEST(MakeDirs, MakesParentsAndToleratesAnExistingDirectory) {
    TempDir dir;
    std::string deep = dir.file("a/b/c");
    makedirs(deep, 0700);
    struct stat st {};
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_NO_THROW(makedirs(deep));
    { File f = openfile(dir.file("file"), "wb"); }
    // A regular file in the way is an error both as the last component and as a parent; only an
    // existing directory is tolerated.
    EXPECT_THROW(makedirs(dir.file("file")), OSError);
    EXPECT_THROW(makedirs(dir.file("file/sub")), OSError);
}

TEST(Unlink, IgnoresMissingFiles) {
    TempDir dir;
    { File f = openfile(dir.file("gone"), "wb"); }
    unlink(dir.file("gone"));
    EXPECT_NE(access(dir.file("gone").c_str(), F_OK), 0);
    EXPECT_NO_THROW(unlink(dir.file("gone")));
}

TEST(Host, OutgoingAddressForLoopbackAndNothingForNonsense) {
    EXPECT_EQ(host().outgoing_ip_for("127.0.0.1"), "127.0.0.1");
    // The .invalid domain is reserved and never resolves, so this exercises a failed lookup, which
    // gives nullopt and not an exception.
    EXPECT_EQ(host().outgoing_ip_for("no-such-host.invalid"), std::nullopt);
    EXPECT_FALSE(host().name().empty());
    std::string fqdn = host().fqdn();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the full name must begin with the short one.
    EXPECT_EQ(fqdn.rfind(host().name(), 0), 0u) << fqdn;
}

// Without any route the default address is null: checked in a child process moved into a
// network namespace of its own, where only a down loopback exists.
TEST(Host, DefaultIpIsNullWithoutARoute) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Status 77 tells the parent that the namespace was refused, apart from 0 and 1 for the
        // result itself. The child leaves by _exit so that it neither runs the parent's exit
        // handlers nor flushes its copy of buffered output.
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
        ::_exit(host().default_ip() == std::nullopt ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status, so this must hold before WEXITSTATUS is read.
    // The skip then has to precede the final check, which would count 77 as a failure.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "this machine does not allow a new network namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "default_ip was not null without a route";
}

TEST(UserInfo, NamesTheProcessUser) {
    UserInfo info = user_info();
    EXPECT_FALSE(info.username.empty());
    EXPECT_FALSE(info.fullname.empty());
}

// Sorted because directory iteration has no defined order. A leftover temporary file would show up
// here as an additional name.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The old file is 0644 and the result must be 0600, which shows that the mode is not carried over
// from the file being replaced. The 07777 mask includes the setuid, setgid and sticky bits.
TEST(ReplaceFile, WritesOwnerOnlyAndLeavesNoTemporaryFile) {
    testing::TempDir dir;
    std::string path = dir.file("config");
    {
        std::ofstream old(path);
        old << "old contents";
    }
    ::chmod(path.c_str(), 0644);
    replace_file(path, "new contents\n");
    EXPECT_EQ(slurp(path), "new contents\n");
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
    // Only the top level is listed, so "inside" does not appear, while a temporary file left
    // beside the target would.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target"});
    EXPECT_TRUE(std::filesystem::is_directory(target));
}

TEST(ReplaceFile, MissingDirectoryIsAnOSError) {
    testing::TempDir dir;
    EXPECT_THROW(replace_file(dir.file("no/such/file"), "x"), OSError);
}

// Separators, percent signs, NUL and a leading dot become %XX. In "../etc/passwd" only the first
// dot is escaped, which is enough to stop the name from meaning the parent directory.
TEST(SafePathComponent, KeepsEveryNameInsideItsDirectory) {
    EXPECT_EQ(safe_path_component("alice@example.com"), "alice@example.com");
    EXPECT_EQ(safe_path_component("../etc/passwd"), "%2E.%2Fetc%2Fpasswd");
    EXPECT_EQ(safe_path_component(".hidden"), "%2Ehidden");
    EXPECT_EQ(safe_path_component("a\\b%c"), "a%5Cb%25c");
    // The explicit length of 3 is needed because a plain C string would end at the NUL.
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
