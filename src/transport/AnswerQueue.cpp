/*
 * Carries cut messages from the event loop to the answering thread. handOver appends a batch under
 * the mutex and wakes the waiter only if it sleeps. next sorts arrivals into per-connection queues
 * and serves the connections round-robin, one message per turn. wait sleeps until arrivals come,
 * the deadline passes, an interrupt arrives or running is cleared. queued_ counts messages cut and
 * not yet taken or discarded.
 */
#include "transport/AnswerQueue.h"

#include "logging/Logger.h"
#include "transport/ClientConnection.h"

#include <iterator>

namespace kobu {

void AnswerQueue::handOver(std::vector<Arrival>& batch) {
    if (batch.empty()) {
        return;
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // With nothing pending, a swap hands the caller back the old empty buffer instead of
        // moving each message.
        if (arrivals_.empty()) {
            arrivals_.swap(batch);
        } else {
            std::move(batch.begin(), batch.end(), std::back_inserter(arrivals_));
        }
        arrivalsWaiting_.store(true);
        // Read under the lock, so a waiter that has not yet slept will see the arrivals in its
        // predicate instead of needing the notify.
        wake = sleeping_;
    }
    batch.clear();
    if (wake) {
        arrived_.notify_one();
    }
}

bool AnswerQueue::next(Arrival& out) {
    totals_.requireAnswering("AnswerQueue::next");
    if (arrivalsWaiting_.load()) {
        std::unique_lock<std::mutex> lock(mutex_);
        takeArrivals(lock);
    }
    while (!turnOrder_.empty()) {
        ClientPtr client = std::move(turnOrder_.front());
        turnOrder_.pop_front();
        client->inTurnOrder = false;
        // A closed connection loses its whole backlog and its turn, and the loop tries the next
        // connection.
        if (client->closed()) {
            discardWaiting(*client);
            continue;
        }
        out.message = std::move(client->waiting.front());
        client->waiting.pop_front();
        queued_.fetch_sub(1, std::memory_order_relaxed);
        client->outbox.releaseMessage(queuedMessageCost(out.message));
        // More waiting puts it back at the end of the order: with A holding three messages and B
        // one, they are served A, B, A, A.
        if (!client->waiting.empty()) {
            client->inTurnOrder = true;
            turnOrder_.push_back(client);
        }
        out.client = std::move(client);
        return true;
    }
    return false;
}

AnswerQueue::Woken AnswerQueue::wait(SteadyClock::time_point deadline, const std::atomic<bool>& running) {
    std::unique_lock<std::mutex> lock(mutex_);
    sleeping_ = true;
    const bool woken = arrived_.wait_until(
        lock, deadline, [&] { return !arrivals_.empty() || !running.load() || interrupted_.load(); });
    sleeping_ = false;
    // The exchange runs only after a real wake. It consumes the interrupt so that it fires once,
    // and it is ignored when arrivals are present. Any other wake with no arrivals means running
    // was cleared.
    if (!woken || (interrupted_.exchange(false) && arrivals_.empty())) {
        return Woken::TimedOut;
    }
    return arrivals_.empty() ? Woken::Closed : Woken::Arrivals;
}

void AnswerQueue::interrupt() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        interrupted_.store(true);
    }
    arrived_.notify_all();
}

void AnswerQueue::wakeForEnd() {
    {
        // Taken after `running` was cleared, so a wait between its test and its sleep
        // cannot miss the wake-up.
        std::lock_guard<std::mutex> guard(mutex_);
    }
    arrived_.notify_all();
}

void AnswerQueue::clear() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        arrivals_.clear();
        arrivalsWaiting_.store(false);
    }
    for (const ClientPtr& client : turnOrder_) {
        client->inTurnOrder = false;
        client->waiting.clear();
    }
    turnOrder_.clear();
    queued_.store(0, std::memory_order_relaxed);
    arrived_.notify_all();
}

// Takes everything handed over in one step, then sorts it into the connections' own
// queues outside the lock.
void AnswerQueue::takeArrivals(std::unique_lock<std::mutex>& lock) {
    // Swapping with the cleared taken_ gives the event loop an empty buffer that keeps its
    // capacity.
    taken_.swap(arrivals_);
    arrivalsWaiting_.store(false);
    lock.unlock();
    for (Arrival& arrival : taken_) {
        ClientConnection& client = *arrival.client;
        client.waiting.push_back(std::move(arrival.message));
        if (!client.inTurnOrder) {
            client.inTurnOrder = true;
            turnOrder_.push_back(std::move(arrival.client));
        }
    }
    taken_.clear();
}

// A dropped client's messages could only earn replies that nobody reads.
void AnswerQueue::discardWaiting(ClientConnection& client) {
    const std::size_t count = client.waiting.size();
    std::size_t bytes = 0;
    for (const std::string& message : client.waiting) {
        bytes += queuedMessageCost(message);
    }
    // Swapping with a temporary frees the deque's memory, which clear might keep.
    std::deque<std::string>().swap(client.waiting);
    queued_.fetch_sub(count, std::memory_order_relaxed);
    // Releases the same per-message cost that next releases one message at a time.
    client.outbox.discardMessages(bytes, count);
    logMessage(LogLevel::Debug, "daemonRecv", -1, "TcpConnection::daemonRecv: Discarded", count,
               "unanswered message(s) of closed client connection", client.serial, "on fd", client.socket);
}

}  // namespace kobu
