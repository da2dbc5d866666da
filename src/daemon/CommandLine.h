#pragma once
// The daemon's command line and start-up configuration. Main thread only, before the
// daemon starts any other thread.

#include "daemon/Settings.h"

#include <cstdint>
#include <ostream>

namespace kobu {

// What the command line asks for.
enum class CommandLineVerdict {
    StartDaemon,
    Done,             // it asked for something printed: end with exit code 0
    UnknownArgument,  // its line is printed: end with unknownArgumentExitCode
};

// A mistyped option in a script or a service file must not pass as success.
inline constexpr int unknownArgumentExitCode = 2;

// Looks at the first argument only and prints what the option asks for on `out`.
CommandLineVerdict parseCommandLine(int argc, const char* const argv[], std::ostream& out);

// Standard streams onto the null device; always succeeds.
bool detachStandardStreams();

// Log file, its size bound and level from the environment. An unusable value changes
// nothing; a size bound that does not begin with a positive number of MiB keeps the
// default.
void configureLogging();

// The port by the rules of the port variables of the current mode.
std::uint16_t choosePort();

// False only when "ZEF_KOB_DAEMON_PEER_CHECK" is "off".
bool choosePeerCheck();

// Test-only: the shortened time limits of the test settings, honoured only when
// "ZEF_KOB_DAEMON_TEST_MODE" is "1"; otherwise each one set is refused with a warning
// line and the daemon keeps its own figures. A value that is not a positive number of
// milliseconds is refused the same way.
TestTimeLimits chooseTestTimeLimits();

}  // namespace kobu
