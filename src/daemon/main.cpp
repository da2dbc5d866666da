#include "daemon/CommandLine.h"
#include "daemon/Settings.h"
#include "logging/Logger.h"

#include <iostream>

int main(int argc, char* argv[]) {
    using namespace kobu;
    if (!parseCommandLine(argc, argv, std::cout)) {
        return 0;
    }
    detachStandardStreams();
    configureLogging();
    logEntry("main");
    logMessage(LogLevel::Info, "main", -1, "KOBU Daemon: Version ", daemonVersion);
    daemonPort = choosePort();
    logMessage(LogLevel::Info, "main", -1, "KOBU Daemon: Using port:", daemonPort);
    // The lifetime loop joins here once the daemon can serve.
    closeLogFile();
    return 0;
}
