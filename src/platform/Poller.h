#pragma once
// A readiness wait that keeps its interest set between waits: sockets are added,
// changed and removed as the caller's needs change, and a wait reports only the sockets
// that have something to say, each with the caller's key. What one wait costs then
// follows the sockets that are ready, not all that are registered (Linux: epoll; Windows:
// WSAPoll over the kept set, which the system still scans in full on every wait).
//
// Events are the Poll* values of platform/Socket.h and level-triggered, as with
// pollSockets: a socket that stays readable is reported by every wait. PollErr and
// PollHup are reported whatever was asked for, also with no interest at all.
//
// One thread owns a Poller: it alone may call any of its functions. Failures record the
// thread's last socket error (platform/Socket.h) and give false or -1.

#include "platform/Socket.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kobu::platform {

class Poller {
public:
    struct Ready {
        std::uint64_t key;
        std::int16_t returnedEvents;
    };

    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // False when the system gave no wait object; every call below then fails.
    bool valid() const;

    // `key` comes back with every report on the socket. A socket is registered at most
    // once; remove it before it is closed.
    bool add(Socket socket, std::int16_t events, std::uint64_t key);
    bool change(Socket socket, std::int16_t events, std::uint64_t key);
    bool remove(Socket socket);

    // Waits up to `timeoutMilliseconds` (negative: without end) and replaces `ready` with
    // every registered socket that has events, in no particular order. Gives their
    // count, 0 on time-out, -1 on failure (an interruption by a signal is a failure with
    // SocketError::Interrupted).
    int wait(std::vector<Ready>& ready, int timeoutMilliseconds);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kobu::platform
