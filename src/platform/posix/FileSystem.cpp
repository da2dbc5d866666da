/*
 * Provides the file services on POSIX through stat, open and write on plain descriptors. fromStat
 * and stampOf map a stat record to the shared FileStatus and FileStamp, naming a file by device
 * and inode. readRegularFile opens once and checks, sizes and reads that same descriptor.
 * AppendFile keeps one descriptor as an integer handle that moves between owners and is closed on
 * destruction.
 */
#include "platform/FileSystem.h"

#include "platform/posix/FileDescriptor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kobu::platform {
namespace {

FileStatus fromStat(const struct stat& info) {
    FileStatus status;
    status.identity.volume = static_cast<std::uint64_t>(info.st_dev);
    status.identity.index = static_cast<std::uint64_t>(info.st_ino);
    // A negative size reads as 0.
    status.size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    status.regular = S_ISREG(info.st_mode);
    return status;
}

FileStamp stampOf(const struct stat& info) {
    const FileStatus status = fromStat(info);
    FileStamp stamp;
    stamp.identity = status.identity;
    stamp.size = status.size;
    stamp.modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    stamp.modifiedNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    return stamp;
}

// AppendFile keeps its descriptor in an integer handle; this turns it back.
int descriptorOf(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

std::string_view textLineBreak() { return "\n"; }

bool fileStatusAvailable(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

FileRead readRegularFile(const std::string& path, std::size_t maxBytes, std::string& content) {
    std::optional<FileStamp> unused;
    return readRegularFile(path, maxBytes, content, unused);
}

FileRead readRegularFile(const std::string& path, std::size_t maxBytes, std::string& content,
                         std::optional<FileStamp>& stamp) {
    // Cleared first so a failure before fstat leaves no stale stamp.
    stamp.reset();
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal from
    // becoming the controlling one; checking with fstat on this descriptor means the file read is
    // the one checked.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        return FileRead::Failed;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return FileRead::Failed;
    }
    // Set before the type and size checks, so NotRegular and TooLarge still report which file was
    // seen.
    stamp = stampOf(status);
    if (!S_ISREG(status.st_mode)) {
        return FileRead::NotRegular;
    }
    if (static_cast<unsigned long long>(status.st_size) > maxBytes) {
        return FileRead::TooLarge;
    }
    // One byte beyond the bound tells a file that grew since fstat from one that fits.
    std::string read;
    read.reserve(static_cast<std::size_t>(status.st_size) + 1);
    char chunk[65536];
    // With maxBytes 10 and a file that grew to 12 bytes, the read reaches 12 and gives TooLarge.
    while (read.size() <= maxBytes) {
        const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return FileRead::Failed;
        }
        if (got == 0) {
            break;
        }
        read.append(chunk, static_cast<std::size_t>(got));
    }
    if (read.size() > maxBytes) {
        return FileRead::TooLarge;
    }
    // `content` is replaced only on success.
    content = std::move(read);
    return FileRead::Ok;
}

bool pathStatus(const std::string& path, FileStatus& status) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return false;
    }
    status = fromStat(info);
    return true;
}

bool pathStamp(const std::string& path, FileStamp& stamp) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return false;
    }
    stamp = stampOf(info);
    return true;
}

bool makeOwnerOnlyFolders(const std::string& path, std::string& error) {
    // Makes each prefix in turn: "/x/y" gives "/x", then "/x/y"; searching from 1 skips the root.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string folder = path.substr(0, end);
        // An existing folder is accepted, and only new folders get mode 0700.
        if (!folder.empty() && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot make the folder " + folder + ": " + std::strerror(errno);
            return false;
        }
        if (end == std::string::npos) {
            break;
        }
    }
    struct stat status {};
    // A file already at the path passed the loop as EEXIST; this catches it.
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        error = path + " is not a folder";
        return false;
    }
    return true;
}

// rename replaces `to` when it exists.
bool replaceFile(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

AppendFile::~AppendFile() { close(); }

// The source is left closed, so only one owner ever closes the descriptor.
AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(other.handle_) { other.handle_ = closedHandle; }

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = closedHandle;
    }
    return *this;
}

bool AppendFile::open(const std::string& path, std::string& error) {
    // Reopening closes any descriptor held before.
    close();
    // The mode only applies when the file is created; the umask may narrow it further.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    handle_ = fd;
    return true;
}

void AppendFile::close() {
    if (isOpen()) {
        ::close(descriptorOf(handle_));
        handle_ = closedHandle;
    }
}

bool AppendFile::append(std::string_view data, std::size_t& written) {
    written = 0;
    if (!isOpen()) {
        return false;
    }
    // Loops over partial writes; `written` shows how much went out even on failure, and a zero
    // count fails rather than spinning.
    while (written < data.size()) {
        const ssize_t count = ::write(descriptorOf(handle_), data.data() + written, data.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(count);
    }
    return true;
}

bool AppendFile::status(FileStatus& status) const {
    struct stat info {};
    // fstat on the open descriptor describes the file being written even after its path was
    // renamed or replaced.
    if (!isOpen() || ::fstat(descriptorOf(handle_), &info) != 0) {
        return false;
    }
    status = fromStat(info);
    return true;
}

}  // namespace kobu::platform
