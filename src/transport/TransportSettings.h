#pragma once
// The transport's share of the process-wide settings: where the daemon side listens and
// the tool side of TcpConnection connects, and whether both check the other end's owner.
// Written by the daemon's entry point (and by tests) before any other thread exists; read
// afterwards without locks. The client library takes both from its caller instead.

#include <cstdint>

namespace kobu {

extern std::uint16_t daemonPort;  // the port on 127.0.0.1 that the daemon listens on and tools connect to
// Both sides serve only connections whose other end belongs to this process's own OS
// account; off only where the system cannot answer the lookup ("ZEF_KOB_DAEMON_PEER_CHECK=off").
extern bool peerCheckEnabled;

}  // namespace kobu
