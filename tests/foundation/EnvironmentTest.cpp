#include "support/LogCapture.h"
#include "util/Environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

namespace kobu {
namespace {

using test::LogCapture;
using test::ScopedEnv;

constexpr const char* variable = "KOBU_TEST_VARIABLE";

TEST(GetEnvVarInt, ReadsTheLeadingDecimalNumber) {
    struct Case {
        std::optional<std::string> text;
        bool found;
        int value;
    };
    const Case cases[] = {
        {"42", true, 42},          {"+42", true, 42},           {"42abc", true, 42},
        {"   42", true, 42},       {"\t-17", true, -17},        {"-2147483648", true, INT_MIN},
        {"2147483647", true, INT_MAX}, {"abc", false, 0},       {"", false, 0},
        {std::nullopt, false, 0},  {"2147483648", false, 0},    {"-2147483649", false, 0},
        {"x5002", false, 0},       {"5002x", true, 5002},       {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        ScopedEnv env(variable, c.text);
        int value = 12345;
        EXPECT_EQ(GetEnvVarInt(variable, value, false), c.found) << c.text.value_or("<unset>");
        EXPECT_EQ(value, c.found ? c.value : 12345) << c.text.value_or("<unset>");
    }
}

TEST(GetEnvVar, ReadsValuesUpTo999WideCharacters) {
    std::string value;
    {
        ScopedEnv env(variable, std::string(999, 'a'));
        ASSERT_TRUE(GetEnvVar(variable, value, true));
        EXPECT_EQ(value, std::string(999, 'a'));
    }
    {
        // 999 characters of two UTF-8 bytes each still fit: the bound counts wide characters.
        std::string twoByteText;
        for (int i = 0; i < 999; ++i) {
            twoByteText += "\xc3\xa9";
        }
        ScopedEnv env(variable, twoByteText);
        ASSERT_TRUE(GetEnvVar(variable, value, true));
        EXPECT_EQ(value, twoByteText);
    }
    {
        // A byte that begins no UTF-8 sequence counts as one character, as its U+FFFD would.
        ScopedEnv env(variable, std::string(999, '\xff'));
        ASSERT_TRUE(GetEnvVar(variable, value, true));
        EXPECT_EQ(value, std::string(999, '\xff'));
    }
    for (const std::string& tooLong : {std::string(1000, 'b'), std::string(1000, '\xff')}) {
        ScopedEnv env(variable, tooLong);
        value = "untouched";
        EXPECT_FALSE(GetEnvVar(variable, value, true));
        EXPECT_EQ(value, "untouched");
    }
}

TEST(GetEnvVar, PassesBytesThatAreNotUtf8ThroughUnchanged) {
    // A Latin-1 file name, a cut sequence, an overlong form and a surrogate.
    for (const std::string text : {"d\xe9mon.log", "abc\xc3", "\xc0\xaf", "\xed\xa0\x80x"}) {
        ScopedEnv env(variable, text);
        std::string value;
        ASSERT_TRUE(GetEnvVar(variable, value, false));
        EXPECT_EQ(value, text);
    }
}

// The lines in `lines` that hold every one of `parts`.
std::size_t linesWith(const std::vector<std::string>& lines, std::initializer_list<std::string> parts) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return std::all_of(parts.begin(), parts.end(),
                           [&](const std::string& part) { return line.find(part) != std::string::npos; });
    }));
}

// Each call's lines that matter are looked for, not the whole sequence: its entry line,
// and the debug line with the value (empty when unset), both left out when quiet.
TEST(GetEnvVar, LogsEntryAndValueUnlessQuiet) {
    struct Case {
        std::optional<std::string> value;
        bool quiet;
    };
    const Case cases[] = {{"v\xc3\xa9", false}, {"v\xc3\xa9", true}, {std::nullopt, false}, {std::nullopt, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>") + (c.quiet ? " quiet" : ""));
        ScopedEnv env(variable, c.value);
        LogCapture log;
        std::string value;
        EXPECT_EQ(GetEnvVar(variable, value, c.quiet), c.value.has_value());
        const auto lines = log.lines();
        const std::string valueText = c.value ? *c.value + " " : "";
        EXPECT_EQ(linesWith(lines, {"\"level\":\"trace\"", "\"message\":\"Entering function: GetEnvVar \""}),
                  c.quiet ? 0u : 1u);
        EXPECT_EQ(linesWith(lines, {"\"level\":\"debug\"",
                                    "\"message\":\"Environment variable  KOBU_TEST_VARIABLE = " + valueText + "\""}),
                  c.quiet ? 0u : 1u);
    }
}

// The entry line is written either way; the value line only when not quiet, and the
// variable is read quietly underneath.
TEST(GetEnvVarInt, QuietWritesOnlyTheEntryLine) {
    ScopedEnv env(variable, "42");
    for (const bool quiet : {true, false}) {
        SCOPED_TRACE(quiet ? "quiet" : "not quiet");
        LogCapture log;
        int value = 0;
        ASSERT_TRUE(GetEnvVarInt(variable, value, quiet));
        const auto lines = log.lines();
        EXPECT_EQ(linesWith(lines, {"Entering function: GetEnvVarInt "}), 1u);
        EXPECT_EQ(linesWith(lines, {"Entering function: GetEnvVar "}), 0u);
        EXPECT_EQ(linesWith(lines, {"\"message\":\"Environment variable  KOBU_TEST_VARIABLE  =  42 \""}),
                  quiet ? 0u : 1u);
    }
}

TEST(PathExists, FindsFilesAndDirectories) {
    test::TempDir dir;
    test::writeFile(dir.file("f\xc3\xa9.json"), "{}");
    EXPECT_TRUE(pathExists(dir.path()));
    EXPECT_TRUE(pathExists(dir.file("f\xc3\xa9.json")));
    EXPECT_FALSE(pathExists(dir.file("missing")));
    EXPECT_FALSE(pathExists(""));
}

// A file name is bytes to the system: one that is not UTF-8 must reach stat unchanged, and
// the name that replacing its bad bytes would give must not be taken for it.
TEST(PathExists, TakesNamesThatAreNotUtf8AsTheyAre) {
    test::TempDir dir;
    const std::string latin1 = dir.file("caf\xe9.json");
    const std::string cut = dir.file("f\xc3.json");
    test::writeFile(latin1, "{}");
    test::writeFile(cut, "{}");
    EXPECT_TRUE(pathExists(latin1));
    EXPECT_TRUE(pathExists(cut));
    EXPECT_FALSE(pathExists(dir.file("caf\xef\xbf\xbd.json")));
    EXPECT_FALSE(pathExists(dir.file("caf\xe8.json")));
}

}  // namespace
}  // namespace kobu
