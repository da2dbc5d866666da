/*
 * TCP client and listener on IPv4 loopback for tests, reading through a buffer of its own.
 * receiveSome waits until a deadline for the descriptor to be readable, appends the bytes of one
 * recv to buffer_, and marks ended_ on end of stream or error. fill repeats receiveSome until
 * enough bytes are buffered. readFrame, readExactly, readThrough, readSome and readUntilEnd then
 * take bytes from the front of the buffer. waitUntilPeerHasRead combines the local send queue with
 * /proc/net/tcp to tell when the peer's program has consumed everything sent.
 */
#include "support/LoopbackSocket.h"

#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kobu::test {

namespace {

using Clock = std::chrono::steady_clock;

// Rounded up, so that a wait never ends just short of its deadline and spins.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // A deadline already past gives 0, so poll returns at once instead of blocking.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// False on time-out; a failed wait counts as ready, so that the read after it reports why.
bool waitReadable(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
        // An interrupted poll is retried with the time left recomputed.
        if (ready != 0 && !(ready < 0 && errno == EINTR)) {
            return true;
        }
        // poll returned 0; because the wait was rounded up, the deadline has normally passed by
        // now.
        if (Clock::now() >= deadline) {
            return false;
        }
    }
}

std::uint16_t portOf(int fd, int (*name)(int, sockaddr*, socklen_t*)) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // Returns 0 when the name call fails, for example on a closed descriptor.
    return name(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 ? ntohs(address.sin_port) : 0;
}

// The receive queue of the socket bound to `localPort` and connected to `remotePort`, as
// /proc/net/tcp shows it: bytes that arrived and that its program has not read yet.
std::optional<std::size_t> unreadAtSocket(std::uint16_t localPort, std::uint16_t remotePort) {
    std::istringstream table(readFile("/proc/net/tcp"));
    std::string line;
    // Skips the header line of the table.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        // The fifth field is tx_queue:rx_queue in hex.
        fields >> slot >> local >> remote >> state >> queues;
        const auto port = [](const std::string& address) {
            const auto colon = address.find(':');
            // Addresses look like 0100007F:1F90, with the port in hex after the colon; 1F90 gives
            // 8080.
            return colon == std::string::npos ? 0ul : std::stoul(address.substr(colon + 1), nullptr, 16);
        };
        const auto colon = queues.find(':');
        if (port(local) == localPort && port(remote) == remotePort && colon != std::string::npos) {
            // The part after the colon is rx_queue, the unread bytes.
            return std::stoul(queues.substr(colon + 1), nullptr, 16);
        }
    }
    return std::nullopt;
}

}  // namespace

sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

LoopbackSocket LoopbackSocket::unconnected() {
    LoopbackSocket socket;
    // socket may return -1; connect then fails and the result stays unconnected.
    socket.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return socket;
}

LoopbackSocket LoopbackSocket::connectTo(std::uint16_t port, int receiveBufferBytes) {
    LoopbackSocket socket = unconnected();
    // Set before connecting, since the receive window scale is agreed in the handshake.
    if (receiveBufferBytes > 0) {
        ::setsockopt(socket.fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    }
    if (!socket.connect(port)) {
        // A failed connect leaves fd_ at -1 and connected() false.
        socket.close();
    }
    return socket;
}

LoopbackSocket LoopbackSocket::connectRetrying(std::uint16_t port, std::chrono::milliseconds timeout) {
    LoopbackSocket socket;
    waitFor(
        [&] {
            // Each attempt uses a fresh socket, because connectTo has already closed the failed
            // one. On time-out the last, unconnected socket is returned and the caller must check
            // connected().
            socket = connectTo(port);
            return socket.connected();
        },
        timeout);
    return socket;
}

// A -1 from a failed accept gives an unconnected socket.
LoopbackSocket::LoopbackSocket(int connectedFd) : fd_(connectedFd), connected_(connectedFd >= 0) {}

LoopbackSocket::~LoopbackSocket() { close(); }

LoopbackSocket::LoopbackSocket(LoopbackSocket&& other) noexcept
    : fd_(other.fd_), connected_(other.connected_), ended_(other.ended_), buffer_(std::move(other.buffer_)) {
    // The moved-from object gives up the descriptor, so its destructor closes nothing.
    other.fd_ = -1;
    other.connected_ = false;
}

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
    if (this != &other) {
        // The descriptor already held is closed before it is replaced.
        close();
        fd_ = other.fd_;
        connected_ = other.connected_;
        ended_ = other.ended_;
        buffer_ = std::move(other.buffer_);
        other.fd_ = -1;
        other.connected_ = false;
    }
    return *this;
}

bool LoopbackSocket::connect(std::uint16_t port) {
    const sockaddr_in address = loopbackAddress(port);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    // Every send leaves at once, so the peer's reads split where the test's sends do.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connected_ = true;
    return true;
}

// The caller owns the returned descriptor; the destructor will no longer close it.
int LoopbackSocket::release() {
    const int fd = fd_;
    fd_ = -1;
    connected_ = false;
    return fd;
}

std::uint16_t LoopbackSocket::localPort() const { return portOf(fd_, ::getsockname); }

bool LoopbackSocket::sendFrame(const std::string& message) { return sendRaw(frameBytes(message)); }

bool LoopbackSocket::sendRaw(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a gone peer into an EPIPE error instead of a SIGPIPE that
        // would end the test process.
        const ssize_t count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // On false, part of the bytes may already have been sent.
        if (count <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

void LoopbackSocket::setSendTimeout(std::chrono::milliseconds timeout) {
    // 2500 ms gives 2 s and 500000 µs.
    const timeval limit{static_cast<time_t>(timeout.count() / 1000),
                        static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A half close: the peer sees end of stream while this side can still read.
void LoopbackSocket::shutdownSending() { ::shutdown(fd_, SHUT_WR); }

bool LoopbackSocket::receiveSome(Deadline deadline) {
    // Once ended_ is set, no further recv is tried.
    if (fd_ < 0 || ended_ || !waitReadable(fd_, deadline)) {
        return false;
    }
    char chunk[65536];
    ssize_t count = 0;
    do {
        count = ::recv(fd_, chunk, sizeof chunk, 0);
    } while (count < 0 && errno == EINTR);
    if (count <= 0) {
        ended_ = true;  // an orderly end, a reset, or a socket that can no longer be read
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(count));
    return true;
}

bool LoopbackSocket::fill(std::size_t bytes, Deadline deadline) {
    while (buffer_.size() < bytes) {
        if (!receiveSome(deadline)) {
            return false;
        }
    }
    return true;
}

std::string LoopbackSocket::take(std::size_t count) {
    std::string bytes = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return bytes;
}

std::optional<std::string> LoopbackSocket::readFrame(std::chrono::milliseconds timeout) {
    const Deadline deadline = Clock::now() + timeout;
    if (!fill(4, deadline)) {
        return std::nullopt;
    }
    const auto byte = [this](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[i])); };
    // The length is big-endian: the bytes 00 00 00 20 give 32.
    const std::size_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    // The header stays buffered until the whole frame has arrived, so a time-out leaves the
    // partial frame for a later read or for leftover().
    if (!fill(4 + length, deadline)) {
        return std::nullopt;
    }
    buffer_.erase(0, 4);
    return take(length);
}

std::optional<std::string> LoopbackSocket::readExactly(std::size_t count, std::chrono::milliseconds timeout) {
    if (!fill(count, Clock::now() + timeout)) {
        return std::nullopt;
    }
    return take(count);
}

std::optional<std::string> LoopbackSocket::readThrough(const std::string& delimiter,
                                                       std::chrono::milliseconds timeout) {
    const Deadline deadline = Clock::now() + timeout;
    for (;;) {
        const auto at = buffer_.find(delimiter);
        if (at != std::string::npos) {
            // The result includes the delimiter itself.
            return take(at + delimiter.size());
        }
        if (!receiveSome(deadline)) {
            return std::nullopt;
        }
    }
}

std::optional<std::string> LoopbackSocket::readSome(std::chrono::milliseconds timeout) {
    if (!fill(1, Clock::now() + timeout)) {
        return std::nullopt;
    }
    // Takes everything buffered, which may be more than one recv brought.
    return take(buffer_.size());
}

std::optional<std::string> LoopbackSocket::readUntilEnd(std::chrono::milliseconds timeout) {
    const Deadline deadline = Clock::now() + timeout;
    while (receiveSome(deadline)) {
    }
    // On time-out the bytes received so far stay in the buffer.
    if (!ended_) {
        return std::nullopt;
    }
    return take(buffer_.size());
}

bool LoopbackSocket::nothingArrives(std::chrono::milliseconds quiet) {
    // An end of stream makes the socket readable, so it gives false, as do any buffered bytes.
    return fd_ >= 0 && buffer_.empty() && !ended_ && !waitReadable(fd_, Clock::now() + quiet);
}

std::size_t LoopbackSocket::unreadBytes() const {
    int queued = 0;
    // When the ioctl fails, only the bytes already buffered here are counted.
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &queued) != 0) {
        return buffer_.size();
    }
    return buffer_.size() + static_cast<std::size_t>(queued);
}

std::size_t LoopbackSocket::unsentBytes() const {
    int queued = 0;
    // On Linux, SIOCOUTQ counts bytes in the send queue that the peer has not yet acknowledged.
    return fd_ >= 0 && ::ioctl(fd_, SIOCOUTQ, &queued) == 0 ? static_cast<std::size_t>(queued) : 0;
}

bool LoopbackSocket::waitUntilPeerHasRead(std::chrono::milliseconds timeout) const {
    const std::uint16_t ownPort = portOf(fd_, ::getsockname);
    const std::uint16_t peerPort = portOf(fd_, ::getpeername);
    return waitFor(
        [&] {
            int unacknowledged = 0;
            if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0) {
                return false;  // still on its way: not yet in the peer's receive queue
            }
            // The peer's row has the roles swapped, with its local port equal to this socket's
            // remote port. A missing row gives nullopt, which counts as not yet read.
            return unreadAtSocket(peerPort, ownPort) == std::optional<std::size_t>(0);
        },
        timeout);
}

void LoopbackSocket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
    connected_ = false;
}

void LoopbackSocket::closeWithReset() {
    if (fd_ >= 0) {
        // Linger on with a zero time makes close discard unsent data and send a reset.
        const linger abortive{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    close();
}

LoopbackListener::LoopbackListener(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    // SO_REUSEADDR is set only for a fixed port, so a port just released in TIME_WAIT can be bound
    // again; port 0 lets the kernel choose.
    if (port != 0) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    // The deepest backlog: a burst of connections completes before the test accepts any.
    const sockaddr_in address = loopbackAddress(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    // The port actually bound, which is the kernel's choice when 0 was asked.
    port_ = portOf(fd_, ::getsockname);
}

LoopbackListener::~LoopbackListener() { close(); }

LoopbackSocket LoopbackListener::accept(std::chrono::milliseconds timeout) {
    if (fd_ < 0 || !waitReadable(fd_, Clock::now() + timeout)) {
        // On time-out or a closed listener, a default-constructed socket is returned.
        return LoopbackSocket();
    }
    return LoopbackSocket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

void LoopbackListener::close() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
}

// A probe connection, closed again by its destructor at the end of the expression.
bool portAcceptsConnections(std::uint16_t port) { return LoopbackSocket::connectTo(port).connected(); }

}  // namespace kobu::test
