// The body a cloud request forwards is a span of the message text, found without a tree.
//
// Input: a message. For every message the tree parser accepts, the span is there exactly
// when the handler's lookup finds a "body" member, and it parses, whole, to the same value;
// a string member's span decodes to the same text up to its first NUL (which is where the
// tree's C string ends).

#include "FuzzCheck.h"
#include "util/Json.h"
#include "util/JsonSpan.h"

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string message(reinterpret_cast<const char*>(data), size);
    // As the handler parses: up to the first NUL, text after the value ignored.
    const kobu::JsonPtr tree(cJSON_ParseWithOpts(message.c_str(), nullptr, false));
    if (!tree) {
        return 0;
    }
    const cJSON* member = cJSON_IsObject(tree.get()) ? cJSON_GetObjectItem(tree.get(), "body") : nullptr;
    const auto span = kobu::findMemberValue(message, "body");
    FUZZ_CHECK(span.has_value() == (member != nullptr));
    if (member == nullptr) {
        return 0;
    }
    const char* end = nullptr;
    const kobu::JsonPtr value(cJSON_ParseWithLengthOpts(span->data(), span->size(), &end, false));
    FUZZ_CHECK(value != nullptr);
    FUZZ_CHECK(end == span->data() + span->size());
    FUZZ_CHECK(kobu::printJsonUnformatted(value.get()) == kobu::printJsonUnformatted(member));
    if (cJSON_IsString(member)) {
        const std::string decoded = kobu::decodeJsonString(*span);
        FUZZ_CHECK(decoded.substr(0, decoded.find('\0')) == member->valuestring);
    }
    return 0;
}
