/*
 * Reads one named member of a cJSON object as a string or an int, filling a coded error text on
 * each failure; a null object is treated as one without the member.
 */
#include "util/JsonFields.h"

#include <climits>

#include "logging/Logger.h"

namespace kobu {

namespace {

const cJSON* findMember(const cJSON* object, const std::string& name) {
    if (object == nullptr) {
        return nullptr;
    }
    // The first matching member wins when names repeat, since the lookup walks the children in
    // order.
    return cJSON_GetObjectItemCaseSensitive(object, name.c_str());
}

}  // namespace

std::string getJsonStringField(const cJSON* object, const std::string& name, std::string& error) {
    logEntry("getJsonStringField");
    const cJSON* member = findMember(object, name);
    if (member == nullptr) {
        error = "[KOBU2134]: Field " + name + " not found in JSON";
        return {};
    }
    if (!cJSON_IsString(member) || member->valuestring == nullptr) {
        error = "[KOBU2135]: Field " + name + " is not a string in JSON";
        return {};
    }
    error.clear();
    // The C string is copied into the result, so it ends at the first NUL the value holds.
    return member->valuestring;
}

int getJsonIntField(const cJSON* object, const std::string& name, std::string& error) {
    logEntry("getJsonIntField");
    const cJSON* member = findMember(object, name);
    if (member == nullptr) {
        error = "[KOBU2140]: Field " + name + " not found in JSON";
        return -1;
    }
    if (!cJSON_IsNumber(member)) {
        error = "[KOBU2141]: Field " + name + " is not a number in JSON";
        return -1;
    }
    // cJSON keeps the integer view already truncated and saturated at the 32-bit ends.
    const int value = member->valueint;
    // Example: 3e9 saturates to INT_MAX and is refused, as is a literal 2147483647.
    if (value == INT_MIN || value == INT_MAX) {
        error = "[KOBU2142]: Field " + name + " is a number that does not fit into an integer";
        return -1;
    }
    error.clear();
    return value;
}

}  // namespace kobu
