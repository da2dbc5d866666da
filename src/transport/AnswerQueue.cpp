// The answering thread's side of the daemon transport: taking messages in fair turns,
// queueing replies in the connections' output buffers and writing them in batches.

#include "logging/Logger.h"
#include "transport/ClientConnection.h"
#include "transport/TcpConnection.h"
#include "util/Environment.h"

#include <algorithm>
#include <optional>
#include <thread>

namespace kobu {

namespace {

constexpr auto MessageWait = std::chrono::seconds(12);
constexpr auto CoalesceDelay = std::chrono::milliseconds(1);

void appendFrame(std::string& output, const std::string& message) {
    framing::appendLengthPrefix(output, static_cast<std::uint32_t>(message.size()));
    output.append(message);
}

}  // namespace

ConnectionResult TcpConnection::daemonRecv(const void*& clientHandle) {
    return daemonRecvFor(clientHandle, MessageWait);
}

void TcpConnection::interruptRecv() {
    {
        std::lock_guard<std::mutex> guard(daemonSide.queueMutex);
        daemonSide.recvInterrupted.store(true);
    }
    daemonSide.queueCondition.notify_all();
}

ConnectionResult TcpConnection::daemonRecvFor(const void*& clientHandle, std::chrono::milliseconds wait) {
    logEntry("daemonRecv");
    daemonSide.answeringThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    // Taken at the first wait, not on entry: most calls find a message waiting, and a
    // clock reading per message is a measurable share of a small message's cost.
    std::optional<SteadyTime> deadline;
    for (;;) {
        // Replies collected while a batch was answered leave before the next batch is
        // taken, and never wait longer than the coalescing delay: a client with one
        // question must not wait for another client's backlog to be worked off.
        if (!daemonSide.pendingWrites.empty() &&
            (daemonSide.arrivalsWaiting.load() || SteadyClock::now() - daemonSide.pendingSince >= CoalesceDelay)) {
            flushPendingWrites();
        }
        if (daemonSide.arrivalsWaiting.load()) {
            std::unique_lock<std::mutex> lock(daemonSide.queueMutex);
            takeArrivals(lock);
        }
        Arrival next;
        if (nextMessage(next)) {
            clientHandle = new ClientHandle{std::move(next.client)};
            const auto length = static_cast<std::int64_t>(next.message.size());
            return {ConnectionStatus::Ok, std::move(next.message), length};
        }
        // Nothing left to answer: whatever replies collected go out before the wait.
        flushPendingWrites();
        if (!deadline) {
            const auto now = SteadyClock::now();
            deadline = now > SteadyTime::max() - wait ? SteadyTime::max() : now + wait;
        }
        std::unique_lock<std::mutex> lock(daemonSide.queueMutex);
        const bool woken = daemonSide.queueCondition.wait_until(lock, *deadline, [this] {
            return !daemonSide.arrivals.empty() || !daemonSide.running.load() || daemonSide.recvInterrupted.load();
        });
        if (!woken || (daemonSide.recvInterrupted.exchange(false) && daemonSide.arrivals.empty())) {
            return {ConnectionStatus::WaitTimeout,
                    "[KOBU2093]: Time out in KOBU Daemon while waiting for message from client", -1};
        }
        if (daemonSide.arrivals.empty()) {
            return {ConnectionStatus::Closed, "[KOBU2094]: KOBU Daemon is shutting down", -1};
        }
        takeArrivals(lock);
    }
}

// Takes everything handed over in one step, then sorts it into the connections' own
// queues outside the lock.
void TcpConnection::takeArrivals(std::unique_lock<std::mutex>& queueLock) {
    assertInAnsweringThread();
    daemonSide.takenArrivals.swap(daemonSide.arrivals);
    daemonSide.arrivalsWaiting.store(false);
    queueLock.unlock();
    for (Arrival& arrival : daemonSide.takenArrivals) {
        ClientConnection& client = *arrival.client;
        client.waiting.push_back(std::move(arrival.message));
        if (!client.inTurnOrder) {
            client.inTurnOrder = true;
            daemonSide.turnOrder.push_back(std::move(arrival.client));
        }
    }
    daemonSide.takenArrivals.clear();
}

bool TcpConnection::nextMessage(Arrival& next) {
    assertInAnsweringThread();
    while (!daemonSide.turnOrder.empty()) {
        ClientPtr client = std::move(daemonSide.turnOrder.front());
        daemonSide.turnOrder.pop_front();
        client->inTurnOrder = false;
        if (client->closed()) {
            discardWaiting(*client);
            continue;
        }
        next.message = std::move(client->waiting.front());
        client->waiting.pop_front();
        daemonSide.waitingMessageCount.fetch_sub(1, std::memory_order_relaxed);
        releaseHeldBytes(*client, queuedMessageCost(next.message));
        if (!client->waiting.empty()) {
            client->inTurnOrder = true;
            daemonSide.turnOrder.push_back(client);
        }
        next.client = std::move(client);
        return true;
    }
    return false;
}

// A dropped client's messages could only earn replies that nobody reads.
void TcpConnection::discardWaiting(ClientConnection& client) {
    const std::size_t count = client.waiting.size();
    std::size_t bytes = 0;
    for (const std::string& message : client.waiting) {
        bytes += queuedMessageCost(message);
    }
    std::deque<std::string>().swap(client.waiting);
    daemonSide.waitingMessageCount.fetch_sub(count, std::memory_order_relaxed);
    client.repliesOwed.fetch_sub(static_cast<std::int64_t>(count));
    releaseHeldBytes(client, bytes);
    logMessage(LogLevel::Debug, "daemonRecv", -1, "TcpConnection::daemonRecv: Discarded", count,
               "unanswered message(s) of closed client connection", client.serial, "on fd", client.socket);
}

// Crossing a lower bound downwards may let the event loop read a paused connection
// again, so it is woken then (and only then). Bytes another budget bounds count against
// the connection's own bound only.
void TcpConnection::releaseHeldBytes(ClientConnection& client, std::size_t bytes, std::size_t budgetedBytes) {
    const std::size_t clientBefore = client.heldBytes.fetch_sub(bytes);
    const std::size_t totalBytes = bytes - budgetedBytes;
    const std::size_t totalBefore = daemonSide.heldBytesTotal.fetch_sub(totalBytes);
    const bool clientCrossed = clientBefore >= ResumeReadingBelow && clientBefore - bytes < ResumeReadingBelow;
    const bool totalCrossed = totalBefore >= TotalResumeBelow && totalBefore - totalBytes < TotalResumeBelow;
    if (clientCrossed || totalCrossed) {
        wakeEventLoop();
    }
}

ConnectionResult TcpConnection::daemonSend(const std::string& reply, const void* clientHandle) {
    logEntry("daemonSend");
    // The handle is released on every path: one handle serves one reply.
    const std::unique_ptr<const ClientHandle> handle(static_cast<const ClientHandle*>(clientHandle));
    if (handle == nullptr || handle->client == nullptr || handle->client->socket == platform::InvalidSocket) {
        logMessage(LogLevel::Error, "daemonSend", -1, "[KOBU2092]: Invalid destination socket");
        return {ConnectionStatus::Failed, "[KOBU2092]", -1};
    }
    return queueReply(handle->client, reply);
}

void TcpConnection::daemonPostReply(std::string reply, const void* clientHandle) {
    daemonPostReply(std::move(reply), clientHandle, BudgetHold());
}

void TcpConnection::daemonPostReply(std::string reply, const void* clientHandle, BudgetHold&& hold) {
    std::unique_ptr<const ClientHandle> handle(static_cast<const ClientHandle*>(clientHandle));
    if (handle == nullptr || handle->client == nullptr) {
        logMessage(LogLevel::Error, "daemonPostReply", -1, "[KOBU2092]: Invalid destination socket");
        return;
    }
    if (!framing::fitsFrame(reply.size())) {
        refuseOversizedMessage(reply.size());
        return;
    }
    const ClientPtr client = handle->client;
    const std::size_t frameSize = framing::LengthPrefixSize + reply.size();
    {
        std::lock_guard<std::mutex> guard(client->lock);
        if (client->closed() || client->broken.load()) {
            logMessage(LogLevel::Debug, "daemonPostReply", logClientId, "Reply to client connection", client->serial,
                       "on fd", client->socket, "dropped: the connection has gone");
            return;
        }
        const std::uint64_t start = client->endPosition();
        appendPostedFrame(*client, std::move(reply));
        const bool budgeted = hold.bytes() > 0;
        if (budgeted) {
            client->budgetedFrames.add(start, client->endPosition(), std::move(hold));
        }
        client->heldBytes.fetch_add(frameSize);
        daemonSide.heldBytesTotal.fetch_add(budgeted ? 0 : frameSize);
        if (!client->writeArmed.load() && writeSome(*client, client->unsentBytes()) && client->unsentBytes() > 0) {
            armWrites(*client);
        }
    }
    // The reply is queued before the handle goes, so that the event loop, looking at the
    // connection after the wake-up, never finds it owed nothing with its reply unwritten.
    handle.reset();
    wakeEventLoopFor(client);
}

// Under the connection's lock. A reply built with room for its length prefix becomes the
// output buffer itself when nothing else is unsent, so a large reply is never copied.
void TcpConnection::appendPostedFrame(ClientConnection& client, std::string reply) {
    if (client.unsentBytes() == 0) {
        client.lastOutputProgress = SteadyClock::now();
        client.queuedAtProgress = ClientConnection::UnknownQueued;
        client.outputBase = client.endPosition();
        client.outputOffset = 0;
        std::string prefix;
        framing::appendLengthPrefix(prefix, static_cast<std::uint32_t>(reply.size()));
        reply.insert(0, prefix);
        client.output.swap(reply);
        return;
    }
    appendFrame(client.output, reply);
}

std::uint64_t TcpConnection::connectionSerialOf(const void* clientHandle) {
    const auto* handle = static_cast<const ClientHandle*>(clientHandle);
    return handle != nullptr && handle->client != nullptr ? handle->client->serial : 0;
}

void TcpConnection::releaseClientHandle(const void* clientHandle) {
    delete static_cast<const ClientHandle*>(clientHandle);
}

void TcpConnection::drainOutput(std::chrono::milliseconds limit) {
    flushPendingWrites();
    const auto deadline = SteadyClock::now() + limit;
    // A dropped connection's writes end when the loop closes it, at the end of its pass.
    const auto drained = [this] { return daemonSide.armedWrites.load() == 0; };
    waitForChange(deadline, drained);
}

void TcpConnection::armWrites(ClientConnection& client) {
    if (!client.writeArmed.exchange(true)) {
        daemonSide.armedWrites.fetch_add(1);
    }
}

bool TcpConnection::disarmWrites(ClientConnection& client) {
    if (!client.writeArmed.exchange(false)) {
        return false;
    }
    daemonSide.armedWrites.fetch_sub(1);
    return true;
}

void TcpConnection::announceChange() {
    if (daemonSide.changeWaiters.load() == 0) {
        return;
    }
    {
        // Taken so that a waiter between its look and its wait cannot miss the change.
        std::lock_guard<std::mutex> guard(daemonSide.changeMutex);
    }
    daemonSide.changed.notify_all();
}

bool TcpConnection::waitForChange(SteadyTime deadline, const std::function<bool()>& done) {
    daemonSide.changeWaiters.fetch_add(1);
    bool held = false;
    {
        std::unique_lock<std::mutex> lock(daemonSide.changeMutex);
        held = daemonSide.changed.wait_until(lock, deadline, done);
    }
    daemonSide.changeWaiters.fetch_sub(1);
    return held;
}

// The reply joins the connection's output buffer. It is written now when nothing else
// waits to be answered (one client asking one thing at a time gets it at once), or once
// the buffer passes the coalescing limit; otherwise it goes out with the next batch.
ConnectionResult TcpConnection::queueReply(const ClientPtr& client, const std::string& reply) {
    if (!framing::fitsFrame(reply.size())) {
        return refuseOversizedMessage(reply.size());
    }
    assertInAnsweringThread();
    const std::size_t frameSize = framing::LengthPrefixSize + reply.size();
    std::size_t unsent = 0;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        if (client->closed() || client->broken.load()) {
            logMessage(LogLevel::Debug, "sendWithLengthPrefix", logClientId, "Reply to client connection",
                       client->serial, "on fd", client->socket, "dropped: the connection has gone");
            return {ConnectionStatus::Failed, SendErrorText, -1};
        }
        if (client->unsentBytes() == 0) {
            client->lastOutputProgress = SteadyClock::now();
            client->queuedAtProgress = ClientConnection::UnknownQueued;
        }
        appendFrame(client->output, reply);
        unsent = client->unsentBytes();
    }
    client->heldBytes.fetch_add(frameSize);
    daemonSide.heldBytesTotal.fetch_add(frameSize);
    if (!client->pendingWrite) {
        client->pendingWrite = true;
        if (daemonSide.pendingWrites.empty()) {
            daemonSide.pendingSince = SteadyClock::now();
        }
        daemonSide.pendingWrites.push_back(client);
    }
    if (!answeringWorkWaiting()) {
        flushPendingWrites();
    } else if (unsent > CoalesceLimit) {
        flushClient(client);
    }
    return {ConnectionStatus::Ok, "", static_cast<std::int64_t>(frameSize)};
}

void TcpConnection::flushPendingWrites() {
    assertInAnsweringThread();
    for (const ClientPtr& client : daemonSide.pendingWrites) {
        if (client->pendingWrite) {
            flushClient(client);
        }
    }
    daemonSide.pendingWrites.clear();
}

// One send per connection; what the socket does not take is left to the event loop.
void TcpConnection::flushClient(const ClientPtr& record) {
    ClientConnection& client = *record;
    client.pendingWrite = false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(client.lock);
        if (client.closed() || client.writeArmed.load() || client.unsentBytes() == 0) {
            return;
        }
        if (logEnabled(LogLevel::Debug)) {
            logMessage(LogLevel::Debug, "sendWithLengthPrefix", logClientId, "Send to fd", client.socket, "from",
                       localAddressOf(client.socket));
        }
        if (!writeSome(client, client.unsentBytes())) {
            wake = true;  // broken: the event loop drops it
        } else if (client.unsentBytes() > 0) {
            armWrites(client);
            wake = true;
        }
    }
    if (wake) {
        wakeEventLoopFor(record);
    }
}

// Under the connection's lock. Sends at most `limit` bytes from the front of the output
// buffer; false when the connection failed (it is then marked broken).
bool TcpConnection::writeSome(ClientConnection& client, std::size_t limit) {
    std::size_t written = 0;
    while (written < limit && client.unsentBytes() > 0) {
        const std::size_t size = std::min(limit - written, client.unsentBytes());
        const std::int64_t sent = platform::sendBytes(client.socket, client.output.data() + client.outputOffset, size);
        if (sent < 0) {
            const int error = platform::lastSocketError();
            if (error == platform::SocketError::Interrupted) {
                continue;
            }
            if (error == platform::SocketError::WouldBlock) {
                break;
            }
            logMessage(LogLevel::Error, "sendWithLengthPrefix", logClientId, SendErrorText, ":",
                       lastSocketErrorText());
            client.broken.store(true);
            return false;
        }
        const auto count = static_cast<std::size_t>(sent);
        client.outputOffset += count;
        written += count;
        client.lastOutputProgress = SteadyClock::now();
        client.queuedAtProgress = ClientConnection::UnknownQueued;
        const std::uint64_t writtenTo = client.writtenPosition();
        releaseHeldBytes(client, count, client.budgetedFrames.written(writtenTo - count, writtenTo));
        if (count < size) {
            break;  // the socket took what it could
        }
    }
    if (client.unsentBytes() == 0) {
        client.dropWrittenFront();
        if (client.output.capacity() > CoalesceLimit) {
            std::string().swap(client.output);
        }
    } else if (client.outputOffset > CoalesceLimit && client.outputOffset * 2 > client.output.size()) {
        // A reader that keeps up only just never empties the buffer; drop the sent front
        // now and then so the buffer holds only what is still owed.
        client.dropWrittenFront();
    }
    return true;
}

}  // namespace kobu
