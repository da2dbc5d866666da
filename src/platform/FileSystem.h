#pragma once
// File status queries and the append-only file the log is written to.
//
// Paths are the daemon's text: on POSIX their bytes go to the system as they are (a file
// name need not be UTF-8 there); on Windows they are UTF-8 and converted to wide text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kobu::platform {

// True when the status of the file or directory can be read.
bool fileStatusAvailable(const std::string& path);

enum class FileRead {
    Ok,
    NotRegular,  // a directory, a pipe, a device: never read, since it may block or never end
    TooLarge,    // more than the caller's bound; nothing is returned
    Failed,      // missing, or could not be opened or read
};

// The end of a line in the system's text files: "\n" on POSIX, "\r\n" on Windows.
std::string_view textLineBreak();

// What makes one file that file, whatever path or handle reaches it: device and inode on
// POSIX, volume serial number and file index on Windows.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct FileStatus {
    FileIdentity identity;
    std::uint64_t size = 0;
    bool regular = false;  // not a directory, device, pipe or socket
};

// The status of the file that `path` names now; false when there is none.
bool pathStatus(const std::string& path, FileStatus& status);

// What changes when a file is replaced or rewritten: its identity, its size and its last
// modification time at the system's full resolution (nanoseconds on POSIX, 100 ns on
// Windows). A rewrite in place that keeps the size and sets the old time back goes unseen.
struct FileStamp {
    FileIdentity identity;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file that `path` names now; false when there is none. One status
// query, the file is not opened for reading.
bool pathStamp(const std::string& path, FileStamp& stamp);

// The whole content of a regular file of at most `maxBytes` bytes. The open never
// blocks (a pipe without a writer cannot hold it up) and no more than `maxBytes` + 1
// bytes are ever read, whatever the file claims or grows to. `content` is written only on Ok.
FileRead readRegularFile(const std::string& path, std::size_t maxBytes, std::string& content);
// The same, and `stamp` gets the stamp of the file actually opened, taken before its first
// byte is read: a file put in the path's place meanwhile, or written to during the read,
// then has a stamp other than this one. `stamp` is set whenever the file was opened and
// its status read, whatever the result, and reset otherwise.
FileRead readRegularFile(const std::string& path, std::size_t maxBytes, std::string& content,
                         std::optional<FileStamp>& stamp);

// Creates the folder `path` and the missing folders above it. New folders are for their
// owner only (0700 on POSIX; on Windows they inherit the rights of the folder above, which
// for the user's local application data is the user's own). Existing folders are kept
// as they are. False with `error` set when a folder could not be made.
bool makeOwnerOnlyFolders(const std::string& path, std::string& error);

// Renames `from` to `to`, replacing a file of that name. Works while `from` is open in an
// AppendFile.
bool replaceFile(const std::string& from, const std::string& to);

// One file opened for appending, closed by the destructor. Not synchronised: one thread
// at a time, or the owner's lock.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens `path` for appending and keeps what it holds. A file that does not exist is
    // created readable and writable by its owner only; an existing file keeps its
    // permissions. Other processes may read, write, rename and remove the file while it
    // is open. Closes a file opened before. False with `error` set on failure.
    bool open(const std::string& path, std::string& error);
    void close();
    bool isOpen() const { return handle_ != closedHandle; }

    // Appends all of `data` at the end of the file, however many writes that takes.
    // False when the system took less (a full disk) or failed; `written` says how many
    // bytes reached the file either way.
    bool append(std::string_view data, std::size_t& written);

    // The status of the open file; false when it is not open or cannot be read.
    bool status(FileStatus& status) const;

private:
    static constexpr std::intptr_t closedHandle = -1;
    std::intptr_t handle_ = closedHandle;  // a descriptor on POSIX, a HANDLE on Windows
};

}  // namespace kobu::platform
