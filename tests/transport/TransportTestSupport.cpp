/*
 * Loopback TCP sockets for the transport tests. RawSocket owns one descriptor, closes it when
 * destroyed and hands it over on move. Its reads poll against a steady-clock deadline, so a silent
 * peer makes them give up instead of blocking. readFrame reads a four-byte big-endian length and
 * then that many bytes, both within one overall time-out. RawListener binds a loopback port the
 * system picks and accepts with a time-out, and acceptedDescriptors pulls descriptor numbers out
 * of captured log lines.
 */
#include "TransportTestSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kobu::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Clamps a passed deadline to 0 so poll returns at once instead of getting a negative, endless
// wait.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    pollfd entry{fd, POLLIN, 0};
    // A poll error, an interrupted poll among them, counts as not readable, just like a time-out.
    return ::poll(&entry, 1, remainingMs(deadline)) > 0;
}

}  // namespace

RawSocket::~RawSocket() { close(); }

RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
    // The self-check keeps a self-move from closing the descriptor it would then take back.
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

int RawSocket::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

RawSocket RawSocket::unconnected() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    return RawSocket(fd);
}

RawSocket RawSocket::connectTo(std::uint16_t port, int receiveBufferBytes) {
    RawSocket socket = unconnected();
    // Set before connecting because the receive window is agreed during the handshake; 0 or a
    // negative size keeps the system default.
    if (receiveBufferBytes > 0) {
        ::setsockopt(socket.fd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    }
    if (!socket.connect(port)) {
        throw std::runtime_error("connect failed");
    }
    return socket;
}

bool RawSocket::connect(std::uint16_t port) {
    const sockaddr_in address = loopback(port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

void RawSocket::writeAll(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error that throws here, instead
        // of raising SIGPIPE and ending the test process.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("send failed");
        }
        // send may take only part of the rest; the loop resumes from the new offset.
        sent += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> RawSocket::readExactly(std::size_t count, std::chrono::milliseconds timeout) {
    // One deadline covers the whole read, so many small chunks cannot stretch it past `timeout`.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string bytes;
    while (bytes.size() < count) {
        if (!waitReadable(fd_, deadline)) {
            return std::nullopt;
        }
        char chunk[65536];
        // Asking for no more than the bytes still missing leaves anything after them, such as the
        // next frame, in the socket.
        const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, count - bytes.size()), 0);
        if (n <= 0) {
            // 0 is the peer's orderly end and a negative value an error; in both cases the bytes
            // read so far are dropped.
            return std::nullopt;
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
}

std::optional<std::string> RawSocket::readFrame(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto prefix = readExactly(4, timeout);
    if (!prefix) {
        return std::nullopt;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(prefix->data());
    // Big-endian length: the prefix bytes 00 00 01 02 give 258.
    const std::size_t length = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
    if (length == 0) {
        return std::string();
    }
    // The body gets only what is left of the first deadline; the extra millisecond keeps an
    // exhausted deadline from becoming a zero-length wait.
    return readExactly(length, std::chrono::milliseconds(remainingMs(deadline) + 1));
}

bool RawSocket::readUntilEnd(std::string& received, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (!waitReadable(fd_, deadline)) {
            return false;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // A reset from the peer counts as its end too, so a test sees the bytes that came before
        // it.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (n < 0) {
            return false;
        }
        received.append(chunk, static_cast<std::size_t>(n));
    }
}

bool RawSocket::nothingArrives(std::chrono::milliseconds quiet) {
    pollfd entry{fd_, POLLIN, 0};
    // A poll error returns false as well, so only a real quiet period passes.
    return ::poll(&entry, 1, static_cast<int>(quiet.count())) == 0;
}

void RawSocket::abort() {
    // Lingering on with a zero time makes the close below send a reset and drop unsent data.
    const linger immediate{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
    close();
}

void RawSocket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::uint16_t RawSocket::localPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

RawListener::RawListener() {
    socket_ = RawSocket::unconnected();
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // Port 0 lets the system choose a free port; getsockname then reads back the one it chose.
    if (::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_.fd(), 16) != 0 ||
        ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("listener set-up failed");
    }
    port_ = ntohs(address.sin_port);
}

RawSocket RawListener::accept(std::chrono::milliseconds timeout) {
    if (!waitReadable(socket_.fd(), std::chrono::steady_clock::now() + timeout)) {
        return RawSocket();
    }
    // A failed accept4 returns -1, which gives the same invalid RawSocket as a time-out.
    return RawSocket(::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
}

std::vector<int> acceptedDescriptors(const LogCapture& log) {
    const std::string marker = "New client connected, socket fd: ";
    std::vector<int> descriptors;
    for (const LogCapture::Line& line : log.entries()) {
        const auto at = line.message.find(marker);
        if (at != std::string::npos) {
            // std::stoi reads the leading digits after the marker and throws when there are none.
            descriptors.push_back(std::stoi(line.message.substr(at + marker.size())));
        }
    }
    return descriptors;
}

}  // namespace kobu::test
