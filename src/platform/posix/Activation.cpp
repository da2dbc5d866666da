#include "platform/Activation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace kobu::platform {
namespace {

// The first descriptor the manager hands over; the ones before it are the standard streams.
constexpr int FirstHandedDescriptor = 3;

// A whole decimal number that fits a long, or -1.
long wholeNumber(const char* text) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return -1;
    }
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0' ? value : -1;
}

// Descriptors 3 .. 3 + count - 1 must all be below the process's descriptor limit; a count
// that cannot be true is refused before any descriptor is touched: closing what it names
// would take seconds and could close the log. Empty when the count may be true.
std::optional<std::string> whyCountImpossible(const char* text, long count) {
    if (count < 0) {
        return "LISTEN_FDS=" + std::string(text) + " is not a count of descriptors";
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<unsigned long long>(count) + FirstHandedDescriptor > limit.rlim_cur) {
        return "LISTEN_FDS=" + std::string(text) + " is more descriptors than the limit of " +
               std::to_string(limit.rlim_cur) + " allows";
    }
    return std::nullopt;
}

void forgetHandOver() {
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
}

bool intOption(int descriptor, int level, int name, int& value) {
    socklen_t length = sizeof value;
    return ::getsockopt(descriptor, level, name, &value, &length) == 0;
}

// Empty when `descriptor` is a TCP listener on 127.0.0.1 at `expectedPort` (any port when 0).
std::string whyNotOurListener(int descriptor, std::uint16_t expectedPort) {
    int type = 0;
    int protocol = 0;
    int listening = 0;
    if (!intOption(descriptor, SOL_SOCKET, SO_TYPE, type)) {
        return std::string("descriptor 3 is not a socket: ") + std::strerror(errno);
    }
    if (type != SOCK_STREAM || !intOption(descriptor, SOL_SOCKET, SO_PROTOCOL, protocol) || protocol != IPPROTO_TCP) {
        return "the socket is not a TCP socket";
    }
    if (!intOption(descriptor, SOL_SOCKET, SO_ACCEPTCONN, listening) || listening == 0) {
        return "the socket is not listening";
    }
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&storage), &length) != 0 ||
        storage.ss_family != AF_INET) {
        return "the socket is not an IPv4 socket";
    }
    const auto& address = reinterpret_cast<const sockaddr_in&>(storage);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    const std::string where = std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
    if (address.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
        return "the socket listens on " + where + ", not on 127.0.0.1";
    }
    if (expectedPort != 0 && ntohs(address.sin_port) != expectedPort) {
        return "the socket listens on " + where + ", not on port " + std::to_string(expectedPort);
    }
    return {};
}

// The event loop must never wait in accept, and no program the daemon starts may inherit
// the manager's listener.
bool makeNonBlockingAndPrivate(int descriptor) {
    const int status = ::fcntl(descriptor, F_GETFL);
    const int descriptorFlags = ::fcntl(descriptor, F_GETFD);
    return status >= 0 && descriptorFlags >= 0 && ::fcntl(descriptor, F_SETFL, status | O_NONBLOCK) == 0 &&
           ::fcntl(descriptor, F_SETFD, descriptorFlags | FD_CLOEXEC) == 0;
}

ActivationResult refuse(int descriptor, std::string errorText) {
    ::close(descriptor);
    return {Activation::Refused, InvalidSocket, std::move(errorText)};
}

}  // namespace

ActivationResult takeActivatedListener(std::uint16_t expectedPort) {
    const long pid = wholeNumber(std::getenv("LISTEN_PID"));
    const char* countText = std::getenv("LISTEN_FDS");
    const std::string countCopy = countText != nullptr ? countText : "";
    const long count = wholeNumber(countText);
    if (std::getenv("LISTEN_PID") != nullptr || countText != nullptr) {
        forgetHandOver();
    }
    // Variables meant for another process (a parent that was activated) are not ours.
    if (pid != static_cast<long>(::getpid()) || countText == nullptr || count == 0) {
        return {};
    }
    if (std::optional<std::string> why = whyCountImpossible(countCopy.c_str(), count)) {
        // Which descriptors a false count names cannot be known, so none is closed here;
        // the daemon ends at once and the system closes them.
        return {Activation::Refused, InvalidSocket, std::move(*why)};
    }
    if (count > 1) {
        for (long descriptor = FirstHandedDescriptor + 1; descriptor < FirstHandedDescriptor + count; ++descriptor) {
            ::close(static_cast<int>(descriptor));
        }
        return refuse(FirstHandedDescriptor,
                      std::to_string(count) + " sockets were handed over; the daemon listens on one");
    }
    if (std::string why = whyNotOurListener(FirstHandedDescriptor, expectedPort); !why.empty()) {
        return refuse(FirstHandedDescriptor, std::move(why));
    }
    if (!makeNonBlockingAndPrivate(FirstHandedDescriptor)) {
        return refuse(FirstHandedDescriptor, std::string("cannot make the socket non-blocking: ") +
                                                 std::strerror(errno));
    }
    return {Activation::Taken, static_cast<Socket>(FirstHandedDescriptor), {}};
}

}  // namespace kobu::platform
