#include "daemon/CommandLine.h"
#include "daemon/Settings.h"
#include "daemon/SignalHandling.h"
#include "logging/Logger.h"
#include "server/ProxyServer.h"

#include <cstdlib>
#include <iostream>

int main(int argc, char* argv[]) {
    using namespace kobu;
    if (!parseCommandLine(argc, argv, std::cout)) {
        return 0;
    }
    // Before any other thread starts, so that the watcher is the only thread the signals reach.
    platform::SignalWatcher signals(daemonSignalHandler([] {
        // Until the lifetime loop can be asked to end cleanly, a request to end ends the process.
        closeLogFile();
        std::_Exit(0);
    }));
    detachStandardStreams();
    configureLogging();
    logEntry("main");
    logMessage(LogLevel::Info, "main", -1, "KOBU Daemon: Version ", daemonVersion);
    daemonPort = choosePort();
    logMessage(LogLevel::Info, "main", -1, "KOBU Daemon: Using port:", daemonPort);

    std::int32_t exitCode = 0;
    {
        // Lives until after the log is closed, so its destructor's line is never written.
        ProxyServer server;
        exitCode = server.run();
        closeLogFile();
    }
    return exitCode;
}
