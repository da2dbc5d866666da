// Reading JSON in place: the member span a carrier forwards, and the strict check that
// decides whether an answer may be placed in a reply as it is.

#include "util/JsonSpan.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/ByteBlocks.h"
#include "util/Json.h"

namespace kobu {
namespace {

using namespace std::string_literals;

// The member the tree parser's lookup finds, printed, for comparison with the span.
std::optional<std::string> treeMember(const std::string& text, const char* name) {
    JsonPtr tree(cJSON_ParseWithOpts(text.c_str(), nullptr, false));
    if (!tree || !cJSON_IsObject(tree.get())) {
        return std::nullopt;
    }
    const cJSON* member = cJSON_GetObjectItem(tree.get(), name);
    return member != nullptr ? std::optional(printJsonUnformatted(member)) : std::nullopt;
}

std::optional<std::string> printedSpan(const std::string& text, const char* name) {
    const auto span = findMemberValue(text, name);
    if (!span) {
        return std::nullopt;
    }
    JsonPtr value(cJSON_ParseWithLength(span->data(), span->size()));
    return value ? std::optional(printJsonUnformatted(value.get())) : std::optional<std::string>("<not JSON>");
}

TEST(JsonSpan, FindsTheMemberTheTreeLookupFindsAsItsOriginalText) {
    struct Case {
        const char* name;
        std::string message;
        std::optional<std::string> span;
    };
    const Case cases[] = {
        {"digits kept", R"({"body":9007199254740993})", "9007199254740993"},
        {"white space around the value is not part of it", "{\"body\" :\n\t [1, 2 ] ,\"x\":1}", "[1, 2 ]"},
        {"letter case of the name is ignored", R"({"BoDy":{"a":1}})", R"({"a":1})"},
        {"the first of duplicate names wins", R"({"body":1,"body":2})", "1"},
        {"the first match without regard to case wins", R"({"Body":"first","body":"second"})", R"("first")"},
        {"a name spelt with escapes", R"({"\u0062ody":true})", "true"},
        {"an escaped capital in the name, letter case ignored", R"({"\u0042O\u0044y":[]})", "[]"},
        {"a name cut at an escaped NUL", R"({"body\u0000x":null})", "null"},
        {"a bad escape read as the parser reads it, hiding a quote", R"({"body\u000\"":5})", "5"},
        {"a longer name is another member", R"({"bodyx":1,"body":2})", "2"},
        {"names and brackets inside strings are skipped",
         R"({"a":"\"body\":[{","b":{"body":3},"body":"}]\\"})", R"("}]\\")"},
        {"a byte order mark before the object", "\xEF\xBB\xBF{\"body\":-0}", "-0"},
        {"escapes inside the value stay as written", R"({"body":"\u00e9\/"})", R"("\u00e9\/")"},
        {"no such member", R"({"bod":1})", std::nullopt},
        {"not an object", R"([{"body":1}])", std::nullopt},
        {"text after the value is ignored, as the parser does", "{\"body\":1}\0{\"body\":2}"s, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto span = findMemberValue(c.message, "body");
        ASSERT_EQ(span.has_value(), c.span.has_value());
        if (span) {
            EXPECT_EQ(std::string(*span), *c.span);
        }
        // The span holds the same value as the member the tree lookup finds.
        EXPECT_EQ(printedSpan(c.message, "body"), treeMember(c.message, "body"));
    }
}

// The scan reads 64 bytes at a time: every way a string's end, an escape or a bracket can
// fall on either side of a block's edge must read as the tree parser reads it.
TEST(JsonSpan, StringsAndNestedValuesAcrossBlockEdges) {
    // '%' stands for a run of filler that moves what follows it across the edges.
    const std::string bodies[] = {
        R"("%\\")",                               // an even run of backslashes before the closing quote
        R"("%\\\"\\")",                           // an odd run escaping a quote
        "\"%" + std::string(27, '\\') + "\"\"",     // a long odd run escaping a quote
        "\"%" + std::string(28, '\\') + "\"",        // a long even run before the closing quote
        R"(["%", "\"]}", {"x":"\\"}, "]]"])",      // brackets and quotes inside strings
        R"({"a":[{"b":"}"},[[[]]],{}],"c":"%\\\\\""})",
        R"([[["%\\"]], ["\\\"]"]])",
    };
    for (const auto& shape : bodies) {
        for (std::size_t shift = 0; shift < 140; ++shift) {
            std::string body = shape;
            body.replace(body.find('%'), 1, std::string(shift, 'x'));
            const std::string message = R"({"pad":"x","body":)" + body + R"(,"path":"p"})";
            SCOPED_TRACE(message);
            EXPECT_EQ(findMemberValue(message, "body"), body);
            EXPECT_EQ(findMemberValue(message, "path"), "\"p\"");
            EXPECT_EQ(printedSpan(message, "body"), treeMember(message, "body"));
        }
    }
}

TEST(JsonSpan, BlockClassesMatchTheBytewiseReading) {
    // Every byte value at every position of a block, the structural ones among them.
    std::string bytes(256 * byteBlockSize, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((i * 97 + i / byteBlockSize) % 256);
    }
    for (std::size_t at = 0; at < bytes.size(); at += byteBlockSize) {
        const ByteBlockBits fast = classifyByteBlock(bytes.data() + at);
        const ByteBlockBits slow = classifyByteBlockBytewise(bytes.data() + at);
        EXPECT_EQ(fast.quotes, slow.quotes);
        EXPECT_EQ(fast.backslashes, slow.backslashes);
        EXPECT_EQ(fast.opens, slow.opens);
        EXPECT_EQ(fast.closes, slow.closes);
    }
}

TEST(JsonSpan, TextParsedWithItsLengthTakesANulForWhiteSpace) {
    EXPECT_EQ(findMemberValue("\0{\"body\":1}"s, "body"), std::nullopt);
    EXPECT_EQ(findMemberValue("\0{\"body\":1}"s, "body", false, true), "1");
}

TEST(JsonSpan, CaseSensitiveLookupTellsNamesApart) {
    EXPECT_EQ(findMemberValue(R"({"Message":1,"message":2})", "message", true), "2");
    EXPECT_EQ(findMemberValue(R"({"Message":1})", "message", true), std::nullopt);
}

TEST(JsonSpan, StrictCheckAcceptsOnlyWhatEveryReaderAccepts) {
    struct Case {
        const char* name;
        std::string text;
        JsonCheck expected;
    };
    const Case cases[] = {
        {"object with white space around", " \r\n{\"a\": [1, -0.5e+3, true, false, null]}\t", JsonCheck::Valid},
        {"big integers", "[12345678901234567890, 1e999, -0, 1.0]", JsonCheck::Valid},
        {"escapes and UTF-8", "\"\\u00e9 \\ud83d\\ude00 \xC3\xA9 \xF0\x9F\x98\x80 \\\" \\/\"", JsonCheck::Valid},
        {"empty containers", "[{}, [], {\"\":[]}]", JsonCheck::Valid},
        {"a bare scalar", "42", JsonCheck::Valid},
        {"empty text", "", JsonCheck::Invalid},
        {"only white space", "  ", JsonCheck::Invalid},
        {"two values", "1 2", JsonCheck::Invalid},
        {"trailing comma", "[1,]", JsonCheck::Invalid},
        {"leading zero", "01", JsonCheck::Invalid},
        {"fraction without digits", "1.", JsonCheck::Invalid},
        {"a raw tab inside a string", "\"a\tb\"", JsonCheck::Invalid},
        {"a raw NUL inside a string", "\"a\0b\""s, JsonCheck::Invalid},
        {"a NUL after the value", "1\0"s, JsonCheck::Invalid},
        {"invalid UTF-8 inside a string", "\"\xFF\"", JsonCheck::Invalid},
        {"an overlong form", "\"\xC0\xAF\"", JsonCheck::Invalid},
        {"an encoded surrogate", "\"\xED\xA0\x80\"", JsonCheck::Invalid},
        {"a cut escape", "\"\\u12\"", JsonCheck::Invalid},
        {"an unknown escape", "\"\\x\"", JsonCheck::Invalid},
        {"single quotes", "{'a':1}", JsonCheck::Invalid},
        {"a member without a value", "{\"a\"}", JsonCheck::Invalid},
        {"mismatched brackets", "[1}", JsonCheck::Invalid},
        {"unclosed", "[[1]", JsonCheck::Invalid},
        {"a literal cut short", "tru", JsonCheck::Invalid},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checkJsonText(c.text, 1000), c.expected) << c.name;
    }
}

TEST(JsonSpan, NestingBeyondTheBoundIsToldApart) {
    const std::string deep = std::string(1000, '[') + std::string(1000, ']');
    EXPECT_EQ(checkJsonText(deep, 1000), JsonCheck::Valid);
    EXPECT_EQ(checkJsonText("[" + deep + "]", 1000), JsonCheck::TooDeep);
    EXPECT_EQ(checkJsonText(std::string(5000000, '['), 1000), JsonCheck::TooDeep);
}

TEST(JsonSpan, DecodedStringsKeepEveryByte) {
    EXPECT_EQ(decodeJsonString(R"("a\u0000b")"), "a\0b"s);
    EXPECT_EQ(decodeJsonString(R"("\u00e9\ud83d\ude00\n\"")"), "\xC3\xA9\xF0\x9F\x98\x80\n\"");
    EXPECT_EQ(decodeJsonString(R"("\ud800x")"), "\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace kobu
