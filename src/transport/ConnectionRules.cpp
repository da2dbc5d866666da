// The event loop's rules for its connections: when one is paused, given frame budget,
// dropped (finished, a stalled reader, a slow frame, the connection cap) and removed.

#include "logging/Logger.h"
#include "platform/PeerCheck.h"
#include "transport/ClientConnection.h"
#include "transport/LoopKeys.h"
#include "transport/TcpConnection.h"

#include <algorithm>

namespace kobu {

using namespace loopkeys;

namespace {

// How often a half-closed connection that is still owed replies is asked after its tool.
constexpr auto OwnerCheckInterval = std::chrono::seconds(1);

// Bytes of the reserved frame at the front of the buffer that have arrived.
std::size_t frameBytesReceived(const framing::ReceiveBuffer& input, std::size_t declared) {
    return std::min(input.available() - std::min(input.available(), framing::LengthPrefixSize), declared);
}

}  // namespace

bool TcpConnection::updateTotalPause() {
    const std::size_t held = daemonSide.totals.heldBytes.load();
    if (daemonSide.totalPaused ? held >= TotalResumeBelow : held <= TotalPauseAbove) {
        return false;
    }
    daemonSide.totalPaused = !daemonSide.totalPaused;
    logMessage(LogLevel::Debug, "serverEventLoop", -1, "TcpConnection::serverEventLoop:",
               daemonSide.totalPaused ? "pausing all reads, held bytes:" : "resuming reads, held bytes:", held);
    return true;
}

// A connection whose send failed, or whose tool has finished with it: nothing to read,
// nothing owed and nothing unsent, or gone while replies were still owed.
bool TcpConnection::droppedAsFinished(const ClientPtr& client, SteadyTime now) {
    if (client->outbox.broken()) {
        dropClient(client);  // its send failure is logged already
        return true;
    }
    if (client->inputEnded() && client->outbox.repliesOwed() == 0 && !client->outbox.writeArmed() &&
        client->outbox.nothingUnsent()) {
        logMessage(LogLevel::Debug, "serverEventLoop", -1, "TcpConnection::serverEventLoop: Client fd", client->socket,
                   "disconnected");
        dropClient(client);
        return true;
    }
    if (client->inputEnded() && client->outbox.repliesOwed() > 0 && toolHasGone(*client, now)) {
        logMessage(LogLevel::Debug, "serverEventLoop", -1, "TcpConnection::serverEventLoop: Client fd",
                   client->socket, "closed its socket with replies owed; connection dropped");
        dropClient(client);
        return true;
    }
    return false;
}

// Unsent replies that keep the connection from being read, or any while the daemon as a
// whole is at its bound, may wait only so long for the tool to read: waiting longer would
// only hold memory.
bool TcpConnection::droppedAsStalledReader(const ClientPtr& client, SteadyTime now) {
    if (!client->outbox.writeArmed()) {
        return false;
    }
    const Outbox::Stall stall = client->outbox.stall(now);
    const bool stalled = stall.unsent >= ResumeReadingBelow || daemonSide.totalPaused;
    const auto deadline = stall.lastProgress + std::chrono::milliseconds(stalledWriterMilliseconds);
    const std::size_t unsent = stall.unsent;
    if (!stalled) {
        return false;
    }
    if (deadline > now) {
        wakeBy(deadline);
        return false;
    }
    logMessage(LogLevel::Error, "serverEventLoop", -1, "[KOBU2302]: Client fd", client->socket,
               "has not read its replies for", stalledWriterMilliseconds, "ms with", unsent,
               "bytes unsent; connection dropped");
    dropByRule(client);
    return true;
}

void TcpConnection::updateReadPause(ClientConnection& client, SteadyTime now) {
    const std::size_t clientHeld = client.outbox.heldBytes();
    if (client.readPaused ? clientHeld < ResumeReadingBelow : clientHeld > PauseReadingAbove) {
        client.readPaused = !client.readPaused;
        client.lastInput = now;  // a paused frame was our doing, not the client's
    }
}

// A frame that holds budget must keep coming: no byte for too long, or too slow a pace on
// average, and the connection goes. While it is not read its clock starts again.
bool TcpConnection::droppedForSlowFrame(const ClientPtr& client, bool reading, SteadyTime now) {
    if (client->frameReservation == 0) {
        return false;
    }
    if (!reading) {
        restartFrameClock(*client, now);
        return false;
    }
    const auto deadline = client->lastInput + std::chrono::milliseconds(StalledFrameMilliseconds);
    if (deadline <= now) {
        logMessage(LogLevel::Error, "serverEventLoop", -1, "[KOBU2303]: Client fd", client->socket,
                   "sent no byte of its unfinished frame for", StalledFrameMilliseconds, "ms; connection dropped");
        dropByRule(client);
        return true;
    }
    wakeBy(deadline);
    if (frameTooSlow(*client, now)) {
        dropByRule(client);
        return true;
    }
    return false;
}

void TcpConnection::restartFrameClock(ClientConnection& client, SteadyTime now) {
    client.frameClockStart = now;
    client.frameBytesAtClockStart = frameBytesReceived(client.input, client.frameReservation);
}

// A frame that trickles in holds budget that others wait for: once it is old enough to
// judge, it must have kept up the least pace on average, or it goes.
bool TcpConnection::frameTooSlow(ClientConnection& client, SteadyTime now) {
    const std::size_t received =
        frameBytesReceived(client.input, client.frameReservation) - client.frameBytesAtClockStart;
    const auto judgedFrom = client.frameClockStart + std::chrono::milliseconds(StalledFrameMilliseconds);
    // The moment the bytes received so far stop being enough for the pace.
    const auto coveredUntil =
        client.frameClockStart +
        std::chrono::milliseconds(static_cast<std::int64_t>(received * 1000 / MinimumFrameBytesPerSecond));
    const auto checkAt = std::max(judgedFrom, coveredUntil);
    if (checkAt > now) {
        wakeBy(checkAt);
        return false;
    }
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - client.frameClockStart).count();
    logMessage(LogLevel::Error, "serverEventLoop", -1, "[KOBU2303]: Client fd", client.socket, "sent", received,
               "bytes of its unfinished frame in", age, "ms, less than", MinimumFrameBytesPerSecond,
               "bytes a second; connection dropped");
    return true;
}

// A flood of bad frames is told in one line a second; true while a count is still owed.
bool TcpConnection::reportLeftOutLines(ClientConnection& client, SteadyTime now) {
    const std::optional<SteadyTime> due = client.lineLimit.reportDue(now);
    if (due) {
        wakeBy(*due);
    }
    return due.has_value();
}

// An end of stream may be a shutdown of the sending side only, after which the tool still
// reads its replies, or the close of its socket. The system tells them apart: a closed
// socket has no owner any more. Its replies, and the work still running for them, would
// go nowhere.
bool TcpConnection::toolHasGone(ClientConnection& client, SteadyTime now) {
    if (now < client.nextOwnerCheck) {
        return false;
    }
    client.nextOwnerCheck = now + OwnerCheckInterval;
    return platform::peerSocketOwner(client.socket).owner == platform::PeerOwner::NoOwner;
}

// The newcomer is counted already; one connection too many goes, the idle one first.
void TcpConnection::keepWithinCap(const ClientPtr& newcomer, SteadyTime now) {
    newcomer->slot = daemonSide.clients.size() - 1;
    const std::size_t live = daemonSide.clients.size() - daemonSide.droppedThisPass.size();
    if (daemonSide.connectionCap == 0 || live <= daemonSide.connectionCap) {
        return;
    }
    if (const ClientPtr idle = idleLongest(now)) {
        const auto idleMilliseconds =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - idle->lastMessageAt).count();
        logMessage(LogLevel::Info, "acceptNewConnection", -1, "[KOBU2352]: Client fd", idle->socket, "closed after",
                   idleMilliseconds, "ms without a message, to make room for a new connection; at the cap of",
                   daemonSide.connectionCap, "connections");
        evict(idle);
        return;
    }
    logMessage(LogLevel::Info, "acceptNewConnection", -1, "[KOBU2353]: New connection fd", newcomer->socket,
               "closed at once: at the cap of", daemonSide.connectionCap, "connections, none without a message for",
               idleForRoom.count(), "ms");
    dropByRule(newcomer);
}

// Null when no connection has gone long enough without a message while owing and owed
// nothing: closing one that is in the middle of something would break a tool at work.
// Bytes waiting in its socket are a message this pass has not read yet (it may have come
// with the newcomer), so such a connection is not idle either; nor is one the system
// cannot tell about.
TcpConnection::ClientPtr TcpConnection::idleLongest(SteadyTime now) const {
    const auto idleSince = now - idleForRoom;
    ClientPtr idlest;
    for (const ClientPtr& client : daemonSide.clients) {
        const bool idle = !client->closed() && client->lastMessageAt <= idleSince &&
                          client->outbox.repliesOwed() == 0 && client->outbox.heldBytes() == 0 &&
                          !client->outbox.writeArmed() && client->frameReservation == 0 &&
                          !client->waitingForBudget && client->input.available() == 0;
        if (idle && (idlest == nullptr || client->lastMessageAt < idlest->lastMessageAt) &&
            nothingWaitingIn(*client)) {
            idlest = client;
        }
    }
    return idlest;
}

bool TcpConnection::nothingWaitingIn(const ClientConnection& client) {
    std::size_t waiting = 0;
    return platform::unreadByteCount(client.socket, waiting) && waiting == 0;
}

// A frame above the unreserved size takes its declared length from the daemon-wide
// budget before any of its body is read; false while it does not fit, or while frames
// that asked earlier still wait (they are served first, by grantWaitingFrames).
bool TcpConnection::reserveFrame(const ClientPtr& client) {
    if (client->frameReservation > 0) {
        return true;
    }
    if (client->waitingForBudget) {
        return false;
    }
    std::uint32_t declared = 0;
    if (!framing::peekDeclaredLength(client->input, declared) || declared <= UnreservedFrameLimit ||
        declared > framing::MaxMessageLength) {
        return true;
    }
    if (daemonSide.budgetQueue.empty() && daemonSide.frameBudgetUsed + declared <= FrameBudget) {
        takeReservation(*client, declared, daemonSide.passTime);
        return true;
    }
    client->waitingForBudget = true;
    daemonSide.budgetQueue.push_back(client);
    return false;
}

void TcpConnection::takeReservation(ClientConnection& client, std::uint32_t declared, SteadyTime now) {
    daemonSide.frameBudgetUsed += declared;
    client.frameReservation = declared;
    client.waitingForBudget = false;
    client.lastInput = now;
    restartFrameClock(client, now);
    client.input.bytes.reserve(client.input.readOffset + framing::LengthPrefixSize + declared);
}

// In the order they asked: the first waiting frame that does not fit keeps the others
// waiting too, so a large frame is never passed over again and again by smaller ones.
void TcpConnection::grantWaitingFrames(SteadyTime now) {
    while (!daemonSide.budgetQueue.empty()) {
        const ClientPtr& first = daemonSide.budgetQueue.front();
        std::uint32_t declared = 0;
        if (!first->dropped() && framing::peekDeclaredLength(first->input, declared)) {
            if (daemonSide.frameBudgetUsed + declared > FrameBudget) {
                return;
            }
            takeReservation(*first, declared, now);
            daemonSide.touched.push_back(first);
        }
        first->waitingForBudget = false;
        daemonSide.budgetQueue.pop_front();
    }
}

// Dropped by one of the daemon's own rules (not by its peer, not by a failure).
void TcpConnection::dropByRule(const ClientPtr& client) {
    daemonSide.droppedByRule.fetch_add(1, std::memory_order_relaxed);
    dropClient(client);
}

void TcpConnection::evict(const ClientPtr& client) {
    daemonSide.evictions.fetch_add(1, std::memory_order_relaxed);
    dropByRule(client);
}

void TcpConnection::dropClient(const ClientPtr& client) {
    unregisterAndClose(client);
    if (daemonSide.connectionClosedHandler) {
        daemonSide.connectionClosedHandler(client->serial);
    }
}

void TcpConnection::unregisterAndClose(const ClientPtr& client) {
    std::lock_guard<std::mutex> guard(daemonSide.clientsMutex);
    if (client->registered) {
        daemonSide.poller->remove(client->socket);  // before the close frees its number
        daemonSide.registeredClients.erase(FirstClientKey + client->serial);
        client->registered = false;
    }
    closeClientConnection(*client);
    client->lineLimit.reportDue(SteadyClock::now(), true);  // what it left out is told before it goes
    client->advanceTo(ClientConnection::Life::Dropped);
    daemonSide.connectionCount.fetch_sub(1, std::memory_order_relaxed);
    if (client->frameReservation > 0) {
        daemonSide.frameBudgetUsed -= client->frameReservation;
        client->frameReservation = 0;
    }
    if (client->waitingForBudget) {
        client->waitingForBudget = false;
        std::erase(daemonSide.budgetQueue, client);
    }
    client->input.clear();
    const std::size_t capacity = client->input.bytes.capacity();
    client->input.releaseIfEmpty(0);
    noteRelease(capacity, client->input.bytes.capacity());
    daemonSide.droppedThisPass.push_back(client);
}

// The last record takes a dropped one's place, so a pass pays for the connections it
// dropped, not for all.
void TcpConnection::removeDroppedClients() {
    if (daemonSide.droppedThisPass.empty()) {
        return;
    }
    std::lock_guard<std::mutex> guard(daemonSide.clientsMutex);
    for (const ClientPtr& client : daemonSide.droppedThisPass) {
        const std::size_t slot = client->slot;
        if (slot >= daemonSide.clients.size() || daemonSide.clients[slot] != client) {
            continue;
        }
        if (slot + 1 != daemonSide.clients.size()) {
            daemonSide.clients[slot] = std::move(daemonSide.clients.back());
            daemonSide.clients[slot]->slot = slot;
        }
        daemonSide.clients.pop_back();
    }
    daemonSide.droppedThisPass.clear();
}

}  // namespace kobu
