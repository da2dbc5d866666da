/*
 * Defines the process-wide settings and their start-up values, which main then overwrites.
 */
#include "daemon/Settings.h"

namespace kobu {

bool serverMode = false;
bool userMode = false;
std::uint16_t daemonPort = defaultDaemonPort;
std::string logFilePath;
bool peerCheckEnabled = true;

// Test-only.
TestTimeLimits testTimeLimits;

}  // namespace kobu
