#pragma once
// Typed reads of one member of a parsed JSON object. Member names match exactly
// (case-sensitive); the first of duplicate members counts. Success clears `error`;
// failure fills it with a coded message and returns the sentinel ("" or -1), so callers
// test `error`, not the value. The node is only read. Stateless; any thread.

#include <cjson/cJSON.h>

#include <string>

namespace kobu {

std::string getJsonStringField(const cJSON* object, const std::string& name, std::string& error);

// Numbers are cut toward zero. The two ends of the 32-bit range are refused with
// everything beyond them, since a saturated value cannot be told from a real one.
int getJsonIntField(const cJSON* object, const std::string& name, std::string& error);

}  // namespace kobu
