#include "daemon/Settings.h"

namespace kobu {

bool serverMode = false;
bool userMode = false;
std::uint16_t daemonPort = defaultDaemonPort;
bool peerCheckEnabled = true;

}  // namespace kobu
