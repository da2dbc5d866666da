#include "transport/ToolConnection.h"

#include "platform/PeerCheck.h"

#include <chrono>

namespace kobu {

namespace {

const char* const TimedOutText = "The connection timed out while waiting for a message from KOBU Daemon";

std::string socketErrorSuffix() {
    const std::string text = platform::lastSocketErrorMessage();
    return text.empty() ? std::string() : ": " + text;
}

}  // namespace

ToolConnection::ToolConnection(ToolObserver* observer) : observer_(observer) {}

ToolConnection::~ToolConnection() { close(); }

void ToolConnection::note(NoteLevel level, const char* function, const std::string& text) {
    if (noting(level)) {
        observer_->note(level, function, text);
    }
}

ConnectionResult ToolConnection::fail(ConnectionStatus status, NoteLevel level, const char* function,
                                      std::string text) {
    note(level, function, text);
    return {status, std::move(text), -1};
}

// A closed socket's number may be handed out again at once; it must not stay here, where
// a later send or receive would use it.
void ToolConnection::close() {
    if (socket_ != platform::InvalidSocket) {
        platform::closeSocket(socket_);
    }
    socket_ = platform::InvalidSocket;
    received_ = framing::ReceiveBuffer();
}

ConnectionResult ToolConnection::connect(std::uint16_t port, bool checkOwner, std::int32_t timeoutMilliseconds) {
    close();  // a second connect replaces the connection instead of leaking it
    if (!socketLibrary_.started()) {
        return fail(ConnectionStatus::Failed, NoteLevel::Error, "init",
                    "[KOBU1075]: Cannot create client socket: the socket library did not start" +
                        socketErrorSuffix());
    }
    socket_ = platform::createTcpSocket();
    if (socket_ == platform::InvalidSocket) {
        return fail(ConnectionStatus::Failed, NoteLevel::Error, "init",
                    "[KOBU1075]: Cannot create client socket" + socketErrorSuffix());
    }
    if (!platform::setNoDelay(socket_)) {
        const std::string text = "[KOBU1076]: Failed to set socket options" + socketErrorSuffix();
        close();
        return fail(ConnectionStatus::Failed, NoteLevel::Error, "init", text);
    }
    const bool connected = timeoutMilliseconds > 0
                               ? platform::connectIpv4Within(socket_, "127.0.0.1", port, timeoutMilliseconds)
                               : platform::connectIpv4(socket_, "127.0.0.1", port);
    if (!connected) {
        close();
        if (platform::lastSocketError() == platform::SocketError::TimedOut) {
            return fail(ConnectionStatus::SocketTimeout, NoteLevel::Error, "init", ConnectTimedOutText);
        }
        return {ConnectionStatus::ConnectFailed, "", -1};  // no daemon running: the normal case, not noted
    }
    if (checkOwner) {
        if (auto refused = refuseListenerOfAnotherUser()) {
            close();
            return *std::move(refused);
        }
    }
    if (!platform::setReceiveTimeout(socket_, ConnectReceiveTimeoutMilliseconds)) {
        const std::string text = "[KOBU1077]: Cannot set socket recv timeout option" + socketErrorSuffix();
        close();
        return fail(ConnectionStatus::Failed, NoteLevel::Error, "init", text);
    }
    if (noting(NoteLevel::Debug)) {
        std::string local;
        note(NoteLevel::Debug, "init",
             platform::localAddressText(socket_, local) ? "Connected to KOBU Daemon via: " + local
                                                        : "Connected to KOBU Daemon");
    }
    return {ConnectionStatus::Ok, "Connected to KOBU Daemon", -1};
}

// A program of another account that took the port first would otherwise receive the
// tool's messages; nothing is sent to it, nor to a listener whose owner cannot be found.
// A connection reset before the question could be asked (a daemon closing its listener
// while another starts) says nothing about who listens: it is a failed connect, which
// the tool retries like any other.
std::optional<ConnectionResult> ToolConnection::refuseListenerOfAnotherUser() {
    const platform::PeerOwnerResult owner = platform::peerSocketOwner(socket_);
    if (owner.owner == platform::PeerOwner::NotConnected) {
        note(NoteLevel::Debug, "init", "Connection reset before use: " + owner.errorText);
        return ConnectionResult{ConnectionStatus::ConnectFailed, "", -1};
    }
    // The daemon may not have accepted the connection yet, so no process holds its socket;
    // the account the system names for it is then the listening socket's, the one asked about.
    const platform::PeerOwner ownerKind =
        owner.owner == platform::PeerOwner::NoOwner ? owner.namedOwner : owner.owner;
    if (ownerKind == platform::PeerOwner::OtherUser) {
        return fail(ConnectionStatus::Failed, NoteLevel::Error, "init",
                    "[KOBU1300]: The program listening on the KOBU Daemon port belongs to another user, uid: " +
                        owner.ownerId);
    }
    if (ownerKind == platform::PeerOwner::LookupFailed) {
        return fail(ConnectionStatus::Failed, NoteLevel::Error, "init",
                    "[KOBU1301]: Cannot find the user of the program listening on the KOBU Daemon port: " +
                        owner.errorText);
    }
    return std::nullopt;
}

ConnectionResult ToolConnection::send(const std::string& message, std::int32_t timeoutMilliseconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    if (!isOpen()) {
        return fail(ConnectionStatus::Failed, NoteLevel::Error, "send", "[KOBU1078]: Client socket not initialized");
    }
    if (!framing::fitsFrame(message.size())) {
        note(NoteLevel::Error, "sendWithLengthPrefix",
             std::string(SendErrorText) + " : message of " + std::to_string(message.size()) +
                 " bytes exceeds the limit of " + std::to_string(framing::MaxMessageLength) + " bytes");
        return {ConnectionStatus::Failed, SendErrorText, -1};
    }
    const std::string& frame = framing::buildFrame(message);
    std::size_t sent = 0;
    while (sent < frame.size()) {
        if (timeoutMilliseconds > 0) {
            // Re-armed with the time left, as receive does: a peer that never reads would
            // otherwise hold the sender without end.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left < 1 || !platform::setSendTimeout(socket_, static_cast<std::uint32_t>(left))) {
                return fail(ConnectionStatus::SocketTimeout, NoteLevel::Error, "sendWithLengthPrefix",
                            SendTimedOutText);
            }
        }
        const framing::SendStep step = framing::sendOnce(socket_, frame.data() + sent, frame.size() - sent);
        if (step.outcome == framing::SendOutcome::WouldBlock && timeoutMilliseconds > 0) {
            return fail(ConnectionStatus::SocketTimeout, NoteLevel::Error, "sendWithLengthPrefix", SendTimedOutText);
        }
        if (step.outcome != framing::SendOutcome::Sent) {
            note(NoteLevel::Error, "sendWithLengthPrefix",
                 std::string(SendErrorText) + " : " + platform::lastSocketErrorMessage());
            return {ConnectionStatus::Failed, SendErrorText, -1};
        }
        sent += step.sent;
    }
    return {ConnectionStatus::Ok, "", static_cast<std::int64_t>(sent)};
}

// Empty frames carry nothing and are skipped; a declared length above the bound leaves a
// stream that cannot be framed again, so the buffer is given up with it.
std::optional<ConnectionResult> ToolConnection::takeReply() {
    std::string message;
    std::uint32_t declaredLength = 0;
    framing::FrameStatus status = framing::FrameStatus::EmptySkipped;
    while (status == framing::FrameStatus::EmptySkipped) {
        status = framing::takeFrame(received_, message, declaredLength);
        if (status == framing::FrameStatus::EmptySkipped || status == framing::FrameStatus::Oversized) {
            note(NoteLevel::Error, "extractCompleteMessage",
                 "[KOBU2079]: Invalid message length: " + std::to_string(declaredLength));
        }
    }
    if (status == framing::FrameStatus::Oversized) {
        received_.clear();
        return ConnectionResult{ConnectionStatus::Failed,
                                "[KOBU2079]: Invalid message length: " + std::to_string(declaredLength), -1};
    }
    received_.compact();
    if (status != framing::FrameStatus::Complete) {
        return std::nullopt;
    }
    const auto length = static_cast<std::int64_t>(message.size());
    return ConnectionResult{ConnectionStatus::Ok, std::move(message), length};
}

ConnectionResult ToolConnection::receive(std::int32_t timeoutMilliseconds) {
    using Clock = std::chrono::steady_clock;
    if (!isOpen()) {
        return fail(ConnectionStatus::Failed, NoteLevel::Error, "recv", "[KOBU1080]: Client socket not initialized");
    }
    const auto start = Clock::now();
    const auto remainingTime = [&] {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        return static_cast<std::int64_t>(timeoutMilliseconds) - elapsed;
    };
    std::int64_t remaining = timeoutMilliseconds;
    if (remaining < 1) {
        return fail(ConnectionStatus::NoTimeLeft, NoteLevel::Error, "recv", std::string("[KOBU1086]: ") + TimedOutText);
    }
    // A frame that arrived together with the previous reply is already complete here and
    // must not wait for further bytes that may never come.
    if (auto reply = takeReply()) {
        return *std::move(reply);
    }
    for (;;) {
        if (!platform::setReceiveTimeout(socket_, static_cast<std::uint32_t>(remaining))) {
            return fail(ConnectionStatus::Failed, NoteLevel::Error, "recv",
                        "[KOBU1081]: Cannot set socket recv timeout option on client");
        }
        char chunk[framing::ReadChunkSize];
        const std::int64_t received = platform::receiveBytes(socket_, chunk, sizeof chunk);
        if (received > 0) {
            received_.append(chunk, static_cast<std::size_t>(received));
            if (auto reply = takeReply()) {
                return *std::move(reply);
            }
            remaining = remainingTime();
            if (remaining < 1) {
                return fail(ConnectionStatus::ReplyTimeout, NoteLevel::Error, "recv",
                            std::string("[KOBU1082]: ") + TimedOutText);
            }
            continue;
        }
        if (received == 0) {
            return fail(ConnectionStatus::Failed, NoteLevel::Error, "recv", ClosedByDaemonText);
        }
        const int error = platform::lastSocketError();
        if (error == platform::SocketError::Interrupted) {
            // A signal cut the wait short; wait on for the time that is left.
            remaining = remainingTime();
            if (remaining >= 1) {
                continue;
            }
        }
        return receiveFailure(error);
    }
}

std::optional<ConnectionResult> ToolConnection::takeArrived() {
    if (!isOpen()) {
        return fail(ConnectionStatus::Failed, NoteLevel::Error, "recv", "[KOBU1080]: Client socket not initialized");
    }
    for (;;) {
        if (auto reply = takeReply()) {
            return reply;
        }
        platform::PollEntry entry{socket_, platform::PollIn, 0};
        if (platform::pollSockets(&entry, 1, 0) <= 0) {
            return std::nullopt;
        }
        // Readable: a read returns at once, with bytes, the end of the stream, or an error.
        char chunk[framing::ReadChunkSize];
        const std::int64_t received = platform::receiveBytes(socket_, chunk, sizeof chunk);
        if (received == 0) {
            return fail(ConnectionStatus::Failed, NoteLevel::Error, "recv", ClosedByDaemonText);
        }
        if (received < 0) {
            return receiveFailure(platform::lastSocketError());
        }
        received_.append(chunk, static_cast<std::size_t>(received));
    }
}

ConnectionResult ToolConnection::receiveFailure(int socketError) {
    // An aborted connection arrives as a reset on POSIX systems, where Windows may report
    // it as aborted; both mean the daemon ended the connection.
    if (socketError == platform::SocketError::ConnectionAborted ||
        socketError == platform::SocketError::ConnectionReset) {
        note(NoteLevel::Info, "recv", std::string(ClosedByDaemonText) + " " + platform::lastSocketErrorMessage());
        return {ConnectionStatus::Closed, ClosedByDaemonText, -1};
    }
    if (socketError == platform::SocketError::TimedOut || socketError == platform::SocketError::WouldBlock ||
        socketError == platform::SocketError::Interrupted) {
        return fail(ConnectionStatus::SocketTimeout, NoteLevel::Error, "recv",
                    std::string("[KOBU1084]: ") + TimedOutText);
    }
    const std::string text = "[KOBU1085]: An error occurred in communication with the KOBU Daemon";
    note(NoteLevel::Error, "recv", text + " " + platform::lastSocketErrorMessage());
    return {ConnectionStatus::Failed, text, -1};
}

}  // namespace kobu
