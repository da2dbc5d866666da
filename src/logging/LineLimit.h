#pragma once
// LineLimit: keeps one client from filling the log with lines of one code.
//
// Within a second, at most LinesPerSecond lines of one code are written; the rest are
// counted, and once that second is over one line says how many were left out:
//
//   "[KOBU2350]: 990 more lines of [KOBU2079] from this client were left out"
//
// A flood then costs the log a few lines a second, not its history. One LineLimit belongs
// to one client connection; any thread may use it (the daemon's event loop counts the
// lines of the client's bad frames, the answering thread those of its messages).

#include "logging/Logger.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kobu {

class LineLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t LinesPerSecond = 10;
    static constexpr auto Window = std::chrono::seconds(1);

    // True when a line of `code` (such as "[KOBU2079]") may be written now; otherwise the
    // line is counted as left out. A count left from an earlier second is reported first,
    // so the summary comes before the lines that follow it. `level` and `functionName` are
    // those of the summary line; `functionName` must outlive this object (a literal).
    // `firstLeftOut`, when given, is set to whether this line is left out while no other
    // was: someone must now see that a report falls due.
    bool admit(const char* code, LogLevel level, const char* functionName, Clock::time_point now,
               bool* firstLeftOut = nullptr);

    // Reports the codes whose second is over (every code when `all`), and gives the time
    // the next report falls due, if any count is still unreported.
    std::optional<Clock::time_point> reportDue(Clock::time_point now, bool all = false);

    bool anyLeftOut() const;

private:
    struct CodeWindow {
        std::string code;
        LogLevel level;
        const char* functionName;
        Clock::time_point start;
        std::size_t written;
        std::size_t leftOut;
    };
    static void report(CodeWindow& window);

    bool anyLeftOutLocked() const;

    mutable std::mutex mutex_;
    std::vector<CodeWindow> windows_;  // a client floods with a handful of codes at most
};

// The text of the summary line, for one code and count.
std::string leftOutLinesText(std::size_t count, const std::string& code);

}  // namespace kobu
