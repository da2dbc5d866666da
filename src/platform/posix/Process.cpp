#include "platform/Process.h"

#include <sys/resource.h>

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

std::uint64_t openFileLimit() {
    rlimit current{};
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0 || current.rlim_cur == RLIM_INFINITY) {
        return 0;
    }
    return static_cast<std::uint64_t>(current.rlim_cur);
}

bool raiseOpenFileLimit(std::uint64_t& limit) {
    limit = 0;
    rlimit current{};
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0) {
        return false;
    }
    if (current.rlim_cur != current.rlim_max) {
        rlimit raised{current.rlim_max, current.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            current = raised;
        }
    }
    limit = current.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(current.rlim_cur);
    return true;
}

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::vector<std::string> programArguments(int argc, char* argv[]) { return {argv, argv + argc}; }

}  // namespace kobu::platform
