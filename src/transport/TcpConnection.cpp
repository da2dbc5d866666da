#include "transport/TcpConnection.h"

#include "transport/ClientConnection.h"

#include "logging/Logger.h"
#include "util/Environment.h"

namespace kobu {

const char* connectionStatusName(ConnectionStatus status) {
    switch (status) {
    case ConnectionStatus::Ok: return "Ok";
    case ConnectionStatus::ConnectFailed: return "ConnectFailed";
    case ConnectionStatus::ReplyTimeout: return "ReplyTimeout";
    case ConnectionStatus::SocketTimeout: return "SocketTimeout";
    case ConnectionStatus::NoTimeLeft: return "NoTimeLeft";
    case ConnectionStatus::WaitTimeout: return "WaitTimeout";
    case ConnectionStatus::BindFailed: return "BindFailed";
    case ConnectionStatus::Closed: return "Closed";
    case ConnectionStatus::Failed: return "Failed";
    }
    return "unknown";
}

std::ostream& operator<<(std::ostream& stream, ConnectionStatus status) {
    return stream << connectionStatusName(status) << " (" << static_cast<std::int32_t>(status) << ")";
}

TcpConnection::TcpConnection(std::int64_t logClientId) : logClientId(logClientId), toolSide(logClientId) {
    OutboxTotals& totals = daemonSide.totals;
    totals.logClientId = logClientId;
    totals.resumeConnectionBelow = EventLoop::ResumeReadingBelow;
    totals.resumeTotalBelow = EventLoop::TotalResumeBelow;
    totals.wakeLoop = [this] { daemonSide.loop.wake(); };
    totals.writesFinished = [this] { daemonSide.changes.announce(); };
    if (!socketLibrary.started()) {
        logMessage(LogLevel::Error, "TcpConnection", logClientId, "[KOBU2102]:", "WSAStartup failed:",
                   lastSocketErrorText());
    }
    logMessage(LogLevel::Debug, "TcpConnection", logClientId, "FD_SETSIZE=", "2048");
}

TcpConnection::~TcpConnection() { daemonDeinit(); }

ConnectionResult TcpConnection::daemonInit() {
    logEntry("daemonInit");
    logMessage(LogLevel::Debug, "daemonInit", -1, "TcpConnection::daemonInit");
    // The thread that starts the daemon answers it, until daemonRecv says otherwise.
    daemonSide.totals.answeringThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (daemonSide.loop.started()) {
        // A listener stopped by stopIfNoClients: finish its tear-down before starting anew.
        daemonDeinit();
    }
    if (!daemonSide.loop.makeWakeups()) {
        logMessage(LogLevel::Error, "daemonInit", -1, "[KOBU2304]: Cannot create the event loop's wake-up sockets:",
                   lastSocketErrorText());
        return {ConnectionStatus::Failed, "[KOBU2304]", -1};
    }
    const ConnectionResult listening = daemonSide.listener.open();
    if (!listening.ok()) {
        return listening;
    }
    daemonSide.loop.start();
    logMessage(LogLevel::Info, "daemonInit", -1, "TcpConnection::daemonInit: KOBU Daemon is listening");
    return {ConnectionStatus::Ok, "", -1};
}

// The listener is closed after the loop has been joined, once no thread can still be
// using it (closing a listener the service manager shares would not end the loop's wait
// anyway).
ConnectionResult TcpConnection::daemonDeinit() {
    logEntry("daemonDeinit");
    logMessage(LogLevel::Debug, "daemonDeinit", -1, "TcpConnection::daemonDeinit");
    daemonSide.loop.stop();
    daemonSide.listener.closeServerSocket();
    daemonSide.loop.closeAll();
    daemonSide.answers.clear();
    daemonSide.pendingWrites.clear();
    daemonSide.totals.heldBytes.store(0);
    return {ConnectionStatus::Ok, "", -1};
}

TcpConnection::IdleStop TcpConnection::stopIfNoClients() {
    return daemonSide.loop.stopIfNoClients() ? IdleStop::Stopped : IdleStop::ClientsConnected;
}

void TcpConnection::stopListening() {
    if (!daemonSide.loop.started() || !daemonSide.loop.running()) {
        daemonSide.listener.closeServerSocket();
        return;
    }
    // The loop owns the interest set, so it closes the listener itself; the caller needs the
    // port free when this returns. The loop's next pass does it and says so.
    daemonSide.loop.requestListenerClose();
    daemonSide.changes.waitUntil(SteadyClock::now() + std::chrono::seconds(2), [this] {
        return !daemonSide.listener.isOpen() || !daemonSide.loop.running();
    });
}

void TcpConnection::stopReading() { daemonSide.loop.stopReading(); }

ConnectionResult TcpConnection::setRecvTimeout(platform::Socket socket, std::uint32_t milliseconds) {
    logEntry("setRecvTimeout", logClientId);
    logMessage(LogLevel::Debug, "setRecvTimeout", logClientId, "TcpConnection::setRecvTimeout", milliseconds);
    if (!platform::setReceiveTimeout(socket, milliseconds)) {
        logMessage(LogLevel::Error, "setRecvTimeout", logClientId, "[KOBU2071]:", "Setsockopt failed:",
                   lastSocketErrorText());
        return {ConnectionStatus::Failed, "[KOBU2071]:", -1};
    }
    return {ConnectionStatus::Ok, "", -1};
}

TcpConnection::ClientLogScope::ClientLogScope(TcpConnection& connection, const ReplyTicket& ticket)
    : connection_(connection), client_(ticket.client()) {
    scope_.emplace(client_ != nullptr ? this : nullptr);
}

// Lines left out after the connection was dropped would have nobody left to report them.
TcpConnection::ClientLogScope::~ClientLogScope() {
    scope_.reset();
    if (client_ != nullptr && client_->closed()) {
        client_->lineLimit.reportDue(SteadyClock::now(), true);
    }
}

bool TcpConnection::ClientLogScope::admit(const std::string& code, LogLevel level, const char* functionName) {
    bool firstLeftOut = false;
    const bool admitted = client_->lineLimit.admit(code.c_str(), level, functionName, SteadyClock::now(), &firstLeftOut);
    if (firstLeftOut) {
        connection_.daemonSide.loop.wakeFor(client_);  // so that it reports once the second is over
    }
    return admitted;
}

std::string TcpConnection::localAddressOf(platform::Socket socket) {
    std::string text;
    if (!platform::localAddressText(socket, text)) {
        return "Failed to get local socket address and port.";
    }
    return text;
}

}  // namespace kobu
