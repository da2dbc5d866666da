#pragma once
// Files named by UTF-8 paths, opened in text mode with full sharing: other processes may
// read, write and rename the log and the login file while this one holds them open.
//
// Any thread may open a file; each buffer is used by one thread at a time.

#include <memory>
#include <streambuf>
#include <string>

namespace kobu::platform {

enum class FileAccess {
    Read,    // an existing file, from its start
    Append,  // created when missing; every write goes to the end
};

// A stream buffer over the file, which closes the file when destroyed; null when the
// file cannot be opened.
std::unique_ptr<std::streambuf> openSharedFile(const std::string& utf8Path, FileAccess access);

}  // namespace kobu::platform
