#pragma once
// ProxyServer: the daemon itself. It owns the server side of the loopback transport and,
// while `run` runs, the cloud-side manager; `run` is the daemon's whole life after
// start-up and gives the process's exit code.
//
// Threads: constructed, run and destroyed on the main thread. The handler runs on the
// same thread, one message at a time. Replies that wait for the cloud service are posted
// to the transport from the HTTP worker and sent by the main thread as well.

#include "server/MessageHandler.h"
#include "transport/TcpConnection.h"

#include <atomic>
#include <chrono>

#include <cstdint>
#include <memory>
#include <string>

namespace kobu {

class ProxyManager;

class ProxyServer {
public:
    ProxyServer();
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    // Listens, serves messages until the daemon is idle or the transport stops, shuts
    // down. 0 after a normal end, 6 when the port is taken, 8 for another listener failure.
    std::int32_t run();

    // Handles one client message: checks its envelope, carries out its action and sends
    // exactly one reply with `ticket`, unless the text is not JSON (no reply). Consumes
    // the ticket in every case. A cloud request keeps the message text as the
    // holder of its body, so the text is taken, not copied.
    void daemonMessageHandler(std::string message, ReplyTicket ticket);

    // Any thread (a signal's watcher, the handler of "stop"): begins the clean end. The
    // message loop stops taking new work, answers what was received, waits for cloud
    // requests in flight (at most their time limit) and ends with exit code 0. False
    // when a clean end had begun already.
    bool requestStop(const std::string& reason);

private:
    // The next message, or WaitTimeout once the daemon has been idle for its interval.
    ConnectionResult receiveOrIdle(ReplyTicket& ticket);
    // Logs the idle decision; false when the daemon should end.
    bool keepRunningWhenIdle();
    void finishCleanEnd();
    // Any thread: once a clean end has begun, makes its wait look again.
    void wakeCleanEnd();
    DaemonStatus currentStatus();

    TcpConnection connection;
    std::unique_ptr<ProxyManager> manager;  // exists only while run runs
    // The manager as the event loop sees it: set while the event loop may call it.
    std::atomic<ProxyManager*> managerForEvents{nullptr};
    std::string attachedUser;               // user mode: the first user seen, for good
    std::atomic<bool> stopRequested{false};
    std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();
    std::int64_t messagesHandled = 0;  // main thread
    std::uint64_t errorRepliesSent = 0;  // main thread: immediate replies with "status" "error", and those of cancelled requests
};

}  // namespace kobu
