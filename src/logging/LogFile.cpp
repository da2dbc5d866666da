#include "logging/LogFile.h"

namespace kobu {
namespace {

// How often the path is compared with the open file. A stat call per line would double
// the cost of a line; once a second bounds what goes to a removed file.
constexpr std::chrono::seconds checkInterval{1};

}  // namespace

bool LogFile::open(const std::string& path) {
    path_ = path;
    lineCut_ = false;
    if (!openPath()) {
        close();
        return false;
    }
    return true;
}

void LogFile::close() {
    file_.close();
    path_.clear();
}

bool LogFile::reopen() {
    if (path_.empty()) {
        return false;
    }
    const platform::FileIdentity before = status_.identity;
    const bool opened = openPath();
    if (opened && status_.identity != before) {
        lineCut_ = false;  // a cut line left behind in the old file cannot join a new one
    }
    return opened;
}

bool LogFile::openPath() {
    std::string error;
    if (!file_.open(path_, error)) {
        return false;
    }
    refreshStatus();
    nextCheck_ = Clock::now() + checkInterval;
    return true;
}

void LogFile::refreshStatus() {
    if (!file_.status(status_)) {
        status_ = {};
    }
}

void LogFile::reopenIfMoved(Clock::time_point now) {
    if (now < nextCheck_) {
        return;
    }
    nextCheck_ = now + checkInterval;
    platform::FileStatus atPath;
    if (!file_.isOpen() || !platform::pathStatus(path_, atPath) || atPath.identity != status_.identity) {
        reopen();
        return;
    }
    // Other writers and outside truncation change the size too.
    refreshStatus();
}

void LogFile::rotateIfFull(std::size_t incoming, Clock::time_point now) {
    if (sizeLimit_ == 0 || !status_.regular || status_.size == 0 || status_.size + incoming <= sizeLimit_ ||
        now < nextRotation_) {
        return;
    }
    // A file that cannot be renamed keeps growing; asking again for every line would
    // cost a failing system call each.
    if (!platform::replaceFile(path_, path_ + ".1")) {
        nextRotation_ = now + checkInterval;
        return;
    }
    reopen();
}

void LogFile::writeLine(std::string_view line) {
    if (path_.empty()) {
        return;
    }
    const Clock::time_point now = Clock::now();
    reopenIfMoved(now);
    rotateIfFull(line.size() + (lineCut_ ? 1 : 0), now);
    if (!file_.isOpen()) {
        return;  // the check above tries again once a second
    }
    std::size_t written = 0;
    if (lineCut_) {
        if (!file_.append(platform::textLineBreak(), written)) {
            return;
        }
        status_.size += written;
        lineCut_ = false;
    }
    const bool complete = file_.append(line, written);
    status_.size += written;
    lineCut_ = !complete && written > 0;
}

}  // namespace kobu
