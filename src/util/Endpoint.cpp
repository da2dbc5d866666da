/*
 * Reads the daemon's port and peer-check settings from the environment, falling back to the
 * built-in defaults when a variable is unset, unreadable or out of range.
 */
#include "util/Endpoint.h"

#include "platform/Environment.h"

#include <stdexcept>

namespace kobu {

namespace {

// Room for 999 wide characters and the terminator, as the daemon reads its settings.
constexpr std::size_t environmentBufferChars = 1000;

}  // namespace

const char* portVariable(bool userMode) { return userMode ? "ZEF_KOB_DAEMON_USER_PORT" : "ZEF_KOB_DAEMON_PORT"; }

std::optional<int> leadingNumber(const std::string& text) {
    try {
        // std::stoi reads the leading number and ignores what follows it, so "12abc" gives 12.
        return std::stoi(text);
    } catch (const std::exception&) {
        return std::nullopt;  // no digits, or outside the 32-bit range
    }
}

std::uint16_t portFromSetting(bool userMode, std::optional<int> value) {
    if (!value) {
        return userMode ? defaultUserModePort : defaultDaemonPort;
    }
    // The cast turns a negative number into a huge one, so -1 and 70000 both fall back to 5001,
    // even in user mode.
    return static_cast<std::uint32_t>(*value) <= 65535 ? static_cast<std::uint16_t>(*value) : defaultDaemonPort;
}

std::optional<std::string> environmentValue(const std::string& name) {
    std::string value;
    if (platform::readEnvironmentVariable(name, value, environmentBufferChars) != platform::EnvironmentRead::Found) {
        return std::nullopt;
    }
    return value;
}

std::uint16_t portFromEnvironment(bool userMode) {
    const std::optional<std::string> text = environmentValue(portVariable(userMode));
    return portFromSetting(userMode, text ? leadingNumber(*text) : std::nullopt);
}

// An unset variable compares unequal to "off", so the check stays on; only that exact lowercase
// text turns it off.
bool peerCheckFromEnvironment() { return environmentValue("ZEF_KOB_DAEMON_PEER_CHECK") != "off"; }

}  // namespace kobu
