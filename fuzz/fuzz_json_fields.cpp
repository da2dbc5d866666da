// Typed member reads on whatever JSON a reply from the cloud service may hold.
//
// Input: a member name, then JSON text. Every member of the parsed value is read by its
// own name as well, so that hits do not depend on the fuzzer guessing a name. An empty
// error text must mean success and nothing else; an integer read must keep to the
// accepted range.

#include "FuzzCheck.h"
#include "util/JsonFields.h"

#include <cjson/cJSON.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct JsonDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// Exact, case-sensitive, first match; the name is a C string to the lookup.
const cJSON* findExact(const cJSON* object, const std::string& name) {
    if (object == nullptr) {
        return nullptr;
    }
    const std::string cName = name.substr(0, name.find('\0'));
    for (const cJSON* child = object->child; child != nullptr; child = child->next) {
        if (child->string != nullptr && cName == child->string) {
            return child;
        }
    }
    return nullptr;
}

void checkStringField(const cJSON* object, const std::string& name) {
    std::string error = "left over from an earlier call";
    const std::string value = kobu::getJsonStringField(object, name, error);
    const cJSON* member = findExact(object, name);
    if (member == nullptr) {
        FUZZ_CHECK(error == "[KOBU2134]: Field " + name + " not found in JSON");
        FUZZ_CHECK(value.empty());
    } else if (!cJSON_IsString(member)) {
        FUZZ_CHECK(error == "[KOBU2135]: Field " + name + " is not a string in JSON");
        FUZZ_CHECK(value.empty());
    } else {
        FUZZ_CHECK(error.empty());
        FUZZ_CHECK(value == member->valuestring);
    }
}

void checkIntField(const cJSON* object, const std::string& name) {
    std::string error = "left over from an earlier call";
    const int value = kobu::getJsonIntField(object, name, error);
    const cJSON* member = findExact(object, name);
    if (member == nullptr) {
        FUZZ_CHECK(error == "[KOBU2140]: Field " + name + " not found in JSON");
        FUZZ_CHECK(value == -1);
        return;
    }
    if (!cJSON_IsNumber(member)) {
        FUZZ_CHECK(error == "[KOBU2141]: Field " + name + " is not a number in JSON");
        FUZZ_CHECK(value == -1);
        return;
    }
    // Cut toward zero, the number has to land strictly inside the 32-bit range: anything
    // at or beyond either end is indistinguishable from saturation.
    const double number = member->valuedouble;
    const bool fits = number > static_cast<double>(INT_MIN) && number < static_cast<double>(INT_MAX);
    if (fits) {
        FUZZ_CHECK(error.empty());
        FUZZ_CHECK(value >= -2147483647 && value <= 2147483646);
        FUZZ_CHECK(static_cast<double>(value) == std::trunc(number));
    } else {
        FUZZ_CHECK(error == "[KOBU2142]: Field " + name + " is a number that does not fit into an integer");
        FUZZ_CHECK(value == -1);
    }
}

void checkBoth(const cJSON* object, const std::string& name) {
    checkStringField(object, name);
    checkIntField(object, name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string name = input.ConsumeRandomLengthString(64);
    const std::string text = input.ConsumeRemainingBytesAsString();
    JsonPtr document(cJSON_ParseWithLength(text.data(), text.size()));

    checkBoth(document.get(), name);
    if (document) {
        int visited = 0;
        for (const cJSON* child = document->child; child != nullptr && visited < 32; child = child->next, ++visited) {
            if (child->string != nullptr) {
                checkBoth(document.get(), child->string);
            }
            // Nested objects are read the same way by callers that take a reply apart.
            if (cJSON_IsObject(child)) {
                checkBoth(child, name);
            }
        }
    }
    return 0;
}
