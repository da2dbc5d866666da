#pragma once
// The loopback transport's interface: one object serves either the daemon's side
// (listen, hand over client messages, send replies) or a tool's side (connect, send,
// wait for the reply). Every operation reports its outcome as a ConnectionResult and
// never throws.

#include <cstdint>
#include <ostream>
#include <string>

namespace kobu {

enum class ConnectionStatus : std::int32_t {
    Ok = 0,
    ConnectFailed = 1,  // the tool could not connect to the daemon
    ReplyTimeout = 2,   // tool's recv: the time ran out between partial reads
    SocketTimeout = 3,  // tool's recv: the socket's receive time-out expired
    NoTimeLeft = 4,     // tool's recv was called with less than 1 ms
    WaitTimeout = 5,    // daemonRecv: no client message within 12 s
    BindFailed = 6,     // daemonInit: another daemon holds the port
    Closed = 7,         // the daemon is shutting down, or it aborted the tool's connection
    Failed = 8,         // anything else; the message carries the code
};

const char* connectionStatusName(ConnectionStatus status);
std::ostream& operator<<(std::ostream& stream, ConnectionStatus status);

struct ConnectionResult {
    ConnectionStatus status = ConnectionStatus::Ok;
    // Empty, a bare code ("[KOBU2097]"), a code with a colon, a full message, or the
    // received text of a successful receive.
    std::string message;
    // Bytes sent, length of the received message, or -1.
    std::int64_t value = -1;

    bool ok() const { return status == ConnectionStatus::Ok; }
};

class Connection {
public:
    virtual ~Connection() = default;

    // A tool's side.
    virtual ConnectionResult init() = 0;
    virtual void deinit() = 0;
    virtual ConnectionResult send(const std::string& message) = 0;
    virtual ConnectionResult recv(std::int32_t timeoutMilliseconds) = 0;

    // The daemon's side. `clientHandle` names the client of one received message; it is
    // made by daemonRecv and released by daemonSend.
    virtual ConnectionResult daemonInit() = 0;
    virtual ConnectionResult daemonDeinit() = 0;
    virtual ConnectionResult daemonSend(const std::string& reply, const void* clientHandle) = 0;
    virtual ConnectionResult daemonRecv(const void*& clientHandle) = 0;
};

}  // namespace kobu
