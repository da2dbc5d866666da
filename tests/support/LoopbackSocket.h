#pragma once
// Raw TCP sockets on 127.0.0.1 whose bytes a test controls exactly: a tool's side of the
// protocol against a real daemon, the stand-in daemon or service that the code under test
// connects to, and a listener for those. Linux only: the Windows build runs no test that
// talks raw bytes.
//
// A socket belongs to one thread at a time, with one exception: one thread may send
// (sendFrame, sendRaw) while another reads, as sending touches nothing that reading keeps.
// A listener belongs to one thread.

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kobu::test {

class LoopbackSocket {
public:
    // A connection to 127.0.0.1:port; connected() tells whether it was made. A port where
    // nobody accepts yet is met as the test chooses: connectTo tries once (a listener the
    // test set up itself, or a refusal it wants to see), connectRetrying tries again until
    // `timeout` (a daemon that may still be starting). A receive buffer size, when given,
    // is set before connecting, so that the window the peer sees stays that small.
    static LoopbackSocket connectTo(std::uint16_t port, int receiveBufferBytes = 0);
    static LoopbackSocket connectRetrying(std::uint16_t port,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // A socket that takes its descriptor number now and connects later.
    static LoopbackSocket unconnected();

    // No socket at all: every operation fails.
    LoopbackSocket() = default;
    // Takes over a connected descriptor, such as one accept gave.
    explicit LoopbackSocket(int connectedFd);
    ~LoopbackSocket();
    LoopbackSocket(LoopbackSocket&& other) noexcept;
    LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    // One attempt, on the descriptor this socket already holds.
    bool connect(std::uint16_t port);
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    // Hands the descriptor to the caller, who closes it.
    int release();
    std::uint16_t localPort() const;

    // Each is false when the bytes could not all be handed to the system.
    bool sendFrame(const std::string& message);
    bool sendRaw(const std::string& bytes);
    // Bounds every later send: one that cannot go on for this long fails.
    void setSendTimeout(std::chrono::milliseconds timeout);
    // Ends the sending side only: the peer sees the end of the stream, reading goes on.
    void shutdownSending();

    // Reads wait up to `timeout` (a zero one still takes what has already arrived) and give
    // nullopt when it passes or the stream ends first; bytes that came beyond what a read
    // asked for are kept for the next one.
    std::optional<std::string> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::optional<std::string> readExactly(std::size_t count, std::chrono::milliseconds timeout);
    // The bytes up to and including the first `delimiter`.
    std::optional<std::string> readThrough(const std::string& delimiter, std::chrono::milliseconds timeout);
    // Whatever has arrived, at least one byte.
    std::optional<std::string> readSome(std::chrono::milliseconds timeout);
    // Every byte until the peer ends the stream or resets it.
    std::optional<std::string> readUntilEnd(std::chrono::milliseconds timeout);
    // True when no byte and no end of the stream arrives within `quiet`.
    bool nothingArrives(std::chrono::milliseconds quiet);
    // After a read gave nothing: whether the peer ended the stream, and the bytes of an
    // unfinished frame that came before the end.
    bool ended() const { return ended_; }
    const std::string& leftover() const { return buffer_; }

    // Bytes that have reached this socket and that the test has not read yet.
    std::size_t unreadBytes() const;
    // Bytes this socket has sent that the peer's system has not acknowledged yet.
    std::size_t unsentBytes() const;
    // True once every byte sent has been read by the program at the other end, so that the
    // next send arrives as a read of its own; false when that does not happen in time.
    bool waitUntilPeerHasRead(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    void close();
    // An abortive close: the peer gets a reset instead of an end of stream.
    void closeWithReset();

private:
    using Deadline = std::chrono::steady_clock::time_point;
    bool fill(std::size_t bytes, Deadline deadline);
    bool receiveSome(Deadline deadline);
    std::string take(std::size_t count);

    int fd_ = -1;
    bool connected_ = false;
    bool ended_ = false;
    std::string buffer_;  // received, not yet read by the test
};

// A listening socket on 127.0.0.1 that stands in for a daemon or a service, or holds a
// port taken. With no port given, the system picks a free one as it binds, so no other
// program can take it in between.
class LoopbackListener {
public:
    LoopbackListener() : LoopbackListener(0) {}
    // A port of the test's choice, which connections of an earlier listener may still
    // hold in TIME_WAIT.
    explicit LoopbackListener(std::uint16_t port);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool listening() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }
    // For a test's own poll set.
    int fd() const { return fd_; }
    // The next connection, waiting for it up to `timeout` (a zero one takes only a
    // connection already waiting); a socket that is not connected() when none came.
    LoopbackSocket accept(std::chrono::milliseconds timeout);
    // Stops listening: later connections are refused.
    void close();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// 127.0.0.1:port as the socket calls take it (`port` in host order).
sockaddr_in loopbackAddress(std::uint16_t port);

// True when something accepts connections on 127.0.0.1:port.
bool portAcceptsConnections(std::uint16_t port);

}  // namespace kobu::test
