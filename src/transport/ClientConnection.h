#pragma once
// Records private to TcpConnection's implementation files.

#include "transport/TcpConnection.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace kobu {

// One accepted connection. The socket number may be reused by the system once the
// connection is closed; the record, and with it `closed`, belongs to this connection only.
struct TcpConnection::ClientConnection {
    ClientConnection(platform::Socket socketNumber, std::uint64_t connectionSerial)
        : socket(socketNumber), serial(connectionSerial) {}

    const platform::Socket socket;
    const std::uint64_t serial;
    // Held while the socket is closed and around every send on it.
    std::mutex lock;
    bool closed = false;  // guarded by lock
};

// What a `const void*` client handle points to; made by daemonRecv, deleted by
// daemonSend or releaseClientHandle.
struct TcpConnection::ClientHandle {
    std::shared_ptr<ClientConnection> client;
};

}  // namespace kobu
