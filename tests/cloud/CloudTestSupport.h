#pragma once
// Loopback servers and helpers for the cloud-side tests.

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TokenSupport.h"
#include "http/CurlManager.h"
#include "support/LoopbackSocket.h"

namespace kobu::test {

// scheme://127.0.0.1:port followed by `path`.
std::string loopbackUrl(const std::string& scheme, std::uint16_t port, const std::string& path);

// What one callback received.
struct Outcome {
    std::string response;
    std::string responseError;
    std::string curlError;
    const void* userData = nullptr;
    std::thread::id thread;
};

// Records every callback it hands out; safe to call from the transport's worker.
class OutcomeCollector {
public:
    RequestCallback callback();
    bool waitForCount(std::size_t count, std::chrono::milliseconds timeout);
    std::vector<Outcome> outcomes();

private:
    std::mutex mutex_;
    std::vector<Outcome> outcomes_;
};

// An httplib server (plain or TLS) on 127.0.0.1, served from a thread of its own.
class HttpTestServer {
public:
    explicit HttpTestServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>());
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    httplib::Server& routes() { return *server_; }
    // Binds a free loopback port and serves until destruction. False when it cannot.
    bool start();
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& scheme, const std::string& path) const {
        return loopbackUrl(scheme, port_, path);
    }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    int listenSocket_ = -1;
};

// A service whose every answer the test writes by hand. Connections complete in the
// kernel's backlog whether or not they are accepted, so until the test accepts one and
// answers, it is a service that accepts and stays silent.
class HandAnsweredService {
public:
    bool listening() const { return listener_.listening(); }
    std::string url(const std::string& path) const { return loopbackUrl("http", listener_.port(), path); }

    // Accepts the next connection and keeps it open until destruction.
    bool acceptConnection(std::chrono::milliseconds timeout);
    // Reads one request (head and Content-Length body) from the last accepted connection.
    std::optional<std::string> readRequest(std::chrono::milliseconds timeout);
    bool send(const std::string& bytes);
    // True once the peer of the last accepted connection has ended it (what it still
    // sends is read and dropped).
    bool waitForClose(std::chrono::milliseconds timeout);

private:
    LoopbackListener listener_;
    std::vector<LoopbackSocket> connections_;
};

// A service that never answers: it accepts every connection on 127.0.0.1, reads what
// arrives, and counts the requests it saw begin and the connections their client ended.
class SilentService {
public:
    SilentService();
    ~SilentService();
    SilentService(const SilentService&) = delete;
    SilentService& operator=(const SilentService&) = delete;

    bool listening() const { return listener_.listening(); }
    std::string url(const std::string& path) const { return loopbackUrl("http", listener_.port(), path); }
    std::size_t requestsSeen();
    std::size_t connectionsEnded();

private:
    void serve();
    void countRequests(std::vector<LoopbackSocket>& connections, std::size_t index);

    LoopbackListener listener_;
    int stopRead_ = -1;
    int stopWrite_ = -1;
    std::mutex mutex_;
    std::size_t requests_ = 0;  // guarded by mutex_
    std::size_t ended_ = 0;     // guarded by mutex_
    std::thread thread_;
};

// Writes a self-signed key and certificate for 127.0.0.1 into `directory` with the
// openssl command. False when the command is missing or fails.
bool makeSelfSignedCertificate(const std::string& directory, std::string& certPath, std::string& keyPath);

// A test certificate authority and a server certificate for 127.0.0.1 signed by it,
// made with the openssl command in `directory`. False when the command is missing or fails.
struct TestCertificates {
    std::string caPath;
    std::string certPath;
    std::string keyPath;
};
bool makeCertificateAuthority(const std::string& directory, TestCertificates& made);

}  // namespace kobu::test
