#pragma once
// The server's share of the process-wide settings: the daemon's mode and its log file.
// Written by the entry point (and by tests) before any other thread exists; read
// afterwards without locks.

#include <string>

namespace kobu {

extern bool serverMode;          // no exit when idle
extern bool userMode;            // one attached user; implies serverMode
extern std::string logFilePath;  // the log file in use; empty when there is none

}  // namespace kobu
