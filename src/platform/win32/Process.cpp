#include "platform/Process.h"

#include "platform/Text.h"

#include <windows.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

// The C runtime's own parse of the wide command line: the same rules that gave `main`
// its arguments. Its last parameter is the runtime's start-up record, a single int.
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int expandWildcards,
                              int* startInfo);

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

std::vector<std::string> programArguments(int argc, char* argv[]) {
    int wideCount = 0;
    wchar_t** wide = nullptr;
    wchar_t** environment = nullptr;
    int startInfo = 0;
    if (__wgetmainargs(&wideCount, &wide, &environment, 0, &startInfo) != 0 || wideCount != argc) {
        return {argv, argv + argc};
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < wideCount; ++i) {
        std::optional<std::string> text = wideToUtf8(wide[i]);
        arguments.push_back(text ? std::move(*text) : std::string(argv[i]));
    }
    return arguments;
}

}  // namespace kobu::platform
