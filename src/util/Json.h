#pragma once
// Ownership of cJSON trees and printed texts, so that every tree is released by the
// function that made it, on every path.

#include <cjson/cJSON.h>

#include <memory>
#include <string>

namespace kobu {

struct JsonDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// The tree printed without white space; empty when the printer cannot allocate.
inline std::string printJsonUnformatted(const cJSON* item) {
    const std::unique_ptr<char, decltype(&cJSON_free)> printed(cJSON_PrintUnformatted(item), cJSON_free);
    return printed ? std::string(printed.get()) : std::string();
}

}  // namespace kobu
