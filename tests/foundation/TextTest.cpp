/*
 * Tests conversion between UTF-8 and the platform's wide strings, in both directions and back
 * again, and readableErrorText, which puts a system error text on one line for the log. wideOf
 * builds each expected wide string from code points, so one table of cases holds where wchar_t has
 * 16 bits and where it has 32. Every case expects the converters to return true; what is not a
 * character becomes U+FFFD rather than failing the call.
 */
#include "support/LogCapture.h"
#include "util/Environment.h"
#include "platform/ErrorText.h"

#include <gtest/gtest.h>

namespace kobu {
namespace {

// Code points in the system's wide form: UTF-16, with surrogate pairs, where wchar_t has
// 16 bits (Windows); one unit each where it has 32.
std::wstring wideOf(std::u32string_view codePoints) {
    std::wstring wide;
    for (const char32_t c : codePoints) {
        if (sizeof(wchar_t) == 2 && c > 0xFFFF) {
            // For U+1F600: c - 0x10000 = 0xF600; its top ten bits, 0x3D, give the high unit
            // 0xD83D, and its low ten bits, 0x200, give the low unit 0xDE00.
            wide += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            wide += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            wide += static_cast<wchar_t>(c);
        }
    }
    return wide;
}

struct Utf8Case {
    const char* name;
    std::string utf8;
    std::wstring wide;
};

class Utf8ToWideCases : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToWideCases, ConvertsWithReplacement) {
    // Starting from "old" shows that the result replaces the output string instead of being
    // appended to it.
    std::wstring wide = L"old";
    ASSERT_TRUE(Utf8ToWide(GetParam().utf8, wide));
    const std::wstring& expected = GetParam().wide;
    // With 16-bit wchar_t, an input that is wholly bad is checked only for being non-empty, all
    // U+FFFD, and no longer than the expected count.
    if (sizeof(wchar_t) == 2 && !expected.empty() && expected.find_first_not_of(L'\uFFFD') == std::wstring::npos) {
        // The system's converter decides how many U+FFFD a wholly bad sequence gives.
        EXPECT_FALSE(wide.empty());
        EXPECT_LE(wide.size(), expected.size());
        EXPECT_EQ(wide.find_first_not_of(L'\uFFFD'), std::wstring::npos);
        return;
    }
    EXPECT_EQ(wide, GetParam().wide);
}

// A cut sequence followed by an ASCII byte yields one U+FFFD and then the byte itself, so the byte
// after the cut is not swallowed.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToWideCases,
    ::testing::Values(Utf8Case{"empty", "", L""}, Utf8Case{"ascii", "abc", L"abc"},
                      Utf8Case{"twoBytes", "caf\xc3\xa9", L"caf\u00e9"},
                      Utf8Case{"fourBytes", "\xf0\x9f\x98\x80", wideOf(U"\U0001F600")},
                      Utf8Case{"loneContinuation", "a\x80z", L"a\uFFFDz"},
                      Utf8Case{"truncatedSequence", "\xe2\x82", L"\uFFFD"},
                      Utf8Case{"truncatedThenAscii", "\xe2\x82z", L"\uFFFDz"},
                      Utf8Case{"overlong", "\xc0\xaf", L"\uFFFD\uFFFD"},
                      Utf8Case{"encodedSurrogate", "\xed\xa0\x80", L"\uFFFD\uFFFD\uFFFD"},
                      Utf8Case{"aboveUnicode", "\xf4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
                      Utf8Case{"invalidLead", "\xff", L"\uFFFD"}),
    [](const auto& info) { return info.param.name; });

// A lone surrogate of either kind, or a value above 0x10FFFF, becomes one U+FFFD, written in UTF-8
// as three bytes.
TEST(WideToUtf8, ConvertsAndReplacesWhatIsNoCharacter) {
    struct Case {
        std::wstring wide;
        std::string utf8;
    };
    const Case cases[] = {
        {L"", ""},
        {L"caf\u00e9", "caf\xc3\xa9"},
        {wideOf(U"\U0001F600"), "\xf0\x9f\x98\x80"},
        {std::wstring{L'a', wchar_t(0xD800), L'b'}, "a\xef\xbf\xbd" "b"},
        {std::wstring{wchar_t(0xDC00)}, "\xef\xbf\xbd"},
        // Beyond Unicode where wchar_t has 32 bits; with 16 bits a lone low surrogate.
        {sizeof(wchar_t) == 4 ? std::wstring{wchar_t(0x110000)} : std::wstring{wchar_t(0xDFFF)}, "\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        std::string text = "old";
        ASSERT_TRUE(WideToUtf8(c.wide, text));
        EXPECT_EQ(text, c.utf8);
    }
}

// One character of each UTF-8 length, one to four bytes, comes back byte for byte after going to
// wide and back.
TEST(TextConversion, RoundTripsEveryScalarValueClass) {
    const std::string text = "A\xc2\xa2\xe2\x82\xac\xf0\x90\x8d\x88";
    std::wstring wide;
    std::string back;
    ASSERT_TRUE(Utf8ToWide(text, wide));
    EXPECT_EQ(wide, wideOf(U"A\u00a2\u20ac\U00010348"));
    ASSERT_TRUE(WideToUtf8(wide, back));
    EXPECT_EQ(back, text);
}

// A system text enters a log line on one line, and an error the system has no words for
// is still named, by its number.
TEST(ErrorText, SystemTextLosesItsLineBreaksAndAnEmptyOneBecomesTheNumber) {
    const struct {
        std::string systemText;
        long long number;
        const char* expected;
    } cases[] = {
        {"Connection reset by peer", 104, "Connection reset by peer"},
        {"An existing connection was forcibly closed by the remote host.\r\n", 10054,
         "An existing connection was forcibly closed by the remote host."},
        {"", 10054, "error 10054"},
        {"\r\n", 10053, "error 10053"},
        {std::string(" \0", 2), -1, "error -1"},
    };
    // A trailing CR LF is dropped; a text that is empty, only line breaks, or a space and a NUL is
    // replaced by "error" and the number.
    for (const auto& c : cases) {
        EXPECT_EQ(readableErrorText(c.systemText, c.number), c.expected) << c.number;
    }
}

}  // namespace
}  // namespace kobu
