#pragma once
// A connected pair of loopback sockets made with the socket layer's own calls, for the
// tests of that layer on every system. On Windows the socket library must be started
// first.

#include "platform/Socket.h"
#include "support/TestSupport.h"

#include <string>

namespace kobu::test {

struct SocketPair {
    platform::Socket listener = platform::createTcpSocket();
    platform::Socket client = platform::createTcpSocket();
    // InvalidSocket when the pair could not be made.
    platform::Socket server = platform::InvalidSocket;

    SocketPair() {
        const std::uint16_t port = freeLoopbackPort();
        if (platform::bindIpv4(listener, "127.0.0.1", port) && platform::listenOn(listener, 4) &&
            platform::connectIpv4(client, "127.0.0.1", port)) {
            server = platform::acceptConnection(listener).socket;
        }
    }
    ~SocketPair() {
        for (const platform::Socket socket : {listener, client, server}) {
            if (socket != platform::InvalidSocket) {
                platform::closeSocket(socket);
            }
        }
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

}  // namespace kobu::test
