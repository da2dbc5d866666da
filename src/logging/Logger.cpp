#include "logging/Logger.h"
#include "util/Json.h"

#include "platform/FileStream.h"
#include "platform/Process.h"
#include "platform/Time.h"

#include <array>
#include <cjson/cJSON.h>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <memory>
#include <mutex>

namespace kobu {

std::atomic<std::int32_t> logLevel{LogLevel::Error};
std::atomic<std::ostream*> logStream{nullptr};

namespace {

// The buffer owns the open file; the stream is what logStream points at while it is open.
std::unique_ptr<std::streambuf> logBuffer;
std::ostream logFile(nullptr);
// Serialises the writes of whole lines; never held while a line is formatted.
std::mutex writeMutex;

constexpr std::array<const char*, 6> levelNames{"none", "error", "warn", "info", "debug", "trace"};

std::string joinPieces(std::vector<std::string>& pieces) {
    std::string message;
    for (std::string& piece : pieces) {
        for (char& c : piece) {
            if (c == '"') {
                c = '\'';
            } else if (c == '\n') {
                c = ' ';
            }
        }
        message += piece;
        message += ' ';
    }
    return message;
}

}  // namespace

bool setLogLevel(const std::string& name) {
    for (std::size_t level = 0; level < levelNames.size(); ++level) {
        if (name == levelNames[level]) {
            logLevel.store(static_cast<std::int32_t>(level), std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

bool openLogFile(const std::string& path) {
    if (path.empty()) {
        return true;
    }
    std::lock_guard lock(writeMutex);
    auto buffer = platform::openSharedFile(path, platform::FileAccess::Append);
    if (!buffer) {
        return false;
    }
    logFile.rdbuf(buffer.get());
    logFile.clear();
    logBuffer = std::move(buffer);
    logStream.store(&logFile, std::memory_order_relaxed);
    return true;
}

void closeLogFile() {
    std::lock_guard lock(writeMutex);
    if (!logBuffer) {
        return;
    }
    if (logStream.load(std::memory_order_relaxed) == &logFile) {
        logStream.store(nullptr, std::memory_order_relaxed);
    }
    logFile.rdbuf(nullptr);
    logBuffer.reset();
}

std::string logTimestamp() { return formatLogTimestamp(platform::systemTimeTicks()); }

std::string formatLogTimestamp(std::int64_t ticks) {
    std::tm calendar{};
    if (!platform::utcCalendarTime(ticks / 10'000'000, calendar)) {
        calendar = std::tm{};
        calendar.tm_year = 100;  // 2000-01-01 00:00:00
        calendar.tm_mday = 1;
    }
    // Kept within 0..999 so that even a reading before 1970 prints three digits.
    const auto milliseconds = static_cast<int>(((ticks / 10'000) % 1000 + 1000) % 1000);
    char date[20] = {};
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &calendar);
    char text[32] = {};
    std::snprintf(text, sizeof text, "%s.%03d", date, milliseconds);
    return text;
}

std::string formatLogLine(const std::string& timestamp, const char* /*functionName*/, const char* levelName,
                          std::int64_t clientId, std::vector<std::string>& pieces) {
    JsonPtr line(cJSON_CreateObject());
    if (!line) {
        return {};
    }
    if (!timestamp.empty()) {
        cJSON_AddStringToObject(line.get(), "timestamp", timestamp.c_str());
    }
    cJSON_AddStringToObject(line.get(), "level", levelName);
    cJSON_AddStringToObject(line.get(), "pid", std::to_string(platform::currentProcessId()).c_str());
    cJSON_AddStringToObject(line.get(), "client_id", std::to_string(clientId).c_str());
    const std::string message = joinPieces(pieces);
    std::vector<std::string>().swap(pieces);
    // cJSON stops at a NUL byte; the escaped form of the rest of the message is lost,
    // which keeps the line one valid JSON object.
    cJSON_AddStringToObject(line.get(), "message", message.c_str());
    // Out of memory gives an empty text: the statement then writes nothing rather than half a line.
    return printJsonUnformatted(line.get());
}

void writeLogLine(LogLevel level, const char* functionName, std::int64_t clientId,
                  std::vector<std::string>& pieces) {
    const std::string text = formatLogLine(logTimestamp(), functionName, levelNames[level], clientId, pieces);
    if (text.empty()) {
        return;
    }
    std::lock_guard lock(writeMutex);
    std::ostream* stream = logStream.load(std::memory_order_relaxed);
    if (stream == nullptr) {
        return;  // closed while this line was being formatted
    }
    *stream << text << '\n';
    stream->flush();
}

}  // namespace kobu
