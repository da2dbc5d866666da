// Writing frames to sockets and cutting received bytes into messages, with the log
// lines of both.

#include "logging/Logger.h"
#include "transport/ClientConnection.h"
#include "transport/TcpConnection.h"
#include "util/Environment.h"


namespace kobu {

namespace {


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
        const framing::SendStep step = framing::sendOnce(socket, frame.data() + sent, frame.size() - sent);
        if (step.outcome != framing::SendOutcome::Sent) {
            logMessage(LogLevel::Error, "sendWithLengthPrefix", logClientId, SendErrorText, ":",
                       lastSocketErrorText());
            return sendFailure();
        }
        sent += step.sent;
    }
    return {ConnectionStatus::Ok, "", static_cast<std::int64_t>(sent)};
}

framing::FrameStatus TcpConnection::extractCompleteMessage(framing::ReceiveBuffer& buffer, std::string& message,
                                                           std::string& errorText, LineLimit* lineLimit) {
    std::uint32_t declaredLength = 0;
    const framing::FrameStatus status = framing::takeFrame(buffer, message, declaredLength);
    if (status == framing::FrameStatus::EmptySkipped || status == framing::FrameStatus::Oversized) {
        errorText = "[KOBU2079]: Invalid message length: " + std::to_string(declaredLength);
        if (logEnabled(LogLevel::Error) &&
            (lineLimit == nullptr ||
             lineLimit->admit("[KOBU2079]", LogLevel::Error, "extractCompleteMessage", SteadyClock::now()))) {
            logMessage(LogLevel::Error, "extractCompleteMessage", logClientId, errorText);
        }
    }
    return status;
}

framing::FrameStatus TcpConnection::takeBufferedMessage(framing::ReceiveBuffer& buffer, std::string& message,
                                                        std::string& errorText, LineLimit* lineLimit) {
    framing::FrameStatus status = framing::FrameStatus::EmptySkipped;
    while (status == framing::FrameStatus::EmptySkipped) {
        status = extractCompleteMessage(buffer, message, errorText, lineLimit);
    }
    return status;
}

}  // namespace kobu
