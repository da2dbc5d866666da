// A tool's side of the protocol: connect, send one message, wait a bounded time for one
// message, close. The client socket is blocking; waits are bounded by its receive
// time-out, re-armed before every read with the time still left.

#include "daemon/Settings.h"
#include "logging/Logger.h"
#include "platform/PeerCheck.h"
#include "transport/TcpConnection.h"
#include "util/Environment.h"

#include <chrono>

namespace kobu {

namespace {
constexpr std::uint32_t ConnectReceiveTimeoutMilliseconds = 10000;
constexpr const char* ClosedByDaemonText = "[KOBU1083]: The connection was closed by KOBU Daemon";
}  // namespace

// A closed socket's number may be handed out again at once; it must not stay in
// clientSocket, where a later send or recv would use it.
void TcpConnection::abandonClientSocket() {
    closeClientSocket(toolSide.socket);
    toolSide.received = framing::ReceiveBuffer();
    toolSide.socket = platform::InvalidSocket;
}

ConnectionResult TcpConnection::init() {
    logEntry("init", logClientId);
    logMessage(LogLevel::Debug, "init", logClientId, "TcpConnection::init");
    if (toolSide.socket != platform::InvalidSocket) {
        abandonClientSocket();  // a second init replaces the connection instead of leaking it
    }
    toolSide.socket = platform::createTcpSocket();
    if (toolSide.socket == platform::InvalidSocket) {
        logMessage(LogLevel::Error, "init", logClientId, "[KOBU1075]: Cannot create client socket");
        return {ConnectionStatus::Failed, "[KOBU1075]", -1};
    }
    if (!setSocketOptions(toolSide.socket).ok()) {
        logMessage(LogLevel::Error, "init", logClientId, "[KOBU1076]: Failed to set socket options");
        abandonClientSocket();
        return {ConnectionStatus::Failed, "[KOBU1076]", -1};
    }
    if (!platform::connectIpv4(toolSide.socket, "127.0.0.1", daemonPort)) {
        abandonClientSocket();  // no daemon running: the normal case, not logged
        return {ConnectionStatus::ConnectFailed, "", -1};
    }
    if (auto refused = refuseListenerOfAnotherUser()) {
        abandonClientSocket();
        return *std::move(refused);
    }
    if (!setRecvTimeout(toolSide.socket, ConnectReceiveTimeoutMilliseconds).ok()) {
        logMessage(LogLevel::Error, "init", logClientId, "[KOBU1077]: Cannot set socket recv timeout option");
        abandonClientSocket();
        return {ConnectionStatus::Failed, "[KOBU1077]", -1};
    }
    if (logEnabled(LogLevel::Debug)) {
        std::string local;
        if (platform::localAddressText(toolSide.socket, local)) {
            logMessage(LogLevel::Debug, "init", logClientId, "TcpConnection::init: Connected to KOBU Daemon via:",
                       local);
        } else {
            logMessage(LogLevel::Debug, "init", logClientId, "TcpConnection::init: Connected to KOBU Daemon");
        }
    }
    return {ConnectionStatus::Ok, "Connected to KOBU Daemon", -1};
}

// A program of another account that took the port first would otherwise receive the
// tool's messages; nothing is sent to it, nor to a listener whose owner cannot be found.
// A connection reset before the question could be asked (a daemon closing its listener
// while another starts) says nothing about who listens: it is a failed connect, which
// the tool retries like any other.
std::optional<ConnectionResult> TcpConnection::refuseListenerOfAnotherUser() {
    if (!peerCheckEnabled) {
        return std::nullopt;
    }
    const platform::PeerOwnerResult owner = platform::peerSocketOwner(toolSide.socket);
    if (owner.owner == platform::PeerOwner::NotConnected) {
        logMessage(LogLevel::Debug, "init", logClientId, "TcpConnection::init: Connection reset before use:",
                   owner.errorText);
        return ConnectionResult{ConnectionStatus::ConnectFailed, "", -1};
    }
    // The daemon may not have accepted the connection yet, so no process holds its socket;
    // the account the system names for it is then the listening socket's, the one asked about.
    const platform::PeerOwner ownerKind =
        owner.owner == platform::PeerOwner::NoOwner ? owner.namedOwner : owner.owner;
    std::string text;
    if (ownerKind == platform::PeerOwner::OtherUser) {
        text = "[KOBU1300]: The program listening on the KOBU Daemon port belongs to another user, uid: " +
               owner.ownerId;
    } else if (ownerKind == platform::PeerOwner::LookupFailed) {
        text = "[KOBU1301]: Cannot find the user of the program listening on the KOBU Daemon port: " +
               owner.errorText;
    } else {
        return std::nullopt;
    }
    logMessage(LogLevel::Error, "init", logClientId, text);
    return ConnectionResult{ConnectionStatus::Failed, text, -1};
}

void TcpConnection::deinit() {
    logEntry("deinit", logClientId);
    logMessage(LogLevel::Debug, "deinit", logClientId, "TcpConnection::deinit");
    abandonClientSocket();
}

ConnectionResult TcpConnection::send(const std::string& message) {
    logEntry("send", logClientId);
    if (toolSide.socket == platform::InvalidSocket) {
        logMessage(LogLevel::Error, "send", logClientId, "[KOBU1078]: Client socket not initialized");
        return {ConnectionStatus::Failed, "[KOBU1078]: Client socket not initialized", -1};
    }
    return sendWithLengthPrefix(toolSide.socket, message);
}

std::optional<ConnectionResult> TcpConnection::takeReply(framing::ReceiveBuffer& buffer) {
    std::string message;
    std::string errorText;
    const framing::FrameStatus status = takeBufferedMessage(buffer, message, errorText);
    if (status == framing::FrameStatus::Oversized) {
        buffer.clear();  // the stream cannot be framed again after it
        return ConnectionResult{ConnectionStatus::Failed, errorText, -1};
    }
    buffer.compact();
    if (status != framing::FrameStatus::Complete) {
        return std::nullopt;
    }
    logMessage(LogLevel::Debug, "recv", logClientId, "Recieved from daemon:");
    const auto length = static_cast<std::int64_t>(message.size());
    return ConnectionResult{ConnectionStatus::Ok, std::move(message), length};
}

ConnectionResult TcpConnection::recv(std::int32_t timeoutMilliseconds) {
    logEntry("recv", logClientId);
    using Clock = std::chrono::steady_clock;
    if (toolSide.socket == platform::InvalidSocket) {
        logMessage(LogLevel::Error, "recv", logClientId, "[KOBU1080]: Client socket not initialized");
        return {ConnectionStatus::Failed, "[KOBU1080]: Client socket not initialized", -1};
    }
    const auto start = Clock::now();
    const auto remainingTime = [&] {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        return static_cast<std::int64_t>(timeoutMilliseconds) - elapsed;
    };
    std::int64_t remaining = timeoutMilliseconds;
    if (remaining < 1) {
        const char* text = "[KOBU1086]: The connection timed out while waiting for a message from KOBU Daemon";
        logMessage(LogLevel::Error, "recv", logClientId, text);
        return {ConnectionStatus::NoTimeLeft, text, -1};
    }
    framing::ReceiveBuffer& buffer = toolSide.received;
    // A frame that arrived together with the previous reply is already complete here and
    // must not wait for further bytes that may never come.
    if (auto reply = takeReply(buffer)) {
        return *std::move(reply);
    }
    for (;;) {
        if (!setRecvTimeout(toolSide.socket, static_cast<std::uint32_t>(remaining)).ok()) {
            const char* text = "[KOBU1081]: Cannot set socket recv timeout option on client";
            logMessage(LogLevel::Error, "recv", logClientId, text);
            return {ConnectionStatus::Failed, text, -1};
        }
        char chunk[framing::ReadChunkSize];
        const std::int64_t received = platform::receiveBytes(toolSide.socket, chunk, sizeof chunk);
        if (received > 0) {
            buffer.append(chunk, static_cast<std::size_t>(received));
            if (auto reply = takeReply(buffer)) {
                return *std::move(reply);
            }
            remaining = remainingTime();
            if (remaining < 1) {
                const char* text =
                    "[KOBU1082]: The connection timed out while waiting for a message from KOBU Daemon";
                logMessage(LogLevel::Error, "recv", logClientId, text);
                return {ConnectionStatus::ReplyTimeout, text, -1};
            }
            continue;
        }
        if (received == 0) {
            logMessage(LogLevel::Error, "recv", logClientId, ClosedByDaemonText);
            return {ConnectionStatus::Failed, ClosedByDaemonText, -1};
        }
        const int error = platform::lastSocketError();
        if (error == platform::SocketError::Interrupted) {
            // A signal cut the wait short; wait on for the time that is left.
            remaining = remainingTime();
            if (remaining >= 1) {
                continue;
            }
        }
        return clientRecvFailure(error);
    }
}

ConnectionResult TcpConnection::clientRecvFailure(int socketError) {
    // An aborted connection arrives as a reset on this system, where Windows may report it
    // as aborted; both mean the daemon ended the connection.
    if (socketError == platform::SocketError::ConnectionAborted ||
        socketError == platform::SocketError::ConnectionReset) {
        logMessage(LogLevel::Info, "recv", logClientId, ClosedByDaemonText, lastSocketErrorText());
        return {ConnectionStatus::Closed, ClosedByDaemonText, -1};
    }
    if (socketError == platform::SocketError::TimedOut || socketError == platform::SocketError::WouldBlock ||
        socketError == platform::SocketError::Interrupted) {
        const char* text = "[KOBU1084]: The connection timed out while waiting for a message from KOBU Daemon";
        logMessage(LogLevel::Error, "recv", logClientId, text);
        return {ConnectionStatus::SocketTimeout, text, -1};
    }
    const char* text = "[KOBU1085]: An error occurred in communication with the KOBU Daemon";
    logMessage(LogLevel::Error, "recv", logClientId, text, lastSocketErrorText());
    return {ConnectionStatus::Failed, text, -1};
}

}  // namespace kobu
