#include "LogCapture.h"
#include "util/Environment.h"

#include <gtest/gtest.h>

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

TEST(GetEnvVar, LogsEntryAndValueUnlessQuiet) {
    ScopedEnv env(variable, "v\xc3\xa9");
    LogCapture log;
    std::string value;
    ASSERT_TRUE(GetEnvVar(variable, value, true));
    ASSERT_TRUE(GetEnvVar(variable, value, false));
    ScopedEnv unset(variable, std::nullopt);
    EXPECT_FALSE(GetEnvVar(variable, value, false));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("\"level\":\"trace\""), std::string::npos);
    EXPECT_NE(lines[0].find("\"message\":\"Entering function: GetEnvVar \""), std::string::npos);
    EXPECT_NE(lines[1].find("\"level\":\"debug\""), std::string::npos);
    EXPECT_NE(lines[1].find("\"message\":\"Environment variable  KOBU_TEST_VARIABLE = v\xc3\xa9 \""),
              std::string::npos);
    EXPECT_NE(lines[3].find("\"message\":\"Environment variable  KOBU_TEST_VARIABLE = \""), std::string::npos);
}

TEST(GetEnvVarInt, QuietWritesOnlyTheEntryLine) {
    ScopedEnv env(variable, "42");
    LogCapture log;
    int value = 0;
    ASSERT_TRUE(GetEnvVarInt(variable, value, true));
    ASSERT_TRUE(GetEnvVarInt(variable, value, false));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("Entering function: GetEnvVarInt "), std::string::npos);
    EXPECT_NE(lines[1].find("Entering function: GetEnvVarInt "), std::string::npos);
    EXPECT_NE(lines[2].find("\"message\":\"Environment variable  KOBU_TEST_VARIABLE  =  42 \""), std::string::npos);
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
