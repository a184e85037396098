/*
 * Pins down the text format of the configuration file from both sides, then the handling of the
 * file itself. One table pairs trees with their exact text and is run in both directions, through
 * FileBackend::build and FileBackend::parse. Two more tables hold texts that only the reader has
 * to cope with: variants that it accepts and errors with their messages. The remaining tests save
 * and load real files in temporary directories, and the memory backend is checked last for
 * comparison.
 */
#include "configuration/backend/file.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "configuration/backend/memory.h"
#include "foundation/repr.h"
#include "support/testing.h"

namespace corvane::configuration {
namespace {

// L makes a list value and M a group used as a value inside another tree; T makes the bare
// top-level tree that build takes and parse returns.
ConfigValue L(std::vector<std::string> items) { return ConfigValue(std::move(items)); }
ConfigValue M(std::initializer_list<ConfigMap::value_type> entries) { return ConfigValue(ConfigMap(entries)); }
ConfigMap T(std::initializer_list<ConfigMap::value_type> entries) { return ConfigMap(entries); }

// Binary mode keeps line ends as they are on disk, so that comparisons are byte for byte.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_all(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

// Used in failure messages only, to print the tree that was really read.
std::string show(const ConfigMap& tree) { return Value(to_value_map(tree)).repr(); }

// ---- the writer: every written form, byte for byte ----

struct WrittenForm {
    const char* what;
    ConfigMap tree;
    std::string text;
};

// GoogleTest finds this by argument-dependent lookup and labels a failing case with its short
// description instead of dumping the bytes of the struct.
void PrintTo(const WrittenForm& form, std::ostream* out) { *out << form.what; }

class WriterForms : public ::testing::TestWithParam<WrittenForm> {};

TEST_P(WriterForms, WritesExactlyThisText) {
    const WrittenForm& form = GetParam();
    EXPECT_EQ(FileBackend::build(form.tree), form.text) << form.what;
}

TEST_P(WriterForms, ReadsBackTheTreeThatWasWritten) {
    const WrittenForm& form = GetParam();
    ConfigMap read = FileBackend::parse(form.text);
    // The one form that changes kind: an empty list comes back as the empty string,
    // which list settings load as an empty list.
    ConfigMap expected = form.tree;
    // A std::function, because the lambda has to call itself for nested groups. It edits the copy
    // in place; the parameter is shared and const.
    std::function<void(ConfigMap&)> empty_lists = [&](ConfigMap& level) {
        for (auto& [name, value] : level) {
            if (value.is_list() && value.list().empty()) value = ConfigValue("");
            else if (value.is_map()) empty_lists(value.map());
        }
    };
    empty_lists(expected);
    // Some rows declare their names in another order than the writer puts them in, so this
    // comparison has to hold regardless of order. KeepsTheOrderOfTheFile checks the order
    // separately.
    EXPECT_TRUE(maps_equal(read, expected)) << form.what << ": " << show(read);
}

// The forms keep kinds apart: null is nothing after the equals sign, the empty string is a pair of
// quotes, and a list of one has a trailing comma. Each group ends with one empty line, so the
// three nested groups in the last row end in three empty lines. Code point order puts "Z" (5A)
// before "b" (62) and both before "é" (E9). Literals such as "\xa0" "b" are split because a
// hexadecimal escape would otherwise take the "b" as another digit.
const WrittenForm kWrittenForms[] = {
    {"empty tree", T({}), "\n"},
    {"plain string", T({{"name", "value"}}), "name = value\n"},
    {"null", T({{"name", ConfigValue()}}), "name =\n"},
    {"empty string", T({{"name", ""}}), "name = \"\"\n"},
    {"list of two", T({{"name", L({"a", "b"})}}), "name = a, b\n"},
    {"list of one", T({{"name", L({"a"})}}), "name = a,\n"},
    {"list of one empty string", T({{"name", L({""})}}), "name = \"\",\n"},
    {"empty list", T({{"name", L({})}}), "name = \"\"\n"},
    {"list items quoted one by one", T({{"name", L({"a b", "c,d", ""})}}), "name = \"a b\", \"c,d\", \"\"\n"},
    {"space", T({{"name", "two words"}}), "name = \"two words\"\n"},
    {"comma", T({{"name", "a,b"}}), "name = \"a,b\"\n"},
    {"single quote", T({{"name", "it's"}}), "name = \"it's\"\n"},
    {"double quote", T({{"name", "say \"hi\""}}), "name = \"say \\\"hi\\\"\"\n"},
    {"backslash", T({{"name", "a\\b"}}), "name = \"a\\\\b\"\n"},
    {"line feed and carriage return", T({{"name", "a\nb\rc"}}), "name = \"a\\nb\\rc\"\n"},
    {"equals, colon and hash", T({{"a", "x=y"}, {"b", "x:y"}, {"c", "x#y"}}),
     "a = \"x=y\"\nb = \"x:y\"\nc = \"x#y\"\n"},
    {"tab stays raw inside quotes", T({{"name", "a\tb"}}), "name = \"a\tb\"\n"},
    {"no-break space is white space", T({{"name", "a\xc2\xa0" "b"}}), "name = \"a\xc2\xa0" "b\"\n"},
    {"ideographic space is white space", T({{"name", "\xe3\x80\x80"}}), "name = \"\xe3\x80\x80\"\n"},
    {"other text unquoted", T({{"url", "https://x.example/a?b"}, {"u", "caf\xc3\xa9"}}),
     "u = caf\xc3\xa9\nurl = \"https://x.example/a?b\"\n"},
    {"names are quoted as values are", T({{"a name", "x"}, {"k=v", "y"}}), "\"a name\" = x\n\"k=v\" = y\n"},
    {"settings before groups, each in code point order",
     T({{"zeta", M({})}, {"b", "2"}, {"alpha", M({{"x", "1"}})}, {"Z", "3"}, {"\xc3\xa9", "4"}}),
     "Z = 3\nb = 2\n\xc3\xa9 = 4\nalpha:\n    x = 1\n\nzeta:\n\n"},
    {"empty group", T({{"group", M({})}}), "group:\n\n"},
    {"nesting indents by four spaces",
     T({{"Accounts", M({{"alice@example.com", M({{"enabled", "true"}, {"sip", M({{"register", "false"}})}})}})}}),
     "Accounts:\n    alice@example.com:\n        enabled = true\n        sip:\n            register = false\n\n\n\n"},
};

// Each row yields two tests, since the fixture has two TEST_P bodies.
INSTANTIATE_TEST_SUITE_P(File, WriterForms, ::testing::ValuesIn(kWrittenForms));

TEST(FileWriter, RefusesTreesTheFileCannotHold) {
    EXPECT_THROW(FileBackend::build(T({{"", "x"}})), FileBuilderError);
    // An empty name is refused at depth too, and for a group as well as for a setting.
    EXPECT_THROW(FileBackend::build(T({{"g", M({{"", M({})}})}})), FileBuilderError);
    EXPECT_THROW(FileBackend::build(T({{"bad", "\xff"}})), FileBuilderError);
    // The euro sign has no Latin-1 code, so the build fails although "é" before it could be
    // written. In the next check "é" alone becomes the single byte E9.
    EXPECT_THROW(FileBackend::build(T({{"x", "caf\xc3\xa9 \xe2\x82\xac"}}), "latin-1"), FileBuilderError);
    EXPECT_EQ(FileBackend::build(T({{"x", "caf\xc3\xa9"}}), "latin-1"), "x = caf\xe9\n");
}

// ---- the reader ----

struct ReadCase {
    const char* text;
    ConfigMap tree;
};

// Prints the text as a repr, which keeps line ends and tabs visible on one line.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << repr(c.text); }

class ReaderCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReaderCases, ReadsThisTree) {
    ConfigMap read = FileBackend::parse(GetParam().text);
    EXPECT_TRUE(maps_equal(read, GetParam().tree)) << GetParam().text << " -> " << show(read);
}

// A comma at the end closes a list instead of adding an item, so "x," has one item, while "x,,y"
// has three with an empty one in the middle. Outside quotes a backslash yields the next character
// itself, so "\t" is the letter t; inside quotes "\n" and "\r" are line ends. Quoted and bare
// pieces join: ab"c d"e is "abc de". Deeper indentation without a group header opens nothing, so
// "b" stays in "g". A repeated group replaces the earlier one whole and is not merged with it.
const ReadCase kReadCases[] = {
    {"", T({})},
    {"# only a comment\n\n   \n\t# another\n", T({})},
    {"a = x,", T({{"a", L({"x"})}})},
    {"a = x", T({{"a", "x"}})},
    {"a = x, y", T({{"a", L({"x", "y"})}})},
    {"a = x ,y", T({{"a", L({"x", "y"})}})},
    {"a = ,", T({{"a", L({""})}})},
    {"a = x,,y", T({{"a", L({"x", "", "y"})}})},
    {"a =", T({{"a", ConfigValue()}})},
    {"a =   ", T({{"a", ConfigValue()}})},
    {"a = \"\"", T({{"a", ""}})},
    {"a=x", T({{"a", "x"}})},
    {"a = 'x y'", T({{"a", "x y"}})},
    {"a = \"it's\"", T({{"a", "it's"}})},
    {"a = 'say \"hi\"'", T({{"a", "say \"hi\""}})},
    {"a = ab\"c d\"e", T({{"a", "abc de"}})},
    {"a = \\t", T({{"a", "t"}})},
    {"a = x\\ y", T({{"a", "x y"}})},
    {"a = \\#x", T({{"a", "#x"}})},
    {"a = \"\\n\\r\\\\\\\"\"", T({{"a", "\n\r\\\""}})},
    {"a = x # a comment", T({{"a", "x"}})},
    {"a = x#comment", T({{"a", "x"}})},
    {"a = # nothing but a comment", T({{"a", ConfigValue()}})},
    {"a = \"x # y\"", T({{"a", "x # y"}})},
    {"a = b=c:d", T({{"a", "b=c:d"}})},
    {"\"a b\" = x", T({{"a b", "x"}})},
    {"a = x\r\n", T({{"a", "x"}})},
    {"a = x \xc2\xa0\xe3\x80\x80", T({{"a", "x"}})},
    {"g:\n    a = 1\n    h:\n        b = 2\n    c = 3\nd = 4\n",
     T({{"g", M({{"a", "1"}, {"h", M({{"b", "2"}})}, {"c", "3"}})}, {"d", "4"}})},
    {"g:\n  a = 1\n      b = 2\n  c = 3\n", T({{"g", M({{"a", "1"}, {"b", "2"}, {"c", "3"}})}})},
    {"g:\n\ta = 1\n h:\n  b = 2\n", T({{"g", M({{"a", "1"}, {"h", M({{"b", "2"}})}})}})},
    {"g:\n    a = 1\ng:\n    b = 2\n", T({{"g", M({{"b", "2"}})}})},
    {"a = 1\na = 2\n", T({{"a", "2"}})},
    {"g :  # a group\n    # inside\n\n    a = 1\n", T({{"g", M({{"a", "1"}})}})},
    {"g:\nh:\n", T({{"g", M({})}, {"h", M({})}})},
};

INSTANTIATE_TEST_SUITE_P(File, ReaderCases, ::testing::ValuesIn(kReadCases));

TEST(FileReader, KeepsTheOrderOfTheFile) {
    // "b" is not indented after "m:", so "m" is an empty group and "b" belongs to the top level.
    // Sorting is the writer's work; the reader leaves names as they come.
    ConfigMap read = FileBackend::parse("z = 1\na = 2\nm:\nb = 3\n");
    EXPECT_EQ(read.keys(), (std::vector<std::string>{"z", "a", "m", "b"}));
}

struct ParseError {
    const char* text;
    const char* message;
};

void PrintTo(const ParseError& c, std::ostream* out) { *out << repr(c.text); }

class ReaderErrors : public ::testing::TestWithParam<ParseError> {};

// The whole message is compared, so both the wording and the line number are fixed.
TEST_P(ReaderErrors, FailsWithTheLineNumber) {
    try {
        FileBackend::parse(GetParam().text);
        FAIL() << GetParam().text;
    } catch (const FileParserError& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
    }
}

const ParseError kParseErrors[] = {
    {"a b = c", "expected one of `:' or `=' at line 1"},
    {"ok = 1\nname alone", "expected one of `:' or `=' at line 2"},
    {"name#=x", "expected one of `:' or `=' at line 1"},
    {"= x", "missing setting/section name at line 1"},
    {"\n\n   = x", "missing setting/section name at line 3"},
    {"\"\" = x", "missing setting/section name at line 1"},
    {"g: x", "unexpected characters after `:' at line 1"},
    {"a = x y", "unexpected characters after value at line 1"},
    {"a = x, y z", "unexpected characters after value at line 1"},
    {"a = x\\", "unexpected `\\' at end of line 1"},
    {"a = x\\  ", "unexpected `\\' at end of line 1"},
    {"a = 1\nb = \"x", "missing ending quote at line 2"},
    {"a = 'x\"", "missing ending quote at line 1"},
};

INSTANTIATE_TEST_SUITE_P(File, ReaderErrors, ::testing::ValuesIn(kParseErrors));

TEST(FileReader, BytesThatDoNotDecodeFailTheLoad) {
    // One undecodable byte on the second line fails the whole load; the good first line is not
    // returned by itself.
    EXPECT_THROW(FileBackend::parse("a = 1\nb = \xff\n"), UnicodeDecodeError);
    EXPECT_THROW(FileBackend::parse("b = \xed\xa0\x80\n"), UnicodeDecodeError);  // a surrogate
    EXPECT_THROW(FileBackend::parse("b = caf\xc3\xa9\n", "ascii"), UnicodeDecodeError);
    // Trees hold UTF-8 whatever the file's encoding is: the single byte E9 comes back as C3 A9.
    ConfigMap latin = FileBackend::parse("b = caf\xe9\n", "latin-1");
    EXPECT_EQ(latin.at("b").string(), "caf\xc3\xa9");
    // An unknown encoding is refused by the constructor, before a file is touched.
    EXPECT_THROW(FileBackend("config", "ebcdic"), ValueError);
}

// ---- the file itself ----

TEST(FileBackendFile, MissingFileIsAnEmptyTree) {
    testing::TempDir dir;
    // Having no file yet is a normal state, not a read error.
    EXPECT_TRUE(FileBackend(dir.file("config")).load().empty());
}

TEST(FileBackendFile, SaveCreatesTheDirectoryAndWritesOwnerOnlyWithNoTemporaryLeft) {
    testing::TempDir dir;
    // Neither "data" nor "data/dir" exists yet, so save has to create both levels.
    std::string path = dir.file("data/dir/config");
    FileBackend backend(path);
    ConfigMap tree = T({{"CorvaneSettings", M({{"user_agent", "corvane 5.3.0"}})}});
    backend.save(tree);
    EXPECT_EQ(read_all(path), "CorvaneSettings:\n    user_agent = \"corvane 5.3.0\"\n\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::vector<std::string> names;
    // The listing must show the configuration file alone; a temporary file left beside it would
    // appear here.
    for (auto& e : std::filesystem::directory_iterator(dir.file("data/dir"))) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"config"});
    EXPECT_TRUE(maps_equal(backend.load(), tree));
}

TEST(FileBackendFile, FailedWriteKeepsTheOldFileWhole) {
    testing::TempDir dir;
    std::string path = dir.file("config");
    write_all(path, "a = old\n");
    ::chmod(dir.path().c_str(), 0500);
    bool writable = ::access(dir.path().c_str(), W_OK) == 0;  // root may write anyway
    try {
        FileBackend(path).save(T({{"a", "new"}}));
        // ADD_FAILURE lets the test run on, where FAIL would return at once and leave the
        // directory read-only.
        if (!writable) ADD_FAILURE() << "writing into a read-only directory must fail";
    } catch (const ConfigurationBackendError& e) {
        // Only the start of the message is compared; what follows is left open.
        EXPECT_EQ(std::string(e.what()).rfind("failed to write configuration file: ", 0), 0u) << e.what();
    }
    ::chmod(dir.path().c_str(), 0700);
    // A user who can write despite the mode may have replaced the file, so the old content is
    // required only when the directory really was read-only.
    if (!writable) {
        EXPECT_EQ(read_all(path), "a = old\n");
    }

    // A directory where the file should be fails for every user.
    std::filesystem::create_directories(dir.file("taken/sub"));
    try {
        FileBackend(dir.file("taken")).save(T({{"a", "new"}}));
        FAIL();
    } catch (const ConfigurationBackendError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("failed to write configuration file: ", 0), 0u) << e.what();
    }
}

TEST(FileBackendFile, UnreadableFileIsABackendError) {
    testing::TempDir dir;
    // A directory in place of the file exists but cannot be read as one, which separates this case
    // from the missing file that loads as an empty tree.
    std::filesystem::create_directory(dir.file("config"));
    try {
        FileBackend(dir.file("config")).load();
        FAIL();
    } catch (const ConfigurationBackendError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("failed to read configuration file: ", 0), 0u) << e.what();
    }
}

TEST(FileBackendFile, ParseErrorsOfTheFileReachTheCaller) {
    testing::TempDir dir;
    write_all(dir.file("config"), "Good:\n    a = 1\nbad line\n");
    try {
        FileBackend(dir.file("config")).load();
        FAIL();
    } catch (const FileParserError& e) {
        // The parser's message arrives unchanged, without the "failed to read" prefix, and its
        // line number counts from the top of the file, not of the group.
        EXPECT_STREQ(e.what(), "expected one of `:' or `=' at line 3");
    }
}

TEST(MemoryBackendTree, GivesBackWhatItHolds) {
    MemoryBackend backend;
    EXPECT_TRUE(backend.load().empty());
    // An empty list and a null are held without passing through text, so the list stays a list
    // here, unlike in the file, where it comes back as the empty string.
    ConfigMap tree = T({{"a", L({})}, {"g", M({{"b", ConfigValue()}})}});
    backend.save(tree);
    EXPECT_TRUE(maps_equal(backend.load(), tree));
}

}  // namespace
}  // namespace corvane::configuration
