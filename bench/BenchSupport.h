#pragma once
// Shared by the benchmark tools: loopback connections, the frame format, the exact reply
// a checkCookie request must get, and the child processes the probes start and time.
// Cookies are plain ASCII (letters, digits, '-'), which JSON printing leaves as they are,
// so the expected reply is known byte for byte. Nothing here keeps state: any thread may
// call anything, except that the process functions are for the thread that owns the
// children (they wait for them).

#include "transport/Framing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// ---- round trips and connections (BenchSupport.cpp) ------------------------------------

// Sends `message` as one frame on a blocking socket and reads one frame back into `reply`.
bool exchange(int fd, const std::string& message, std::string& reply);

// One checkCookie round trip on an open connection; true when the reply is exact.
bool checkCookie(int fd, const std::string& cookie);

// exchange() on a fresh connection to 127.0.0.1:port that waits at most timeoutMs for
// the reply, then closed.
bool exchangeOnce(int port, const std::string& message, std::string& reply, int timeoutMs);

// One checkCookie round trip on a fresh connection; true when the reply is exact.
bool probeOnce(int port, const std::string& cookie, int timeoutMs);

// Opens `count` connections, one after the other, each answering one checkCookie round
// trip before the next opens, so the server has taken every one; appends them to `fds`
// (the caller closes them, also after a failure, which `error` then names).
bool openAnsweredConnections(int port, int count, std::vector<int>& fds, std::string& error);

// A loopback port that nothing listens on right now, or -1.
int freeLoopbackPort();

// For the waits below that watch no child.
constexpr pid_t noChild = -1;

// Tries `roundTrip` with a fresh cookie every 0.1 ms until it is answered right (true),
// the deadline passes or `child`, unless noChild, has exited (false). An exited child is
// left unreaped, for terminateChild to collect.
bool retryUntilAnswered(Clock::time_point deadline, pid_t child,
                        const std::function<bool(const std::string& cookie)>& roundTrip);

// retryUntilAnswered with checkCookie round trips on port.
bool waitForCookieReply(int port, Clock::time_point deadline, pid_t child);

// ---- child processes and figures (BenchSupport.cpp) ------------------------------------

enum class Output { Inherited, Discarded };

// Starts COMMAND (argv style, null-terminated) as a child; -1 when fork fails. A command
// that cannot be run exits with status 127. Discarded output goes to /dev/null.
pid_t spawn(char** command, Output output);

// SIGTERM, then SIGKILL when the child has not ended within `grace`. Milliseconds from the
// SIGTERM to the child's exit being reaped, or -1 when it had to be killed.
double terminateChild(pid_t child, std::chrono::milliseconds grace);

// utime + stime in milliseconds of a process (all its threads) or, with tid, of one of its
// threads; -1 when it cannot be read.
double processCpuMs(int pid, int tid = 0);

// The middle value, or the mean of the two middle ones; `values` must not be empty.
double median(std::vector<double> values);

// ---- frames and sockets: inline, as the load generator calls them for every message ----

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
    std::string prefix;
    kobu::framing::appendLengthPrefix(prefix, length);
    return prefix;
}

inline void appendFrame(std::string& out, const std::string& message) {
    out += lengthPrefix(static_cast<std::uint32_t>(message.size()));
    out += message;
}

inline std::string requestMessage(const std::string& cookie) {
    return "{\"action\":\"checkCookie\",\"cookie\":\"" + cookie + "\"}";
}

inline void appendRequestFrame(std::string& out, const std::string& cookie) {
    appendFrame(out, requestMessage(cookie));
}

inline std::string expectedReply(const std::string& cookie) {
    return "{\"status\":\"ok\",\"cookie\":\"" + cookie + "\"}";
}

inline std::uint32_t readLength(const char* bytes) { return kobu::framing::readLengthPrefix(bytes); }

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

}  // namespace bench
