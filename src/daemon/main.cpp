#include "daemon/CommandLine.h"
#include "daemon/Settings.h"
#include "daemon/SignalHandling.h"
#include "logging/Logger.h"
#include "platform/Memory.h"
#include "platform/Process.h"
#include "server/MessageHandler.h"
#include "server/ProxyServer.h"
#include "util/JsonMemory.h"

#include <cstdlib>
#include <mutex>
#include <iostream>

namespace {

// The server a signal asks to stop; null before it exists and once it is ending. The
// watcher's thread and the main thread meet here under the lock.
std::mutex serverMutex;
kobu::ProxyServer* stoppableServer = nullptr;

void stopOnSignal() {
    std::lock_guard<std::mutex> guard(serverMutex);
    if (stoppableServer != nullptr) {
        stoppableServer->requestStop("on a signal");
        return;
    }
    // Nothing to end cleanly yet (or any more): end at once.
    kobu::closeLogFile();
    std::_Exit(0);
}

void setStoppableServer(kobu::ProxyServer* server) {
    std::lock_guard<std::mutex> guard(serverMutex);
    stoppableServer = server;
}

}  // namespace

int main(int argc, char* argv[]) {
    using namespace kobu;
    installJsonMemoryAccounting();
    platform::useBinaryStandardOutput();
    platform::ignoreBrokenPipe();
    // Messages, bodies and answers of a megabyte and more come and go in bursts; an idle
    // daemon should not keep what they took.
    platform::returnLargeBlocksAtOnce(1024u * 1024u);
    switch (parseCommandLine(argc, argv, std::cout)) {
    case CommandLineVerdict::StartDaemon: break;
    case CommandLineVerdict::Done: return 0;
    case CommandLineVerdict::UnknownArgument: return unknownArgumentExitCode;
    }
    // Before any other thread starts, so that the watcher is the only thread the signals reach.
    platform::SignalWatcher signals(daemonSignalHandler(stopOnSignal));
    detachStandardStreams();
    configureLogging();
    logEntry("main");
    logMessage(LogLevel::Info, "main", -1, "KOBU Daemon: Version ", daemonVersion);
    if (std::uint64_t descriptorLimit = 0; platform::raiseOpenFileLimit(descriptorLimit)) {
        logMessage(LogLevel::Debug, "main", -1, "[KOBU2351]: Open descriptor limit:", descriptorLimit);
    }
    daemonPort = choosePort();
    logMessage(LogLevel::Info, "main", -1, "KOBU Daemon: Using port:", daemonPort);
    peerCheckEnabled = choosePeerCheck();
    if (!peerCheckEnabled) {
        logMessage(LogLevel::Warn, "main", -1,
                   "[KOBU2313]: ZEF_KOB_DAEMON_PEER_CHECK=off: the daemon serves every account on this machine,"
                   " and with it the user's cloud credential");
    }
    testTimeLimits = chooseTestTimeLimits();
    // Chosen here rather than at the first large message, so that its warning is written
    // before any client's limit on log lines could leave it out.
    loadedEnvelopeScanChoice();

    std::int32_t exitCode = 0;
    {
        // Lives until after the log is closed, so its destructor's line is never written.
        ProxyServer server;
        setStoppableServer(&server);
        exitCode = server.run();
        setStoppableServer(nullptr);
        closeLogFile();
    }
    return exitCode;
}
