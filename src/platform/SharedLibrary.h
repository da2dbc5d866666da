#pragma once
// Libraries opened while the process runs, for code it does not need in order to start.

#include <string>

namespace kobu::platform {

// What a library's exported function is looked up as; the caller casts it to its real type.
using LibraryFunction = void (*)();

struct OpenedLibrary {
    void* handle = nullptr;
};

// Opens a library by its file name, searched the system's way (never the current folder);
// its functions are bound as they are first called, as the loader does at start. The
// library stays loaded for the rest of the process: code it brings may leave threads and
// exit hooks of its own behind. Any thread. On failure `failure` says why.
bool openLibrary(const std::string& name, OpenedLibrary& library, std::string& failure);

// An exported function of an opened library; nullptr when it has none of that name.
LibraryFunction libraryFunction(const OpenedLibrary& library, const char* name);

}  // namespace kobu::platform
