#include "platform/FileSystem.h"

#include "platform/Text.h"

#include <sys/stat.h>

namespace kobu::platform {

bool fileStatusAvailable(const std::wstring& path) {
    const auto narrow = wideToUtf8(path);
    return narrow && fileStatusAvailableNarrow(*narrow);
}

bool fileStatusAvailableNarrow(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

}  // namespace kobu::platform
