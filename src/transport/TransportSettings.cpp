/*
 * Defines the daemon port and peer-check setting, starting from their defaults.
 */
#include "transport/TransportSettings.h"

#include "util/Endpoint.h"

namespace kobu {

std::uint16_t daemonPort = defaultDaemonPort;
bool peerCheckEnabled = true;

}  // namespace kobu
