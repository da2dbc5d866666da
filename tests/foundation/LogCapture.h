#pragma once
// Opens a log file in a temporary directory at a chosen level for the lifetime of a test
// and restores the logger's state afterwards.

#include "logging/Logger.h"
#include "support/TestSupport.h"

#include <cjson/cJSON.h>
#include <memory>
#include <string>
#include <vector>

namespace kobu::test {

class LogCapture {
public:
    explicit LogCapture(const std::string& level = "trace") {
        openLogFile(dir_.file("daemon.log"));
        setLogLevel(level);
    }
    ~LogCapture() {
        closeLogFile();
        setLogLevel("error");
    }
    // Closes the log and gives its lines.
    std::vector<std::string> lines() {
        closeLogFile();
        return readLines(dir_.file("daemon.log"));
    }
    std::string path() const { return dir_.file("daemon.log"); }

private:
    TempDir dir_;
};

struct JsonDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

inline std::string jsonString(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : "<missing>";
}

}  // namespace kobu::test
