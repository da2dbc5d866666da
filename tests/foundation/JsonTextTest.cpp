#include "util/Json.h"
#include "util/JsonText.h"

#include <gtest/gtest.h>

#include <string>

namespace kobu {
namespace {

// cJSON's own printing of a string: the form every reply must match.
std::string printedByCjson(const std::string& text) {
    const JsonPtr value(cJSON_CreateString(text.c_str()));
    char* printed = cJSON_PrintUnformatted(value.get());
    std::string result = printed;
    cJSON_free(printed);
    return result;
}

// Every byte value at every offset of a plain run longer than the eight bytes passed
// over at a time, so that each lands at each place in a word and in the bytewise tail.
TEST(JsonText, EscapesEveryByteWhereverItStandsAsCjsonPrintsIt) {
    const std::string plain = "abcdefghijklmnopq";
    for (int byte = 1; byte < 256; ++byte) {
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            std::string text = plain;
            text.insert(at, 1, static_cast<char>(byte));
            std::string out;
            appendJsonString(out, text);
            ASSERT_EQ(out, printedByCjson(text)) << "byte " << byte << " at " << at;
            ASSERT_EQ(jsonStringSize(text), out.size()) << "byte " << byte << " at " << at;
        }
    }
}

TEST(JsonText, WritesTextsOfEveryShape) {
    const std::string cases[] = {
        "",
        "\"",
        "\\\\\\",
        "\x1f\x1f\x1f\x1f\x1f\x1f\x1f\x1f\x1f",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 and more than eight bytes",
        "\x7f\x80\xff\x20\x21\x5b\x5d\x5c",
        std::string(1000, 'x') + "\n" + std::string(1000, '"'),
    };
    for (const std::string& text : cases) {
        std::string out = "prefix";
        appendJsonString(out, text);
        EXPECT_EQ(out, "prefix" + printedByCjson(text));
        EXPECT_EQ(jsonStringSize(text), out.size() - 6);
    }
    std::string withNul;
    appendJsonString(withNul, std::string("a\0b", 3));
    EXPECT_EQ(withNul, "\"a\\u0000b\"");
}

TEST(JsonText, ObjectIsRefusedOnlyWhenLongerThanItsBound) {
    const std::string exact = R"({"status":"ok","cookie":"a\"b"})";
    EXPECT_EQ(printStringObject({{"status", "ok"}, {"cookie", "a\"b"}}, exact.size()), exact);
    EXPECT_EQ(printStringObject({{"status", "ok"}, {"cookie", "a\"b"}}, exact.size() - 1), std::nullopt);
    EXPECT_EQ(printStringObject({}, 2), "{}");
}

}  // namespace
}  // namespace kobu
