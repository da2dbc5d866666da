#include "platform/Process.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace kobu::platform {

void reopenStandardStreamsOnNullDevice() {
    // A stream that cannot be reopened stays as it was; the daemon never writes to it.
    (void)std::freopen("/dev/null", "r", stdin);
    (void)std::freopen("/dev/null", "w", stdout);
    (void)std::freopen("/dev/null", "w", stderr);
}

// POSIX streams have no text mode: nothing to change.
void useBinaryStandardOutput() {}

void ignoreBrokenPipe() { (void)std::signal(SIGPIPE, SIG_IGN); }

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace kobu::platform
