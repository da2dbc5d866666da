/*
 * Implements the platform file operations on Win32 by converting each UTF-8 path to wide text and
 * working through CreateFileW handles opened with full sharing. Queries open a short-lived handle
 * and gather identity, size, type and write time through informationOf and stampOf.
 * readRegularFile reads through one such handle, so the content and the stamp it returns describe
 * the same file. AppendFile keeps one raw append handle stored as an integer. When the file is
 * new, that handle is created with an owner-only access list, and the move operations transfer it
 * so that only one object holds it.
 */
#include "platform/FileSystem.h"

#include "Account.h"
#include "platform/Text.h"

#include <windows.h>
#include <sddl.h>
#include <sys/stat.h>

#include <memory>
#include <type_traits>

namespace kobu::platform {

namespace {

// Other processes may read, write, rename and remove the file while we hold it open.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, so the unique_ptr is non-null in
// that case and the deleter must skip it.
struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
        }
    }
};
using OwnedHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// Opens only an existing path, with full sharing; a path that fails conversion yields the same
// invalid handle as a failed open, so callers test both through valid().
OwnedHandle openHandle(const std::string& path, DWORD access, DWORD flags) {
    const auto wide = utf8ToWide(path);
    if (!wide) {
        return OwnedHandle(INVALID_HANDLE_VALUE);
    }
    return OwnedHandle(::CreateFileW(wide->c_str(), access, shareAll, nullptr, OPEN_EXISTING, flags, nullptr));
}

bool valid(const OwnedHandle& handle) { return handle && handle.get() != INVALID_HANDLE_VALUE; }

bool informationOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info, FileStatus& status) {
    if (!::GetFileInformationByHandle(handle, &info)) {
        return false;
    }
    status.identity.volume = info.dwVolumeSerialNumber;
    status.identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    // The halves are joined: nFileSizeHigh 1 with nFileSizeLow 0 gives 4294967296 bytes.
    status.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // Regular means a non-directory of disk type, which rules out pipes and character devices
    // opened by name.
    status.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && ::GetFileType(handle) == FILE_TYPE_DISK;
    return true;
}

bool statusOf(HANDLE handle, FileStatus& status) {
    BY_HANDLE_FILE_INFORMATION info{};
    return informationOf(handle, info, status);
}

// The last write time counts 100 ns ticks; only equality matters, so the epoch is kept.
bool stampOf(HANDLE handle, FileStatus& status, FileStamp& stamp) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!informationOf(handle, info, status)) {
        return false;
    }
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    stamp.identity = status.identity;
    stamp.size = status.size;
    // For example, 25,000,001 ticks give 2 seconds and 500,000,100 nanoseconds.
    stamp.modifiedSeconds = static_cast<std::int64_t>(ticks / 10000000);
    stamp.modifiedNanoseconds = static_cast<std::int64_t>(ticks % 10000000) * 100;
    return true;
}

bool deletePending(HANDLE handle) {
    FILE_STANDARD_INFO standard{};
    // A failed query counts as not pending.
    return ::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) &&
           standard.DeletePending;
}

HANDLE asHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// A descriptor whose access list names only the current user, protected from the
// folder's inherited entries, so a new log file is its owner's alone.
struct LocalFreer {
    void operator()(void* memory) const { ::LocalFree(memory); }
};
using OwnedDescriptor = std::unique_ptr<void, LocalFreer>;

OwnedDescriptor ownerOnlyDescriptor() {
    const std::string user = win32::sidText(win32::ownUser().data());
    if (win32::ownUser().empty() || user.empty()) {
        return nullptr;
    }
    // A protected DACL with a single entry granting full file access to the user's SID, so the
    // folder contributes no inherited entries.
    const std::string sddl = "D:P(A;;FA;;;" + user + ")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                nullptr)) {
        return nullptr;
    }
    // The conversion call allocated the descriptor, so OwnedDescriptor releases it with LocalFree.
    return OwnedDescriptor(descriptor);
}

}  // namespace

std::string_view textLineBreak() { return "\r\n"; }

bool fileStatusAvailable(const std::string& path) {
    const auto wide = utf8ToWide(path);
    struct _stat64 status {};
    // True when _wstat64 succeeds on the converted path, folders included; false when conversion
    // or the call fails.
    return wide && ::_wstat64(wide->c_str(), &status) == 0;
}

FileRead readRegularFile(const std::string& path, std::size_t maxBytes, std::string& content) {
    std::optional<FileStamp> unused;
    // Reads the same way and discards the stamp.
    return readRegularFile(path, maxBytes, content, unused);
}

FileRead readRegularFile(const std::string& path, std::size_t maxBytes, std::string& content,
                         std::optional<FileStamp>& stamp) {
    // Cleared first, so a failed open leaves no stamp; once the handle is read, the stamp is kept
    // even for NotRegular or TooLarge.
    stamp.reset();
    // Opening a pipe by name never waits for its writer: it fails when no instance is free.
    const OwnedHandle file = openHandle(path, GENERIC_READ, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
    if (!valid(file)) {
        const auto wide = utf8ToWide(path);
        const DWORD attributes = wide ? ::GetFileAttributesW(wide->c_str()) : INVALID_FILE_ATTRIBUTES;
        // Without FILE_FLAG_BACKUP_SEMANTICS, CreateFileW fails on a folder, so the attributes
        // tell that case apart from other failures.
        const bool directory = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        return directory ? FileRead::NotRegular : FileRead::Failed;
    }
    FileStatus status;
    FileStamp opened;
    if (!stampOf(file.get(), status, opened)) {
        return FileRead::Failed;
    }
    stamp = opened;
    if (!status.regular) {
        return FileRead::NotRegular;
    }
    if (status.size > maxBytes) {
        return FileRead::TooLarge;
    }
    // One byte beyond the bound tells a file that grew since the status from one that fits.
    std::string read;
    read.reserve(static_cast<std::size_t>(status.size) + 1);
    char chunk[65536];
    // Keeps reading while at most maxBytes are held: with maxBytes 100 and a file grown to 200
    // bytes, one chunk brings in 200 and the check below returns TooLarge.
    while (read.size() <= maxBytes) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) {
            return FileRead::Failed;
        }
        if (got == 0) {
            break;
        }
        read.append(chunk, got);
    }
    if (read.size() > maxBytes) {
        return FileRead::TooLarge;
    }
    // content is replaced only on success; every other result leaves it as it was.
    content = std::move(read);
    return FileRead::Ok;
}

bool pathStatus(const std::string& path, FileStatus& status) {
    // No access beyond the attributes, and backup semantics so that folders open too.
    const OwnedHandle file = openHandle(path, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS);
    if (!valid(file)) {
        return false;
    }
    // A removed file that someone still holds open keeps its name until the last handle
    // closes; it is gone all the same, so the log opens a new file in its place.
    return !deletePending(file.get()) && statusOf(file.get(), status);
}

// Same checks as pathStatus, and also fills the write stamp; the status gathered on the way is
// discarded.
bool pathStamp(const std::string& path, FileStamp& stamp) {
    const OwnedHandle file = openHandle(path, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS);
    FileStatus status;
    return valid(file) && !deletePending(file.get()) && stampOf(file.get(), status, stamp);
}

bool makeOwnerOnlyFolders(const std::string& path, std::string& error) {
    const auto wide = utf8ToWide(path);
    if (!wide) {
        error = "the folder name " + path + " is not valid text";
        return false;
    }
    // Creates each prefix that ends before a separator, then the whole path; the search starts at
    // index 3 to pass over a drive root, so C:\a\b creates C:\a and then C:\a\b.
    for (std::size_t end = wide->find_first_of(L"\\/", 3);; end = wide->find_first_of(L"\\/", end + 1)) {
        const std::wstring folder = wide->substr(0, end);
        const DWORD failure = folder.empty() || ::CreateDirectoryW(folder.c_str(), nullptr) != 0
                                  ? ERROR_SUCCESS
                                  : ::GetLastError();
        // Prefixes that already exist are accepted.
        if (failure != ERROR_SUCCESS && failure != ERROR_ALREADY_EXISTS) {
            // Falls back to the whole path when the prefix does not convert back.
            error = "cannot make the folder " + wideToUtf8(folder).value_or(path) + " (error " +
                    std::to_string(failure) + ")";
            return false;
        }
        if (end == std::wstring::npos) {
            break;
        }
    }
    // CreateDirectoryW also reports ERROR_ALREADY_EXISTS when a file has that name, so the final
    // path is confirmed to be a folder.
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error = path + " is not a folder";
        return false;
    }
    return true;
}

bool replaceFile(const std::string& from, const std::string& to) {
    const auto wideFrom = utf8ToWide(from);
    const auto wideTo = utf8ToWide(to);
    // MOVEFILE_REPLACE_EXISTING lets the rename overwrite an existing target.
    return wideFrom && wideTo && ::MoveFileExW(wideFrom->c_str(), wideTo->c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

AppendFile::~AppendFile() { close(); }

// The source is left closed, so exactly one object closes the handle.
AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(other.handle_) { other.handle_ = closedHandle; }

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    // Self-move is skipped, because close() would otherwise release the handle about to be kept.
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = closedHandle;
    }
    return *this;
}

bool AppendFile::open(const std::string& path, std::string& error) {
    // Releases any earlier handle, so calling open again switches to the new file.
    close();
    const auto wide = utf8ToWide(path);
    if (!wide) {
        error = "the path cannot be converted to wide text";
        return false;
    }
    // The descriptor only applies when the file is created; an existing file keeps its own.
    const OwnedDescriptor descriptor = ownerOnlyDescriptor();
    // bInheritHandle FALSE keeps the handle out of child processes; the attributes are passed only
    // when a descriptor was built, and otherwise the file gets default security.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end of the file,
    // even when another process appends to it too.
    const HANDLE file = ::CreateFileW(wide->c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, shareAll,
                                      descriptor ? &attributes : nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = win32::systemErrorText("CreateFileW", ::GetLastError());
        return false;
    }
    // Kept as an integer and turned back into a handle with asHandle for each call.
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return true;
}

void AppendFile::close() {
    if (isOpen()) {
        ::CloseHandle(asHandle(handle_));
        handle_ = closedHandle;
    }
}

// written reports the bytes done, even when a write fails partway.
bool AppendFile::append(std::string_view data, std::size_t& written) {
    written = 0;
    if (!isOpen()) {
        return false;
    }
    while (written < data.size()) {
        const std::size_t left = data.size() - written;
        // WriteFile takes a DWORD count, so writes go in pieces of at most 1 GiB: 3 GiB of data
        // takes three calls.
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD count = 0;
        // A zero count is treated as failure, so the loop cannot spin without progress.
        if (!::WriteFile(asHandle(handle_), data.data() + written, chunk, &count, nullptr) || count == 0) {
            written += count;
            return false;
        }
        written += count;
    }
    return true;
}

// False when the file is closed or the query fails.
bool AppendFile::status(FileStatus& status) const { return isOpen() && statusOf(asHandle(handle_), status); }

}  // namespace kobu::platform
