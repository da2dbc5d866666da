#include "platform/Socket.h"

#include "platform/ErrorText.h"
#include "platform/Ipv4Address.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <climits>
#include <utility>
#include <vector>

static_assert(sizeof(SOCKET) == sizeof(kobu::platform::Socket));
static_assert(POLLRDNORM == kobu::platform::PollReadNormal && POLLRDBAND == kobu::platform::PollReadBand &&
              POLLWRNORM == kobu::platform::PollWriteNormal && POLLERR == kobu::platform::PollErr &&
              POLLHUP == kobu::platform::PollHup && POLLNVAL == kobu::platform::PollNval);

namespace kobu::platform {

using detail::addressText;
using detail::ipv4Address;
namespace {

// WSAGetLastError() of the last failing socket call of this thread, kept apart from the
// system's own record so that file writes of the logger in between cannot change it.
thread_local int recordedError = 0;

}  // namespace

int translateSocketError(int error) {
    // The system's numbers are the ones this layer speaks; only those it knows pass.
    switch (error) {
    case 0:
    case SocketError::Interrupted:
    case SocketError::BadDescriptor:
    case SocketError::AccessDenied:
    case SocketError::BadAddress:
    case SocketError::InvalidArgument:
    case SocketError::TooManyOpenSockets:
    case SocketError::WouldBlock:
    case SocketError::InProgress:
    case SocketError::Already:
    case SocketError::NotSocket:
    case SocketError::MessageSize:
    case SocketError::NoProtocolOption:
    case SocketError::NotSupported:
    case SocketError::AddressFamilyNotSupported:
    case SocketError::AddressInUse:
    case SocketError::AddressNotAvailable:
    case SocketError::NetworkDown:
    case SocketError::NetworkUnreachable:
    case SocketError::ConnectionAborted:
    case SocketError::ConnectionReset:
    case SocketError::NoBufferSpace:
    case SocketError::AlreadyConnected:
    case SocketError::NotConnected:
    case SocketError::Shutdown:
    case SocketError::TimedOut:
    case SocketError::ConnectionRefused:
    case SocketError::HostUnreachable:
    case SocketError::NotInitialised: return error;
    default: return UnknownSocketError;
    }
}

namespace {

SOCKET handle(Socket socket) { return static_cast<SOCKET>(socket); }

// Records the system's error and gives the failure result, so every failing path reads the same.
bool failed() {
    recordedError = ::WSAGetLastError();
    return false;
}

bool failedWith(int error) {
    recordedError = error;
    return false;
}

bool setIntOption(Socket socket, int level, int name, int value) {
    return ::setsockopt(handle(socket), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0 ||
           failed();
}

// Sockets are created without inheritance; accepted ones are made so too, in case the
// system gave them the default.
void keepFromChildren(SOCKET socket) {
    (void)::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

int clampedLength(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

}  // namespace

void recordSocketError(int error) { recordedError = error; }

SocketLibrary::SocketLibrary() {
    WSADATA data{};
    const int error = ::WSAStartup(MAKEWORD(2, 2), &data);
    started_ = error == 0 || failedWith(error);
}

SocketLibrary::~SocketLibrary() {
    if (started_) {
        (void)::WSACleanup();
    }
}

int lastSocketError() { return translateSocketError(recordedError); }

std::string lastSocketErrorMessage() {
    char buffer[100] = {};
    const DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         static_cast<DWORD>(recordedError), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer,
                         sizeof buffer, nullptr);
    // Without a text for the number (Wine has none for many) the line carries the number.
    return readableErrorText(std::string_view(buffer, length), recordedError);
}

Socket createTcpSocket() {
    const SOCKET socket =
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        failed();
        return InvalidSocket;
    }
    return static_cast<Socket>(socket);
}

bool setNoDelay(Socket socket) { return setIntOption(socket, IPPROTO_TCP, TCP_NODELAY, 1); }

bool setReceiveTimeout(Socket socket, std::uint32_t milliseconds) {
    const DWORD timeout = milliseconds;
    return ::setsockopt(handle(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                        sizeof timeout) == 0 ||
           failed();
}

bool setSendTimeout(Socket socket, std::uint32_t milliseconds) {
    const DWORD timeout = milliseconds;
    return ::setsockopt(handle(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout),
                        sizeof timeout) == 0 ||
           failed();
}

bool setNonBlocking(Socket socket) {
    u_long enabled = 1;
    return ::ioctlsocket(handle(socket), FIONBIO, &enabled) == 0 || failed();
}

bool setExclusiveAddressUse(Socket socket) { return setIntOption(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1); }

bool bindIpv4(Socket socket, const char* dottedAddress, std::uint16_t port) {
    bool valid = false;
    const sockaddr_in address = ipv4Address(dottedAddress, port, valid);
    if (!valid) {
        return failedWith(WSAEINVAL);
    }
    return ::bind(handle(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || failed();
}

bool listenOn(Socket socket, int backlog) { return ::listen(handle(socket), backlog) == 0 || failed(); }

AcceptOutcome classifyAcceptError(int error) {
    switch (error) {
    case WSAEWOULDBLOCK: return AcceptOutcome::NonePending;
    // The connection was reset or aborted while it waited, or the call was cut short; the
    // listener is fine either way.
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENOTCONN:  // Wine's answer for a connection reset while it waited
    case WSAEINTR:
    case WSAETIMEDOUT:
    case WSAENETRESET:
        return AcceptOutcome::ConnectionGone;
    case WSAEMFILE:
    case WSAENOBUFS: return AcceptOutcome::OutOfResources;
    default: return AcceptOutcome::Failed;
    }
}

AcceptResult acceptConnection(Socket listener) {
    sockaddr_in address{};
    int length = sizeof address;
    const SOCKET socket = ::accept(handle(listener), reinterpret_cast<sockaddr*>(&address), &length);
    if (socket == INVALID_SOCKET) {
        failed();
        return {classifyAcceptError(recordedError), InvalidSocket, {}};
    }
    keepFromChildren(socket);
    return {AcceptOutcome::Accepted, static_cast<Socket>(socket), addressText(address)};
}

bool connectIpv4(Socket socket, const char* dottedAddress, std::uint16_t port) {
    bool valid = false;
    const sockaddr_in address = ipv4Address(dottedAddress, port, valid);
    if (!valid) {
        return failedWith(WSAEINVAL);
    }
    return ::connect(handle(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || failed();
}

namespace {

// The outcome of a connect begun without blocking: 0 once connected, else the error.
int finishConnect(SOCKET socket, int timeoutMilliseconds) {
    WSAPOLLFD entry{socket, POLLWRNORM, 0};
    const int ready = ::WSAPoll(&entry, 1, timeoutMilliseconds);
    if (ready == SOCKET_ERROR) {
        return ::WSAGetLastError();
    }
    if (ready == 0) {
        return WSAETIMEDOUT;
    }
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
        return ::WSAGetLastError();
    }
    // A refused connect shows as an error event with no error recorded on some systems.
    return error == 0 && (entry.revents & (POLLERR | POLLHUP)) != 0 ? WSAECONNREFUSED : error;
}

}  // namespace

bool connectIpv4Within(Socket socket, const char* dottedAddress, std::uint16_t port, int timeoutMilliseconds) {
    bool valid = false;
    const sockaddr_in address = ipv4Address(dottedAddress, port, valid);
    if (!valid) {
        return failedWith(WSAEINVAL);
    }
    u_long nonBlocking = 1;
    if (::ioctlsocket(handle(socket), FIONBIO, &nonBlocking) != 0) {
        return failed();
    }
    int error = ::connect(handle(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
                    ? 0
                    : ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
        error = finishConnect(handle(socket), timeoutMilliseconds);
    }
    u_long blocking = 0;
    if (::ioctlsocket(handle(socket), FIONBIO, &blocking) != 0 && error == 0) {
        error = ::WSAGetLastError();
    }
    return error == 0 || failedWith(error);
}

bool localAddressText(Socket socket, std::string& text) {
    sockaddr_in address{};
    int length = sizeof address;
    if (::getsockname(handle(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return failed();
    }
    if (address.sin_family != AF_INET) {
        return failedWith(WSAEAFNOSUPPORT);
    }
    text = addressText(address);
    return true;
}

std::int64_t sendBytes(Socket socket, const char* data, std::size_t size) {
    // No signal to guard against here: a peer that has gone comes back as WSAECONNRESET.
    const int sent = ::send(handle(socket), data, clampedLength(size), 0);
    if (sent == SOCKET_ERROR) {
        failed();
        return -1;
    }
    return sent;
}

std::int64_t receiveBytes(Socket socket, char* buffer, std::size_t size) {
    const int received = ::recv(handle(socket), buffer, clampedLength(size), 0);
    if (received == SOCKET_ERROR) {
        failed();
        return -1;
    }
    return received;
}

std::size_t chunksPerReceiveCall() { return 1; }

// The system has no call for several receives at once: each chunk is a recv of its own.
ChunkedReceive receiveChunks(Socket socket, char* buffer, std::size_t chunkSize, std::size_t chunkCount) {
    if (chunkSize == 0 || chunkCount == 0) {
        failedWith(WSAEINVAL);
        return {0, ReceiveStop::Failed};
    }
    const int room = clampedLength(chunkSize);
    const int received = ::recv(handle(socket), buffer, room, 0);
    if (received == SOCKET_ERROR) {
        failed();
        const bool nothingYet = recordedError == WSAEWOULDBLOCK || recordedError == WSAEINTR;
        return {0, nothingYet ? ReceiveStop::WouldBlock : ReceiveStop::Failed};
    }
    if (received == 0) {
        return {0, ReceiveStop::PeerClosed};
    }
    return {static_cast<std::size_t>(received), received == room ? ReceiveStop::Filled : ReceiveStop::Drained};
}

bool shutdownBoth(Socket socket) { return ::shutdown(handle(socket), SD_BOTH) == 0 || failed(); }

bool closeSocket(Socket socket) { return ::closesocket(handle(socket)) == 0 || failed(); }

int pollSockets(PollEntry* entries, std::size_t count, int timeoutMilliseconds) {
    if (count == 0) {
        // WSAPoll refuses an empty set; the wait itself is still wanted.
        ::Sleep(timeoutMilliseconds < 0 ? INFINITE : static_cast<DWORD>(timeoutMilliseconds));
        return 0;
    }
    // Reused between calls: the event loop polls once per pass.
    thread_local std::vector<WSAPOLLFD> systemEntries;
    systemEntries.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        systemEntries[i].fd = handle(entries[i].socket);
        // WSAPoll fails the whole call when asked for anything beyond these.
        systemEntries[i].events = static_cast<SHORT>(entries[i].events & (POLLRDNORM | POLLRDBAND | POLLWRNORM));
        systemEntries[i].revents = 0;
    }
    const int ready = ::WSAPoll(systemEntries.data(), static_cast<ULONG>(count), timeoutMilliseconds);
    if (ready == SOCKET_ERROR) {
        failed();
        return -1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        entries[i].returnedEvents = systemEntries[i].revents;
    }
    return ready;
}

namespace {

// Closes a socket of this file's own set-up steps unless it is released to the caller.
class OwnedSocket {
public:
    explicit OwnedSocket(SOCKET socket) : socket_(socket) {}
    ~OwnedSocket() {
        if (socket_ != INVALID_SOCKET) {
            ::closesocket(socket_);
        }
    }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    SOCKET get() const { return socket_; }
    SOCKET release() { return std::exchange(socket_, INVALID_SOCKET); }

private:
    SOCKET socket_;
};

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

bool createWakeupPair(Socket& readEnd, Socket& writeEnd) {
    // Windows has no socketpair and WSAPoll takes only sockets, so the pair is a loopback
    // connection through a listener that lives only for this call.
    const OwnedSocket listener(static_cast<SOCKET>(createTcpSocket()));
    if (listener.get() == INVALID_SOCKET || !setExclusiveAddressUse(listener.get()) ||
        !bindIpv4(listener.get(), "127.0.0.1", 0) || !listenOn(listener.get(), 1)) {
        return false;
    }
    sockaddr_in listening{};
    int length = sizeof listening;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&listening), &length) != 0) {
        return failed();
    }
    OwnedSocket writer(static_cast<SOCKET>(createTcpSocket()));
    if (writer.get() == INVALID_SOCKET ||
        ::connect(writer.get(), reinterpret_cast<const sockaddr*>(&listening), sizeof listening) != 0) {
        return writer.get() == INVALID_SOCKET ? false : failed();
    }
    sockaddr_in writerAddress{};
    length = sizeof writerAddress;
    if (::getsockname(writer.get(), reinterpret_cast<sockaddr*>(&writerAddress), &length) != 0) {
        return failed();
    }
    sockaddr_in peer{};
    length = sizeof peer;
    OwnedSocket reader(::accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length));
    if (reader.get() == INVALID_SOCKET) {
        return failed();
    }
    // Another local program could have connected to the listener first; its connection
    // must not become our wake-up channel.
    if (!sameAddress(peer, writerAddress)) {
        return failedWith(WSAECONNREFUSED);
    }
    keepFromChildren(reader.get());
    if (!setNoDelay(writer.get()) || !setNonBlocking(reader.get()) || !setNonBlocking(writer.get())) {
        return false;
    }
    readEnd = static_cast<Socket>(reader.release());
    writeEnd = static_cast<Socket>(writer.release());
    return true;
}

// Windows Sockets has no count of a socket's unacknowledged bytes (the ideal-backlog
// query tells what the system would like queued, not what is), so the reader's progress
// is seen only as sends that take bytes.
bool unsentByteCount(Socket /*socket*/, std::size_t& count) {
    count = 0;
    return false;
}

bool unreadByteCount(Socket socket, std::size_t& count) {
    u_long waiting = 0;
    if (::ioctlsocket(handle(socket), FIONREAD, &waiting) != 0) {
        return failed();
    }
    count = waiting;
    return true;
}

bool waitWritable(Socket socket, int timeoutMilliseconds) {
    WSAPOLLFD entry{};
    entry.fd = handle(socket);
    entry.events = POLLWRNORM;
    const int ready = ::WSAPoll(&entry, 1, timeoutMilliseconds);
    if (ready == SOCKET_ERROR) {
        return failed();
    }
    return ready > 0;
}

}  // namespace kobu::platform
