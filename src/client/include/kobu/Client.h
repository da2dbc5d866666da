#pragma once
// The KOBU client library: a tool's way to the KOBU daemon on 127.0.0.1.
//
//   kobu::ClientOptions options;               // the daemon's own port, started on demand
//   kobu::Client client(options);
//   kobu::Result result = client.request(R"({"action":"checkCookie","cookie":"c1"})");
//   if (result.ok()) { use(result.text("cookie")); } else { report(result.code, result.message); }
//
// A Client holds one connection, opened by the first request and kept for the next ones.
// A reply is returned only to the request it answers (by its "cookie"; the rest are
// dropped), and a request is sent once: a connection that broke after sending gives
// KOBU1083 and is not retried; one the daemon ended while idle is replaced before
// sending. The library's README (src/client/README.md) says how, in full.
//
// Threads: a Client is used by one thread at a time; distinct Clients are independent.
// Nothing here throws for a failure: every outcome is a Result.
//
// Failures of the client itself carry these codes (the daemon's own codes come in its
// error replies):
//   KOBU1400  no daemon is listening on the port (and starting one was not asked for)
//   KOBU1401  the daemon could not be started, or did not listen in time
//   KOBU1402  the message is larger than the 16 MiB frame bound (nothing was sent)
//   KOBU1403  the message is not a JSON object (nothing was sent)
//   KOBU1404  the program on the port is not a KOBU daemon (it gives no status reply)
//   KOBU1405  the reply could not be read as JSON
//   KOBU1086  the request did not end within its timeout: no connection taken (a stopped
//             daemon's accept queue is full), the message not taken (it does not read), or
//             no reply; KOBU1082 when part of a reply had come
//   KOBU1083  the daemon closed the connection
//   KOBU1300, KOBU1301  the program on the port belongs to another user, or its user
//                       could not be found; nothing was sent to it

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kobu {

struct ClientOptions {
    // 0: the port the daemon would choose from this process's environment
    // (ZEF_KOB_DAEMON_PORT, else 5001; in user mode ZEF_KOB_DAEMON_USER_PORT, else 13478).
    std::uint16_t port = 0;
    // Talk to (and start) a user-mode daemon.
    bool userMode = false;
    // When no daemon answers, start kobu-daemon in the background and wait for it to
    // listen; a daemon that ends before it listens is reported at once.
    bool startDaemon = true;
    // With startDaemon: a running daemon of another version, or whose settings differ
    // from those this process would start it with (ZEF_KOB_DAEMON_CLOUD_URL, the
    // credential's source, the log file and level, ZEF_KOB_DAEMON_PEER_CHECK), is used as
    // it is and named in a notice, difference by difference; with this, one in normal mode
    // (not started by the service manager) is stopped and replaced, once.
    bool restartOnMismatch = false;
    // The daemon program to start; empty: kobu-daemon beside the running program, then
    // the first one on PATH.
    std::string daemonPath;
    // How long each request may take to connect, and then to be sent and answered, in
    // milliseconds.
    std::int32_t timeoutMs = 10000;
    // How long a daemon just started may take to listen, in milliseconds.
    std::int32_t startTimeoutMs = 10000;
    // The user named by status() and stop() in user mode; empty: USER, else USERNAME.
    std::string username;
    // Receives what a person should know but that is no failure (a daemon of another
    // version or with other settings, kept or replaced). Empty: written to standard error.
    std::function<void(const std::string& text)> notice;
};

struct Result {
    // The reply's JSON text; empty when no reply came.
    std::string reply;
    // The reply's "status" member: "ok", "error", or empty when no reply came.
    std::string status;
    // "KOBU2218" for an error reply with that code, or the code of the client's own
    // failure; empty when ok.
    std::string code;
    // The text after the code ("Unknown action in JSON message received from client").
    std::string message;
    // The reply's "httpStatus" (cloud requests); 0 when it has none.
    int httpStatus = 0;

    // A reply with "status" "ok" came.
    bool ok() const { return status == "ok"; }
    // "[CODE]: message", as the daemon writes its messages; empty when ok.
    std::string describe() const;

    // Members of the reply's top level, so that a tool needs no JSON library of its own;
    // nullopt when the reply has no member `name` of that kind.
    // A string member, decoded ("cookie", "contentType").
    std::optional<std::string> text(const std::string& name) const;
    // A number member ("httpStatus", "pid").
    std::optional<double> number(const std::string& name) const;
    // Any member as the JSON text the reply carries, byte for byte: the "response" of a
    // cloud request is the service's answer as it sent it.
    std::optional<std::string> json(const std::string& name) const;
};

class Client {
public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends one JSON object (its text as it is) and waits for its reply, for `timeoutMs`
    // (0: the options' timeoutMs).
    Result request(const std::string& messageText, std::int32_t timeoutMs = 0);
    // The running daemon's status object (version, mode, port and more).
    Result status();
    // Asks the running daemon to stop and waits (up to 15 s) until it has ended. Never
    // starts a daemon. A daemon that accepted but did not end gives KOBU1082.
    Result stop();

    // The port this client talks to.
    std::uint16_t port() const;
    // Closes the connection; the next request opens a new one.
    void close();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kobu
