// The daemon's listening socket: opening it, the event loop's accepting (drained in one
// wake-up, rested when no descriptor is left), closing it, and the tear-down of the
// daemon side.

#include "logging/Logger.h"
#include "platform/Activation.h"
#include "platform/PeerCheck.h"
#include "platform/Process.h"
#include "transport/ClientConnection.h"
#include "transport/LoopKeys.h"
#include "transport/TcpConnection.h"
#include "transport/TransportSettings.h"
#include "util/Environment.h"

#include <algorithm>

namespace kobu {

using namespace loopkeys;

namespace {
constexpr const char* LoopbackAddress = "127.0.0.1";
constexpr int ListenBacklog = 0x7fffffff;
// A listener whose pending connection cannot be taken (no descriptor left) stays ready;
// it is left out of the wait this long instead of being asked again at once.
constexpr int ListenerRestMilliseconds = 100;
// Pending connections one pass may find gone or refuse before it serves the others.
constexpr std::size_t AcceptsPerPassLimit = 1024;

// A connection may spend the user's credential, so another account's is closed unread;
// so is one whose owner cannot be found, and one whose owner closed its socket before we
// looked: anybody may have sent what it carries, and the system names root for it.
bool peerMayConnect(platform::Socket client, const std::string& peer) {
    if (!peerCheckEnabled) {
        return true;
    }
    const platform::PeerOwnerResult owner = platform::peerSocketOwner(client);
    if (owner.owner == platform::PeerOwner::OtherUser) {
        logMessage(LogLevel::Info, "acceptNewConnection", -1,
                   "[KOBU2311]: Connection of another user closed. Address:", peer, "uid:", owner.ownerId);
    } else if (owner.owner == platform::PeerOwner::NoOwner) {
        logMessage(LogLevel::Info, "acceptNewConnection", -1,
                   "[KOBU2311]: Connection of another user closed. Address:", peer, "uid: no owner");
    } else if (owner.owner == platform::PeerOwner::LookupFailed || owner.owner == platform::PeerOwner::NotConnected) {
        logMessage(LogLevel::Warn, "acceptNewConnection", -1,
                   "[KOBU2312]: Connection closed, its owner could not be found. Address:", peer, ":",
                   owner.errorText);
    }
    return owner.owner == platform::PeerOwner::SameUser;
}
// The log (and its rotation), the HTTP transport's connections, the listener, the
// wake-up pair and the standard streams need descriptors of their own; the HTTP transport
// the more, the more the daemon serves.
std::size_t capBelowDescriptorLimit(std::uint64_t limit) {
    if (limit == 0) {
        return 0;
    }
    const std::uint64_t reserve = 32 + limit / 8;
    return limit > reserve ? static_cast<std::size_t>(std::min<std::uint64_t>(limit - reserve, SIZE_MAX)) : 1;
}
}  // namespace

ConnectionResult TcpConnection::failDaemonInit(const char* logText, bool withErrorText, const char* code) {
    if (withErrorText) {
        logMessage(LogLevel::Error, "daemonInit", -1, logText, lastSocketErrorText());
    } else {
        logMessage(LogLevel::Error, "daemonInit", -1, logText);
    }
    closeServerSocket();
    return {ConnectionStatus::Failed, code, -1};
}

ConnectionResult TcpConnection::daemonInit() {
    logEntry("daemonInit");
    logMessage(LogLevel::Debug, "daemonInit", -1, "TcpConnection::daemonInit");
    // The thread that starts the daemon answers it, until daemonRecv says otherwise.
    daemonSide.totals.answeringThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (daemonSide.eventLoopThread.joinable()) {
        // A listener stopped by stopIfNoClients: finish its tear-down before starting anew.
        daemonDeinit();
    }
    if (daemonSide.wakeReadEnd == platform::InvalidSocket &&
        !platform::createWakeupPair(daemonSide.wakeReadEnd, daemonSide.wakeWriteEnd)) {
        logMessage(LogLevel::Error, "daemonInit", -1, "[KOBU2304]: Cannot create the event loop's wake-up sockets:",
                   lastSocketErrorText());
        return {ConnectionStatus::Failed, "[KOBU2304]", -1};
    }
    daemonSide.serviceManagerListener.store(false);
    const std::optional<ConnectionResult> handedOver = takeServiceManagerListener();
    const ConnectionResult listening = handedOver ? *handedOver : bindListener();
    if (!listening.ok()) {
        return listening;
    }
    std::string local;
    if (platform::localAddressText(daemonSide.serverSocket.load(), local)) {
        daemonSide.boundPort.store(static_cast<std::uint16_t>(std::stoul(local.substr(local.rfind(':') + 1))));
    }
    daemonSide.connectionCap = capBelowDescriptorLimit(platform::openFileLimit());
    if (daemonSide.connectionCap > 0) {
        logMessage(LogLevel::Debug, "daemonInit", -1, "TcpConnection::daemonInit: at most", daemonSide.connectionCap,
                   "connections");
    }
    daemonSide.listenerCloseRequested.store(false);
    daemonSide.readingStopped.store(false);
    daemonSide.running.store(true);
    daemonSide.eventLoopThread = std::thread(&TcpConnection::serverEventLoop, this);
    logMessage(LogLevel::Info, "daemonInit", -1, "TcpConnection::daemonInit: KOBU Daemon is listening");
    return {ConnectionStatus::Ok, "", -1};
}

// Nothing when the service manager handed no listener to this process; otherwise the
// outcome of taking it. The manager chose the socket, so one that is not where this
// daemon would listen is an error, not a reason to bind elsewhere.
std::optional<ConnectionResult> TcpConnection::takeServiceManagerListener() {
    const platform::ActivationResult handed = platform::takeActivatedListener(daemonPort);
    if (handed.outcome == platform::Activation::None) {
        return std::nullopt;
    }
    if (handed.outcome == platform::Activation::Refused) {
        logMessage(LogLevel::Error, "daemonInit", -1,
                   "[KOBU2340]: The socket handed over by the service manager cannot be used:", handed.errorText);
        return ConnectionResult{ConnectionStatus::Failed, "[KOBU2340]", -1};
    }
    daemonSide.serverSocket.store(handed.socket);
    daemonSide.serviceManagerListener.store(true);
    if (!setSocketOptions(handed.socket).ok()) {
        return failDaemonInit("[KOBU2088]: Failed to set socket options", false, "[KOBU2088]");
    }
    logMessage(LogLevel::Info, "daemonInit", -1,
               "[KOBU2341]: Using the listening socket handed over by the service manager");
    return ConnectionResult{ConnectionStatus::Ok, "", -1};
}

ConnectionResult TcpConnection::bindListener() {
    const platform::Socket listener = platform::createTcpSocket();
    if (listener == platform::InvalidSocket) {
        logMessage(LogLevel::Error, "daemonInit", -1, "[KOBU2087]: Cannot create KOBU Daemon socket");
        return {ConnectionStatus::Failed, "[KOBU2087]", -1};
    }
    daemonSide.serverSocket.store(listener);
    if (!setSocketOptions(listener).ok()) {
        return failDaemonInit("[KOBU2088]: Failed to set socket options", false, "[KOBU2088]");
    }
    if (!platform::setExclusiveAddressUse(listener)) {
        return failDaemonInit("[KOBU2089]: Setsockopt SO_REUSEADDR failed:", true, "[KOBU2089]");
    }
    if (!platform::bindIpv4(listener, LoopbackAddress, daemonPort)) {
        // Another daemon holds the port: the expected end of a second daemon, not an error.
        logMessage(LogLevel::Info, "daemonInit", -1, "TcpConnection::daemonInit: Bind failed:", lastSocketErrorText());
        closeServerSocket();
        return {ConnectionStatus::BindFailed, "", -1};
    }
    if (!platform::listenOn(listener, ListenBacklog)) {
        return failDaemonInit("[KOBU2090]: Listen failed:", true, "[KOBU2090]");
    }
    if (!setNonBlocking(listener).ok()) {
        return failDaemonInit("[KOBU2091]: Failed to set non-blocking mode on KOBU Daemon socket", false,
                              "[KOBU2091]");
    }
    return {ConnectionStatus::Ok, "", -1};
}

TcpConnection::AcceptStep TcpConnection::acceptNewConnection() {
    logEntry("acceptNewConnection");
    if (daemonSide.serverSocket.load() == platform::InvalidSocket) {
        logMessage(LogLevel::Error, "acceptNewConnection", -1, "[KOBU2095]: KOBU Daemon socket not initialized");
        return AcceptStep::Drained;
    }
    std::lock_guard<std::mutex> guard(daemonSide.clientsMutex);
    const platform::Socket listener = daemonSide.serverSocket.load();
    if (listener == platform::InvalidSocket) {
        logMessage(LogLevel::Debug, "acceptNewConnection", -1,
                   "TcpConnection::acceptNewConnection: Server socket was closed, all queued connections were "
                   "dumped by the OS.");
        return AcceptStep::Drained;
    }
    platform::AcceptResult accepted = platform::acceptConnection(listener);
    switch (accepted.outcome) {
    case platform::AcceptOutcome::Accepted: break;
    case platform::AcceptOutcome::NonePending: return AcceptStep::Drained;
    case platform::AcceptOutcome::ConnectionGone:
        // Only that one connection is lost; resting would leave every later one waiting.
        logMessage(LogLevel::Debug, "acceptNewConnection", -1,
                   "TcpConnection::acceptNewConnection: A pending connection ended before it was taken:",
                   lastSocketErrorText());
        return AcceptStep::Next;
    case platform::AcceptOutcome::OutOfResources:
    case platform::AcceptOutcome::Failed:
        logMessage(LogLevel::Error, "acceptNewConnection", -1, "[KOBU2096]: Accept failed:", lastSocketErrorText());
        return AcceptStep::Rest;
    }
    const platform::Socket client = accepted.socket;
    if (!peerMayConnect(client, accepted.peer)) {
        daemonSide.droppedByRule.fetch_add(1, std::memory_order_relaxed);
        closeClientSocket(client);
        return AcceptStep::Next;
    }
    if (!setSocketOptions(client).ok()) {
        logMessage(LogLevel::Error, "acceptNewConnection", -1,
                   "[KOBU2097]: Failed to set socket options on client socket");
        closeClientSocket(client);
        return AcceptStep::Next;
    }
    if (!setNonBlocking(client).ok()) {
        logMessage(LogLevel::Error, "acceptNewConnection", -1,
                   "[KOBU2098]: Failed to set non-blocking mode on client socket");
        closeClientSocket(client);
        return AcceptStep::Next;
    }
    logMessage(LogLevel::Debug, "acceptNewConnection", -1,
               "TcpConnection::acceptNewConnection: New client connected, socket fd:", client, "Address:",
               accepted.peer);
    daemonSide.clients.push_back(newClient(client, std::move(accepted.peer)));
    daemonSide.connectionCount.fetch_add(1, std::memory_order_relaxed);
    return AcceptStep::Next;
}

void TcpConnection::closeClientSocket(platform::Socket socket) {
    logEntry("closeClientSocket", logClientId);
    if (socket == platform::InvalidSocket) {
        return;
    }
    platform::shutdownBoth(socket);
    platform::closeSocket(socket);
}

void TcpConnection::closeClientConnection(ClientConnection& client) {
    if (client.outbox.close()) {
        logEntry("closeClientSocket", logClientId);
        client.advanceTo(ClientConnection::Life::Closed);
    }
}

TcpConnection::ClientPtr TcpConnection::newClient(platform::Socket socket, std::string peer) {
    return std::make_shared<ClientConnection>(socket, daemonSide.nextConnectionSerial++, std::move(peer),
                                              daemonSide.totals);
}

void TcpConnection::closeServerSocket() {
    logEntry("closeServerSocket");
    // The lifetime loop and the event loop (after an error on the listener) may both get
    // here; whoever takes the number closes it, the other finds nothing.
    const platform::Socket listener = daemonSide.serverSocket.exchange(platform::InvalidSocket);
    if (listener == platform::InvalidSocket) {
        return;
    }
    // The service manager's listener is one socket shared with the manager: shutting it
    // down would stop it listening for everyone and drop the connections waiting in it,
    // which the next daemon is to accept. Only this process's descriptor is closed.
    if (!daemonSide.serviceManagerListener.load()) {
        platform::shutdownBoth(listener);
    }
    platform::closeSocket(listener);
    logMessage(LogLevel::Debug, "closeServerSocket", -1, "TcpConnection::closeServerSocket: KOBU Daemon socket closed");
    announceChange();
}

TcpConnection::IdleStop TcpConnection::stopIfNoClients() {
    std::lock_guard<std::mutex> guard(daemonSide.clientsMutex);
    // A dropped client may wait for the end of the loop's pass to leave the list.
    if (std::any_of(daemonSide.clients.begin(), daemonSide.clients.end(),
                    [](const ClientPtr& client) { return !client->dropped(); })) {
        return IdleStop::ClientsConnected;
    }
    daemonSide.running.store(false);
    closeServerSocket();
    return IdleStop::Stopped;
}

ConnectionResult TcpConnection::daemonDeinit() {
    logEntry("daemonDeinit");
    logMessage(LogLevel::Debug, "daemonDeinit", -1, "TcpConnection::daemonDeinit");
    daemonSide.running.store(false);
    // The wake-up ends the loop's wait, so the join does not wait out its time-out; the
    // listener is closed after the join, once no thread can still be using it (closing a
    // listener the service manager shares would not end the wait anyway).
    if (daemonSide.wakeWriteEnd != platform::InvalidSocket) {
        wakeEventLoop();
    }
    if (daemonSide.eventLoopThread.joinable()) {
        daemonSide.eventLoopThread.join();
    }
    closeServerSocket();
    {
        std::lock_guard<std::mutex> guard(daemonSide.clientsMutex);
        for (const ClientPtr& client : daemonSide.clients) {
            closeClientConnection(*client);
            client->lineLimit.reportDue(SteadyClock::now(), true);
            logMessage(LogLevel::Debug, "daemonDeinit", -1, "TcpConnection::daemonDeinit: Closed client socket fd:",
                       client->socket);
        }
        daemonSide.clients.clear();
        daemonSide.connectionCount.store(0, std::memory_order_relaxed);
        daemonSide.cutBatch.clear();
        daemonSide.frameBudgetUsed = 0;
        daemonSide.totalPaused = false;
    }
    daemonSide.answers.clear();
    daemonSide.pendingWrites.clear();
    daemonSide.totals.heldBytes.store(0);
    return {ConnectionStatus::Ok, "", -1};
}

void TcpConnection::handleListenerEvents(std::int16_t events) {
    if (events & platform::PollIn) {
        const std::size_t firstNew = daemonSide.clients.size();
        // Drains the whole backlog in one wake-up, up to a bound on connections that each
        // fail to be taken: the listener stays ready, so the next pass goes on with them.
        AcceptStep step = AcceptStep::Next;
        std::size_t notTaken = 0;
        while (daemonSide.running.load() && step == AcceptStep::Next && notTaken < AcceptsPerPassLimit) {
            const std::size_t before = daemonSide.clients.size();
            step = acceptNewConnection();
            if (daemonSide.clients.size() > before) {
                keepWithinCap(daemonSide.clients.back(), SteadyClock::now());
            } else {
                ++notTaken;
            }
        }
        registerAccepted(firstNew);
        if (step == AcceptStep::Rest) {
            restListener();
        }
    }
    if (events & PollFailureEvents) {
        stopListeningAfterError(events);
    }
}

// New connections join the interest set in the next pass, as they joined the poll set
// of the next pass before.
void TcpConnection::registerAccepted(std::size_t firstNew) {
    for (std::size_t index = firstNew; index < daemonSide.clients.size(); ++index) {
        daemonSide.clients[index]->slot = index;
        daemonSide.touched.push_back(daemonSide.clients[index]);
    }
}

void TcpConnection::restListener() {
    const platform::Socket listener = daemonSide.serverSocket.load();
    if (listener != platform::InvalidSocket && daemonSide.poller->change(listener, 0, ListenerKey)) {
        daemonSide.listenerRestingUntil = SteadyClock::now() + std::chrono::milliseconds(ListenerRestMilliseconds);
    }
}

void TcpConnection::resumeListener(SteadyTime now) {
    if (!daemonSide.listenerRestingUntil) {
        return;
    }
    const platform::Socket listener = daemonSide.serverSocket.load();
    if (listener == platform::InvalidSocket) {
        daemonSide.listenerRestingUntil.reset();
    } else if (*daemonSide.listenerRestingUntil <= now) {
        daemonSide.listenerRestingUntil.reset();
        daemonSide.poller->change(listener, platform::PollIn, ListenerKey);
    } else {
        wakeBy(*daemonSide.listenerRestingUntil);
    }
}

// Under clientsMutex. The listener leaves the interest set before it is closed, so its
// number can be given to a new socket without a stale entry.
void TcpConnection::closeListenerInLoop() {
    const platform::Socket listener = daemonSide.serverSocket.load();
    if (listener != platform::InvalidSocket) {
        daemonSide.poller->remove(listener);  // fails harmlessly when another thread closed it first
    }
    closeServerSocket();
}

// Closing the listener but keeping the loop serves the clients already connected; the
// listener leaves the interest set so a dead socket cannot wake the loop again and again.
void TcpConnection::stopListeningAfterError(std::int16_t events) {
    const PollEventDescription event = describePollEvent(events);
    logMessage(LogLevel::Error, "serverEventLoop", -1, "TcpConnection::serverEventLoop: Poll event", event.name,
               "on listening fd", daemonSide.serverSocket.load(), ",",
               event.isError ? lastSocketErrorText() : std::string("the listening socket failed"),
               "- KOBU Daemon accepts no new clients");
    std::lock_guard<std::mutex> guard(daemonSide.clientsMutex);
    closeListenerInLoop();
}

void TcpConnection::stopListening() {
    daemonSide.listenerCloseRequested.store(true);
    if (!daemonSide.eventLoopThread.joinable() || !daemonSide.running.load()) {
        closeServerSocket();
        return;
    }
    // The loop owns the interest set, so it closes the listener itself; the caller needs the
    // port free when this returns. The loop's next pass does it and says so.
    const auto closed = [this] {
        return daemonSide.serverSocket.load() == platform::InvalidSocket || !daemonSide.running.load();
    };
    wakeEventLoop();
    waitForChange(SteadyClock::now() + std::chrono::seconds(2), closed);
}

void TcpConnection::stopReading() {
    daemonSide.readingStopped.store(true);
    wakeEventLoop();
}

}  // namespace kobu
