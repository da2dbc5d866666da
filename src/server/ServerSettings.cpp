/*
 * Defines the server's mode flags and log path, starting false and empty.
 */
#include "server/ServerSettings.h"

namespace kobu {

bool serverMode = false;
bool userMode = false;
std::string logFilePath;

}  // namespace kobu
