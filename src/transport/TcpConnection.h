#pragma once
// TcpConnection: the loopback TCP transport, both sides of it.
//
// Daemon side. The lifetime-loop thread (the "answering thread") calls daemonInit,
// daemonRecv, daemonSend, stopIfNoClients and daemonDeinit (one thread, never
// concurrently). daemonInit starts one event-loop thread that owns the readiness wait:
// it accepts clients, reads them, cuts the bytes into messages and hands them over, and
// writes whatever replies did not fit into a socket at once. daemonDeinit wakes that
// thread, stops and joins it before it empties anything, so the object can be destroyed
// right after it.
//
// The readiness wait keeps its interest set between passes and each connection's entry
// is changed only when what it asks for changes, so a pass looks at the connections that
// are ready or have something pending (a reply to write, a deadline, a half-closed end),
// never at every idle one. Ready connections are served in the order they were accepted.
//
// Connections. Every accepted connection has one record (ClientConnection) holding all
// its state: receive buffer, messages waiting to be answered, and its Outbox, the one
// writer of its socket and keeper of its counts. A message's ReplyTicket (the client
// handle of daemonRecv) holds a reference to that record, so a reply goes to the
// connection that asked or nowhere, even when the socket number has meanwhile been given
// to a new client.
//
// Replies never block the answering thread. daemonSend appends the frame to the
// connection's outbox; while more messages wait to be answered, replies collect there and
// every outbox is written with one send per connection before the thread would wait for
// the next message, before it takes the next batch of messages, once an outbox passes
// 64 KiB, or once the oldest collected reply has waited 1 ms. What a socket does not take
// at once is written by the event loop as the socket drains, in order, so frames stay
// whole. daemonPostReply lets other threads queue a finished reply on its connection
// themselves, so a large reply never makes the answering thread wait.
//
// Fair turns (AnswerQueue): daemonRecv serves the connections that have messages waiting
// in turn, one message each, so one client's backlog delays another's reply by one message.
//
// Memory is bounded per connection and in all: a connection holding more than 4 MiB of
// waiting messages and unsent replies is not read until it falls below 1 MiB, and every
// connection pauses while the daemon holds more than 64 MiB of them. Frames above 64 KiB
// reserve their declared size from a 64 MiB budget before they are read; frames waiting
// for it get it in the order they asked. A connection whose unsent replies keep it paused
// (1 MiB or more, or any while the daemon is at its total bound) without progress for
// 2 s (a send taking bytes, or the system's count of bytes the reader has not taken
// falling), whose reserved frame receives nothing for 10 s, or whose reserved frame, once 10 s
// old, has come at less than 64 KiB/s on average, is dropped.
//
// Descriptors: connections are capped below the descriptor limit. At the cap, a new
// connection takes the place of the one idle longest (no message for 60 s, nothing owed
// to or by it, no byte waiting in its socket), which is closed; when none is idle that long, the new one is closed at
// once. Either way the listener's backlog is drained, never left to spin.
//
// Lock order: clientsMutex, then an outbox's lock. The answer queue's lock is never held
// together with either.
//
// A tool's side (the tool's own thread): init, send, recv, deinit on one thread. It is the
// client library's ToolConnection (`toolSide`), connecting to `daemonPort` with the
// owner check `peerCheckEnabled` asks for and writing its notes to this log. The two
// sides share only the framing; no member serves both.

#include "logging/LineLimit.h"
#include "platform/Poller.h"
#include "platform/Socket.h"
#include "transport/AnswerQueue.h"
#include "transport/Connection.h"
#include "transport/Framing.h"
#include "transport/Outbox.h"
#include "transport/ReplyTicket.h"
#include "transport/ToolConnection.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kobu {

struct ClientConnection;

class TcpConnection final : public Connection {
public:
    explicit TcpConnection(std::int64_t logClientId = -1);
    ~TcpConnection() override;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // A tool's side.
    ConnectionResult init() override;
    void deinit() override;
    ConnectionResult send(const std::string& message) override;
    ConnectionResult recv(std::int32_t timeoutMilliseconds) override;

    // The daemon's side (lifetime-loop thread). The handle is a ReplyTicket's: daemonRecv
    // makes it and daemonSend takes it back whatever the outcome. A null handle names no
    // client: "[KOBU2092]".
    ConnectionResult daemonInit() override;
    ConnectionResult daemonDeinit() override;
    ConnectionResult daemonSend(const std::string& reply, const void* clientHandle) override;
    ConnectionResult daemonRecv(const void*& clientHandle) override;
    // The same without the handle: the daemon's own path, which holds the ticket.
    ConnectionResult daemonSend(const std::string& reply, ReplyTicket ticket);
    // daemonRecv with a wait of the caller's choice (0: only what is there now).
    ConnectionResult daemonRecvFor(ReplyTicket& ticket, std::chrono::milliseconds wait);
    // With a client connected nothing changes; otherwise listening and the event loop stop.
    enum class IdleStop { Stopped, ClientsConnected };
    IdleStop stopIfNoClients();
    // Any thread but the event loop's. Queues `reply` on the ticket's connection, sends what
    // the socket takes at once and leaves the rest to the event loop; the answering thread
    // is not involved. A reply whose connection has gone is dropped with a debug line.
    // `hold` (bytes of a budget of the caller's) lives until the reply has been written
    // whole or the connection has gone; such a reply counts against its connection's bounds
    // but not the transport's total, which the caller's budget stands for.
    void daemonPostReply(std::string reply, ReplyTicket ticket, BudgetHold hold = BudgetHold());

    // Answering thread. While it lives, the lines this thread writes with a code count
    // against the log-line limit of the client `ticket` names, as the lines of its bad
    // frames do (null: no limit). The summary of what was left out is written by the event
    // loop once its second is over.
    class ClientLogScope;

    // Before daemonInit: called on the event-loop thread with a connection's serial number
    // once the connection is closed or dropped (not at daemonDeinit), so that work still
    // running for it can end. It must not call back into this object.
    void setConnectionClosedHandler(std::function<void(std::uint64_t serial)> handler) {
        daemonSide.connectionClosedHandler = std::move(handler);
    }

    // Any thread: a waiting daemonRecv returns WaitTimeout at once (the caller has
    // something else to look at, such as a request to stop).
    void interruptRecv();
    // The clean end, lifetime-loop thread: closes the listener now (the port is free when
    // this returns), stops reading clients (messages already received are still handed
    // out), and waits up to `limit` for unsent replies to leave.
    void stopListening();
    void stopReading();
    void drainOutput(std::chrono::milliseconds limit);
    // Lifetime-loop thread: messages or replies are waiting to be taken by daemonRecv.
    bool answeringWorkWaiting() const { return daemonSide.answers.workWaiting(); }
    // The port the listener is bound to (the system's choice when 0 was asked for).
    std::uint16_t listeningPort() const { return daemonSide.boundPort.load(); }
    // The listener was handed over by the service manager, which keeps the port (and the
    // connections not yet accepted) when this daemon ends.
    bool listenerFromServiceManager() const { return daemonSide.serviceManagerListener.load(); }

    // Any thread; read without locks, so a snapshot.
    std::size_t connectedClients() const { return daemonSide.connectionCount.load(std::memory_order_relaxed); }
    std::size_t queuedMessages() const { return daemonSide.answers.queued(); }
    // Connections the daemon closed by one of its rules (another account's, a reader that
    // stopped, a frame too large or too slow, the connection cap), and of those the ones
    // closed to make room for a newcomer.
    std::uint64_t connectionsDropped() const { return daemonSide.droppedByRule.load(std::memory_order_relaxed); }
    std::uint64_t evictions() const { return daemonSide.evictions.load(std::memory_order_relaxed); }

    // How long daemonRecv waits for a message before it reports WaitTimeout.
    static constexpr std::chrono::seconds MessageWait{12};
    // Bounds of what one connection, and all of them together, may make the daemon hold.
    static constexpr std::size_t PauseReadingAbove = 4u * 1024u * 1024u;
    static constexpr std::size_t ResumeReadingBelow = 1u * 1024u * 1024u;
    static constexpr std::size_t TotalPauseAbove = 64u * 1024u * 1024u;
    static constexpr std::size_t TotalResumeBelow = 32u * 1024u * 1024u;
    static constexpr std::size_t FrameBudget = 64u * 1024u * 1024u;
    static constexpr std::size_t UnreservedFrameLimit = 64u * 1024u;
    static constexpr std::size_t CoalesceLimit = Outbox::CoalesceLimit;
    static constexpr std::size_t ReadPassLimit = 64u * 1024u;
    static constexpr int StalledWriterMilliseconds = 2000;
    static constexpr int StalledFrameMilliseconds = 10000;
    // At the connection cap, a connection this long without a message, owed nothing, may be
    // closed to make room for a new one.
    static constexpr int IdleForRoomSeconds = 60;
    // A reserved frame at least this old must have come at this average pace.
    static constexpr std::size_t MinimumFrameBytesPerSecond = 64u * 1024u;

private:
    using ClientPtr = std::shared_ptr<ClientConnection>;
    using SteadyTime = std::chrono::steady_clock::time_point;

    // Both sides: socket set-up and framing. setRecvTimeout and sendWithLengthPrefix are
    // the transport's named operations but stand beside the daemon's path: its sockets are
    // non-blocking, so a receive time-out means nothing to them, and a reply must never
    // make the answering thread wait for a slow reader, so replies go through the outbox
    // (which shares sendWithLengthPrefix's send step, framing::sendOnce) instead of one
    // blocking send loop per frame.
    ConnectionResult setSocketOptions(platform::Socket socket);
    ConnectionResult setRecvTimeout(platform::Socket socket, std::uint32_t milliseconds);
    ConnectionResult setNonBlocking(platform::Socket socket);
    std::string localAddressOf(platform::Socket socket);

    ConnectionResult sendWithLengthPrefix(platform::Socket socket, const std::string& message);
    ConnectionResult refuseOversizedMessage(std::size_t size);
    // A LineLimit, when given, bounds the log lines a client's bad frames cause.
    framing::FrameStatus extractCompleteMessage(framing::ReceiveBuffer& buffer, std::string& message,
                                                std::string& errorText, LineLimit* lineLimit = nullptr);
    framing::FrameStatus takeBufferedMessage(framing::ReceiveBuffer& buffer, std::string& message,
                                             std::string& errorText, LineLimit* lineLimit = nullptr);

    // The daemon's side (state in `daemonSide`): listener and sockets.
    ConnectionResult failDaemonInit(const char* logText, bool withErrorText, const char* code);
    std::optional<ConnectionResult> takeServiceManagerListener();
    ConnectionResult bindListener();
    // What one accept means for the drain of the listener's backlog.
    enum class AcceptStep {
        Next,     // a connection was taken, refused or found gone: take the next one at once
        Drained,  // nothing more waits, or there is no listener
        Rest,     // no descriptor or buffer left, or the listener failed: rest before asking again
    };
    AcceptStep acceptNewConnection();
    void closeClientSocket(platform::Socket socket);
    void closeServerSocket();
    void closeClientConnection(ClientConnection& client);
    ClientPtr newClient(platform::Socket socket, std::string peer);

    // The daemon's side, event-loop thread only.
    void serverEventLoop();
    bool startWaiting();
    void finishWaiting();
    int preparePass();
    bool updateTotalPause();
    void takeAttention();
    void refreshClient(const ClientPtr& client, SteadyTime now);
    bool droppedAsFinished(const ClientPtr& client, SteadyTime now);
    bool droppedAsStalledReader(const ClientPtr& client, SteadyTime now);
    static void updateReadPause(ClientConnection& client, SteadyTime now);
    bool droppedForSlowFrame(const ClientPtr& client, bool reading, SteadyTime now);
    // Every build stops where event-loop state is touched by another thread.
    void assertInLoopThread() const;
    // The answering thread is the one that last asked for a message (daemonRecv): the
    // turn order and the replies not yet flushed are its own.
    void assertInAnsweringThread() const;
    // The loop waits no later than the earliest deadline named in the pass.
    void wakeBy(SteadyTime deadline);
    bool toolHasGone(ClientConnection& client, SteadyTime now);
    bool reportLeftOutLines(ClientConnection& client, SteadyTime now);
    void setInterest(const ClientPtr& client, std::int16_t events);
    void registerAccepted(std::size_t firstNew);
    void keepWithinCap(const ClientPtr& newcomer, SteadyTime now);
    ClientPtr idleLongest(SteadyTime now) const;
    static bool nothingWaitingIn(const ClientConnection& client);
    void closeListenerInLoop();
    void restListener();
    void resumeListener(SteadyTime now);
    void handleReadyEntries();
    void handleListenerEvents(std::int16_t events);
    void handleClientEvents(const ClientPtr& client, std::int16_t events);
    bool readFromClient(const ClientPtr& client);
    bool reserveFrame(const ClientPtr& client);
    void takeReservation(ClientConnection& client, std::uint32_t declared, SteadyTime now);
    void grantWaitingFrames(SteadyTime now);
    bool frameTooSlow(ClientConnection& client, SteadyTime now);
    static void restartFrameClock(ClientConnection& client, SteadyTime now);
    bool cutMessages(const ClientPtr& client);
    void handOver();
    void dropClient(const ClientPtr& client);
    void dropByRule(const ClientPtr& client);
    void evict(const ClientPtr& client);
    // Takes clientsMutex: the connection leaves the interest set and is closed and marked dropped.
    void unregisterAndClose(const ClientPtr& client);
    void removeDroppedClients();
    void stopListeningAfterError(std::int16_t events);
    void endLoopAfterPollFailure();
    void drainWakeups();
    void noteRelease(std::size_t capacityBefore, std::size_t capacityAfter);

    // The daemon's side, answering thread.
    ConnectionResult queueReply(const ClientPtr& client, const std::string& reply);
    void flushPendingWrites();
    void flushClient(const ClientPtr& client);
    void wakeEventLoop();
    // Any thread: wakes the threads waiting in waitForChange.
    void announceChange();
    // Waits until `done()` holds or `deadline` passes; true when it holds.
    bool waitForChange(SteadyTime deadline, const std::function<bool()>& done);
    // Any thread: the event loop looks at this connection in its next pass (its writing
    // was armed, or it broke).
    void wakeEventLoopFor(const ClientPtr& client);

    // A tool's side: the client library's connection, noting into this object's log.
    struct ToolLog final : ToolObserver {
        explicit ToolLog(std::int64_t id) : clientId(id) {}
        bool wants(NoteLevel level) const override;
        void note(NoteLevel level, const char* function, const std::string& text) override;
        std::int64_t clientId;
    };
    struct ToolSide {
        explicit ToolSide(std::int64_t logClientId) : log(logClientId), connection(&log) {}
        ToolLog log;
        ToolConnection connection;
    };

    // The daemon's side: the listener, the accepted connections, the event loop's readiness
    // wait and the hand-over to the answering thread. Each group says which thread owns it.
    struct DaemonSide {
        // Written by the lifetime loop, by the event loop (after an error on it) and read by
        // both; closeServerSocket exchanges it so the socket is closed exactly once.
        std::atomic<platform::Socket> serverSocket{platform::InvalidSocket};
        platform::Socket wakeReadEnd = platform::InvalidSocket;
        platform::Socket wakeWriteEnd = platform::InvalidSocket;
        std::atomic<bool> wakePending{false};
        std::atomic<bool> listenerCloseRequested{false};
        std::atomic<bool> readingStopped{false};
        std::atomic<std::uint16_t> boundPort{0};
        std::atomic<bool> serviceManagerListener{false};
        std::atomic<bool> running{false};
        std::thread eventLoopThread;

        // The accepted connections (a closed one leaves by swapping with the last, so the
        // order is not kept; each record's `slot` says where it is). Changed only by the event
        // loop (under clientsMutex) while it runs, and by the lifetime-loop thread before it
        // starts and after it has been joined.
        std::vector<ClientPtr> clients;
        std::mutex clientsMutex;
        std::uint64_t nextConnectionSerial = 1;  // under clientsMutex
        // Connections served at once, below the descriptor limit by a reserve for the log, the
        // HTTP transport, the listener and the wake-up pair; 0 where the system sets no limit.
        // Set by daemonInit before the event loop starts.
        std::size_t connectionCap = 0;
        std::atomic<std::size_t> connectionCount{0};
        std::function<void(std::uint64_t)> connectionClosedHandler;  // set before the event loop starts

        // Event-loop thread only: the readiness wait (it exists while the loop runs), the
        // registered connections by key, what the last wait reported, the connections to look
        // at in the next pass (`touched`: served, new or named by another thread; `watched`:
        // those with a deadline or pending state), the pass count that keeps a connection
        // from being looked at twice in one pass, the connections dropped in this pass, the
        // frame budget in use, and the messages cut in this pass, handed over under one lock.
        std::unique_ptr<platform::Poller> poller;
        std::unordered_map<std::uint64_t, ClientPtr> registeredClients;
        std::vector<platform::Poller::Ready> readyEvents;
        std::vector<ClientPtr> touched;
        std::vector<ClientPtr> watched;
        std::vector<ClientPtr> stillWatched;
        std::uint64_t passNumber = 0;
        SteadyTime nextWake;  // the earliest deadline of the pass being prepared
        // When the loop last woke: the one clock reading a pass's reads and cuts are
        // stamped with (a burst of small frames would otherwise read it per frame).
        SteadyTime passTime;
        bool readingStoppedSeen = false;
        std::optional<SteadyTime> listenerRestingUntil;
        std::vector<ClientPtr> droppedThisPass;
        std::size_t frameBudgetUsed = 0;
        // Connections whose next frame waits for the budget, in the order they asked for it.
        std::deque<ClientPtr> budgetQueue;
        bool totalPaused = false;
        bool largeBufferReleased = false;
        std::vector<AnswerQueue::Arrival> cutBatch;
        // Room for one call's receives (set up as the loop starts).
        std::vector<char> readScratch;

        // Connections other threads want the event loop to look at, under attentionMutex (a
        // leaf lock: nothing else is taken while it is held).
        std::vector<ClientPtr> attention;
        std::mutex attentionMutex;

        // Answering thread only: connections whose outbox holds replies not yet given to
        // the socket.
        std::vector<ClientPtr> pendingWrites;
        SteadyTime pendingSince;  // when the oldest pending reply was queued

        // Threads that wait for the listener to close or the replies to drain sleep on
        // `changed`; whoever closes the listener, finishes or drops a connection's writes, or
        // ends the loop wakes them (announceChange). `changeWaiters` spares the hot write path
        // the lock while nobody waits.
        std::mutex changeMutex;
        std::condition_variable changed;
        std::atomic<int> changeWaiters{0};

        // Any thread: what the outboxes hold over all connections, and the threads they
        // belong to (the answering thread is set by daemonInit and by each daemonRecv).
        OutboxTotals totals;
        // The messages on their way from the event loop to the answering thread.
        AnswerQueue answers{totals};
        std::atomic<std::uint64_t> droppedByRule{0};
        std::atomic<std::uint64_t> evictions{0};
    };

    static constexpr std::size_t LargeBufferBytes = Outbox::LargeBufferBytes;

    // Held from construction to destruction, so every socket is closed before the library
    // is released.
    platform::SocketLibrary socketLibrary;
    const std::int64_t logClientId;
    // StalledWriterMilliseconds and IdleForRoomSeconds, or the shorter test-only figures.
    const int stalledWriterMilliseconds;
    const std::chrono::milliseconds idleForRoom;
    ToolSide toolSide;
    DaemonSide daemonSide;
};

class TcpConnection::ClientLogScope final : public ClientLineGate {
public:
    ClientLogScope(TcpConnection& connection, const ReplyTicket& ticket);
    ~ClientLogScope();
    ClientLogScope(const ClientLogScope&) = delete;
    ClientLogScope& operator=(const ClientLogScope&) = delete;

    bool admit(const std::string& code, LogLevel level, const char* functionName) override;

private:
    TcpConnection& connection_;
    ClientPtr client_;
    // Last: in force once the rest is set. Ended first on destruction: the report of lines
    // left out holds the limit's lock, and its own line must not come back through this gate.
    std::optional<ClientLineScope> scope_;
};

}  // namespace kobu
