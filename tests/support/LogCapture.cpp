/*
 * Points the process's logger at a file in a temporary directory for the lifetime of one object,
 * and reads that file back. The constructor opens the file and sets the level. The destructor
 * closes it and puts back the error level and the default size bound, so the next test starts from
 * those. entries parses each line as JSON and keeps its level and message; count and waitForLine
 * filter and poll on top of it, while lines closes the log before reading.
 */
#include "support/LogCapture.h"

#include "logging/Logger.h"

#include <cjson/cJSON.h>

#include <memory>
#include <stdexcept>

namespace kobu::test {

LogCapture::LogCapture(const std::string& level, Reader reader) : path_(dir_.file("daemon.log")) {
    if (!openLogFile(path_)) {
        throw std::runtime_error("cannot open the log file");
    }
    setLogLevel(level);
    if (reader == Reader::HeldOpen) {
        // Opened only after openLogFile has created the file; it stays open for the object's
        // lifetime and is rewound on every entries call.
        heldReader_.open(fileSystemPath(path_), std::ios::binary);
    }
}

LogCapture::~LogCapture() {
    closeLogFile();
    setLogLevel("error");
    setLogFileSizeLimit(defaultLogFileSizeLimit);
}

std::vector<std::string> LogCapture::lines() {
    closeLogFile();
    return readLines(path_);
}

std::vector<LogCapture::Line> LogCapture::entries() const {
    std::vector<Line> result;
    std::ifstream openedHere;
    if (!heldReader_.is_open()) {
        openedHere.open(fileSystemPath(path_), std::ios::binary);
    }
    std::ifstream& reader = heldReader_.is_open() ? heldReader_ : openedHere;
    // Without clear, the end-of-file state left by the previous pass would make seekg fail and no
    // line would be read.
    reader.clear();
    reader.seekg(0);
    for (std::string text; std::getline(reader, text);) {
        const std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(text.c_str()), cJSON_Delete);
        if (json == nullptr) {
            continue;  // a line still being written
        }
        const cJSON* level = cJSON_GetObjectItemCaseSensitive(json.get(), "level");
        const cJSON* message = cJSON_GetObjectItemCaseSensitive(json.get(), "message");
        if (cJSON_IsString(level) && cJSON_IsString(message)) {
            result.push_back({level->valuestring, message->valuestring});
        }
    }
    return result;
}

std::size_t LogCapture::count(const std::string& text, const std::string& level) const {
    std::size_t found = 0;
    for (const Line& line : entries()) {
        if ((level.empty() || line.level == level) && line.message.find(text) != std::string::npos) {
            ++found;
        }
    }
    return found;
}

bool LogCapture::waitForLine(const std::string& text, std::chrono::milliseconds timeout,
                             std::size_t occurrences) const {
    // count is called with an empty level, so a match at any level counts; with occurrences 2 it
    // waits until two matching messages are in the file.
    return waitFor([&] { return count(text) >= occurrences; }, timeout);
}

}  // namespace kobu::test
