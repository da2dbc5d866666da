#pragma once
// TcpConnection: the loopback TCP transport, both sides of it.
//
// Daemon side. The lifetime-loop thread calls daemonInit, daemonRecv, daemonSend,
// stopIfNoClients and daemonDeinit (one thread, never concurrently). daemonInit starts
// one event-loop thread that owns the poll set: it accepts clients, reads them 1400
// bytes at a time, cuts the bytes into messages and queues each with the connection it
// came from. daemonDeinit stops that thread and joins it before it empties anything, so
// the object can be destroyed right after it.
//
// Client handles. daemonRecv gives an opaque `const void*` that names the connection the
// message came from, not just its socket number: every accepted connection gets a record
// (ClientConnection) with a serial number that is never reused, and the handle holds a
// reference to that record. The handle is owned by the caller and released by
// daemonSend; a handle that will not be answered must be given to releaseClientHandle.
// When the loop drops a client it closes the socket under the record's own lock and
// marks the record closed; daemonSend sends under that same lock, so a reply goes to the
// connection that asked or nowhere, even when the socket number has meanwhile been given
// to a new client. The lock is per connection rather than clientsMutex because a reply
// may wait up to 2 s for a slow reader, and accepting and dropping other clients must not
// wait with it; daemonSend holds it only around each non-blocking send, never while it
// waits for the socket to drain.
//
// A reply is written whole or the connection is shut down: a send that would block waits
// for the socket to drain, at most 2 s for one reply, and a reply that cannot finish in
// that time leaves the peer an end of stream rather than a cut frame.
//
// Lock order: clientsMutex, then a ClientConnection's lock. queueMutex is never held
// together with either.
//
// Client side (a tool's own thread): init, send, recv, deinit on one thread.

#include "platform/Socket.h"
#include "transport/Connection.h"
#include "transport/Framing.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kobu {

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

    // The daemon's side (lifetime-loop thread).
    ConnectionResult daemonInit() override;
    ConnectionResult daemonDeinit() override;
    // Releases the handle whatever the outcome. A null handle names no client: "[KOBU2092]".
    ConnectionResult daemonSend(const std::string& reply, const void* clientHandle) override;
    ConnectionResult daemonRecv(const void*& clientHandle) override;
    // True when a client is connected (nothing changes); otherwise stops listening and
    // the event loop, and gives false.
    bool stopIfNoClients();
    // Releases a handle from daemonRecv without replying. Null is accepted.
    static void releaseClientHandle(const void* clientHandle);
    // Any thread. Queues `reply` for the client named by `clientHandle` (a handle from
    // daemonRecv) and wakes the lifetime-loop thread, which sends it during its next
    // daemonRecv call exactly as daemonSend would. Consumes the handle. A reply whose
    // connection has gone is dropped with a debug line.
    void daemonPostReply(std::string reply, const void* clientHandle);
    // The serial number of the connection a handle names (never reused within the
    // process); 0 for null.
    static std::uint64_t connectionSerialOf(const void* clientHandle);

    // How long daemonSend may wait in all for a slow reader before it gives up.
    static constexpr int ReplySendLimitMilliseconds = 2000;

private:
    struct ClientConnection;
    struct ClientHandle;
    struct QueuedMessage {
        std::string message;
        std::shared_ptr<ClientConnection> client;
    };
    struct PostedReply {
        std::string reply;
        const void* clientHandle;
    };

    // Socket set-up shared by both sides.
    ConnectionResult setSocketOptions(platform::Socket socket);
    ConnectionResult setRecvTimeout(platform::Socket socket, std::uint32_t milliseconds);
    ConnectionResult setNonBlocking(platform::Socket socket);
    std::string localAddressOf(platform::Socket socket);

    // Framing.
    ConnectionResult sendWithLengthPrefix(platform::Socket socket, const std::string& message);
    ConnectionResult sendToClient(ClientConnection& client, const std::string& reply);
    ConnectionResult refuseOversizedMessage(std::size_t size);
    framing::FrameStatus extractCompleteMessage(framing::ReceiveBuffer& buffer, std::string& message,
                                                std::string& errorText);
    framing::FrameStatus takeBufferedMessage(framing::ReceiveBuffer& buffer, std::string& message,
                                             std::string& errorText);

    // Listener and sockets.
    ConnectionResult failDaemonInit(const char* logText, bool withErrorText, const char* code);
    ConnectionResult acceptNewConnection();
    void closeClientSocket(platform::Socket socket);
    void closeServerSocket();
    void closeClientConnection(ClientConnection& client);

    // Event loop (event-loop thread only).
    void serverEventLoop();
    std::size_t handleListenerEvents(std::int16_t events);
    std::size_t handleClientEvents(std::size_t index, std::int16_t events);
    bool readFromClient(std::size_t index);
    void queueMessage(std::string&& message, const std::shared_ptr<ClientConnection>& client);
    void dropClient(std::size_t index);
    void removeDroppedEntries();
    void stopListeningAfterError(std::int16_t events);
    // Lifetime-loop thread: sends what daemonPostReply queued; `lock` holds queueMutex
    // and is released around the sends.
    void sendPostedReplies(std::unique_lock<std::mutex>& lock);

    // A tool's side.
    void abandonClientSocket();
    std::optional<ConnectionResult> refuseListenerOfAnotherUser();
    std::optional<ConnectionResult> takeReply(framing::ReceiveBuffer& buffer);
    ConnectionResult clientRecvFailure(int socketError);

    platform::Socket clientSocket = platform::InvalidSocket;
    // Written by the lifetime loop, by the event loop (after an error on it) and read by
    // both; closeServerSocket exchanges it so the socket is closed exactly once.
    std::atomic<platform::Socket> serverSocket{platform::InvalidSocket};
    // Entry 0 is the listener while listenerPolled is set; clients follow in the order
    // of acceptance. pollConnections runs parallel to it (null for the listener). Both
    // change only on the event-loop thread (under clientsMutex) while it runs, and on the
    // lifetime-loop thread before it starts and after it has been joined.
    std::vector<platform::PollEntry> pollFds;
    std::vector<std::shared_ptr<ClientConnection>> pollConnections;
    bool listenerPolled = false;
    bool droppedEntries = false;  // event-loop thread: gaps left in pollFds by dropClient
    std::unordered_map<platform::Socket, std::string> clientAddresses;  // guarded by clientsMutex
    std::mutex clientsMutex;
    std::deque<QueuedMessage> messageQueue;  // guarded by queueMutex
    std::deque<PostedReply> postedReplies;   // guarded by queueMutex
    std::mutex queueMutex;
    std::condition_variable queueCondition;
    // Daemon sockets: event-loop thread only. The client side keeps its buffer here too.
    std::unordered_map<platform::Socket, framing::ReceiveBuffer> recvBuffers;
    std::atomic<bool> running{false};
    const std::int64_t logClientId;
    std::uint64_t nextConnectionSerial = 1;  // event-loop thread, under clientsMutex
    std::thread eventLoopThread;
};

}  // namespace kobu
