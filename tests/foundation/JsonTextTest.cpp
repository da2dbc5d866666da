#include "util/Json.h"
#include "platform/JsonText.h"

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
    // A value that is not UTF-8 is written mended, and its bound counts what is written.
    const std::string mended = "{\"status\":\"ok\",\"cookie\":\"a\xef\xbf\xbd\xef\xbf\xbd" "b\"}";
    EXPECT_EQ(printStringObject({{"status", "ok"}, {"cookie", "a\xc0\xaf" "b"}}, mended.size()), mended);
    EXPECT_EQ(printStringObject({{"status", "ok"}, {"cookie", "a\xc0\xaf" "b"}}, mended.size() - 1), std::nullopt);
}

// Every kind of member reads as cJSON prints the same object, in the order added.
TEST(JsonText, ObjectTextReadsAsCjsonPrintsTheSameObject) {
    JsonObjectText text;
    text.addString("status", "ok");
    text.addNumber("pid", 4194304);
    text.addNumber("uptimeMs", 3000000000);
    text.addNumber("offset", -7);
    text.addBool("socketActivated", false);
    text.addBool("peer", true);
    text.addOptionalString("attachedUser", std::nullopt);
    text.addOptionalString("logFile", std::string("C:\\logs\\\"kobu\".log"));
    text.addNull("cloudUrl");
    text.addRaw("counters", R"({"messages":3})");

    const JsonPtr object(cJSON_CreateObject());
    cJSON_AddStringToObject(object.get(), "status", "ok");
    cJSON_AddNumberToObject(object.get(), "pid", 4194304);
    cJSON_AddNumberToObject(object.get(), "uptimeMs", 3000000000.0);
    cJSON_AddNumberToObject(object.get(), "offset", -7);
    cJSON_AddFalseToObject(object.get(), "socketActivated");
    cJSON_AddTrueToObject(object.get(), "peer");
    cJSON_AddNullToObject(object.get(), "attachedUser");
    cJSON_AddStringToObject(object.get(), "logFile", "C:\\logs\\\"kobu\".log");
    cJSON_AddNullToObject(object.get(), "cloudUrl");
    cJSON_AddNumberToObject(cJSON_AddObjectToObject(object.get(), "counters"), "messages", 3);
    char* printed = cJSON_PrintUnformatted(object.get());
    const std::string expected = printed;
    cJSON_free(printed);
    EXPECT_EQ(std::move(text).finish(), expected);
}

// Base64 of every remainder length, with the padding of the standard alphabet.
TEST(JsonText, Base64MemberPadsEveryRemainder) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"({"b":""})"},
        {"f", R"({"b":"Zg=="})"},
        {"fo", R"({"b":"Zm8="})"},
        {"foo", R"({"b":"Zm9v"})"},
        {std::string("\xff\x00\xfe\x01", 4), R"({"b":"/wD+AQ=="})"},
    };
    for (const auto& [bytes, expected] : cases) {
        JsonObjectText text;
        text.addBase64("b", bytes);
        EXPECT_EQ(std::move(text).finish(), expected);
    }
}

}  // namespace
}  // namespace kobu
