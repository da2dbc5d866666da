/*
 * Reads and sets process environment variables and finds the daemon's default log place on POSIX,
 * passing values on as the bytes getenv gives.
 */
#include "platform/Environment.h"

#include "platform/Text.h"

#include <cstdlib>

namespace kobu::platform {

EnvironmentRead readEnvironmentVariable(const std::string& name, std::string& value, std::size_t bufferChars) {
    // A name holding '=' cannot name a variable, so it reads as absent.
    if (name.find('=') != std::string::npos) {
        return EnvironmentRead::Missing;
    }
    const char* raw = std::getenv(name.c_str());
    if (raw == nullptr) {
        return EnvironmentRead::Missing;
    }
    // Only counted: the value itself is passed on unconverted.
    const auto wide = utf8ToWide(raw);
    if (!wide) {
        return EnvironmentRead::Unconvertible;
    }
    // bufferChars counts room for a terminator: bufferChars 4 takes at most three wide characters,
    // and 0 takes nothing, with the subtraction never reached.
    if (bufferChars == 0 || wide->size() > bufferChars - 1) {
        return EnvironmentRead::TooLong;
    }
    value = raw;
    return EnvironmentRead::Found;
}

const char* profileFolderFallbackVariable() { return "HOME"; }

bool setEnvironmentVariable(const std::string& name, const std::string& value) {
    // The final 1 replaces an existing value.
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

std::optional<DefaultLogPlace> defaultDaemonLogPlace() {
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base;
    // Only an absolute XDG_STATE_HOME counts; otherwise HOME/.local/state, and no usable HOME
    // gives no place.
    if (state != nullptr && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') {
            return std::nullopt;
        }
        base = std::string(home) + "/.local/state";
    }
    DefaultLogPlace place;
    // HOME=/home/u gives /home/u/.local/state/kobu/daemon.log.
    place.folder = base + "/kobu";
    place.file = place.folder + "/daemon.log";
    return place;
}

}  // namespace kobu::platform
