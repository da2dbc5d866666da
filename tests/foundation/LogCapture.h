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
        setLogFileSizeLimit(defaultLogFileSizeLimit);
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

}  // namespace kobu::test
