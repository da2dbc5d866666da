// Opening and closing the daemon's listening socket, accepting clients, and the
// tear-down of the daemon side.

#include "daemon/Settings.h"
#include "logging/Logger.h"
#include "platform/PeerCheck.h"
#include "transport/ClientConnection.h"
#include "transport/TcpConnection.h"
#include "util/Environment.h"

namespace kobu {

namespace {
constexpr const char* LoopbackAddress = "127.0.0.1";
constexpr int ListenBacklog = 0x7fffffff;

// A connection may spend the user's credential, so another account's is closed unread;
// so is one whose owner cannot be found.
bool peerMayConnect(platform::Socket client, const std::string& peer) {
    if (!peerCheckEnabled) {
        return true;
    }
    const platform::PeerOwnerResult owner = platform::peerSocketOwner(client);
    if (owner.owner == platform::PeerOwner::OtherUser) {
        logMessage(LogLevel::Info, "acceptNewConnection", -1,
                   "[KOBU2311]: Connection of another user closed. Address:", peer, "uid:", owner.ownerId);
    } else if (owner.owner == platform::PeerOwner::LookupFailed) {
        logMessage(LogLevel::Warn, "acceptNewConnection", -1,
                   "[KOBU2312]: Connection closed, its owner could not be found. Address:", peer, ":",
                   owner.errorText);
    }
    return owner.owner == platform::PeerOwner::SameUser;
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
    if (eventLoopThread.joinable()) {
        // A listener stopped by stopIfNoClients: finish its tear-down before starting anew.
        daemonDeinit();
    }
    const platform::Socket listener = platform::createTcpSocket();
    if (listener == platform::InvalidSocket) {
        logMessage(LogLevel::Error, "daemonInit", -1, "[KOBU2087]: Cannot create KOBU Daemon socket");
        return {ConnectionStatus::Failed, "[KOBU2087]", -1};
    }
    serverSocket.store(listener);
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
    pollFds.push_back({listener, platform::PollIn, 0});
    pollConnections.push_back(nullptr);
    listenerPolled = true;
    running.store(true);
    eventLoopThread = std::thread(&TcpConnection::serverEventLoop, this);
    logMessage(LogLevel::Info, "daemonInit", -1, "TcpConnection::daemonInit: KOBU Daemon is listening");
    return {ConnectionStatus::Ok, "", -1};
}

ConnectionResult TcpConnection::acceptNewConnection() {
    logEntry("acceptNewConnection");
    if (serverSocket.load() == platform::InvalidSocket) {
        logMessage(LogLevel::Error, "acceptNewConnection", -1, "[KOBU2095]: KOBU Daemon socket not initialized");
        return {ConnectionStatus::Failed, "[KOBU2095]", -1};
    }
    std::lock_guard<std::mutex> guard(clientsMutex);
    const platform::Socket listener = serverSocket.load();
    if (listener == platform::InvalidSocket) {
        logMessage(LogLevel::Debug, "acceptNewConnection", -1,
                   "TcpConnection::acceptNewConnection: Server socket was closed, all queued connections were "
                   "dumped by the OS.");
        return {ConnectionStatus::Failed, "", -1};
    }
    std::string peer;
    const platform::Socket client = platform::acceptConnection(listener, peer);
    if (client == platform::InvalidSocket) {
        if (platform::lastSocketError() == platform::SocketError::WouldBlock) {
            return {ConnectionStatus::Failed, "No pending client connection", -1};
        }
        logMessage(LogLevel::Error, "acceptNewConnection", -1, "[KOBU2096]: Accept failed:", lastSocketErrorText());
        return {ConnectionStatus::Failed, "[KOBU2096]", -1};
    }
    if (!peerMayConnect(client, peer)) {
        closeClientSocket(client);
        return {ConnectionStatus::Ok, "", -1};  // go on draining the backlog
    }
    if (!setSocketOptions(client).ok()) {
        logMessage(LogLevel::Error, "acceptNewConnection", -1,
                   "[KOBU2097]: Failed to set socket options on client socket");
        closeClientSocket(client);
        return {ConnectionStatus::Failed, "[KOBU2097]", -1};
    }
    if (!setNonBlocking(client).ok()) {
        logMessage(LogLevel::Error, "acceptNewConnection", -1,
                   "[KOBU2098]: Failed to set non-blocking mode on client socket");
        closeClientSocket(client);
        return {ConnectionStatus::Failed, "[KOBU2098]", -1};
    }
    pollFds.push_back({client, platform::PollIn, 0});
    pollConnections.push_back(std::make_shared<ClientConnection>(client, nextConnectionSerial++));
    logMessage(LogLevel::Debug, "acceptNewConnection", -1,
               "TcpConnection::acceptNewConnection: New client connected, socket fd:", client, "Address:", peer);
    clientAddresses.insert_or_assign(client, std::move(peer));
    return {ConnectionStatus::Ok, "", -1};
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
    std::lock_guard<std::mutex> guard(client.lock);
    if (!client.closed) {
        closeClientSocket(client.socket);
        client.closed = true;
    }
}

void TcpConnection::closeServerSocket() {
    logEntry("closeServerSocket");
    // The lifetime loop and the event loop (after an error on the listener) may both get
    // here; whoever takes the number closes it, the other finds nothing.
    const platform::Socket listener = serverSocket.exchange(platform::InvalidSocket);
    if (listener == platform::InvalidSocket) {
        return;
    }
    platform::shutdownBoth(listener);
    platform::closeSocket(listener);
    platform::stopSocketLibrary();
    logMessage(LogLevel::Debug, "closeServerSocket", -1, "TcpConnection::closeServerSocket: KOBU Daemon socket closed");
}

bool TcpConnection::stopIfNoClients() {
    std::lock_guard<std::mutex> guard(clientsMutex);
    if (!clientAddresses.empty()) {
        return true;
    }
    running.store(false);
    closeServerSocket();
    return false;
}

ConnectionResult TcpConnection::daemonDeinit() {
    logEntry("daemonDeinit");
    logMessage(LogLevel::Debug, "daemonDeinit", -1, "TcpConnection::daemonDeinit");
    running.store(false);
    // Closing the listener also wakes the loop from its poll, so the join is quick.
    closeServerSocket();
    if (eventLoopThread.joinable()) {
        eventLoopThread.join();
    }
    {
        std::lock_guard<std::mutex> guard(clientsMutex);
        for (std::size_t i = 0; i < pollFds.size(); ++i) {
            if (pollConnections[i] == nullptr) {
                continue;
            }
            closeClientConnection(*pollConnections[i]);
            logMessage(LogLevel::Debug, "daemonDeinit", -1, "TcpConnection::daemonDeinit: Closed client socket fd:",
                       pollFds[i].socket);
            recvBuffers.erase(pollFds[i].socket);
        }
        pollFds.clear();
        pollConnections.clear();
        listenerPolled = false;
        clientAddresses.clear();
    }
    {
        // Taken after `running` was cleared, so a daemonRecv between its test and its wait
        // cannot miss the wake-up below.
        std::lock_guard<std::mutex> guard(queueMutex);
        messageQueue.clear();
        for (const PostedReply& posted : postedReplies) {
            releaseClientHandle(posted.clientHandle);
        }
        postedReplies.clear();
    }
    queueCondition.notify_all();
    return {ConnectionStatus::Ok, "", -1};
}

}  // namespace kobu
