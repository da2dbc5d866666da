#include "platform/SharedLibrary.h"

#include <windows.h>

#include "platform/Text.h"

namespace kobu::platform {

bool openLibrary(const std::string& name, OpenedLibrary& library, std::string& failure) {
    const auto wideName = utf8ToWide(name);
    if (!wideName) {
        failure = name + ": not a valid file name";
        return false;
    }
    // The application's folder and System32 only: never the current folder or PATH, where
    // anyone could leave a library of the same name.
    HMODULE module = ::LoadLibraryExW(wideName->c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (module == nullptr) {
        failure = name + ": cannot be opened (error " + std::to_string(::GetLastError()) + ")";
        return false;
    }
    library.handle = module;
    return true;
}

LibraryFunction libraryFunction(const OpenedLibrary& library, const char* name) {
    return reinterpret_cast<LibraryFunction>(::GetProcAddress(static_cast<HMODULE>(library.handle), name));
}

}  // namespace kobu::platform
