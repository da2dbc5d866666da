#pragma once
// Shared by the benchmark tools: loopback connections, the frame format and the exact
// reply a checkCookie request must get. Cookies are plain ASCII (letters, digits, '-'),
// which JSON printing leaves as they are, so the expected reply is known byte for byte.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

inline std::int64_t nanosSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// "c<client>-<sequence>", padded with 'x' up to `size` bytes when size is larger.
inline std::string makeCookie(std::uint32_t client, std::uint64_t sequence, std::size_t size) {
    std::string cookie;
    cookie.reserve(24 + size);
    cookie += 'c';
    cookie += std::to_string(client);
    cookie += '-';
    cookie += std::to_string(sequence);
    if (cookie.size() < size) {
        cookie.append(size - cookie.size(), 'x');
    }
    return cookie;
}

inline std::string lengthPrefix(std::uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

inline void appendFrame(std::string& out, const std::string& message) {
    out += lengthPrefix(static_cast<std::uint32_t>(message.size()));
    out += message;
}

inline void appendRequestFrame(std::string& out, const std::string& cookie) {
    appendFrame(out, "{\"action\":\"checkCookie\",\"cookie\":\"" + cookie + "\"}");
}

inline std::string expectedReply(const std::string& cookie) {
    return "{\"status\":\"ok\",\"cookie\":\"" + cookie + "\"}";
}

inline std::uint32_t readLength(const char* bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

// A connected TCP socket to 127.0.0.1:port with TCP_NODELAY, or -1 (errno kept).
inline int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline bool setReceiveTimeoutMs(int fd, int milliseconds) {
    timeval timeout{};
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = (milliseconds % 1000) * 1000;
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

inline bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one whole frame from a blocking socket into `message`. False on end of stream,
// error or time-out (SO_RCVTIMEO).
inline bool receiveFrame(int fd, std::string& message) {
    char prefix[4];
    std::size_t got = 0;
    while (got < 4) {
        const ssize_t n = ::recv(fd, prefix + got, 4 - got, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    const std::uint32_t length = readLength(prefix);
    message.resize(length);
    got = 0;
    while (got < length) {
        const ssize_t n = ::recv(fd, message.data() + got, length - got, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// One checkCookie round trip on a fresh connection; true when the reply is exact.
inline bool probeOnce(int port, const std::string& cookie, int timeoutMs) {
    const int fd = connectLoopback(port);
    if (fd < 0) {
        return false;
    }
    setReceiveTimeoutMs(fd, timeoutMs);
    std::string frame;
    appendRequestFrame(frame, cookie);
    std::string reply;
    const bool ok = sendAll(fd, frame.data(), frame.size()) && receiveFrame(fd, reply) && reply == expectedReply(cookie);
    ::close(fd);
    return ok;
}

}  // namespace bench
