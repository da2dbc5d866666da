#include "util/JsonFields.h"

#include <gtest/gtest.h>

#include <memory>

namespace kobu {
namespace {

struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

JsonPtr parse(const std::string& text) {
    return JsonPtr(cJSON_Parse(text.c_str()));
}

TEST(JsonFieldsTest, StringFieldCases) {
    struct Case {
        std::string json;
        std::string name;
        std::string value;
        std::string error;
    };
    const Case cases[] = {
        {R"({"s":"abc"})", "s", "abc", ""},
        {R"({"s":""})", "s", "", ""},
        {R"({"s":"first","s":"second"})", "s", "first", ""},
        {R"({"s":"a\u0000b"})", "s", "a", ""},
        {R"({"S":"abc"})", "s", "", "[KOBU2134]: Field s not found in JSON"},
        {R"({"s":12})", "s", "", "[KOBU2135]: Field s is not a string in JSON"},
        {R"({"s":null})", "s", "", "[KOBU2135]: Field s is not a string in JSON"},
        {R"({"s":["x"]})", "s", "", "[KOBU2135]: Field s is not a string in JSON"},
        {R"(["s"])", "s", "", "[KOBU2134]: Field s not found in JSON"},
    };
    for (const auto& c : cases) {
        const JsonPtr json = parse(c.json);
        ASSERT_TRUE(json) << c.json;
        std::string error = "left over from an earlier call";
        EXPECT_EQ(getJsonStringField(json.get(), c.name, error), c.value) << c.json;
        EXPECT_EQ(error, c.error) << c.json;
    }
}

TEST(JsonFieldsTest, IntFieldCases) {
    struct Case {
        std::string json;
        int value;
        std::string error;
    };
    const std::string range = "[KOBU2142]: Field count is a number that does not fit into an integer";
    const std::string notNumber = "[KOBU2141]: Field count is not a number in JSON";
    const Case cases[] = {
        {R"({"count":7})", 7, ""},
        {R"({"count":-1})", -1, ""},
        {R"({"count":3.9})", 3, ""},
        {R"({"count":-3.9})", -3, ""},
        {R"({"count":2147483646})", 2147483646, ""},
        {R"({"count":-2147483647})", -2147483647, ""},
        {R"({"count":2147483647})", -1, range},
        {R"({"count":-2147483648})", -1, range},
        {R"({"count":1e12})", -1, range},
        {R"({"count":-1e12})", -1, range},
        {R"({"count":"12"})", -1, notNumber},
        {R"({"count":true})", -1, notNumber},
        {R"({"count":null})", -1, notNumber},
        {R"({"count":{}})", -1, notNumber},
        {R"({"Count":5})", -1, "[KOBU2140]: Field count not found in JSON"},
        {R"({})", -1, "[KOBU2140]: Field count not found in JSON"},
    };
    for (const auto& c : cases) {
        const JsonPtr json = parse(c.json);
        ASSERT_TRUE(json) << c.json;
        std::string error = "left over from an earlier call";
        EXPECT_EQ(getJsonIntField(json.get(), "count", error), c.value) << c.json;
        EXPECT_EQ(error, c.error) << c.json;
    }
}

TEST(JsonFieldsTest, NullObjectFindsNothing) {
    std::string error;
    EXPECT_EQ(getJsonStringField(nullptr, "s", error), "");
    EXPECT_EQ(error, "[KOBU2134]: Field s not found in JSON");
    EXPECT_EQ(getJsonIntField(nullptr, "n", error), -1);
    EXPECT_EQ(error, "[KOBU2140]: Field n not found in JSON");
}

}  // namespace
}  // namespace kobu
