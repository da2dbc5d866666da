/*
 * Wraps platform socket calls and frame extraction with the daemon's error codes and log lines. A
 * failed platform call gives a Failed result carrying its code. Frame extraction leaves the
 * cutting to framing::takeFrame and only adds error text and a log line for refused lengths.
 */
#include "transport/SocketSetup.h"

#include "logging/Logger.h"
#include "util/Environment.h"

namespace kobu::sockets {

ConnectionResult setSocketOptions(platform::Socket socket, std::int64_t logClientId) {
    logEntry("setSocketOptions", logClientId);
    if (!platform::setNoDelay(socket)) {
        logMessage(LogLevel::Error, "setSocketOptions", logClientId, "[KOBU2070]:", "Failed to set TCP_NODELAY:",
                   lastSocketErrorText());
        return {ConnectionStatus::Failed, "[KOBU2070]:", -1};
    }
    return {ConnectionStatus::Ok, "", -1};
}

ConnectionResult setNonBlocking(platform::Socket socket) {
    logEntry("setNonBlocking");
    if (!platform::setNonBlocking(socket)) {
        logMessage(LogLevel::Error, "setNonBlocking", -1, "[KOBU2072]:", "fcntl F_GETFL failed:",
                   lastSocketErrorText());
        return {ConnectionStatus::Failed, "[KOBU2072]:", -1};
    }
    return {ConnectionStatus::Ok, "", -1};
}

framing::FrameStatus extractCompleteMessage(framing::ReceiveBuffer& buffer, std::string& message,
                                            std::string& errorText, std::int64_t logClientId, LineLimit* lineLimit) {
    std::uint32_t declaredLength = 0;
    const framing::FrameStatus status = framing::takeFrame(buffer, message, declaredLength);
    // Both empty and oversized frames set errorText and may be logged.
    if (status == framing::FrameStatus::EmptySkipped || status == framing::FrameStatus::Oversized) {
        errorText = "[KOBU2079]: Invalid message length: " + std::to_string(declaredLength);
        // admit is only consulted when error logging is on; with no limit given, every refused
        // length is logged.
        if (logEnabled(LogLevel::Error) &&
            (lineLimit == nullptr ||
             lineLimit->admit("[KOBU2079]", LogLevel::Error, "extractCompleteMessage", std::chrono::steady_clock::now()))) {
            logMessage(LogLevel::Error, "extractCompleteMessage", logClientId, errorText);
        }
    }
    return status;
}

framing::FrameStatus takeBufferedMessage(framing::ReceiveBuffer& buffer, std::string& message,
                                         std::string& errorText, std::int64_t logClientId, LineLimit* lineLimit) {
    framing::FrameStatus status = framing::FrameStatus::EmptySkipped;
    // Each empty frame is logged on its own pass, and errorText is never cleared, so a Complete
    // result after a skipped empty frame still carries that frame's error text.
    while (status == framing::FrameStatus::EmptySkipped) {
        status = extractCompleteMessage(buffer, message, errorText, logClientId, lineLimit);
    }
    return status;
}

}  // namespace kobu::sockets
