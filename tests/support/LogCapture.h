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

    // HeldOpen keeps one reader on the file from the start, so that reading the log never
    // takes a new descriptor number: for tests that count on the numbers the daemon is
    // given. A file held open cannot be renamed on Windows, so the log could not rotate.
    enum class Reader { OpenedPerRead, HeldOpen };

    explicit LogCapture(const std::string& level = "trace", Reader reader = Reader::OpenedPerRead);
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
    mutable std::ifstream heldReader_;
};

}  // namespace kobu::test
