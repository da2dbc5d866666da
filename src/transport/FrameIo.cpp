// Writing frames to sockets and cutting received bytes into messages, with the log
// lines of both.

#include "logging/Logger.h"
#include "transport/ClientConnection.h"
#include "transport/TcpConnection.h"
#include "util/Environment.h"

#include <algorithm>
#include <chrono>

namespace kobu {

namespace {

constexpr const char* SendErrorText = "[KOBU2074]: Error sending data";

ConnectionResult sendFailure() { return {ConnectionStatus::Failed, SendErrorText, -1}; }

}  // namespace

ConnectionResult TcpConnection::refuseOversizedMessage(std::size_t size) {
    logMessage(LogLevel::Error, "sendWithLengthPrefix", logClientId, SendErrorText, ":", "message of", size,
               "bytes exceeds the limit of", framing::MaxMessageLength, "bytes");
    return sendFailure();
}

ConnectionResult TcpConnection::sendWithLengthPrefix(platform::Socket socket, const std::string& message) {
    if (!framing::fitsFrame(message.size())) {
        return refuseOversizedMessage(message.size());
    }
    const std::string& frame = framing::buildFrame(message);
    if (logEnabled(LogLevel::Debug)) {
        logMessage(LogLevel::Debug, "sendWithLengthPrefix", logClientId, "Send to fd", socket, "from",
                   localAddressOf(socket));
    }
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const std::int64_t written = platform::sendBytes(socket, frame.data() + sent, frame.size() - sent);
        if (written < 0) {
            if (platform::lastSocketError() == platform::SocketError::Interrupted) {
                continue;
            }
            logMessage(LogLevel::Error, "sendWithLengthPrefix", logClientId, SendErrorText, ":",
                       lastSocketErrorText());
            return sendFailure();
        }
        sent += static_cast<std::size_t>(written);
    }
    return {ConnectionStatus::Ok, "", static_cast<std::int64_t>(sent)};
}

// The daemon's sockets are non-blocking: a full send buffer is waited out rather than
// treated as the end of the reply, because giving up halfway would leave the client a cut
// frame followed by whatever comes next. Each send runs under the connection's lock, so
// the event loop cannot close the socket (and the system hand its number to a new
// client) in the middle of one; the wait for the socket to drain runs without it.
ConnectionResult TcpConnection::sendToClient(ClientConnection& client, const std::string& reply) {
    using Clock = std::chrono::steady_clock;
    if (!framing::fitsFrame(reply.size())) {
        return refuseOversizedMessage(reply.size());
    }
    const std::string& frame = framing::buildFrame(reply);
    const auto deadline = Clock::now() + std::chrono::milliseconds(ReplySendLimitMilliseconds);
    bool debugLineWritten = false;
    std::size_t sent = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(client.lock);
            if (client.closed) {
                logMessage(LogLevel::Error, "sendWithLengthPrefix", logClientId, SendErrorText, ":",
                           "client connection", client.serial, "on fd", client.socket,
                           "was closed before the reply");
                return sendFailure();
            }
            if (!debugLineWritten && logEnabled(LogLevel::Debug)) {
                logMessage(LogLevel::Debug, "sendWithLengthPrefix", logClientId, "Send to fd", client.socket, "from",
                           localAddressOf(client.socket));
                debugLineWritten = true;
            }
            bool wouldBlock = false;
            while (sent < frame.size() && !wouldBlock) {
                const std::int64_t written =
                    platform::sendBytes(client.socket, frame.data() + sent, frame.size() - sent);
                if (written >= 0) {
                    sent += static_cast<std::size_t>(written);
                    continue;
                }
                const int error = platform::lastSocketError();
                if (error == platform::SocketError::WouldBlock) {
                    wouldBlock = true;
                } else if (error != platform::SocketError::Interrupted) {
                    logMessage(LogLevel::Error, "sendWithLengthPrefix", logClientId, SendErrorText, ":",
                               lastSocketErrorText());
                    if (sent > 0) {
                        platform::shutdownBoth(client.socket);
                    }
                    return sendFailure();
                }
            }
            if (!wouldBlock) {
                return {ConnectionStatus::Ok, "", static_cast<std::int64_t>(sent)};
            }
            if (Clock::now() >= deadline) {
                logMessage(LogLevel::Error, "sendWithLengthPrefix", logClientId, SendErrorText, ":",
                           lastSocketErrorText());
                logMessage(LogLevel::Debug, "sendWithLengthPrefix", logClientId, "Reply to fd", client.socket,
                           "not finished within", ReplySendLimitMilliseconds, "ms after", sent, "of", frame.size(),
                           "bytes; connection shut down");
                platform::shutdownBoth(client.socket);
                return sendFailure();
            }
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        platform::waitWritable(client.socket, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
    }
}

framing::FrameStatus TcpConnection::extractCompleteMessage(framing::ReceiveBuffer& buffer, std::string& message,
                                                           std::string& errorText) {
    std::uint32_t declaredLength = 0;
    const framing::FrameStatus status = framing::takeFrame(buffer, message, declaredLength);
    if (status == framing::FrameStatus::EmptySkipped || status == framing::FrameStatus::Oversized) {
        errorText = "[KOBU2079]: Invalid message length: " + std::to_string(declaredLength);
        logMessage(LogLevel::Error, "extractCompleteMessage", logClientId, errorText);
    }
    return status;
}

framing::FrameStatus TcpConnection::takeBufferedMessage(framing::ReceiveBuffer& buffer, std::string& message,
                                                        std::string& errorText) {
    framing::FrameStatus status = framing::FrameStatus::EmptySkipped;
    while (status == framing::FrameStatus::EmptySkipped) {
        status = extractCompleteMessage(buffer, message, errorText);
    }
    return status;
}

}  // namespace kobu
