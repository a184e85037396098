/*
 * Checks text formatting through a table of literals, arguments and expected results, covering
 * both percent directives and brace fields, then the errors for bad input and the quoting done by
 * repr. Each table row becomes its own test through vformat, while the error cases call the
 * variadic format.
 */
#include "foundation/format.h"

#include <gtest/gtest.h>

#include "foundation/object.h"
#include "foundation/repr.h"

namespace corvane {
namespace {

struct FormatCase {
    const char* literal;
    std::vector<Value> args;
    const char* expected;
};

// GoogleTest finds this by argument lookup and names a failing row by its literal instead of
// dumping the struct's bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << '"' << c.literal << '"'; }

class FormatTable : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTable, FormatsAsWritten) {
    const FormatCase& c = GetParam();
    EXPECT_EQ(vformat(c.literal, c.args), c.expected);
}

// In "{:>5}|{:03d}" the arguments "ab" and 7 become three spaces plus "ab", then "007". A list
// under %s still shows its elements in repr form, hence the quotes around 'x'.
INSTANTIATE_TEST_SUITE_P(
    Literals, FormatTable,
    ::testing::Values(
        FormatCase{"observer %r not registered for %r events from %r", {"a", Value(Any), Value(UnknownSender)},
                   "observer 'a' not registered for Any events from UnknownSender"},
        FormatCase{"illegal port value: %s", {0}, "illegal port value: 0"},
        FormatCase{"%d%%", {50}, "50%"},
        FormatCase{"%08X", {0xBEEF}, "0000BEEF"},
        FormatCase{"%-8s|", {"INFO"}, "INFO    |"},
        FormatCase{"%5d|%-5d|", {42, 42}, "   42|42   |"},
        FormatCase{"%.3f", {2.0}, "2.000"},
        FormatCase{"%x", {255}, "ff"},
        FormatCase{"%s and %r", {"it's", "it's"}, "it's and \"it's\""},
        FormatCase{"Invalid mode: {!r}", {"rw"}, "Invalid mode: 'rw'"},
        FormatCase{"A fatal error occurred, {} will now exit.", {"Orvex"}, "A fatal error occurred, Orvex will now exit."},
        FormatCase{"{1}-{0}", {"a", "b"}, "b-a"},
        FormatCase{"{:>5}|{:03d}", {"ab", 7}, "   ab|007"},
        FormatCase{"{{literal}} {}", {1}, "{literal} 1"},
        FormatCase{"%s", {List{1, "x", none, true, 1.5}}, "[1, 'x', None, True, 1.5]"},
        FormatCase{"%r", {Bytes("a\x01'")}, "b\"a\\x01'\""},
        FormatCase{"%s", {2.0}, "2.0"},
        FormatCase{"no placeholders", {}, "no placeholders"}));

TEST(Format, MissingArgumentsAndBadDirectivesRaise) {
    EXPECT_THROW(format("%s %s", 1), TypeError);
    EXPECT_THROW(format("%d", "text"), TypeError);
    EXPECT_THROW(format("%y", 1), ValueError);
    EXPECT_THROW(format("{", 1), ValueError);
    // Index 3 with a single argument is out of range, which raises IndexError, whereas too few
    // arguments for percent directives raise TypeError.
    EXPECT_THROW(format("{3}", 1), IndexError);
}

TEST(Repr, TextsQuoteLikeTheSystemShowsThem) {
    EXPECT_EQ(repr("plain"), "'plain'");
    EXPECT_EQ(repr("it's"), "\"it's\"");
    // Double quotes are chosen when the text holds just single ones; with both kinds present,
    // single quotes stay outside and the inner single quote is escaped.
    EXPECT_EQ(repr("both ' and \""), "'both \\' and \"'");
    EXPECT_EQ(repr("line\nfeed\t\\"), "'line\\nfeed\\t\\\\'");
    EXPECT_EQ(repr("\x07"), "'\\x07'");
    EXPECT_EQ(repr("caf\xc3\xa9"), "'caf\xc3\xa9'");
    EXPECT_EQ(repr(1.0), "1.0");
    EXPECT_EQ(repr(0.1), "0.1");
    EXPECT_EQ(repr(true), "True");
}

}  // namespace
}  // namespace corvane
