#pragma once
// The file the log lines go to, kept usable while the disk and the file's name change
// under it: a full disk, a file removed or renamed by an outside tool, a file grown past
// its size bound.
//
// Not synchronised: the logger calls it under its write lock only.

#include "platform/FileSystem.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kobu {

class LogFile {
public:
    explicit LogFile(std::uint64_t sizeLimit = 0) : sizeLimit_(sizeLimit) {}

    // Opens `path` for appending (creating it for its owner only). False when it cannot
    // be opened; the file is closed then.
    bool open(const std::string& path);
    void close();
    bool isOpen() const { return file_.isOpen(); }

    // Closes the file and opens its path again, wherever the old file has gone.
    bool reopen();

    // 0: no bound. Past the bound the file is renamed to its path with ".1" appended.
    void setSizeLimit(std::uint64_t bytes) { sizeLimit_ = bytes; }

    // Appends `line`, which ends with its line break. Failures are dropped: the next
    // line tries again.
    void writeLine(std::string_view line);

private:
    using Clock = std::chrono::steady_clock;

    bool openPath();
    void refreshStatus();
    void reopenIfMoved(Clock::time_point now);
    void rotateIfFull(std::size_t incoming, Clock::time_point now);

    std::string path_;
    platform::AppendFile file_;
    platform::FileStatus status_;  // of the open file; `size` counts our own writes in between
    std::uint64_t sizeLimit_ = 0;
    Clock::time_point nextCheck_{};
    Clock::time_point nextRotation_{};
    // The last line reached the file only in part; the next one starts on a fresh line.
    bool lineCut_ = false;
};

}  // namespace kobu
