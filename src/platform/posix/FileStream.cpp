#include "platform/FileStream.h"

#include "platform/detail/OwnedFileBuffer.h"

namespace kobu::platform {

// Files are never locked against other processes here, so plain opening shares them.
std::unique_ptr<std::streambuf> openSharedFile(const std::string& utf8Path, FileAccess access) {
    const bool append = access == FileAccess::Append;
    std::FILE* file = std::fopen(utf8Path.c_str(), append ? "ae" : "re");
    if (file == nullptr) {
        return nullptr;
    }
    return std::make_unique<detail::OwnedFileBuffer>(file, detail::streamMode(append));
}

}  // namespace kobu::platform
