#include "platform/FileStream.h"

#include "platform/Text.h"
#include "platform/detail/OwnedFileBuffer.h"

#include <share.h>
#include <stdio.h>

namespace kobu::platform {

std::unique_ptr<std::streambuf> openSharedFile(const std::string& utf8Path, FileAccess access) {
    // The narrow file functions would read the path in the ANSI code page, not UTF-8.
    const auto widePath = utf8ToWide(utf8Path);
    if (!widePath || widePath->empty()) {
        return nullptr;
    }
    const bool append = access == FileAccess::Append;
    // "N": the C runtime's handle is not inherited by programs this process starts.
    std::FILE* file = ::_wfsopen(widePath->c_str(), append ? L"aN" : L"rN", _SH_DENYNO);
    if (file == nullptr) {
        return nullptr;
    }
    return std::make_unique<detail::OwnedFileBuffer>(file, detail::streamMode(append));
}

}  // namespace kobu::platform
