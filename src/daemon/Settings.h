#pragma once
// Process-wide settings. Written by the entry point (and by tests) before any other
// thread exists; read afterwards without locks.

#include <cstdint>
#include <string>

namespace kobu {

inline constexpr const char* daemonVersion = "2.0.1";
inline constexpr std::uint16_t defaultDaemonPort = 5001;
inline constexpr std::uint16_t defaultUserModePort = 13478;

extern bool serverMode;          // no exit when idle
extern bool userMode;            // one attached user; implies serverMode
extern std::uint16_t daemonPort; // the port on 127.0.0.1 that the daemon listens on and tools connect to
extern std::string logFilePath;  // the log file in use; empty when there is none
// Both sides serve only connections whose other end belongs to this process's own OS
// account; off only where the system cannot answer the lookup ("ZEF_KOB_DAEMON_PEER_CHECK=off").
extern bool peerCheckEnabled;

}  // namespace kobu
