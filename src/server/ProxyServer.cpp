/*
 * Runs the daemon's message loop and owns the ProxyManager whose cloud replies it posts back to
 * clients. run installs the connection-closed handler, initialises the connection, creates the
 * manager with a poster that writes replies through the connection, then handles messages until a
 * stop is requested, a receive fails or the idle check says to exit. managerForEvents lets the
 * event-loop thread reach the manager only while it exists. A requested stop goes through
 * finishCleanEnd, which keeps answering until no cloud request or queued work is left or a
 * deadline passes, before the connection is shut and the manager destroyed.
 */
#include "server/ProxyServer.h"

#include "logging/Logger.h"
#include "platform/Memory.h"
#include "platform/Process.h"
#include "server/ProxyManager.h"
#include "server/ServerSettings.h"
#include "transport/TransportSettings.h"
#include "util/TestTimeLimits.h"

namespace kobu {

namespace {
// Handling a message of at least 1 MiB is followed by giving freed heap memory back.
constexpr std::size_t LargeMessageBytes = 1024u * 1024u;
// Cloud requests have 8 s in all; a clean end waits that long for their replies at most.
constexpr auto CloudRequestLimit = std::chrono::seconds(8);
constexpr auto OutputDrainLimit = std::chrono::seconds(2);

const char* modeName() {
    // userMode is checked first, so it wins when both flags are set.
    if (userMode) {
        return "user";
    }
    return serverMode ? "server" : "normal";
}
}  // namespace

ProxyServer::ProxyServer() { logEntry("ProxyServer"); }

ProxyServer::~ProxyServer() { logEntry("~ProxyServer"); }

std::int32_t ProxyServer::run() {
    logEntry("run");
    logMessage(LogLevel::Debug, "run", -1, "Daemon: started");

    // A tool that goes away takes its cloud requests with it.
    connection.setConnectionClosedHandler([this](std::uint64_t serial) {
        // Reads the atomic rather than manager because this runs on the event-loop thread and may
        // fire before the manager exists or after it is cleared; null means nothing is done.
        if (ProxyManager* current = managerForEvents.load()) {
            current->connectionClosed(serial);
            wakeCleanEnd();
        }
    });
    const ConnectionResult init = connection.daemonInit();
    if (!init.ok()) {
        // A bind failure returns without this error line; every failure returns its status as the
        // result.
        if (init.status != ConnectionStatus::BindFailed) {
            logMessage(LogLevel::Error, "run", -1, "[KOBU2202]: Error initializing daemon.");
        }
        return static_cast<std::int32_t>(init.status);
    }
    logMessage(LogLevel::Debug, "run", -1, "Daemon: init-ed");
    manager = std::make_unique<ProxyManager>(
        [this](std::string reply, BudgetHold hold, ReplyTicket ticket) {
            // Runs on the transport's worker thread or the main thread; the wake lets a stopping
            // daemon recount what it still owes.
            connection.daemonPostReply(fittedReply(std::move(reply), -1), std::move(ticket), std::move(hold));
            wakeCleanEnd();
        });
    // Published only once the manager is fully built, and cleared before it is destroyed.
    managerForEvents.store(manager.get());
    logMessage(LogLevel::Debug, "run", -1, "Daemon: start message loop");

    while (!stopRequested.load()) {
        ReplyTicket ticket;
        ConnectionResult received = receiveOrIdle(ticket);
        if (received.status == ConnectionStatus::Ok) {
            const bool large = received.message.size() >= LargeMessageBytes;
            daemonMessageHandler(std::move(received.message), std::move(ticket));
            if (large) {
                // The heap would keep what the message, its parse tree and its reply
                // took; an idle daemon should not.
                platform::releaseFreedMemory();
            }
            continue;
        }
        // A receive cut short by requestStop ends the loop here instead of being logged as an
        // error.
        if (stopRequested.load()) {
            break;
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

    // Only a requested stop waits for owed replies; a failed receive or an idle exit shuts down at
    // once.
    if (stopRequested.load()) {
        finishCleanEnd();
    }
    logMessage(LogLevel::Debug, "run", -1, "Daemon: done. exiting...");
    connection.daemonDeinit();
    // Cleared before the reset, so a later close event cannot reach the manager being destroyed.
    managerForEvents.store(nullptr);
    manager.reset();
    logMessage(LogLevel::Debug, "run", -1, "Daemon: exited");
    return 0;
}

ConnectionResult ProxyServer::receiveOrIdle(ReplyTicket& ticket) {
    // A positive test idle limit replaces the connection's normal message wait.
    const auto wait = testTimeLimits.idle.count() > 0 ? testTimeLimits.idle
                                                              : std::chrono::milliseconds(TcpConnection::MessageWait);
    return connection.daemonRecvFor(ticket, wait);
}

// A clean end waits for messages and for the cloud requests in flight; a request that
// ends (answered or cancelled with its connection) wakes it to count again.
void ProxyServer::wakeCleanEnd() {
    // Only a stopping daemon is woken; in normal running the main loop's own wait is left alone.
    if (stopRequested.load()) {
        connection.interruptRecv();
    }
}

bool ProxyServer::requestStop(const std::string& reason) {
    // exchange makes only the first call log and interrupt; later calls return false.
    if (stopRequested.exchange(true)) {
        return false;
    }
    logMessage(LogLevel::Info, "run", -1, "Daemon: stopping:", reason);
    connection.interruptRecv();
    return true;
}

// Nothing new is taken on; everything already received is answered, and the replies of
// cloud requests in flight are waited for, so no client loses an answer it was owed.
void ProxyServer::finishCleanEnd() {
    connection.stopListening();
    connection.stopReading();
    const auto deadline =
        std::chrono::steady_clock::now() + limitUnlessTest(testTimeLimits.transferLimit, CloudRequestLimit);
    // The count is read first: a request leaves it only once its reply is queued, so a
    // count of none followed by an empty queue means nothing is owed.
    while (manager->activeClientsCount() > 0 || connection.answeringWorkWaiting() ||
           connection.queuedMessages() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            logMessage(LogLevel::Info, "run", -1, "Daemon: stopping with", manager->activeClientsCount(),
                       "cloud request(s) unanswered");
            break;
        }
        const auto remaining =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ReplyTicket ticket;
        ConnectionResult received = connection.daemonRecvFor(ticket, remaining);
        if (received.status == ConnectionStatus::Ok) {
            // Remaining messages are handled as in the main loop; any other status just leads to a
            // recount.
            daemonMessageHandler(std::move(received.message), std::move(ticket));
        }
    }
    // Queued replies get at most 2 s more to be written.
    connection.drainOutput(OutputDrainLimit);
    logMessage(LogLevel::Debug, "run", -1, "Daemon: done. exiting... clean end");
}

DaemonStatus ProxyServer::currentStatus() {
    DaemonStatus status;
    status.pid = static_cast<std::int64_t>(platform::currentProcessId());
    status.port = connection.listeningPort();
    status.mode = modeName();
    if (!attachedUser.empty()) {
        status.attachedUser = attachedUser;
    }
    status.uptimeMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt).count();
    status.connections = static_cast<std::int64_t>(connection.connectedClients());
    status.queuedMessages = static_cast<std::int64_t>(connection.queuedMessages());
    // manager is null before init and after shutdown, so the cloud fields keep their defaults
    // then.
    status.cloudRequestsInFlight = manager != nullptr ? manager->activeClientsCount() : 0;
    status.messagesHandled = messagesHandled;
    if (!logFilePath.empty()) {
        status.logFile = logFilePath;
    }
    status.logLevel = logLevelName();
    status.socketActivated = connection.listenerFromServiceManager();
    status.peerCheck = peerCheckEnabled;
    DaemonCounters& counters = status.counters;
    counters.messages = static_cast<std::uint64_t>(messagesHandled);
    counters.errorReplies = errorRepliesSent;
    if (manager != nullptr) {
        CloudSettings cloud = manager->settings();
        status.cloudUrl = std::move(cloud.url);
        status.cloudRefused = std::move(cloud.refused);
        status.credentialSource = std::move(cloud.credentialSource);
        status.cloudCaFile = std::move(cloud.caFile);
        status.cloudCaFileReadable = cloud.caFileReadable;
        const CloudCounters carried = manager->counters();
        // Cloud error replies are added to the daemon's own: 3 daemon error replies and 2 cloud
        // errors report 5.
        counters.errorReplies += carried.errors;
        counters.cloudRequests = carried.requests;
        counters.cloudOk = carried.ok;
        counters.cloudErrors = carried.errors;
        counters.cloudCancelled = carried.cancelled;
        counters.cloudBusy = carried.busy;
        counters.bytesToService = carried.bytesToService;
        counters.bytesFromService = carried.bytesFromService;
    }
    counters.connectionsDropped = connection.connectionsDropped();
    counters.evictions = connection.evictions();
    return status;
}

bool ProxyServer::keepRunningWhenIdle() {
    // Requests in flight keep the daemon alive in every mode, since their replies are still owed.
    if (manager->activeClientsCount() > 0) {
        if (!serverMode) {
            logMessage(LogLevel::Debug, "run", -1,
                       "Daemon: no message received in configured interval, but we still have clients. Continuing.");
        }
        return true;
    }
    // Server mode never ends on idle.
    if (serverMode) {
        return true;
    }
    // Otherwise the connection stops only if no client is connected; a client that arrived
    // meanwhile keeps the loop running.
    if (connection.stopIfNoClients() == TcpConnection::IdleStop::ClientsConnected) {
        logMessage(LogLevel::Debug, "run", -1,
                   "Daemon: was about to exit, but noticed new client connection(s). Continuing.");
        return true;
    }
    logMessage(LogLevel::Debug, "run", -1, "Daemon: done. exiting... clean exit");
    return false;
}

}  // namespace kobu
