// The daemon's event loop (its own thread) and the lifetime loop's side of the message
// queue: daemonRecv and daemonSend.

#include "logging/Logger.h"
#include "transport/ClientConnection.h"
#include "transport/TcpConnection.h"
#include "util/Environment.h"

#include <chrono>

namespace kobu {

namespace {

constexpr int PollTimeoutMilliseconds = 1000;
constexpr auto MessageWait = std::chrono::seconds(12);
constexpr std::int16_t PollFailureEvents = platform::PollErr | platform::PollHup | platform::PollNval;

struct PollEventDescription {
    const char* name;
    bool isError;
};

// Hang-up first: a peer that vanished reports it together with an error.
PollEventDescription describePollEvent(std::int16_t events) {
    if (events & platform::PollHup) {
        return {"POLLHUP", false};
    }
    if (events & platform::PollErr) {
        return {"POLLERR", true};
    }
    return {"POLLNVAL", false};
}

}  // namespace

void TcpConnection::serverEventLoop() {
    logEntry("serverEventLoop");
    logMessage(LogLevel::Debug, "serverEventLoop", -1,
               "TcpConnection::serverEventLoop: Starting KOBU Daemon TCP event loop");
    while (running.load()) {
        const int ready = platform::pollSockets(pollFds.data(), pollFds.size(), PollTimeoutMilliseconds);
        if (!running.load()) {
            break;
        }
        if (ready < 0) {
            if (platform::lastSocketError() == platform::SocketError::Interrupted) {
                continue;  // a signal, not a broken poll set
            }
            logMessage(LogLevel::Error, "serverEventLoop", -1, "[KOBU2099]: Poll failed:", lastSocketErrorText());
            break;
        }
        // Entries are added during the walk: address them by index and read the size
        // again at every step. Dropped clients leave a gap that is closed once the walk
        // is over, so a wave of disconnects costs one pass over the set, not one each.
        for (std::size_t index = 0; index < pollFds.size();) {
            const std::int16_t events = pollFds[index].returnedEvents;
            if (events == 0) {
                ++index;
                continue;
            }
            pollFds[index].returnedEvents = 0;
            index = (index == 0 && listenerPolled) ? handleListenerEvents(events) : handleClientEvents(index, events);
        }
        removeDroppedEntries();
    }
    logMessage(LogLevel::Debug, "serverEventLoop", -1,
               "TcpConnection::serverEventLoop: Exiting KOBU Daemon TCP event loop");
}

std::size_t TcpConnection::handleListenerEvents(std::int16_t events) {
    if (events & platform::PollIn) {
        // Drains the whole backlog in one wake-up; ends with "No pending client connection".
        while (running.load() && acceptNewConnection().ok()) {
        }
    }
    if (events & PollFailureEvents) {
        stopListeningAfterError(events);
        return 0;  // the first client now sits at index 0
    }
    return 1;
}

// Closing the listener but keeping the loop serves the clients already connected; the
// entry leaves the poll set so a dead listener cannot wake the loop again and again.
void TcpConnection::stopListeningAfterError(std::int16_t events) {
    const PollEventDescription event = describePollEvent(events);
    logMessage(LogLevel::Error, "serverEventLoop", -1, "TcpConnection::serverEventLoop: Poll event", event.name,
               "on listening fd", pollFds[0].socket, ",",
               event.isError ? lastSocketErrorText() : std::string("the listening socket failed"),
               "- KOBU Daemon accepts no new clients");
    std::lock_guard<std::mutex> guard(clientsMutex);
    closeServerSocket();
    pollFds.erase(pollFds.begin());
    pollConnections.erase(pollConnections.begin());
    listenerPolled = false;
}

std::size_t TcpConnection::handleClientEvents(std::size_t index, std::int16_t events) {
    if ((events & platform::PollIn) && !readFromClient(index)) {
        return index + 1;  // dropped
    }
    if (events & PollFailureEvents) {
        const PollEventDescription event = describePollEvent(events);
        const char* text = (events & platform::PollHup) ? "connection was disconnected or aborted by client"
                                                        : "invalid socket was used by client";
        logMessage(event.isError ? LogLevel::Error : LogLevel::Debug, "serverEventLoop", -1,
                   "TcpConnection::serverEventLoop: Poll event", event.name, "on fd", pollFds[index].socket, ",",
                   event.isError ? lastSocketErrorText() : std::string(text));
        dropClient(index);
    }
    return index + 1;
}

bool TcpConnection::readFromClient(std::size_t index) {
    const platform::Socket socket = pollFds[index].socket;
    char chunk[framing::ReadChunkSize];
    const std::int64_t received = platform::receiveBytes(socket, chunk, sizeof chunk);
    switch (framing::classifyReceive(received, received < 0 ? platform::lastSocketError() : 0)) {
    case framing::ReceiveOutcome::Transient:
        return true;
    case framing::ReceiveOutcome::PeerClosed:
        logMessage(LogLevel::Debug, "serverEventLoop", -1, "TcpConnection::serverEventLoop: Client fd", socket,
                   "disconnected");
        dropClient(index);
        return false;
    case framing::ReceiveOutcome::Failed:
        logMessage(LogLevel::Error, "serverEventLoop", -1, "[KOBU2100]: Error receiving data from", socket, ":",
                   lastSocketErrorText());
        dropClient(index);
        return false;
    case framing::ReceiveOutcome::Data:
        break;
    }
    framing::ReceiveBuffer& buffer = recvBuffers[socket];
    buffer.append(chunk, static_cast<std::size_t>(received));
    std::string message;
    std::string errorText;
    for (;;) {
        const framing::FrameStatus status = takeBufferedMessage(buffer, message, errorText);
        if (status == framing::FrameStatus::Complete) {
            queueMessage(std::move(message), pollConnections[index]);
            message = std::string();
            continue;
        }
        if (status == framing::FrameStatus::Oversized) {
            // The rest of the stream cannot be framed again: the client has to go.
            dropClient(index);
            return false;
        }
        break;
    }
    buffer.compact();
    return true;
}

void TcpConnection::queueMessage(std::string&& message, const std::shared_ptr<ClientConnection>& client) {
    {
        std::lock_guard<std::mutex> guard(queueMutex);
        messageQueue.push_back({std::move(message), client});
    }
    queueCondition.notify_one();
}

void TcpConnection::dropClient(std::size_t index) {
    std::lock_guard<std::mutex> guard(clientsMutex);
    const platform::Socket socket = pollFds[index].socket;
    closeClientConnection(*pollConnections[index]);
    // Left as a gap that poll ignores until removeDroppedEntries closes it.
    pollFds[index] = {platform::InvalidSocket, 0, 0};
    pollConnections[index].reset();
    clientAddresses.erase(socket);
    recvBuffers.erase(socket);
    droppedEntries = true;
}

void TcpConnection::removeDroppedEntries() {
    if (!droppedEntries) {
        return;
    }
    std::lock_guard<std::mutex> guard(clientsMutex);
    std::size_t kept = 0;
    for (std::size_t index = 0; index < pollFds.size(); ++index) {
        if (pollFds[index].socket == platform::InvalidSocket) {
            continue;
        }
        if (kept != index) {
            pollFds[kept] = pollFds[index];
            pollConnections[kept] = std::move(pollConnections[index]);
        }
        ++kept;
    }
    pollFds.resize(kept);
    pollConnections.resize(kept);
    droppedEntries = false;
}

ConnectionResult TcpConnection::daemonRecv(const void*& clientHandle) {
    logEntry("daemonRecv");
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto deadline = now > Clock::time_point::max() - MessageWait ? Clock::time_point::max() : now + MessageWait;
    std::unique_lock<std::mutex> lock(queueMutex);
    bool woken = false;
    for (;;) {
        woken = queueCondition.wait_until(lock, deadline, [this] {
            return !messageQueue.empty() || !postedReplies.empty() || !running.load();
        });
        if (postedReplies.empty()) {
            break;
        }
        sendPostedReplies(lock);
    }
    if (!woken) {
        return {ConnectionStatus::WaitTimeout,
                "[KOBU2093]: Time out in KOBU Daemon while waiting for message from client", -1};
    }
    if (messageQueue.empty()) {
        return {ConnectionStatus::Closed, "[KOBU2094]: KOBU Daemon is shutting down", -1};
    }
    QueuedMessage next = std::move(messageQueue.front());
    messageQueue.pop_front();
    lock.unlock();
    clientHandle = new ClientHandle{std::move(next.client)};
    const auto length = static_cast<std::int64_t>(next.message.size());
    return {ConnectionStatus::Ok, std::move(next.message), length};
}

void TcpConnection::sendPostedReplies(std::unique_lock<std::mutex>& lock) {
    std::deque<PostedReply> replies;
    replies.swap(postedReplies);
    lock.unlock();
    for (PostedReply& posted : replies) {
        const auto* handle = static_cast<const ClientHandle*>(posted.clientHandle);
        bool gone = handle == nullptr || handle->client == nullptr;
        if (!gone) {
            std::lock_guard<std::mutex> guard(handle->client->lock);
            gone = handle->client->closed;
        }
        if (gone) {
            logMessage(LogLevel::Debug, "daemonRecv", -1, "Deferred reply dropped: connection",
                       connectionSerialOf(handle), "has gone");
            releaseClientHandle(handle);
            continue;
        }
        daemonSend(posted.reply, handle);
    }
    lock.lock();
}

void TcpConnection::daemonPostReply(std::string reply, const void* clientHandle) {
    logEntry("daemonPostReply");
    {
        std::lock_guard<std::mutex> guard(queueMutex);
        postedReplies.push_back({std::move(reply), clientHandle});
    }
    queueCondition.notify_all();
}

std::uint64_t TcpConnection::connectionSerialOf(const void* clientHandle) {
    const auto* handle = static_cast<const ClientHandle*>(clientHandle);
    return handle != nullptr && handle->client != nullptr ? handle->client->serial : 0;
}

ConnectionResult TcpConnection::daemonSend(const std::string& reply, const void* clientHandle) {
    logEntry("daemonSend");
    // The handle is released on every path: one handle serves one reply.
    const std::unique_ptr<const ClientHandle> handle(static_cast<const ClientHandle*>(clientHandle));
    if (handle == nullptr || handle->client == nullptr || handle->client->socket == platform::InvalidSocket) {
        logMessage(LogLevel::Error, "daemonSend", -1, "[KOBU2092]: Invalid destination socket");
        return {ConnectionStatus::Failed, "[KOBU2092]", -1};
    }
    return sendToClient(*handle->client, reply);
}

void TcpConnection::releaseClientHandle(const void* clientHandle) {
    delete static_cast<const ClientHandle*>(clientHandle);
}

}  // namespace kobu
