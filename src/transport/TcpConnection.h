#pragma once
// TcpConnection: the loopback TCP transport, both sides of it.
//
// Daemon side. The lifetime-loop thread (the "answering thread") calls daemonInit,
// daemonRecv, daemonSend, stopIfNoClients and daemonDeinit (one thread, never
// concurrently). The work is done by four parts, each owning its state:
//   Listener     the listening socket: bind or the service manager's, accept, peer check;
//   EventLoop    its own thread: the readiness wait, the connections, their deadlines and
//                bounds, reading and cutting messages;
//   AnswerQueue  the hand-over to the answering thread, and fair turns: daemonRecv serves
//                the connections with messages waiting in turn, one message each;
//   Outbox       per connection, the one writer of its socket and keeper of its counts.
// daemonDeinit stops and joins the event loop before it empties anything, so the object
// can be destroyed right after it.
//
// A message's ReplyTicket (the client handle of daemonRecv) holds a reference to its
// connection's record, so a reply goes to the connection that asked or nowhere, even when
// the socket number has meanwhile been given to a new client.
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
// A tool's side (the tool's own thread): init, send, recv, deinit on one thread. It is the
// client library's ToolConnection (`toolSide`), connecting to `daemonPort` with the
// owner check `peerCheckEnabled` asks for and writing its notes to this log. The two
// sides share only the framing; no member serves both.

#include "logging/LineLimit.h"
#include "platform/Socket.h"
#include "transport/AnswerQueue.h"
#include "transport/ChangeSignal.h"
#include "transport/Connection.h"
#include "transport/EventLoop.h"
#include "transport/Listener.h"
#include "transport/Outbox.h"
#include "transport/ReplyTicket.h"
#include "transport/ToolConnection.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
        daemonSide.loop.setConnectionClosedHandler(std::move(handler));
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
    std::uint16_t listeningPort() const { return daemonSide.listener.port(); }
    // The listener was handed over by the service manager, which keeps the port (and the
    // connections not yet accepted) when this daemon ends.
    bool listenerFromServiceManager() const { return daemonSide.listener.fromServiceManager(); }

    // Any thread; read without locks, so a snapshot.
    std::size_t connectedClients() const { return daemonSide.loop.connectedClients(); }
    std::size_t queuedMessages() const { return daemonSide.answers.queued(); }
    // Connections the daemon closed by one of its rules (another account's, a reader that
    // stopped, a frame too large or too slow, the connection cap), and of those the ones
    // closed to make room for a newcomer.
    std::uint64_t connectionsDropped() const { return daemonSide.loop.droppedByRule(); }
    std::uint64_t evictions() const { return daemonSide.loop.evictions(); }

    // How long daemonRecv waits for a message before it reports WaitTimeout.
    static constexpr std::chrono::seconds MessageWait{12};

private:
    using ClientPtr = std::shared_ptr<ClientConnection>;
    using SteadyTime = std::chrono::steady_clock::time_point;

    // Named operations of the transport that stand beside the daemon's path:
    // setRecvTimeout and sendWithLengthPrefix because its sockets are non-blocking, so a
    // receive time-out means nothing to them, and a reply must never make the answering
    // thread wait for a slow reader: replies go through the outbox (which shares
    // sendWithLengthPrefix's send step, framing::sendOnce) instead of one blocking send
    // loop per frame. Setting up a socket and cutting frames are sockets::setSocketOptions,
    // sockets::setNonBlocking and sockets::extractCompleteMessage, which the listener and
    // the event loop call; accepting is Listener::acceptNewConnection, closing the listener
    // Listener::closeServerSocket, and the loop itself EventLoop::serverEventLoop.
    ConnectionResult setRecvTimeout(platform::Socket socket, std::uint32_t milliseconds);
    std::string localAddressOf(platform::Socket socket);
    ConnectionResult sendWithLengthPrefix(platform::Socket socket, const std::string& message);
    ConnectionResult refuseOversizedMessage(std::size_t size);

    // The daemon's side, answering thread.
    ConnectionResult queueReply(const ClientPtr& client, const std::string& reply);
    void flushPendingWrites();
    void flushClient(const ClientPtr& client);
    // The answering thread is the one that last asked for a message (daemonRecv): the
    // turn order and the replies not yet flushed are its own.
    void assertInAnsweringThread() const;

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

    // The daemon's side. Declared in the order they depend on each other: the event loop,
    // which uses all the others, is destroyed (and its thread joined) first.
    struct DaemonSide {
        // Any thread: what the outboxes hold over all connections, and the threads they
        // belong to (the answering thread is set by daemonInit and by each daemonRecv).
        OutboxTotals totals;
        // The messages on their way from the event loop to the answering thread.
        AnswerQueue answers{totals};
        // Threads that wait for the listener to close or the replies to drain.
        ChangeSignal changes;
        Listener listener{changes};
        EventLoop loop{listener, answers, totals, changes};

        // Answering thread only: connections whose outbox holds replies not yet given to
        // the socket, and when the oldest of them was queued.
        std::vector<ClientPtr> pendingWrites;
        SteadyTime pendingSince;
    };

    // Held from construction to destruction, so every socket is closed before the library
    // is released.
    platform::SocketLibrary socketLibrary;
    const std::int64_t logClientId;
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
