#include "logging/Logger.h"
#include "logging/LogFile.h"
#include "platform/FileSystem.h"
#include "platform/JsonText.h"
#include "platform/Process.h"
#include "platform/Time.h"
#include "platform/Utf8.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace kobu {

std::atomic<std::int32_t> logLevel{LogLevel::Error};
std::atomic<LogFile*> logStream{nullptr};

namespace {

// Guarded by writeMutex, which serialises the writes of whole lines and is never held
// while a line is formatted.
LogFile logFile{defaultLogFileSizeLimit};
std::mutex writeMutex;

constexpr std::array<const char*, 6> levelNames{"none", "error", "warn", "info", "debug", "trace"};

std::string joinPieces(std::vector<std::string>& pieces) {
    std::string message;
    for (std::string& piece : pieces) {
        if (!isValidUtf8(piece)) {
            piece = validUtf8(piece);
        }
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
    if (!logFile.open(path)) {
        // logStream stays as it was; the file it may point at is closed and writes nothing.
        return false;
    }
    logStream.store(&logFile, std::memory_order_relaxed);
    return true;
}

void closeLogFile() {
    std::lock_guard lock(writeMutex);
    logStream.store(nullptr, std::memory_order_relaxed);
    logFile.close();
}

const char* logLevelName() {
    const auto level = static_cast<std::size_t>(logLevel.load(std::memory_order_relaxed));
    return level < levelNames.size() ? levelNames[level] : "unknown";
}

bool reopenLogFile() {
    std::lock_guard lock(writeMutex);
    return logStream.load(std::memory_order_relaxed) != nullptr && logFile.reopen();
}

void setLogFileSizeLimit(std::uint64_t bytes) {
    std::lock_guard lock(writeMutex);
    logFile.setSizeLimit(bytes);
}

namespace detail {

std::string pieceText(const ClientText& text) {
    std::string piece;
    const std::size_t taken = appendValidUtf8(text.text(), clientTextLimit, piece);
    if (taken < text.text().size()) {
        piece += "... (cut, " + std::to_string(text.text().size()) + " bytes)";
    }
    return piece;
}

}  // namespace detail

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
    const std::string message = joinPieces(pieces);
    std::vector<std::string>().swap(pieces);
    JsonObjectText line;
    // The members' names and the numbers take under a hundred bytes.
    line.reserve(128 + timestamp.size() + jsonStringSize(message));
    if (!timestamp.empty()) {
        line.addString("timestamp", timestamp);
    }
    line.addString("level", levelName);
    line.addValidString("pid", std::to_string(platform::currentProcessId()));
    line.addValidString("client_id", std::to_string(clientId));
    // Every piece was made valid UTF-8 as it was joined. A NUL byte is written escaped,
    // as any other control character, and the message goes on after it.
    line.addValidString("message", message);
    return std::move(line).finish();
}

namespace {

thread_local ClientLineGate* clientLineGate = nullptr;

// The gate is set aside while it decides, so that the summaries it writes are not gated.
bool gateAdmits(LogLevel level, const char* functionName, const std::vector<std::string>& pieces) {
    ClientLineGate* gate = clientLineGate;
    if (gate == nullptr || pieces.empty()) {
        return true;
    }
    const std::string_view code = leadingLogCode(pieces.front());
    if (code.empty()) {
        return true;
    }
    clientLineGate = nullptr;
    const bool admitted = gate->admit(std::string(code), level, functionName);
    clientLineGate = gate;
    return admitted;
}

}  // namespace

ClientLineScope::ClientLineScope(ClientLineGate* gate) : previous_(clientLineGate) { clientLineGate = gate; }

ClientLineScope::~ClientLineScope() { clientLineGate = previous_; }

std::string_view leadingLogCode(std::string_view text) {
    constexpr std::string_view prefix = "[KOBU";
    if (!text.starts_with(prefix)) {
        return {};
    }
    std::size_t end = prefix.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        ++end;
    }
    if (end == prefix.size() || end >= text.size() || text[end] != ']') {
        return {};
    }
    return text.substr(0, end + 1);
}

void writeLogLine(LogLevel level, const char* functionName, std::int64_t clientId,
                  std::vector<std::string>& pieces) {
    if (!gateAdmits(level, functionName, pieces)) {
        return;
    }
    std::string text = formatLogLine(logTimestamp(), functionName, levelNames[level], clientId, pieces);
    if (text.empty()) {
        return;
    }
    text += platform::textLineBreak();
    std::lock_guard lock(writeMutex);
    LogFile* file = logStream.load(std::memory_order_relaxed);
    if (file == nullptr) {
        return;  // closed while this line was being formatted
    }
    file->writeLine(text);
}

}  // namespace kobu
