#pragma once
// The logger writing to a file in a temporary directory at a chosen level for a test's
// lifetime; the logger's level and size bound are restored afterwards.

#include "support/TestSupport.h"

#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace kobu::test {

class LogCapture {
public:
    struct Line {
        std::string level;
        std::string message;
    };

    explicit LogCapture(const std::string& level = "trace");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Closes the log and gives its lines as written.
    std::vector<std::string> lines();
    // The level and message of every whole line so far; the log stays open.
    std::vector<Line> entries() const;
    // Lines whose message contains `text`, at `level` when not empty.
    std::size_t count(const std::string& text, const std::string& level = "") const;
    bool waitForLine(const std::string& text, std::chrono::milliseconds timeout, std::size_t occurrences = 1) const;
    std::string path() const { return path_; }

private:
    TempDir dir_;
    std::string path_;
    // Kept open: reading the log must not take a new descriptor number while a test
    // depends on which number the daemon is given next.
    mutable std::ifstream reader_;
};

}  // namespace kobu::test
