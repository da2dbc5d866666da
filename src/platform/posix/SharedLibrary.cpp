#include "platform/SharedLibrary.h"

#include <dlfcn.h>

namespace kobu::platform {

bool openLibrary(const std::string& name, OpenedLibrary& library, std::string& failure) {
    // A bare file name makes the loader search only its own path (the cache and the
    // system's folders, or LD_LIBRARY_PATH), never the current folder. RTLD_LOCAL keeps the
    // library's symbols from standing in for anyone else's.
    library.handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (library.handle == nullptr) {
        const char* reason = ::dlerror();
        failure = reason != nullptr ? reason : name + ": cannot be opened";
        return false;
    }
    return true;
}

LibraryFunction libraryFunction(const OpenedLibrary& library, const char* name) {
    return reinterpret_cast<LibraryFunction>(::dlsym(library.handle, name));
}

}  // namespace kobu::platform
