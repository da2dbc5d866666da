#include "transport/Listener.h"

#include "logging/Logger.h"
#include "platform/Activation.h"
#include "platform/PeerCheck.h"
#include "transport/SocketSetup.h"
#include "transport/TransportSettings.h"
#include "util/Environment.h"

namespace kobu {

namespace {

constexpr const char* LoopbackAddress = "127.0.0.1";
constexpr int ListenBacklog = 0x7fffffff;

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

Listener::Accepted stepOnly(Listener::Step step) {
    Listener::Accepted accepted;
    accepted.step = step;
    return accepted;
}

void closeClientSocket(platform::Socket socket) {
    logEntry("closeClientSocket");
    platform::shutdownBoth(socket);
    platform::closeSocket(socket);
}

}  // namespace

ConnectionResult Listener::open() {
    fromServiceManager_.store(false);
    const std::optional<ConnectionResult> handedOver = takeServiceManagerListener();
    const ConnectionResult listening = handedOver ? *handedOver : bindListener();
    if (listening.ok()) {
        rememberPort();
    }
    return listening;
}

void Listener::rememberPort() {
    std::string local;
    if (platform::localAddressText(socket(), local)) {
        port_.store(static_cast<std::uint16_t>(std::stoul(local.substr(local.rfind(':') + 1))));
    }
}

ConnectionResult Listener::failOpen(const char* logText, bool withErrorText, const char* code) {
    if (withErrorText) {
        logMessage(LogLevel::Error, "daemonInit", -1, logText, lastSocketErrorText());
    } else {
        logMessage(LogLevel::Error, "daemonInit", -1, logText);
    }
    closeServerSocket();
    return {ConnectionStatus::Failed, code, -1};
}

// Nothing when the service manager handed no listener to this process; otherwise the
// outcome of taking it. The manager chose the socket, so one that is not where this
// daemon would listen is an error, not a reason to bind elsewhere.
std::optional<ConnectionResult> Listener::takeServiceManagerListener() {
    const platform::ActivationResult handed = platform::takeActivatedListener(daemonPort);
    if (handed.outcome == platform::Activation::None) {
        return std::nullopt;
    }
    if (handed.outcome == platform::Activation::Refused) {
        logMessage(LogLevel::Error, "daemonInit", -1,
                   "[KOBU2340]: The socket handed over by the service manager cannot be used:", handed.errorText);
        return ConnectionResult{ConnectionStatus::Failed, "[KOBU2340]", -1};
    }
    socket_.store(handed.socket);
    fromServiceManager_.store(true);
    if (!sockets::setSocketOptions(handed.socket, -1).ok()) {
        return failOpen("[KOBU2088]: Failed to set socket options", false, "[KOBU2088]");
    }
    logMessage(LogLevel::Info, "daemonInit", -1,
               "[KOBU2341]: Using the listening socket handed over by the service manager");
    return ConnectionResult{ConnectionStatus::Ok, "", -1};
}

ConnectionResult Listener::bindListener() {
    const platform::Socket listener = platform::createTcpSocket();
    if (listener == platform::InvalidSocket) {
        logMessage(LogLevel::Error, "daemonInit", -1, "[KOBU2087]: Cannot create KOBU Daemon socket");
        return {ConnectionStatus::Failed, "[KOBU2087]", -1};
    }
    socket_.store(listener);
    if (!sockets::setSocketOptions(listener, -1).ok()) {
        return failOpen("[KOBU2088]: Failed to set socket options", false, "[KOBU2088]");
    }
    if (!platform::setExclusiveAddressUse(listener)) {
        return failOpen("[KOBU2089]: Setsockopt SO_REUSEADDR failed:", true, "[KOBU2089]");
    }
    if (!platform::bindIpv4(listener, LoopbackAddress, daemonPort)) {
        // Another daemon holds the port: the expected end of a second daemon, not an error.
        logMessage(LogLevel::Info, "daemonInit", -1, "TcpConnection::daemonInit: Bind failed:", lastSocketErrorText());
        closeServerSocket();
        return {ConnectionStatus::BindFailed, "", -1};
    }
    if (!platform::listenOn(listener, ListenBacklog)) {
        return failOpen("[KOBU2090]: Listen failed:", true, "[KOBU2090]");
    }
    if (!sockets::setNonBlocking(listener).ok()) {
        return failOpen("[KOBU2091]: Failed to set non-blocking mode on KOBU Daemon socket", false, "[KOBU2091]");
    }
    return {ConnectionStatus::Ok, "", -1};
}

Listener::Accepted Listener::acceptNewConnection() {
    logEntry("acceptNewConnection");
    const platform::Socket listener = socket();
    if (listener == platform::InvalidSocket) {
        logMessage(LogLevel::Debug, "acceptNewConnection", -1,
                   "TcpConnection::acceptNewConnection: Server socket was closed, all queued connections were "
                   "dumped by the OS.");
        return stepOnly(Step::Drained);
    }
    platform::AcceptResult accepted = platform::acceptConnection(listener);
    switch (accepted.outcome) {
    case platform::AcceptOutcome::Accepted: return setUpAccepted(accepted.socket, std::move(accepted.peer));
    case platform::AcceptOutcome::NonePending: return stepOnly(Step::Drained);
    case platform::AcceptOutcome::ConnectionGone:
        // Only that one connection is lost; resting would leave every later one waiting.
        logMessage(LogLevel::Debug, "acceptNewConnection", -1,
                   "TcpConnection::acceptNewConnection: A pending connection ended before it was taken:",
                   lastSocketErrorText());
        return stepOnly(Step::Next);
    case platform::AcceptOutcome::OutOfResources:
    case platform::AcceptOutcome::Failed: break;
    }
    logMessage(LogLevel::Error, "acceptNewConnection", -1, "[KOBU2096]: Accept failed:", lastSocketErrorText());
    return stepOnly(Step::Rest);
}

Listener::Accepted Listener::setUpAccepted(platform::Socket client, std::string peer) {
    if (!peerMayConnect(client, peer)) {
        closeClientSocket(client);
        Listener::Accepted refused = stepOnly(Step::Next);
        refused.refused = true;
        return refused;
    }
    if (!sockets::setSocketOptions(client, -1).ok()) {
        logMessage(LogLevel::Error, "acceptNewConnection", -1,
                   "[KOBU2097]: Failed to set socket options on client socket");
        closeClientSocket(client);
        return stepOnly(Step::Next);
    }
    if (!sockets::setNonBlocking(client).ok()) {
        logMessage(LogLevel::Error, "acceptNewConnection", -1,
                   "[KOBU2098]: Failed to set non-blocking mode on client socket");
        closeClientSocket(client);
        return stepOnly(Step::Next);
    }
    logMessage(LogLevel::Debug, "acceptNewConnection", -1,
               "TcpConnection::acceptNewConnection: New client connected, socket fd:", client, "Address:", peer);
    return {Step::Next, client, std::move(peer), false};
}

bool Listener::closeServerSocket() {
    logEntry("closeServerSocket");
    // The lifetime loop and the event loop (after an error on the listener) may both get
    // here; whoever takes the number closes it, the other finds nothing.
    const platform::Socket listener = socket_.exchange(platform::InvalidSocket);
    if (listener == platform::InvalidSocket) {
        return false;
    }
    // The service manager's listener is one socket shared with the manager: shutting it
    // down would stop it listening for everyone and drop the connections waiting in it,
    // which the next daemon is to accept. Only this process's descriptor is closed.
    if (!fromServiceManager_.load()) {
        platform::shutdownBoth(listener);
    }
    platform::closeSocket(listener);
    logMessage(LogLevel::Debug, "closeServerSocket", -1, "TcpConnection::closeServerSocket: KOBU Daemon socket closed");
    changes_.announce();
    return true;
}

}  // namespace kobu
