#include "platform/Process.h"

#include <windows.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace kobu::platform {

void reopenStandardStreamsOnNullDevice() {
    // A process started without any standard handles cannot reopen them here; it keeps
    // them as they were, and the daemon never writes to them.
    (void)std::freopen("NUL", "r", stdin);
    (void)std::freopen("NUL", "w", stdout);
    (void)std::freopen("NUL", "w", stderr);
}

void useBinaryStandardOutput() { (void)::_setmode(::_fileno(stdout), _O_BINARY); }

void ignoreBrokenPipe() {}

std::uint64_t openFileLimit() { return 0; }

// Sockets and handles are bounded by memory there, not by a per-process count.
bool raiseOpenFileLimit(std::uint64_t& limit) {
    limit = 0;
    return false;
}

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

}  // namespace kobu::platform
