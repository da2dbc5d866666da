#pragma once
// File status queries.

#include <cstddef>
#include <string>

namespace kobu::platform {

// True when the status of the file or directory can be read.
bool fileStatusAvailable(const std::wstring& path);
// The same for a path in the system's narrow encoding, for paths that have no wide form.
bool fileStatusAvailableNarrow(const std::string& path);

enum class FileRead {
    Ok,
    NotRegular,  // a directory, a pipe, a device: never read, since it may block or never end
    TooLarge,    // more than the caller's bound; nothing is returned
    Failed,      // missing, or could not be opened or read
};

// The whole content of a regular file of at most `maxBytes` bytes. The open never
// blocks (a pipe without a writer cannot hold it up) and no more than `maxBytes` + 1
// bytes are ever read, whatever the file claims or grows to. `content` is written only on Ok.
FileRead readRegularFile(const std::string& path, std::size_t maxBytes, std::string& content);

}  // namespace kobu::platform
