/*
 * Limits log lines per message code: each code gets a window of length Window in which up to
 * LinesPerSecond lines pass. Further lines are only counted, and the count is written as one
 * summary line when a later line opens a new window or when reportDue finds it due. admit and
 * reportDue share the window list under mutex_.
 */
#include "logging/LineLimit.h"

#include <algorithm>

namespace kobu {

std::string leftOutLinesText(std::size_t count, const std::string& code) {
    // For example, a count of 3 with code "X" gives "[KOBU2350]: 3 more lines of X from this
    // client were left out".
    return "[KOBU2350]: " + std::to_string(count) + " more lines of " + code + " from this client were left out";
}

bool LineLimit::admit(const char* code, LogLevel level, const char* functionName, Clock::time_point now,
                      bool* firstLeftOut) {
    std::lock_guard lock(mutex_);
    if (firstLeftOut != nullptr) {
        *firstLeftOut = false;
    }
    auto found = std::find_if(windows_.begin(), windows_.end(),
                              [code](const CodeWindow& window) { return window.code == code; });
    if (found == windows_.end()) {
        windows_.push_back({code, level, functionName, now, 1, 0});
        return true;
    }
    CodeWindow& window = *found;
    // A line arriving a full Window after the window began reports what it owed and opens a new
    // window that counts this line.
    if (now - window.start >= Window) {
        report(window);
        window.start = now;
        window.written = 1;
        return true;
    }
    if (window.written < LinesPerSecond) {
        ++window.written;
        return true;
    }
    if (firstLeftOut != nullptr) {
        *firstLeftOut = !anyLeftOutLocked();
    }
    ++window.leftOut;
    return false;
}

std::optional<LineLimit::Clock::time_point> LineLimit::reportDue(Clock::time_point now, bool all) {
    std::vector<CodeWindow> due;
    std::optional<Clock::time_point> next;
    {
        std::lock_guard lock(mutex_);
        for (CodeWindow& window : windows_) {
            if (window.leftOut == 0) {
                continue;
            }
            const Clock::time_point dueAt = window.start + Window;
            // `all` flushes every owed count whatever the time; otherwise `next` keeps the
            // earliest future due time, and stays empty when nothing is owed.
            if (all || dueAt <= now) {
                // Copied so that report can run after the lock is released.
                due.push_back(window);
                window.leftOut = 0;
            } else {
                next = next ? std::min(*next, dueAt) : dueAt;
            }
        }
        // Codes whose second is over and that owe no report start afresh on their next line.
        std::erase_if(windows_, [now](const CodeWindow& window) {
            return window.leftOut == 0 && now - window.start >= Window;
        });
    }
    // Written without the lock: the line may pass a gate of this same client, which takes it.
    for (CodeWindow& window : due) {
        report(window);
    }
    return next;
}

bool LineLimit::anyLeftOut() const {
    std::lock_guard lock(mutex_);
    return anyLeftOutLocked();
}

bool LineLimit::anyLeftOutLocked() const {
    return std::any_of(windows_.begin(), windows_.end(), [](const CodeWindow& window) { return window.leftOut > 0; });
}

void LineLimit::report(CodeWindow& window) {
    // When nothing is owed, no line is written.
    if (window.leftOut == 0) {
        return;
    }
    logMessage(window.level, window.functionName, -1, leftOutLinesText(window.leftOut, window.code));
    window.leftOut = 0;
}

}  // namespace kobu
