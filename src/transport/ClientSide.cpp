// A tool's side of TcpConnection: the client library's ToolConnection, with its notes
// written to the daemon's log and its port and owner check taken from the process-wide
// settings.

#include "logging/Logger.h"
#include "transport/TcpConnection.h"
#include "transport/TransportSettings.h"

namespace kobu {

namespace {

LogLevel logLevelOf(NoteLevel level) {
    switch (level) {
    case NoteLevel::Error: return LogLevel::Error;
    case NoteLevel::Info: return LogLevel::Info;
    case NoteLevel::Debug: return LogLevel::Debug;
    }
    return LogLevel::Error;
}

}  // namespace

bool TcpConnection::ToolLog::wants(NoteLevel level) const { return logEnabled(logLevelOf(level)); }

void TcpConnection::ToolLog::note(NoteLevel level, const char* function, const std::string& text) {
    logMessage(logLevelOf(level), function, clientId, text);
}

ConnectionResult TcpConnection::init() {
    logEntry("init", logClientId);
    logMessage(LogLevel::Debug, "init", logClientId, "TcpConnection::init");
    return toolSide.connection.connect(daemonPort, peerCheckEnabled);
}

void TcpConnection::deinit() {
    logEntry("deinit", logClientId);
    logMessage(LogLevel::Debug, "deinit", logClientId, "TcpConnection::deinit");
    toolSide.connection.close();
}

ConnectionResult TcpConnection::send(const std::string& message) {
    logEntry("send", logClientId);
    return toolSide.connection.send(message);
}

ConnectionResult TcpConnection::recv(std::int32_t timeoutMilliseconds) {
    logEntry("recv", logClientId);
    return toolSide.connection.receive(timeoutMilliseconds);
}

}  // namespace kobu
