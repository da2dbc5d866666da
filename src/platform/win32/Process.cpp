#include "platform/Process.h"

#include <windows.h>

#include <cstdio>

namespace kobu::platform {

void reopenStandardStreamsOnNullDevice() {
    // A process started without any standard handles cannot reopen them here; it keeps
    // them as they were, and the daemon never writes to them.
    (void)std::freopen("NUL", "r", stdin);
    (void)std::freopen("NUL", "w", stdout);
    (void)std::freopen("NUL", "w", stderr);
}

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

}  // namespace kobu::platform
