#pragma once
// Where the daemon listens and which version a tool expects there: the one rule for the
// daemon, kobu-client and the client library. Stateless; callable from any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace kobu {

inline constexpr const char* daemonVersion = "2.0.1";
inline constexpr std::uint16_t defaultDaemonPort = 5001;
inline constexpr std::uint16_t defaultUserModePort = 13478;

// "ZEF_KOB_DAEMON_USER_PORT" in user mode, else "ZEF_KOB_DAEMON_PORT".
const char* portVariable(bool userMode);

// The decimal number a setting begins with (leading white space and a sign allowed, as
// the C library reads numbers), when it is in the 32-bit range.
std::optional<int> leadingNumber(const std::string& text);

// The port for the mode given the port variable's number, if it had one. A number that
// is no port keeps the ordinary default, in either mode.
std::uint16_t portFromSetting(bool userMode, std::optional<int> value);

// The port the daemon would choose from this process's environment.
std::uint16_t portFromEnvironment(bool userMode);

// False only when "ZEF_KOB_DAEMON_PEER_CHECK" is "off".
bool peerCheckFromEnvironment();

// The variable's value when it is set (and fits the daemon's bound of 999 characters).
std::optional<std::string> environmentValue(const std::string& name);

}  // namespace kobu
