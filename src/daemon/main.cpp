#include "daemon/CommandLine.h"
#include "daemon/Settings.h"
#include "logging/Logger.h"
#include "server/ProxyServer.h"
#include "util/JsonMemory.h"

#include <iostream>

int main(int argc, char* argv[]) {
    using namespace kobu;
    installJsonMemoryAccounting();
    if (!parseCommandLine(argc, argv, std::cout)) {
        return 0;
    }
    detachStandardStreams();
    configureLogging();
    logEntry("main");
    logMessage(LogLevel::Info, "main", -1, "KOBU Daemon: Version ", daemonVersion);
    daemonPort = choosePort();
    logMessage(LogLevel::Info, "main", -1, "KOBU Daemon: Using port:", daemonPort);
    peerCheckEnabled = choosePeerCheck();
    if (!peerCheckEnabled) {
        logMessage(LogLevel::Warn, "main", -1,
                   "[KOBU2313]: ZEF_KOB_DAEMON_PEER_CHECK=off: the daemon serves every account on this machine,"
                   " and with it the user's cloud credential");
    }

    std::int32_t exitCode = 0;
    {
        // Lives until after the log is closed, so its destructor's line is never written.
        ProxyServer server;
        exitCode = server.run();
        closeLogFile();
    }
    return exitCode;
}
