#pragma once
// File status queries.

#include <string>

namespace kobu::platform {

// True when the status of the file or directory can be read.
bool fileStatusAvailable(const std::wstring& path);
// The same for a path in the system's narrow encoding, for paths that have no wide form.
bool fileStatusAvailableNarrow(const std::string& path);

}  // namespace kobu::platform
