#include "transport/TcpConnection.h"

#include "transport/ClientConnection.h"

#include "logging/Logger.h"
#include "util/Environment.h"
#include "util/TestTimeLimits.h"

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

TcpConnection::TcpConnection(std::int64_t logClientId)
    : logClientId(logClientId),
      stalledWriterMilliseconds(static_cast<int>(
          limitUnlessTest(testTimeLimits.stall, std::chrono::milliseconds(StalledWriterMilliseconds)).count())),
      idleForRoom(limitUnlessTest(testTimeLimits.roomIdle, std::chrono::seconds(IdleForRoomSeconds))),
      toolSide(logClientId) {
    daemonSide.totals.logClientId = logClientId;
    daemonSide.totals.resumeConnectionBelow = ResumeReadingBelow;
    daemonSide.totals.resumeTotalBelow = TotalResumeBelow;
    daemonSide.totals.wakeLoop = [this] { wakeEventLoop(); };
    daemonSide.totals.writesFinished = [this] { announceChange(); };
    if (!socketLibrary.started()) {
        logMessage(LogLevel::Error, "TcpConnection", logClientId, "[KOBU2102]:", "WSAStartup failed:",
                   lastSocketErrorText());
    }
    logMessage(LogLevel::Debug, "TcpConnection", logClientId, "FD_SETSIZE=", "2048");
}

TcpConnection::~TcpConnection() {
    daemonDeinit();
    for (const platform::Socket wake : {daemonSide.wakeReadEnd, daemonSide.wakeWriteEnd}) {
        if (wake != platform::InvalidSocket) {
            platform::closeSocket(wake);
        }
    }
}

ConnectionResult TcpConnection::setSocketOptions(platform::Socket socket) {
    logEntry("setSocketOptions", logClientId);
    if (!platform::setNoDelay(socket)) {
        logMessage(LogLevel::Error, "setSocketOptions", logClientId, "[KOBU2070]:", "Failed to set TCP_NODELAY:",
                   lastSocketErrorText());
        return {ConnectionStatus::Failed, "[KOBU2070]:", -1};
    }
    return {ConnectionStatus::Ok, "", -1};
}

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

ConnectionResult TcpConnection::setNonBlocking(platform::Socket socket) {
    logEntry("setNonBlocking");
    if (!platform::setNonBlocking(socket)) {
        logMessage(LogLevel::Error, "setNonBlocking", -1, "[KOBU2072]:", "fcntl F_GETFL failed:",
                   lastSocketErrorText());
        return {ConnectionStatus::Failed, "[KOBU2072]:", -1};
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
        connection_.wakeEventLoopFor(client_);  // so that it reports once the second is over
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
