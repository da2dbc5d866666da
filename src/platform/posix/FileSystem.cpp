#include "platform/FileSystem.h"

#include "platform/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kobu::platform {

bool fileStatusAvailable(const std::wstring& path) {
    const auto narrow = wideToUtf8(path);
    return narrow && fileStatusAvailableNarrow(*narrow);
}

bool fileStatusAvailableNarrow(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

FileRead readRegularFile(const std::string& path, std::size_t maxBytes, std::string& content) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        return FileRead::Failed;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return FileRead::Failed;
    }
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
    content = std::move(read);
    return FileRead::Ok;
}

}  // namespace kobu::platform
