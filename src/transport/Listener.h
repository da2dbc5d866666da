#pragma once
// Listener: the daemon's listening socket on the loopback interface. It is bound to the
// configured port, or taken over from the service manager when one handed a socket to
// this process; it accepts one connection at a time with the peer check (another
// account's connection is closed unread) and the options every client socket gets; and
// it is closed exactly once, by whichever thread gets there first.
//
// Threads: open on the lifetime-loop thread before the event loop starts; accept on the
// event loop (acceptNewConnection), under the lock the other threads close the listener with, so no accept
// reaches a number the system has given to another socket; closeServerSocket and the getters on
// any thread.

#include "platform/Socket.h"
#include "transport/ChangeSignal.h"
#include "transport/Connection.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace kobu {

class Listener {
public:
    explicit Listener(ChangeSignal& changes) : changes_(changes) {}
    ~Listener() {
        if (isOpen()) {
            closeServerSocket();
        }
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The service manager's socket when it handed one over, else a new one bound to
    // `daemonPort`: BindFailed when another program holds the port.
    ConnectionResult open();

    // What one accept means for the drain of the backlog.
    enum class Step {
        Next,     // a connection was taken, refused or found gone: take the next one at once
        Drained,  // nothing more waits, or there is no listener
        Rest,     // no descriptor or buffer left, or the listener failed: rest before asking again
    };
    struct Accepted {
        Step step = Step::Drained;
        platform::Socket socket = platform::InvalidSocket;  // set up for the event loop
        std::string peer;
        bool refused = false;  // closed by the peer check, a rule of the daemon's
    };
    Accepted acceptNewConnection();

    // True for the call that closed it. The service manager's socket is only released:
    // the manager keeps listening on it for the next daemon.
    bool closeServerSocket();

    platform::Socket socket() const { return socket_.load(); }
    bool isOpen() const { return socket() != platform::InvalidSocket; }
    std::uint16_t port() const { return port_.load(); }
    bool fromServiceManager() const { return fromServiceManager_.load(); }

private:
    std::optional<ConnectionResult> takeServiceManagerListener();
    ConnectionResult bindListener();
    ConnectionResult failOpen(const char* logText, bool withErrorText, const char* code);
    void rememberPort();
    Accepted setUpAccepted(platform::Socket client, std::string peer);

    ChangeSignal& changes_;
    std::atomic<platform::Socket> socket_{platform::InvalidSocket};
    std::atomic<std::uint16_t> port_{0};
    std::atomic<bool> fromServiceManager_{false};
};

}  // namespace kobu
