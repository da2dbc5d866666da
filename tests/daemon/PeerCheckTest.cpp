// Only the daemon's own OS account is served, and a tool sends nothing to a listener of
// another account. Switching a child to another account needs root, so these tests skip
// otherwise.

#include <kobu/Client.h>

#include "daemon/Settings.h"
#include "support/DaemonProcess.h"
#include "transport/TcpConnection.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace kobu {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;

constexpr uid_t otherUid = 65534;
constexpr const char* checkCookie = R"({"action":"checkCookie","cookie":"peer"})";
// Built before any fork: the child that sends it as another user allocates nothing.
const std::string checkCookieFrame = test::frameBytes(checkCookie);

// Outcomes a child reports through its exit code.
enum ChildResult : int { NothingReceived = 0, BytesReceived = 1, TimedOut = 2, SetUpFailed = 3 };

// Starts `body` in a forked child switched to `otherUid`. The body uses system calls
// only: the parent may have threads.
pid_t startAsOtherUser(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(otherUid) != 0 || ::setuid(otherUid) != 0) {
            ::_exit(SetUpFailed);
        }
        ::_exit(body());
    }
    return child;
}

// The child's exit code, or -1.
int exitCodeOf(pid_t child) {
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

int runAsOtherUser(const std::function<int()>& body) { return exitCodeOf(startAsOtherUser(body)); }

// Waits up to `milliseconds` for bytes or the end of the stream on `fd`.
int awaitBytes(int fd, int milliseconds) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, milliseconds) <= 0) {
        return TimedOut;
    }
    char byte = 0;
    return ::recv(fd, &byte, 1, 0) > 0 ? BytesReceived : NothingReceived;
}

// Connects to the daemon, sends one frame and tells whether any reply byte came back.
int connectAndSend(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = test::loopbackAddress(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return SetUpFailed;
    }
    (void)::send(fd, checkCookieFrame.data(), checkCookieFrame.size(), MSG_NOSIGNAL);
    return awaitBytes(fd, 30000);
}

class PeerCheck : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "switching to another user needs root";
        }
    }
};

TEST_F(PeerCheck, ConnectionOfAnotherUserIsClosedUnansweredUnlessTheCheckIsOff) {
    struct Case {
        std::optional<std::string> setting;
        int childResult;
    };
    const Case cases[] = {{std::nullopt, NothingReceived}, {"on", NothingReceived}, {"off", BytesReceived}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.value_or("unset"));
        DaemonProcess daemon({"--server"});
        daemon.setEnvironment({{"ZEF_KOB_DAEMON_PEER_CHECK", c.setting}});
        ASSERT_TRUE(daemon.start());
        const std::uint16_t port = daemon.port();
        EXPECT_EQ(runAsOtherUser([port] { return connectAndSend(port); }), c.childResult);
        const bool checked = c.childResult == NothingReceived;
        // Unchecked, the daemon answered the other user: a refusal would have come before.
        const std::string refusal = R"("level":"info".*KOBU2311.*Address: 127\.0\.0\.1:[0-9]+ uid: 65534)";
        if (checked) {
            EXPECT_TRUE(daemon.waitForLogLine(refusal, 30s));
        } else {
            EXPECT_EQ(daemon.countLogLines(refusal), 0u);
        }
        EXPECT_EQ(daemon.countLogLines(R"("level":"warn".*KOBU2313.*ZEF_KOB_DAEMON_PEER_CHECK=off)"), checked ? 0u : 1u);
        // The daemon's own user is served either way.
        EXPECT_EQ(daemon.exchange(checkCookie), R"({"status":"ok","cookie":"peer"})");
    }
}

// A cloud service on 127.0.0.1 that answers every POST and counts them.
class CountingService {
public:
    CountingService() {
        server_.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
            ++requests_;
            res.set_content(R"({"spent":true})", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ > 0) {
            thread_ = std::thread([this] { server_.listen_after_bind(); });
        }
    }
    ~CountingService() {
        server_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool listening() const { return port_ > 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_.load(); }

private:
    httplib::Server server_;
    std::atomic<int> requests_{0};
    int port_ = -1;
    std::thread thread_;
};

// Opens `count` connections one after the other, each sending `frame` and closing at
// once, so that the socket has no owner by the time the daemon looks at it. The exit code
// is the number of connections that could not be made or sent on (at most 255).
int sendAndCloseAtOnce(std::uint16_t port, const std::string& frame, int count) {
    int failed = 0;
    const sockaddr_in address = test::loopbackAddress(port);
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
            ++failed;
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return failed > 255 ? 255 : failed;
}

// A connection's owner that closed it before the daemon looked leaves a socket that the
// system reports without owner (as root's on Linux): a root daemon must not take that for
// its own user and spend the credential for whatever the connection carried.
TEST_F(PeerCheck, ConnectionsClosedByTheirOwnerBeforeTheCheckSpendNothing) {
    constexpr int processes = 4;
    constexpr int connectionsEach = 500;
    CountingService service;
    ASSERT_TRUE(service.listening());
    DaemonProcess daemon({"--server"});
    daemon.setEnvironment({{"ZEF_KOB_DAEMON_CLOUD_URL", service.url()},
                           {"ZEF_KOB_BEARER_TOKEN", "root-daemon-credential"},
                           {"ZEF_KOB_DAEMON_PEER_CHECK", std::nullopt},
                           {"HTTP_PROXY", std::nullopt},
                           {"http_proxy", std::nullopt},
                           {"ALL_PROXY", std::nullopt},
                           {"all_proxy", std::nullopt}});
    ASSERT_TRUE(daemon.start());
    const std::uint16_t port = daemon.port();
    const std::string frame = test::frameBytes(R"({"action":"cloudRequest","path":"/v1/spend","cookie":"flood"})");

    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        children.push_back(startAsOtherUser([&] { return sendAndCloseAtOnce(port, frame, connectionsEach); }));
    }
    for (const pid_t child : children) {
        EXPECT_EQ(exitCodeOf(child), 0) << "connections of a flooding process that failed";
    }

    // Every connection is either closed by the check or taken in; count both until all
    // of them are accounted for.
    const auto countLines = [&daemon](const char* text) {
        std::size_t count = 0;
        for (const auto& line : daemon.logLines()) {
            count += line.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    };
    const std::size_t total = processes * connectionsEach;
    std::size_t refused = 0;
    std::size_t served = 0;
    EXPECT_TRUE(test::waitFor(
        [&] {
            refused = countLines("[KOBU2311]") + countLines("[KOBU2312]");
            served = countLines("New client connected");
            return refused + served >= total;
        },
        60s))
        << "refused: " << refused << " served: " << served;

    // The daemon's own user is still served, by the same service.
    auto own = test::LoopbackSocket::connectRetrying(port);
    ASSERT_TRUE(own.connected());
    ASSERT_TRUE(own.sendFrame(R"({"action":"cloudRequest","path":"/v1/spend","cookie":"own"})"));
    const std::string reply = own.readFrame(15s).value_or("<no reply>");
    EXPECT_NE(reply.find(R"("cookie":"own")"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"({"spent":true})"), std::string::npos) << reply;
    EXPECT_EQ(service.requests(), 1) << "connections of another user served: " << served;
}

// A listener of another user on the port, as a squatter would hold it: it reports
// whether the tool sent it anything.
class OtherUsersListener {
public:
    OtherUsersListener() : port_(test::freeLoopbackPort()) {
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) {
            return;
        }
        const std::uint16_t port = port_;
        const int ready = pipeEnds[1];
        child_ = ::fork();
        if (child_ == 0) {
            ::close(pipeEnds[0]);
            if (::setgid(otherUid) != 0 || ::setuid(otherUid) != 0) {
                ::_exit(SetUpFailed);
            }
            ::_exit(serve(port, ready));
        }
        ::close(pipeEnds[1]);
        char byte = 0;
        ready_ = child_ > 0 && ::read(pipeEnds[0], &byte, 1) == 1;
        ::close(pipeEnds[0]);
    }
    ~OtherUsersListener() {
        if (child_ > 0 && !result_) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    // The child's verdict over `connections` connections.
    int result() {
        int status = 0;
        if (::waitpid(child_, &status, 0) == child_ && WIFEXITED(status)) {
            result_ = WEXITSTATUS(status);
        }
        return result_.value_or(-1);
    }

private:
    // Accepts three connections (kobu-client's, the in-process tool's, the client
    // library's) and answers each as a daemon would, unless it was sent something.
    static int serve(std::uint16_t port, int ready) {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = test::loopbackAddress(port);
        if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 4) != 0) {
            return SetUpFailed;
        }
        (void)::write(ready, "r", 1);
        int verdict = NothingReceived;
        for (int i = 0; i < 3; ++i) {
            pollfd entry{listener, POLLIN, 0};
            if (::poll(&entry, 1, 10000) <= 0) {
                return TimedOut;
            }
            const int client = ::accept(listener, nullptr, nullptr);
            if (awaitBytes(client, 1000) == BytesReceived) {
                verdict = BytesReceived;
            }
            const char reply[] = "\0\0\0\x1f{\"status\":\"ok\",\"cookie\":\"peer\"}";
            (void)::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
            ::close(client);
        }
        return verdict;
    }

    std::uint16_t port_;
    pid_t child_ = -1;
    bool ready_ = false;
    std::optional<int> result_;
};

TEST_F(PeerCheck, ToolRefusesAListenerOfAnotherUser) {
    OtherUsersListener squatter;
    ASSERT_TRUE(squatter.ready());
    const auto client = test::runProcess(KOBU_CLIENT_PATH, {"--port", std::to_string(squatter.port()), checkCookie},
                                         {{"ZEF_KOB_DAEMON_PEER_CHECK", std::nullopt}});
    EXPECT_EQ(client.exitCode, 6) << client.standardError;
    EXPECT_EQ(client.standardOutput, "");
    EXPECT_NE(client.standardError.find(
                  "[KOBU1300]: The program listening on the KOBU Daemon port belongs to another user, uid: 65534"),
              std::string::npos)
        << client.standardError;

    daemonPort = squatter.port();
    TcpConnection tool;
    const ConnectionResult connected = tool.init();
    EXPECT_EQ(connected.status, ConnectionStatus::Failed);
    EXPECT_EQ(connected.message,
              "[KOBU1300]: The program listening on the KOBU Daemon port belongs to another user, uid: 65534");
    EXPECT_FALSE(tool.send(checkCookie).ok()) << "no connection is kept to send on";

    const test::ScopedEnv checked("ZEF_KOB_DAEMON_PEER_CHECK", std::nullopt);
    ClientOptions options;
    options.port = squatter.port();
    options.startDaemon = false;
    const Result refused = Client(options).request(checkCookie);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.code, "KOBU1300");
    EXPECT_EQ(refused.message, "The program listening on the KOBU Daemon port belongs to another user, uid: 65534");
    EXPECT_EQ(refused.reply, "");
    EXPECT_EQ(squatter.result(), NothingReceived);
}

}  // namespace
}  // namespace kobu
