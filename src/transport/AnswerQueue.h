#pragma once
// AnswerQueue: the messages the event loop has cut, on their way to the answering thread,
// served in fair turns: the connections with messages waiting take turns, one message
// each, so one client's backlog delays another's reply by one message.
//
// The event loop hands messages over in batches under one lock (handOver); the answering
// thread takes them (next) and sleeps when there are none (wait). A hand-over wakes the
// answering thread only when it sleeps. The turns themselves are the answering thread's
// alone and need no lock.

#include "transport/Outbox.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kobu {

struct ClientConnection;

class AnswerQueue {
public:
    using ClientPtr = std::shared_ptr<ClientConnection>;
    struct Arrival {
        ClientPtr client;
        std::string message;
    };

    explicit AnswerQueue(const OutboxTotals& totals) : totals_(totals) {}
    AnswerQueue(const AnswerQueue&) = delete;
    AnswerQueue& operator=(const AnswerQueue&) = delete;

    // Event loop. Messages it has cut and counted (`cut`); the hand-over empties `batch`.
    void cut(std::size_t count) { queued_.fetch_add(count, std::memory_order_relaxed); }
    void handOver(std::vector<Arrival>& batch);

    // Answering thread. The next message in turn; false when none waits now. Messages of
    // a closed connection are discarded on the way.
    bool next(Arrival& out);
    // Answering thread. Sleeps until a hand-over, `deadline`, an interrupt, or `running`
    // found clear.
    enum class Woken { Arrivals, TimedOut, Closed };
    Woken wait(SteadyClock::time_point deadline, const std::atomic<bool>& running);
    // Answering thread: messages wait to be taken; of those, some not yet sorted into turns.
    bool workWaiting() const { return !turnOrder_.empty() || arrivalsWaiting_.load(); }
    bool arrivalsWaiting() const { return arrivalsWaiting_.load(); }

    // Any thread: a sleeping wait returns TimedOut at once, unless messages came.
    void interrupt();
    // Any thread, once `running` is clear: a sleeping wait looks again.
    void wakeForEnd();
    // Once the event loop has ended: every message waiting is forgotten.
    void clear();

    // Any thread; a snapshot.
    std::size_t queued() const { return queued_.load(std::memory_order_relaxed); }

private:
    void takeArrivals(std::unique_lock<std::mutex>& lock);
    void discardWaiting(ClientConnection& client);

    const OutboxTotals& totals_;

    // Guarded by mutex_: what the event loop hands over, and whether the answering thread
    // sleeps. `arrivalsWaiting_` mirrors "arrivals_ is not empty" for a lock-free look.
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Arrival> arrivals_;
    bool sleeping_ = false;
    std::atomic<bool> arrivalsWaiting_{false};
    std::atomic<bool> interrupted_{false};

    // Answering thread only.
    std::deque<ClientPtr> turnOrder_;
    std::vector<Arrival> taken_;

    std::atomic<std::size_t> queued_{0};  // cut and not yet taken
};

}  // namespace kobu
