#pragma once
// Leveled JSON-lines log, appended to one file.
//
// The level and the stream are process-wide; they are set by the entry point before the
// daemon starts its other threads and cleared by it after they have ended. Log statements
// may be made from any thread: the level test is lock-free, and only the write of a
// finished line takes a lock, so lines of different threads never interleave.
//
//   logMessage(LogLevel::Debug, "daemonInit", -1, "Listening on", port);
//
// Every line is valid UTF-8: ill-formed sequences in any piece become U+FFFD. Text that
// came from a client is passed as ClientText, which also bounds its length.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kobu {

class LogFile;

enum LogLevel : std::int32_t { None = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Relaxed atomics: a plain load on the hot path, and no data race for the sanitizers
// when a test changes them between runs.
extern std::atomic<std::int32_t> logLevel;
// Null while no log file is open: then nothing is written, whatever the level.
extern std::atomic<LogFile*> logStream;

// Exact, case-sensitive level names ("none" ... "trace"). False leaves the level as it was.
bool setLogLevel(const std::string& name);
// The name of the level in force.
const char* logLevelName();
// An empty path opens nothing and succeeds. Appends to the file, creating it readable and
// writable by its owner only. A file removed or renamed while open is opened again at its
// path within a second (at the next line written after that).
bool openLogFile(const std::string& path);
void closeLogFile();
// Closes the log file and opens its path again, for tools that rotate logs from outside.
// Any thread; false when no file is open or the path cannot be opened now (the next
// check tries again).
bool reopenLogFile();

// Once the file would pass `bytes`, it is renamed to its path with ".1" appended
// (replacing an older one) and a new file is started; 0 means no bound. Any thread.
inline constexpr std::uint64_t defaultLogFileSizeLimit = 64ull * 1024 * 1024;
void setLogFileSizeLimit(std::uint64_t bytes);

// A piece that came from a client: cut at clientTextLimit bytes (whole characters) and
// marked with how long it was, as "... (cut, 123456 bytes)". Holds a view, so it is meant
// only as an argument of logMessage.
inline constexpr std::size_t clientTextLimit = 1024;
class ClientText {
public:
    explicit ClientText(std::string_view text) : text_(text) {}
    explicit ClientText(const char* text) : text_(text != nullptr ? text : "") {}
    std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

std::string logTimestamp();
// A clock reading in 100-ns ticks since 1970 as "YYYY-MM-DD HH:MM:SS.mmm" (UTC); a reading
// outside the calendar's range gives 2000-01-01 00:00:00 with the reading's milliseconds.
std::string formatLogTimestamp(std::int64_t ticks);
// Builds one line without its line break; consumes `pieces`.
std::string formatLogLine(const std::string& timestamp, const char* functionName, const char* levelName,
                          std::int64_t clientId, std::vector<std::string>& pieces);

inline bool logEnabled(LogLevel level) {
    return logStream.load(std::memory_order_relaxed) != nullptr &&
           logLevel.load(std::memory_order_relaxed) >= level;
}

// Formats and writes one line; called only after logEnabled said yes.
void writeLogLine(LogLevel level, const char* functionName, std::int64_t clientId,
                  std::vector<std::string>& pieces);

namespace detail {
inline std::string pieceText(const std::string& text) { return text; }
inline std::string pieceText(std::string_view text) { return std::string(text); }
inline std::string pieceText(const char* text) { return text != nullptr ? std::string(text) : std::string(); }
std::string pieceText(const ClientText& text);
template <typename T>
    requires std::integral<T> && (!std::same_as<T, bool>) && (!std::same_as<T, char>)
std::string pieceText(T value) {
    return std::to_string(value);
}
template <typename T>
    requires(!std::integral<T> || std::same_as<T, bool> || std::same_as<T, char>) &&
            (!std::same_as<T, ClientText>)
std::string pieceText(const T& value) {
    std::ostringstream stream;
    stream << value;
    return stream.str();
}
}  // namespace detail

template <typename... Pieces>
void logMessage(LogLevel level, const char* functionName, std::int64_t clientId, const Pieces&... pieces) {
    if (!logEnabled(level)) {
        return;
    }
    std::vector<std::string> texts;
    texts.reserve(sizeof...(pieces));
    (texts.push_back(detail::pieceText(pieces)), ...);
    writeLogLine(level, functionName, clientId, texts);
}

// Lines that one thread writes on behalf of one client can be bounded. While a gate is in
// force on a thread (ClientLineScope), a line whose text starts with a code, such as
// "[KOBU2206]: ...", is written only if the gate admits it. The gate's own lines (its
// summaries of what it left out) pass unasked.
class ClientLineGate {
public:
    virtual bool admit(const std::string& code, LogLevel level, const char* functionName) = 0;

protected:
    ~ClientLineGate() = default;
};

// Puts `gate` in force on this thread for the scope's life (null: none); the gate in force
// before comes back after it.
class ClientLineScope {
public:
    explicit ClientLineScope(ClientLineGate* gate);
    ~ClientLineScope();
    ClientLineScope(const ClientLineScope&) = delete;
    ClientLineScope& operator=(const ClientLineScope&) = delete;

private:
    ClientLineGate* previous_;
};

// The code a line's text starts with ("[KOBU2206]"), or empty.
std::string_view leadingLogCode(std::string_view text);

// The function-entry line that opens most operations.
inline void logEntry(const char* functionName, std::int64_t clientId = -1) {
    logMessage(LogLevel::Trace, functionName, clientId, "Entering function:", functionName);
}

}  // namespace kobu
