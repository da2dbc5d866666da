#include "platform/Socket.h"

#include "platform/ErrorText.h"
#include "platform/Ipv4Address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

namespace kobu::platform {

using detail::addressText;
using detail::ipv4Address;
namespace {

// errno of the last failing socket call of this thread, kept apart from errno itself so
// that file writes of the logger between a failure and its report cannot change it.
thread_local int recordedErrno = 0;

}  // namespace

int translateSocketError(int error) {
    switch (error) {
    case 0: return 0;
    case EINTR: return SocketError::Interrupted;
    case EBADF: return SocketError::NotSocket;
    case EACCES: return SocketError::AccessDenied;
    case EFAULT: return SocketError::BadAddress;
    case EINVAL: return SocketError::InvalidArgument;
    case EMFILE:
    case ENFILE: return SocketError::TooManyOpenSockets;
    case EAGAIN: return SocketError::WouldBlock;
    case EINPROGRESS: return SocketError::InProgress;
    case EALREADY: return SocketError::Already;
    case ENOTSOCK: return SocketError::NotSocket;
    case EMSGSIZE: return SocketError::MessageSize;
    case ENOPROTOOPT: return SocketError::NoProtocolOption;
    case EOPNOTSUPP: return SocketError::NotSupported;
    case EAFNOSUPPORT: return SocketError::AddressFamilyNotSupported;
    case EADDRINUSE: return SocketError::AddressInUse;
    case EADDRNOTAVAIL: return SocketError::AddressNotAvailable;
    case ENETDOWN: return SocketError::NetworkDown;
    case ENETUNREACH: return SocketError::NetworkUnreachable;
    case ECONNABORTED: return SocketError::ConnectionAborted;
    case ECONNRESET:
    case EPIPE: return SocketError::ConnectionReset;
    case ENOBUFS:
    case ENOMEM: return SocketError::NoBufferSpace;
    case EISCONN: return SocketError::AlreadyConnected;
    case ENOTCONN: return SocketError::NotConnected;
    case ETIMEDOUT: return SocketError::TimedOut;
    case ECONNREFUSED: return SocketError::ConnectionRefused;
    case EHOSTUNREACH: return SocketError::HostUnreachable;
    default: return UnknownSocketError;
    }
}

namespace {

int descriptor(Socket socket) { return static_cast<int>(socket); }

Socket asSocket(int fd) { return fd < 0 ? InvalidSocket : static_cast<Socket>(fd); }

// Records errno and gives the failure result, so every failing path reads the same.
bool failed() {
    recordedErrno = errno;
    return false;
}

bool setIntOption(Socket socket, int level, int name, int value) {
    return ::setsockopt(descriptor(socket), level, name, &value, sizeof value) == 0 || failed();
}

short toSystemEvents(std::int16_t events) {
    short result = 0;
    if (events & PollReadNormal) result |= POLLIN;
    if (events & PollReadBand) result |= POLLRDBAND;
    if (events & PollWriteNormal) result |= POLLOUT;
    return result;
}

std::int16_t fromSystemEvents(short events) {
    std::int16_t result = 0;
    if (events & (POLLIN | POLLRDNORM)) result |= PollReadNormal;
    if (events & POLLRDBAND) result |= PollReadBand;
    if (events & (POLLOUT | POLLWRNORM)) result |= PollWriteNormal;
    if (events & POLLERR) result |= PollErr;
    if (events & POLLHUP) result |= PollHup;
    if (events & POLLNVAL) result |= PollNval;
    return result;
}

}  // namespace

void recordSocketError(int error) { recordedErrno = error; }

SocketLibrary::SocketLibrary() : started_(true) {}

SocketLibrary::~SocketLibrary() = default;

int lastSocketError() { return translateSocketError(recordedErrno); }

std::string lastSocketErrorMessage() {
    char buffer[100] = {};
    // The GNU variant may return a static text instead of filling the buffer.
    const char* text = strerror_r(recordedErrno, buffer, sizeof buffer);
    std::string message = readableErrorText(text != nullptr ? text : "", recordedErrno);
    if (message.size() > sizeof buffer - 1) {
        message.resize(sizeof buffer - 1);
    }
    return message;
}

Socket createTcpSocket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        failed();
    }
    return asSocket(fd);
}

bool setNoDelay(Socket socket) { return setIntOption(socket, IPPROTO_TCP, TCP_NODELAY, 1); }

bool setReceiveTimeout(Socket socket, std::uint32_t milliseconds) {
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(milliseconds / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return ::setsockopt(descriptor(socket), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0 || failed();
}

bool setSendTimeout(Socket socket, std::uint32_t milliseconds) {
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(milliseconds / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return ::setsockopt(descriptor(socket), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0 || failed();
}

bool setNonBlocking(Socket socket) {
    const int flags = ::fcntl(descriptor(socket), F_GETFL);
    if (flags < 0) {
        return failed();
    }
    return ::fcntl(descriptor(socket), F_SETFL, flags | O_NONBLOCK) == 0 || failed();
}

bool setExclusiveAddressUse(Socket socket) { return setIntOption(socket, SOL_SOCKET, SO_REUSEADDR, 1); }

bool bindIpv4(Socket socket, const char* dottedAddress, std::uint16_t port) {
    bool valid = false;
    const sockaddr_in address = ipv4Address(dottedAddress, port, valid);
    if (!valid) {
        errno = EINVAL;
        return failed();
    }
    return ::bind(descriptor(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
           failed();
}

bool listenOn(Socket socket, int backlog) { return ::listen(descriptor(socket), backlog) == 0 || failed(); }

namespace {

// One descriptor held back for a full descriptor table. Without it a pending connection
// that cannot be accepted stays in the backlog, the listener stays readable, and an event
// loop polling it spins; with it the connection is taken off and closed, so its peer sees
// the end of the stream and the loop sleeps again.
std::mutex reserveMutex;
int reserveDescriptor = -1;  // guarded by reserveMutex

void holdReserveDescriptor() {
    std::lock_guard<std::mutex> guard(reserveMutex);
    if (reserveDescriptor < 0) {
        reserveDescriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
}

void refuseOnePendingConnection(int listener) {
    std::lock_guard<std::mutex> guard(reserveMutex);
    if (reserveDescriptor < 0) {
        return;
    }
    ::close(reserveDescriptor);
    const int refused = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (refused >= 0) {
        ::close(refused);
    }
    reserveDescriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

AcceptOutcome classifyAcceptError(int error) {
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return AcceptOutcome::NonePending;
    // The connection was reset or aborted while it waited, or its own network error
    // surfaced here (Linux passes those on from accept), or a firewall rule refused it;
    // a signal may also have cut the call short. The listener is fine either way.
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case EINTR:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case ETIMEDOUT:
#if defined(ENONET)
    case ENONET:
#endif
        return AcceptOutcome::ConnectionGone;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return AcceptOutcome::OutOfResources;
    default: return AcceptOutcome::Failed;
    }
}

AcceptResult acceptConnection(Socket listener) {
    holdReserveDescriptor();
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(descriptor(listener), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EMFILE || error == ENFILE) {
            refuseOnePendingConnection(descriptor(listener));
        }
        recordSocketError(error);
        return {classifyAcceptError(error), InvalidSocket, {}};
    }
    return {AcceptOutcome::Accepted, asSocket(fd), addressText(address)};
}

bool connectIpv4(Socket socket, const char* dottedAddress, std::uint16_t port) {
    bool valid = false;
    const sockaddr_in address = ipv4Address(dottedAddress, port, valid);
    if (!valid) {
        errno = EINVAL;
        return failed();
    }
    return ::connect(descriptor(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
           failed();
}

namespace {

// The outcome of a connect begun without blocking: 0 once connected, else the errno.
int finishConnect(int fd, int timeoutMilliseconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return ETIMEDOUT;
        }
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return errno;
        }
        if (ready > 0) {
            int error = 0;
            socklen_t length = sizeof error;
            return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error : errno;
        }
    }
}

}  // namespace

bool connectIpv4Within(Socket socket, const char* dottedAddress, std::uint16_t port, int timeoutMilliseconds) {
    bool valid = false;
    const sockaddr_in address = ipv4Address(dottedAddress, port, valid);
    if (!valid) {
        errno = EINVAL;
        return failed();
    }
    const int fd = descriptor(socket);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return failed();
    }
    int error = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    if (error == EINPROGRESS || error == EINTR) {
        error = finishConnect(fd, timeoutMilliseconds);
    }
    if (::fcntl(fd, F_SETFL, flags) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        errno = error;
        return failed();
    }
    return true;
}

bool localAddressText(Socket socket, std::string& text) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(descriptor(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return failed();
    }
    if (address.sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return failed();
    }
    text = addressText(address);
    return true;
}

std::int64_t sendBytes(Socket socket, const char* data, std::size_t size) {
    // MSG_NOSIGNAL: a peer that has gone must come back as EPIPE, not as SIGPIPE.
    const ssize_t sent = ::send(descriptor(socket), data, size, MSG_NOSIGNAL);
    if (sent < 0) {
        failed();
    }
    return sent;
}

std::int64_t receiveBytes(Socket socket, char* buffer, std::size_t size) {
    const ssize_t received = ::recv(descriptor(socket), buffer, size, 0);
    if (received < 0) {
        failed();
    }
    return received;
}

namespace {

// Chunks one receiveChunks call may take: more than the 46 of 1400 bytes that fill 64 KiB,
// and few enough for the call's arrays to stay on the stack.
#if defined(__linux__)
constexpr std::size_t MaxChunksPerCall = 64;
#else
constexpr std::size_t MaxChunksPerCall = 1;
#endif

// The stop of a call whose first receive failed; the error is recorded either way.
ChunkedReceive failedReceive(int error) {
    recordSocketError(error);
    const bool nothingYet = error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
    return {0, nothingYet ? ReceiveStop::WouldBlock : ReceiveStop::Failed};
}

ChunkedReceive receiveOneChunk(int fd, char* buffer, std::size_t chunkSize) {
    const ssize_t received = ::recv(fd, buffer, chunkSize, 0);
    if (received < 0) {
        return failedReceive(errno);
    }
    const auto bytes = static_cast<std::size_t>(received);
    if (bytes == 0) {
        return {0, ReceiveStop::PeerClosed};
    }
    return {bytes, bytes == chunkSize ? ReceiveStop::Filled : ReceiveStop::Drained};
}

#if defined(__linux__)
// The system fills chunk i at i × chunkSize. A chunk after a short one holds bytes that
// arrived in between, so it is moved up against the bytes before it. A stream socket
// gives an empty chunk only at the end of the stream (and every chunk after it is empty).
ChunkedReceive packChunks(char* buffer, std::size_t chunkSize, const mmsghdr* messages, std::size_t taken,
                          std::size_t asked) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < taken; ++i) {
        const std::size_t length = messages[i].msg_len;
        if (length == 0) {
            return {bytes, ReceiveStop::PeerClosed};
        }
        if (bytes != i * chunkSize) {
            std::memmove(buffer + bytes, buffer + i * chunkSize, length);
        }
        bytes += length;
    }
    // Fewer chunks than asked: the system ran out of bytes (or met an error, which it
    // keeps for the next call).
    const bool roomRanOut = taken == asked && messages[taken - 1].msg_len == chunkSize;
    return {bytes, roomRanOut ? ReceiveStop::Filled : ReceiveStop::Drained};
}

ChunkedReceive receiveManyChunks(int fd, char* buffer, std::size_t chunkSize, std::size_t chunkCount) {
    std::array<iovec, MaxChunksPerCall> chunks{};
    std::array<mmsghdr, MaxChunksPerCall> messages{};
    for (std::size_t i = 0; i < chunkCount; ++i) {
        chunks[i] = {buffer + i * chunkSize, chunkSize};
        messages[i].msg_hdr.msg_iov = &chunks[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    const auto receive = [&](int flags) {
        return ::recvmmsg(fd, messages.data(), static_cast<unsigned>(chunkCount), flags, nullptr);
    };
    // MSG_WAITFORONE: on a blocking socket only the first receive waits, as a single recv
    // would; the rest take what is there.
    const int taken = receive(MSG_WAITFORONE);
    if (taken >= 0) {
        return packChunks(buffer, chunkSize, messages.data(), static_cast<std::size_t>(taken), chunkCount);
    }
    const int error = errno;
    const ChunkedReceive failure = failedReceive(error);
    if (failure.stop != ReceiveStop::Failed) {
        return failure;
    }
    // recvmmsg reports (and clears) a socket's pending error, a reset say, before it looks
    // at the bytes that came ahead of it, where a recv gives those bytes first. They are
    // taken now and given with the failure, so the caller still sees them before it.
    const int left = receive(MSG_DONTWAIT);
    const std::size_t bytes =
        left > 0 ? packChunks(buffer, chunkSize, messages.data(), static_cast<std::size_t>(left), chunkCount).bytes
                 : 0;
    recordSocketError(error);
    return {bytes, ReceiveStop::Failed};
}
#endif

}  // namespace

std::size_t chunksPerReceiveCall() { return MaxChunksPerCall; }

ChunkedReceive receiveChunks(Socket socket, char* buffer, std::size_t chunkSize, std::size_t chunkCount) {
    if (chunkSize == 0 || chunkCount == 0) {
        return failedReceive(EINVAL);
    }
    chunkCount = std::min(chunkCount, MaxChunksPerCall);
#if defined(__linux__)
    if (chunkCount > 1) {
        return receiveManyChunks(descriptor(socket), buffer, chunkSize, chunkCount);
    }
#endif
    return receiveOneChunk(descriptor(socket), buffer, chunkSize);
}

bool shutdownBoth(Socket socket) { return ::shutdown(descriptor(socket), SHUT_RDWR) == 0 || failed(); }

bool closeSocket(Socket socket) {
    // No retry on EINTR: the descriptor is released either way on this system, and a
    // second close could hit a number another thread has just been given.
    return ::close(descriptor(socket)) == 0 || failed();
}

int pollSockets(PollEntry* entries, std::size_t count, int timeoutMilliseconds) {
    // Reused between calls: the event loop polls once per pass.
    thread_local std::vector<pollfd> systemEntries;
    systemEntries.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        systemEntries[i].fd = descriptor(entries[i].socket);
        systemEntries[i].events = toSystemEvents(entries[i].events);
        systemEntries[i].revents = 0;
    }
    const int ready = ::poll(systemEntries.data(), static_cast<nfds_t>(count), timeoutMilliseconds);
    if (ready < 0) {
        failed();
        return -1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        entries[i].returnedEvents = fromSystemEvents(systemEntries[i].revents);
    }
    return ready;
}

bool createWakeupPair(Socket& readEnd, Socket& writeEnd) {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
        return failed();
    }
    readEnd = asSocket(fds[0]);
    writeEnd = asSocket(fds[1]);
    return true;
}

bool unsentByteCount(Socket socket, std::size_t& count) {
#if defined(SIOCOUTQ)
    int queued = 0;
    if (::ioctl(descriptor(socket), SIOCOUTQ, &queued) != 0) {
        return failed();
    }
    count = static_cast<std::size_t>(queued < 0 ? 0 : queued);
    return true;
#else
    // The other POSIX systems keep this count to themselves.
    (void)socket;
    count = 0;
    return false;
#endif
}

bool unreadByteCount(Socket socket, std::size_t& count) {
    int waiting = 0;
    if (::ioctl(descriptor(socket), FIONREAD, &waiting) != 0) {
        return failed();
    }
    count = static_cast<std::size_t>(waiting < 0 ? 0 : waiting);
    return true;
}

bool waitWritable(Socket socket, int timeoutMilliseconds) {
    pollfd entry{descriptor(socket), POLLOUT, 0};
    const int ready = ::poll(&entry, 1, timeoutMilliseconds);
    if (ready < 0) {
        return failed();
    }
    return ready > 0;
}

}  // namespace kobu::platform
