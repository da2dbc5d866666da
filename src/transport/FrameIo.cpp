// Writing a frame to a blocking socket, and refusing one too large, with their log lines.

#include "logging/Logger.h"
#include "transport/TcpConnection.h"
#include "util/Environment.h"


namespace kobu {

namespace {


// Shared by the size refusal and the send errors: a Failed result carrying SendErrorText and a
// byte count of -1.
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
    // A reference into this thread's reusable frame buffer, so it stays valid only until the next
    // buildFrame call on this thread.
    const std::string& frame = framing::buildFrame(message);
    if (logEnabled(LogLevel::Debug)) {
        logMessage(LogLevel::Debug, "sendWithLengthPrefix", logClientId, "Send to fd", socket, "from",
                   localAddressOf(socket));
    }
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const framing::SendStep step = framing::sendOnce(socket, frame.data() + sent, frame.size() - sent);
        // Any outcome but Sent ends the call, including WouldBlock when the blocking socket's send
        // time-out runs out.
        if (step.outcome != framing::SendOutcome::Sent) {
            logMessage(LogLevel::Error, "sendWithLengthPrefix", logClientId, SendErrorText, ":",
                       lastSocketErrorText());
            return sendFailure();
        }
        // A short send moves the start forward: for a 10-byte message the frame is 14 bytes, and
        // if the first call takes 8, the next sends the last 6 from offset 8.
        sent += step.sent;
    }
    // The count includes the four prefix bytes.
    return {ConnectionStatus::Ok, "", static_cast<std::int64_t>(sent)};
}

}  // namespace kobu
