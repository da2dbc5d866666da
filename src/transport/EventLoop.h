#pragma once
// EventLoop: the daemon side's own thread and the connections it serves. It owns the
// readiness wait and its interest set, the list of accepted connections, their deadlines
// and bounds, and reading: it accepts from the Listener, reads each connection 1400
// bytes a receive, cuts the bytes into messages and hands them to the AnswerQueue once a
// pass, and writes what an Outbox could not give its socket at once as the socket drains.
//
// The interest set is kept between passes and a connection's entry changes only when what
// it asks for changes, so a pass looks at the connections that are ready or have something
// pending (a reply to write, a deadline, a half-closed end), never at every idle one. Ready
// connections are served in the order they were accepted.
//
// Memory is bounded per connection and in all: a connection holding more than 4 MiB of
// waiting messages and unsent replies is not read until it falls below 1 MiB, and every
// connection pauses while the daemon holds more than 64 MiB of them. Frames above 64 KiB
// reserve their declared size from a 64 MiB budget before they are read; frames waiting
// for it get it in the order they asked. A connection whose unsent replies keep it paused
// (1 MiB or more, or any while the daemon is at its total bound) without progress for
// 2 s (a send taking bytes, or the system's count of bytes the reader has not taken
// falling), whose reserved frame receives nothing for 10 s, or whose reserved frame, once
// 10 s old, has come at less than 64 KiB/s on average, is dropped.
//
// Descriptors: connections are capped below the descriptor limit. At the cap, a new
// connection takes the place of the one idle longest (no message for 60 s, nothing owed
// to or by it, no byte waiting in its socket), which is closed; when none is idle that
// long, the new one is closed at once. Either way the listener's backlog is drained,
// never left to spin.
//
// Threads: start, stop, closeAll and stopIfNoClients on the lifetime-loop thread; wake,
// wakeFor, the requests and the counts on any thread; everything else on the loop's own.
// Lock order: the connection list's lock, then an outbox's lock; the attention lock is a
// leaf.

#include "platform/Poller.h"
#include "platform/Socket.h"
#include "transport/AnswerQueue.h"
#include "transport/ChangeSignal.h"
#include "transport/Listener.h"
#include "transport/Outbox.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kobu {

struct ClientConnection;

class EventLoop {
public:
    using ClientPtr = std::shared_ptr<ClientConnection>;
    using SteadyTime = SteadyClock::time_point;

    static constexpr std::size_t PauseReadingAbove = 4u * 1024u * 1024u;
    static constexpr std::size_t ResumeReadingBelow = 1u * 1024u * 1024u;
    static constexpr std::size_t TotalPauseAbove = 64u * 1024u * 1024u;
    static constexpr std::size_t TotalResumeBelow = 32u * 1024u * 1024u;
    static constexpr std::size_t FrameBudget = 64u * 1024u * 1024u;
    static constexpr std::size_t UnreservedFrameLimit = 64u * 1024u;
    static constexpr std::size_t ReadPassLimit = 64u * 1024u;
    static constexpr int StalledWriterMilliseconds = 2000;
    static constexpr int StalledFrameMilliseconds = 10000;
    // At the connection cap, a connection this long without a message, owed nothing, may be
    // closed to make room for a new one.
    static constexpr int IdleForRoomSeconds = 60;
    // A reserved frame at least this old must have come at this average pace.
    static constexpr std::size_t MinimumFrameBytesPerSecond = 64u * 1024u;

    EventLoop(Listener& listener, AnswerQueue& answers, OutboxTotals& totals, ChangeSignal& changes);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Lifetime-loop thread. The wake-up pair is made once and kept for later starts.
    bool makeWakeups();
    // Called on the loop's thread with a connection's serial number once the connection is
    // closed or dropped (not by closeAll). Set before start; it must not call back in.
    void setConnectionClosedHandler(std::function<void(std::uint64_t serial)> handler) {
        connectionClosedHandler_ = std::move(handler);
    }
    void start();
    bool started() const { return thread_.joinable(); }
    // Ends the thread and waits for it; the connections stay until closeAll.
    void stop();
    void closeAll();
    // With a connection that is not dropped, false and nothing changes; otherwise the loop
    // stops running and the listener is closed.
    bool stopIfNoClients();

    // Any thread.
    bool running() const { return running_.load(); }
    const std::atomic<bool>& runningFlag() const { return running_; }
    void wake();
    // The loop looks at this connection in its next pass (its writing was armed, it broke,
    // or it has left-out log lines to report).
    void wakeFor(const ClientPtr& client);
    // The loop closes the listener in its next pass (it owns the interest set).
    void requestListenerClose();
    void stopReading();
    std::size_t connectedClients() const { return connectionCount_.load(std::memory_order_relaxed); }
    std::uint64_t droppedByRule() const { return droppedByRule_.load(std::memory_order_relaxed); }
    std::uint64_t evictions() const { return evictions_.load(std::memory_order_relaxed); }

private:
    // The pass (EventLoop.cpp).
    void serverEventLoop();
    bool startWaiting();
    void finishWaiting();
    int preparePass();
    void takeAttention();
    void refreshClient(const ClientPtr& client, SteadyTime now);
    void setInterest(const ClientPtr& client, std::int16_t events);
    void wakeBy(SteadyTime deadline) { nextWake_ = std::min(nextWake_, deadline); }
    void handleReadyEntries();
    void drainWakeups();
    void handleClientEvents(const ClientPtr& client, std::int16_t events);
    bool readFromClient(const ClientPtr& client);
    bool cutMessages(const ClientPtr& client);
    void noteRelease(std::size_t capacityBefore, std::size_t capacityAfter);
    void endAfterPollFailure();

    // Bounds and deadlines (ConnectionRules.cpp).
    bool updateTotalPause();
    bool droppedAsFinished(const ClientPtr& client, SteadyTime now);
    bool droppedAsStalledReader(const ClientPtr& client, SteadyTime now);
    static void updateReadPause(ClientConnection& client, SteadyTime now);
    bool droppedForSlowFrame(const ClientPtr& client, bool reading, SteadyTime now);
    static void restartFrameClock(ClientConnection& client, SteadyTime now);
    bool frameTooSlow(ClientConnection& client, SteadyTime now);
    bool reportLeftOutLines(ClientConnection& client, SteadyTime now);
    bool toolHasGone(ClientConnection& client, SteadyTime now);
    bool reserveFrame(const ClientPtr& client);
    void takeReservation(ClientConnection& client, std::uint32_t declared, SteadyTime now);
    void grantWaitingFrames(SteadyTime now);

    // Accepting, the cap and dropping (LoopConnections.cpp).
    void handleListenerEvents(std::int16_t events);
    Listener::Step acceptOne();
    void registerAccepted(std::size_t firstNew);
    void keepWithinCap(const ClientPtr& newcomer, SteadyTime now);
    ClientPtr idleLongest(SteadyTime now) const;
    static bool nothingWaitingIn(const ClientConnection& client);
    void restListener();
    void resumeListener(SteadyTime now);
    void closeListenerInLoop();
    void stopListeningAfterError(std::int16_t events);
    void dropClient(const ClientPtr& client);
    void dropByRule(const ClientPtr& client);
    void evict(const ClientPtr& client);
    void unregisterAndClose(const ClientPtr& client);
    void removeDroppedClients();

    void requireLoopThread() const { totals_.requireLoop("event-loop state"); }

    Listener& listener_;
    AnswerQueue& answers_;
    OutboxTotals& totals_;
    ChangeSignal& changes_;
    // StalledWriterMilliseconds and IdleForRoomSeconds, or the shorter test-only figures.
    const int stalledWriterMilliseconds_;
    const std::chrono::milliseconds idleForRoom_;

    // Set on the lifetime-loop thread; read by every thread.
    std::atomic<bool> running_{false};
    std::atomic<bool> listenerCloseRequested_{false};
    std::atomic<bool> readingStopped_{false};
    platform::Socket wakeReadEnd_ = platform::InvalidSocket;
    platform::Socket wakeWriteEnd_ = platform::InvalidSocket;
    std::atomic<bool> wakePending_{false};
    std::thread thread_;
    std::function<void(std::uint64_t)> connectionClosedHandler_;

    // The accepted connections (a closed one leaves by swapping with the last, so the
    // order is not kept; each record's `slot` says where it is). Changed only by the loop
    // (under clientsMutex_) while it runs, and by the lifetime-loop thread before it starts
    // and after it has been joined. The cap keeps a reserve below the descriptor limit for
    // the log, the HTTP transport, the listener and the wake-up pair; 0: no limit.
    std::vector<ClientPtr> clients_;
    std::mutex clientsMutex_;
    std::uint64_t nextConnectionSerial_ = 1;  // under clientsMutex_
    std::size_t connectionCap_ = 0;
    std::atomic<std::size_t> connectionCount_{0};
    std::atomic<std::uint64_t> droppedByRule_{0};
    std::atomic<std::uint64_t> evictions_{0};

    // Connections other threads want the loop to look at, under attentionMutex_.
    std::vector<ClientPtr> attention_;
    std::mutex attentionMutex_;

    // The loop's thread only: the readiness wait (it exists while the loop runs), the
    // registered connections by key, what the last wait reported, the connections to look
    // at in the next pass (`touched_`: served, new or named by another thread; `watched_`:
    // those with a deadline or pending state), the pass count that keeps a connection from
    // being looked at twice in one pass, the connections dropped in this pass, the frame
    // budget in use, and the messages cut in this pass, handed over under one lock.
    std::unique_ptr<platform::Poller> poller_;
    std::unordered_map<std::uint64_t, ClientPtr> registeredClients_;
    std::vector<platform::Poller::Ready> readyEvents_;
    std::vector<ClientPtr> touched_;
    std::vector<ClientPtr> watched_;
    std::vector<ClientPtr> stillWatched_;
    std::uint64_t passNumber_ = 0;
    SteadyTime nextWake_;  // the earliest deadline of the pass being prepared
    // When the loop last woke: the one clock reading a pass's reads and cuts are stamped
    // with (a burst of small frames would otherwise read it per frame).
    SteadyTime passTime_;
    bool readingStoppedSeen_ = false;
    std::optional<SteadyTime> listenerRestingUntil_;
    std::vector<ClientPtr> droppedThisPass_;
    std::size_t frameBudgetUsed_ = 0;
    // Connections whose next frame waits for the budget, in the order they asked for it.
    std::deque<ClientPtr> budgetQueue_;
    bool totalPaused_ = false;
    bool largeBufferReleased_ = false;
    std::vector<AnswerQueue::Arrival> cutBatch_;
    std::vector<char> readScratch_;  // room for one call's receives
};

}  // namespace kobu
