#include "platform/FileSystem.h"

#include "platform/Text.h"

#include <sys/stat.h>

namespace kobu::platform {

bool fileStatusAvailable(const std::wstring& path) {
    struct _stat64 status {};
    return ::_wstat64(path.c_str(), &status) == 0;
}

bool fileStatusAvailableNarrow(const std::string& path) {
    struct _stat64 status {};
    return ::_stat64(path.c_str(), &status) == 0;
}

}  // namespace kobu::platform
