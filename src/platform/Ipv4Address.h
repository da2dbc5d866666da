#pragma once
// IPv4 socket addresses as both halves build and print them. Internal to the platform
// layer: each half includes it for its loopback sockets.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <cstdint>
#include <string>

namespace kobu::platform::detail {

// `valid` is false when `dottedAddress` is not a dotted IPv4 address.
inline sockaddr_in ipv4Address(const char* dottedAddress, std::uint16_t port, bool& valid) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    valid = ::inet_pton(AF_INET, dottedAddress, &address.sin_addr) == 1;
    return address;
}

// "a.b.c.d:port"
inline std::string addressText(const sockaddr_in& address) {
    char dotted[22] = {};
    if (::inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted) == nullptr) {
        dotted[0] = '\0';
    }
    std::string text(dotted);
    text += ':';
    text += std::to_string(ntohs(address.sin_port));
    return text;
}

}  // namespace kobu::platform::detail
