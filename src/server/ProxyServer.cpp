#include "server/ProxyServer.h"

#include "daemon/Settings.h"
#include "logging/Logger.h"
#include "platform/Memory.h"
#include "server/ProxyManager.h"

namespace kobu {

namespace {
constexpr std::size_t LargeMessageBytes = 1024u * 1024u;
}  // namespace

ProxyServer::ProxyServer() { logEntry("ProxyServer"); }

ProxyServer::~ProxyServer() { logEntry("~ProxyServer"); }

std::int32_t ProxyServer::run() {
    logEntry("run");
    logMessage(LogLevel::Debug, "run", -1, "Daemon: started");

    const ConnectionResult init = connection.daemonInit();
    if (!init.ok()) {
        if (init.status != ConnectionStatus::BindFailed) {
            logMessage(LogLevel::Error, "run", -1, "[KOBU2202]: Error initializing daemon.");
        }
        return static_cast<std::int32_t>(init.status);
    }
    logMessage(LogLevel::Debug, "run", -1, "Daemon: init-ed");
    manager = std::make_unique<ProxyManager>(
        [this](std::string reply, const void* clientHandle) { connection.daemonPostReply(std::move(reply), clientHandle); });
    logMessage(LogLevel::Debug, "run", -1, "Daemon: start message loop");

    for (;;) {
        const void* clientHandle = nullptr;
        ConnectionResult received = connection.daemonRecv(clientHandle);
        if (received.status == ConnectionStatus::Ok) {
            daemonMessageHandler(received.message, clientHandle);
            if (received.message.size() >= LargeMessageBytes) {
                // The heap would keep what the message, its parse tree and its reply
                // took; an idle daemon should not.
                std::string().swap(received.message);
                platform::releaseFreedMemory();
            }
            continue;
        }
        if (received.status != ConnectionStatus::WaitTimeout) {
            logMessage(LogLevel::Error, "run", -1, "[KOBU2204]: Done. exiting... forced exit, err:",
                       received.message);
            break;
        }
        if (!keepRunningWhenIdle()) {
            break;
        }
    }

    logMessage(LogLevel::Debug, "run", -1, "Daemon: done. exiting...");
    connection.daemonDeinit();
    manager.reset();
    logMessage(LogLevel::Debug, "run", -1, "Daemon: exited");
    return 0;
}

bool ProxyServer::keepRunningWhenIdle() {
    if (manager->activeClientsCount() > 0) {
        if (!serverMode) {
            logMessage(LogLevel::Debug, "run", -1,
                       "Daemon: no message received in configured interval, but we still have clients. Continuing.");
        }
        return true;
    }
    if (serverMode) {
        return true;
    }
    if (connection.stopIfNoClients()) {
        logMessage(LogLevel::Debug, "run", -1,
                   "Daemon: was about to exit, but noticed new client connection(s). Continuing.");
        return true;
    }
    logMessage(LogLevel::Debug, "run", -1, "Daemon: done. exiting... clean exit");
    return false;
}

}  // namespace kobu
