// The event loop's connection list: accepting into it (the backlog drained in one
// wake-up, the listener rested when no descriptor is left), the connection cap, dropping
// and removing connections, and the lifetime loop's stop and tear-down.

#include "logging/Logger.h"
#include "transport/ClientConnection.h"
#include "transport/EventLoop.h"
#include "transport/LoopKeys.h"
#include "util/Environment.h"

#include <algorithm>

namespace kobu {

using namespace loopkeys;

namespace {
// A listener whose pending connection cannot be taken (no descriptor left) stays ready;
// it is left out of the wait this long instead of being asked again at once.
constexpr int ListenerRestMilliseconds = 100;
// Pending connections one pass may find gone or refuse before it serves the others.
constexpr std::size_t AcceptsPerPassLimit = 1024;

void closeConnection(ClientConnection& client, std::int64_t logClientId) {
    if (client.outbox.close()) {
        logEntry("closeClientSocket", logClientId);
        client.advanceTo(ClientConnection::Life::Closed);
    }
}
}  // namespace

void EventLoop::handleListenerEvents(std::int16_t events) {
    if (events & platform::PollIn) {
        const std::size_t firstNew = clients_.size();
        // Drains the whole backlog in one wake-up, up to a bound on connections that each
        // fail to be taken: the listener stays ready, so the next pass goes on with them.
        Listener::Step step = Listener::Step::Next;
        std::size_t notTaken = 0;
        while (running_.load() && step == Listener::Step::Next && notTaken < AcceptsPerPassLimit) {
            const std::size_t before = clients_.size();
            step = acceptOne();
            if (clients_.size() > before) {
                keepWithinCap(clients_.back(), SteadyClock::now());
            } else {
                ++notTaken;
            }
        }
        registerAccepted(firstNew);
        if (step == Listener::Step::Rest) {
            restListener();
        }
    }
    if (events & PollFailureEvents) {
        stopListeningAfterError(events);
    }
}

// Under the lock the other threads close the listener with.
Listener::Step EventLoop::acceptOne() {
    if (!listener_.isOpen()) {
        logMessage(LogLevel::Error, "acceptNewConnection", -1, "[KOBU2095]: KOBU Daemon socket not initialized");
        return Listener::Step::Drained;
    }
    std::lock_guard<std::mutex> guard(clientsMutex_);
    Listener::Accepted accepted = listener_.acceptNewConnection();
    if (accepted.refused) {
        droppedByRule_.fetch_add(1, std::memory_order_relaxed);
    }
    if (accepted.socket != platform::InvalidSocket) {
        clients_.push_back(std::make_shared<ClientConnection>(accepted.socket, nextConnectionSerial_++,
                                                              std::move(accepted.peer), totals_));
        connectionCount_.fetch_add(1, std::memory_order_relaxed);
    }
    return accepted.step;
}

// New connections join the interest set in the next pass, as they joined the poll set
// of the next pass before.
void EventLoop::registerAccepted(std::size_t firstNew) {
    for (std::size_t index = firstNew; index < clients_.size(); ++index) {
        clients_[index]->slot = index;
        touched_.push_back(clients_[index]);
    }
}

// The newcomer is counted already; one connection too many goes, the idle one first.
void EventLoop::keepWithinCap(const ClientPtr& newcomer, SteadyTime now) {
    newcomer->slot = clients_.size() - 1;
    const std::size_t live = clients_.size() - droppedThisPass_.size();
    if (connectionCap_ == 0 || live <= connectionCap_) {
        return;
    }
    if (const ClientPtr idle = idleLongest(now)) {
        const auto idleMilliseconds =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - idle->lastMessageAt).count();
        logMessage(LogLevel::Info, "acceptNewConnection", -1, "[KOBU2352]: Client fd", idle->socket, "closed after",
                   idleMilliseconds, "ms without a message, to make room for a new connection; at the cap of",
                   connectionCap_, "connections");
        evict(idle);
        return;
    }
    logMessage(LogLevel::Info, "acceptNewConnection", -1, "[KOBU2353]: New connection fd", newcomer->socket,
               "closed at once: at the cap of", connectionCap_, "connections, none without a message for",
               idleForRoom_.count(), "ms");
    dropByRule(newcomer);
}

// Null when no connection has gone long enough without a message while owing and owed
// nothing: closing one that is in the middle of something would break a tool at work.
// Bytes waiting in its socket are a message this pass has not read yet (it may have come
// with the newcomer), so such a connection is not idle either; nor is one the system
// cannot tell about.
EventLoop::ClientPtr EventLoop::idleLongest(SteadyTime now) const {
    const auto idleSince = now - idleForRoom_;
    ClientPtr idlest;
    for (const ClientPtr& client : clients_) {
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

bool EventLoop::nothingWaitingIn(const ClientConnection& client) {
    std::size_t waiting = 0;
    return platform::unreadByteCount(client.socket, waiting) && waiting == 0;
}

void EventLoop::restListener() {
    const platform::Socket listener = listener_.socket();
    if (listener != platform::InvalidSocket && poller_->change(listener, 0, ListenerKey)) {
        listenerRestingUntil_ = SteadyClock::now() + std::chrono::milliseconds(ListenerRestMilliseconds);
    }
}

void EventLoop::resumeListener(SteadyTime now) {
    if (!listenerRestingUntil_) {
        return;
    }
    const platform::Socket listener = listener_.socket();
    if (listener == platform::InvalidSocket) {
        listenerRestingUntil_.reset();
    } else if (*listenerRestingUntil_ <= now) {
        listenerRestingUntil_.reset();
        poller_->change(listener, platform::PollIn, ListenerKey);
    } else {
        wakeBy(*listenerRestingUntil_);
    }
}

// Under clientsMutex_. The listener leaves the interest set before it is closed, so its
// number can be given to a new socket without a stale entry.
void EventLoop::closeListenerInLoop() {
    const platform::Socket listener = listener_.socket();
    if (listener != platform::InvalidSocket) {
        poller_->remove(listener);  // fails harmlessly when another thread closed it first
    }
    listener_.closeServerSocket();
}

// Closing the listener but keeping the loop serves the clients already connected; the
// listener leaves the interest set so a dead socket cannot wake the loop again and again.
void EventLoop::stopListeningAfterError(std::int16_t events) {
    const PollEventDescription event = describePollEvent(events);
    logMessage(LogLevel::Error, "serverEventLoop", -1, "TcpConnection::serverEventLoop: Poll event", event.name,
               "on listening fd", listener_.socket(), ",",
               event.isError ? lastSocketErrorText() : std::string("the listening socket failed"),
               "- KOBU Daemon accepts no new clients");
    std::lock_guard<std::mutex> guard(clientsMutex_);
    closeListenerInLoop();
}

// Dropped by one of the daemon's own rules (not by its peer, not by a failure).
void EventLoop::dropByRule(const ClientPtr& client) {
    droppedByRule_.fetch_add(1, std::memory_order_relaxed);
    dropClient(client);
}

void EventLoop::evict(const ClientPtr& client) {
    evictions_.fetch_add(1, std::memory_order_relaxed);
    dropByRule(client);
}

void EventLoop::dropClient(const ClientPtr& client) {
    unregisterAndClose(client);
    if (connectionClosedHandler_) {
        connectionClosedHandler_(client->serial);
    }
}

void EventLoop::unregisterAndClose(const ClientPtr& client) {
    std::lock_guard<std::mutex> guard(clientsMutex_);
    if (client->registered) {
        poller_->remove(client->socket);  // before the close frees its number
        registeredClients_.erase(FirstClientKey + client->serial);
        client->registered = false;
    }
    closeConnection(*client, totals_.logClientId);
    client->lineLimit.reportDue(SteadyClock::now(), true);  // what it left out is told before it goes
    client->advanceTo(ClientConnection::Life::Dropped);
    connectionCount_.fetch_sub(1, std::memory_order_relaxed);
    if (client->frameReservation > 0) {
        frameBudgetUsed_ -= client->frameReservation;
        client->frameReservation = 0;
    }
    if (client->waitingForBudget) {
        client->waitingForBudget = false;
        std::erase(budgetQueue_, client);
    }
    client->input.clear();
    const std::size_t capacity = client->input.bytes.capacity();
    client->input.releaseIfEmpty(0);
    noteRelease(capacity, client->input.bytes.capacity());
    droppedThisPass_.push_back(client);
}

// The last record takes a dropped one's place, so a pass pays for the connections it
// dropped, not for all.
void EventLoop::removeDroppedClients() {
    if (droppedThisPass_.empty()) {
        return;
    }
    std::lock_guard<std::mutex> guard(clientsMutex_);
    for (const ClientPtr& client : droppedThisPass_) {
        const std::size_t slot = client->slot;
        if (slot >= clients_.size() || clients_[slot] != client) {
            continue;
        }
        if (slot + 1 != clients_.size()) {
            clients_[slot] = std::move(clients_.back());
            clients_[slot]->slot = slot;
        }
        clients_.pop_back();
    }
    droppedThisPass_.clear();
}

bool EventLoop::stopIfNoClients() {
    std::lock_guard<std::mutex> guard(clientsMutex_);
    // A dropped client may wait for the end of the loop's pass to leave the list.
    if (std::any_of(clients_.begin(), clients_.end(), [](const ClientPtr& client) { return !client->dropped(); })) {
        return false;
    }
    running_.store(false);
    listener_.closeServerSocket();
    return true;
}

// After stop: the loop's thread has ended, so its state is this thread's.
void EventLoop::closeAll() {
    std::lock_guard<std::mutex> guard(clientsMutex_);
    for (const ClientPtr& client : clients_) {
        closeConnection(*client, totals_.logClientId);
        client->lineLimit.reportDue(SteadyClock::now(), true);
        logMessage(LogLevel::Debug, "daemonDeinit", -1, "TcpConnection::daemonDeinit: Closed client socket fd:",
                   client->socket);
    }
    clients_.clear();
    connectionCount_.store(0, std::memory_order_relaxed);
    cutBatch_.clear();
    frameBudgetUsed_ = 0;
    totalPaused_ = false;
}

}  // namespace kobu
