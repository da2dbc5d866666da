// The client library as a tool uses it: a real daemon, or a stand-in server that misbehaves.

#include <kobu/Client.h>

#include "support/DaemonProcess.h"
#include "util/Endpoint.h"
#include "util/Json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kobu {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;

constexpr const char* checkCookie = R"({"action":"checkCookie","cookie":"lib"})";
constexpr const char* cookieReply = R"({"status":"ok","cookie":"lib"})";

// A listener on a free port that does what a test tells it with the connection it accepts.
class StandInServer {
public:
    explicit StandInServer(std::function<void(test::LoopbackSocket&)> onClient) : onClient_(std::move(onClient)) {
        thread_ = std::thread([this] {
            test::LoopbackSocket client = listener_.accept(30s);
            if (client.connected()) {
                onClient_(client);
            }
        });
    }
    ~StandInServer() { thread_.join(); }
    std::uint16_t port() const { return listener_.port(); }

private:
    std::function<void(test::LoopbackSocket&)> onClient_;
    test::LoopbackListener listener_;
    std::thread thread_;
};

// A listener on a free port that gives each connection it accepts, in the order they
// come, to the test's handler with the connection's number (0, 1, ...), each on a
// thread of its own, until it is destroyed.
class StandInDaemon {
public:
    using Handler = std::function<void(test::LoopbackSocket&, int connection)>;
    explicit StandInDaemon(Handler handler) : handler_(std::move(handler)) {
        acceptor_ = std::thread([this] {
            for (int index = 0; !ending_; ) {
                test::LoopbackSocket client = listener_.accept(50ms);
                if (client.connected()) {
                    connections_ = index + 1;
                    handlers_.emplace_back([this, index, socket = std::move(client)]() mutable {
                        handler_(socket, index);
                    });
                    ++index;
                }
            }
        });
    }
    ~StandInDaemon() {
        ending_ = true;
        acceptor_.join();
        for (auto& handler : handlers_) {
            handler.join();
        }
    }
    std::uint16_t port() const { return listener_.port(); }
    int connections() const { return connections_; }

private:
    Handler handler_;
    test::LoopbackListener listener_;
    std::atomic<bool> ending_{false};
    std::atomic<int> connections_{0};
    std::vector<std::thread> handlers_;
    std::thread acceptor_;
};

// The value of a message's string member, or "" when it has none.
std::string member(const std::string& message, const char* name) {
    const JsonPtr tree(cJSON_Parse(message.c_str()));
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(tree.get(), name);
    return cJSON_IsString(item) ? item->valuestring : "";
}

std::string okWithCookie(const std::string& cookie) { return R"({"status":"ok","cookie":")" + cookie + "\"}"; }

ClientOptions on(std::uint16_t port, std::int32_t timeoutMs = 30000) {
    ClientOptions options;
    options.port = port;
    options.startDaemon = false;
    options.timeoutMs = timeoutMs;
    return options;
}

struct Expected {
    bool ok;
    std::string status;
    std::string code;
    std::string messagePart;
    bool replied;
};

void expectResult(const Result& result, const Expected& expected) {
    EXPECT_EQ(result.ok(), expected.ok) << result.describe();
    EXPECT_EQ(result.status, expected.status);
    EXPECT_EQ(result.code, expected.code) << result.message;
    EXPECT_NE(result.message.find(expected.messagePart), std::string::npos) << result.message;
    EXPECT_EQ(!result.reply.empty(), expected.replied) << result.reply;
}

TEST(ClientLibrary, RepliesOfTheRealDaemonBecomeResults) {
    DaemonProcess daemon({"--server"});
    ASSERT_TRUE(daemon.start());
    Client client(on(daemon.port()));
    const struct {
        const char* name;
        std::string message;
        Expected expected;
    } cases[] = {
        {"ok", checkCookie, {true, "ok", "", "", true}},
        {"error reply", R"({"action":"noSuchAction","cookie":"e"})",
         {false, "error", "KOBU2218", "Unknown action in JSON message received from client", true}},
        {"above the frame bound", std::string(16u * 1024u * 1024u + 1u, ' '), {false, "", "KOBU1402", "16 MiB", false}},
        {"not an object", "[1,2]", {false, "", "KOBU1403", "not an object", false}},
        {"not JSON", "{oops", {false, "", "KOBU1403", "not valid JSON", false}},
        {"ok again on the same connection", checkCookie, {true, "ok", "", "", true}},
    };
    // Accepted connections (the start's probe among them) are logged in the order they came.
    std::size_t connections = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectResult(client.request(c.message), c.expected);
        if (connections == 0) {
            connections = daemon.countLogLines("New client connected");
        }
    }
    EXPECT_EQ(client.request(checkCookie).reply, cookieReply);
    // Every request above that reached the daemon came over the first one's connection.
    EXPECT_EQ(daemon.countLogLines("New client connected"), connections);
}

TEST(ClientLibrary, TransportFailuresBecomeResults) {
    const struct {
        const char* name;
        std::function<void(test::LoopbackSocket&)> server;  // null: nothing listens
        std::int32_t timeoutMs;
        std::vector<std::string> codes;  // any of them
        std::string messagePart;
    } cases[] = {
        {"no daemon", nullptr, 30000, {"KOBU1400"}, "no KOBU daemon is listening on 127.0.0.1:"},
        {"timeout",
         [](test::LoopbackSocket& client) {
             client.readFrame();
             client.readUntilEnd(30s);  // no reply until the tool has given up and closed its end
         },
         300,
         {"KOBU1082", "KOBU1084", "KOBU1086"},
         "timed out"},
        {"closed", [](test::LoopbackSocket& client) { client.readFrame(); }, 30000, {"KOBU1083"}, "closed"},
        {"reply not JSON",
         [](test::LoopbackSocket& client) {
             client.readFrame();
             client.sendRaw(test::frameBytes("no json here"));
             client.readUntilEnd(30s);
         },
         30000,
         {"KOBU1405"},
         "no json here"},
        {"declared length above the bound",
         [](test::LoopbackSocket& client) {
             client.readFrame();
             client.sendRaw(test::lengthPrefix(0x7fffffff));
             client.readUntilEnd(30s);
         },
         30000,
         {"KOBU2079"},
         "Invalid message length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<StandInServer> server;
        std::uint16_t port = test::freeLoopbackPort();
        if (c.server) {
            server.emplace(c.server);
            port = server->port();
        }
        Client client(on(port, c.timeoutMs));
        Result result = client.request(checkCookie);
        client.close();
        EXPECT_FALSE(result.ok());
        EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), result.code), c.codes.end()) << result.describe();
        EXPECT_NE(result.message.find(c.messagePart), std::string::npos) << result.message;
    }
}

// Answers every message on the connection with its own cookie.
void answerEach(test::LoopbackSocket& client) {
    while (auto message = client.readFrame()) {
        client.sendFrame(okWithCookie(member(*message, "cookie")));
    }
}

// Only a reply with the request's cookie, or an error reply without a cookie (those come
// in order), answers it: every other reply is dropped, wherever it comes from. What comes
// while no request waits makes the next request open a new connection.
TEST(ClientLibrary, AReplyThatAnswersNoWaitingRequestIsNeverReturned) {
    const struct {
        const char* name;
        std::function<void(test::LoopbackSocket&)> firstConnection;  // later ones: answerEach
        std::vector<std::string> cookies;  // one request each, in order; each must get its own reply
    } cases[] = {
        {"another cookie first",
         [](test::LoopbackSocket& client) {
             client.readFrame();
             client.sendFrame(okWithCookie("theirs"));
             client.sendFrame(okWithCookie("mine"));
             client.readUntilEnd(30s);
         },
         {"mine"}},
        {"an ok reply without the cookie",
         [](test::LoopbackSocket& client) {
             client.readFrame();
             client.sendFrame(R"({"status":"ok"})");
             client.sendFrame(okWithCookie("mine"));
             client.readUntilEnd(30s);
         },
         {"mine"}},
        {"a second reply to one request",
         [](test::LoopbackSocket& client) {
             client.readFrame();
             client.sendRaw(test::frameBytes(okWithCookie("first")) + test::frameBytes(okWithCookie("first")));
             answerEach(client);
         },
         {"first", "second"}},
        {"a reply before any request",
         [](test::LoopbackSocket& client) {
             client.sendFrame(okWithCookie("early"));
             client.sendFrame(okWithCookie("second"));
             client.readFrame();
             client.sendFrame(okWithCookie("first"));
             answerEach(client);
         },
         {"first", "second"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandInDaemon server([&](test::LoopbackSocket& client, int connection) {
            connection == 0 ? c.firstConnection(client) : answerEach(client);
        });
        Client client(on(server.port()));
        for (const std::string& cookie : c.cookies) {
            const Result result = client.request(R"({"action":"checkCookie","cookie":")" + cookie + "\"}");
            EXPECT_TRUE(result.ok()) << result.describe();
            EXPECT_EQ(result.reply, okWithCookie(cookie));
        }
        client.close();
    }
}

// A cloud request's reply may come after its wait ran out: it is known by its cookie and
// dropped, on the same connection.
TEST(ClientLibrary, ALateReplyWithACookieIsDroppedOnTheSameConnection) {
    constexpr const char* first = R"({"action":"cloudRequest","path":"/x","body":{},"cookie":"first"})";
    constexpr const char* second = R"({"action":"checkCookie","cookie":"second"})";
    StandInServer server([&](test::LoopbackSocket& client) {
        EXPECT_EQ(member(*client.readFrame(), "cookie"), "first");
        EXPECT_EQ(member(*client.readFrame(), "cookie"), "second");  // sent only once the first wait was over
        client.sendRaw(test::frameBytes(okWithCookie("first")) + test::frameBytes(okWithCookie("second")));
        client.readUntilEnd(30s);
    });
    Client client(on(server.port(), 200));
    const Result timedOut = client.request(first);
    EXPECT_FALSE(timedOut.ok());
    EXPECT_EQ(timedOut.code, "KOBU1086") << timedOut.describe();
    const Result answered = client.request(second);
    EXPECT_TRUE(answered.ok()) << answered.describe();
    EXPECT_EQ(answered.reply, okWithCookie("second"));
    client.close();
}

// Where a late reply could no longer be told from a later request's (its request had no
// cookie, or too many are owed), the next request goes over a new connection: on the old
// one, the stand-in answers it only after the late reply.
TEST(ClientLibrary, ALateReplyIsNeverTakenForALaterRequest) {
    constexpr const char* lateReply = R"({"status":"ok","late":true})";
    const struct {
        const char* name;
        std::vector<std::string> timingOut;  // requests whose wait runs out, in order
        std::string next;                    // then this one, answered by `answer`
        std::string answer;
    } cases[] = {
        {"a request without a cookie", {R"({"action":"status"})"}, "", R"({"status":"ok","version":"x"})"},
        {"65 requests with cookies",
         [] {
             std::vector<std::string> requests;
             for (int i = 0; i < 65; ++i) {
                 requests.push_back(R"({"action":"cloudRequest","path":"/x","body":{},"cookie":"c)" +
                                    std::to_string(i) + "\"}");
             }
             return requests;
         }(),
         R"({"action":"checkCookie","cookie":"z"})", okWithCookie("z")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t owed = c.timingOut.size();
        StandInDaemon server([&](test::LoopbackSocket& client, int connection) {
            if (connection > 0) {
                client.readFrame();
                client.sendFrame(c.answer);
                client.readUntilEnd(30s);
                return;
            }
            for (std::size_t i = 0; i < owed; ++i) {
                client.readFrame();
            }
            // The next request, if it comes here, is answered after the late replies.
            if (client.readFrame()) {
                std::string late;
                for (std::size_t i = 0; i < owed; ++i) {
                    late += test::frameBytes(c.next.empty() ? lateReply : okWithCookie("c" + std::to_string(i)));
                }
                client.sendRaw(late + test::frameBytes(c.next.empty() ? lateReply : okWithCookie("c0")) +
                               test::frameBytes(c.answer));
            }
            client.readUntilEnd(30s);
        });
        Client client(on(server.port(), 50));
        for (const std::string& request : c.timingOut) {
            const Result timedOut = request == R"({"action":"status"})" ? client.status() : client.request(request);
            ASSERT_EQ(timedOut.code, "KOBU1086") << timedOut.describe();
        }
        const Result answered = c.next.empty() ? client.status() : client.request(c.next);
        EXPECT_TRUE(answered.ok()) << answered.describe();
        EXPECT_EQ(answered.reply, c.answer);
        client.close();
    }
}

// What a tool sends carries its process id and the protocol version, unless the tool's
// message has them; the tool's own text follows byte for byte.
TEST(ClientLibrary, MessagesCarryTheClientIdAndProtocolVersion) {
    const std::string pid = std::to_string(::getpid());
    const struct {
        const char* name;
        std::string message;
        std::string sent;
    } cases[] = {
        {"filled in", R"({"action":"checkCookie","cookie":"a","n":1.50})",
         R"({"clientId":")" + pid + R"(","libProtoVer":2,"action":"checkCookie","cookie":"a","n":1.50})"},
        {"the tool's own kept", R"( {"ClientId":"7","libProtoVer":1,"action":"checkCookie","cookie":"a"})",
         R"( {"ClientId":"7","libProtoVer":1,"action":"checkCookie","cookie":"a"})"},
        {"empty object", "{}", R"({"clientId":")" + pid + R"(","libProtoVer":2})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string received;
        std::string statusReceived;
        StandInServer server([&](test::LoopbackSocket& client) {
            received = client.readFrame().value_or("");
            const std::string cookie = member(received, "cookie");
            client.sendFrame(cookie.empty() ? R"({"status":"ok"})" : okWithCookie(cookie));
            statusReceived = client.readFrame().value_or("");
            client.sendFrame(R"({"status":"ok"})");
            client.readUntilEnd(30s);
        });
        Client client(on(server.port()));
        client.request(c.message);
        client.status();
        client.close();
        EXPECT_EQ(received, c.sent);
        EXPECT_EQ(statusReceived, R"({"clientId":")" + pid + R"(","libProtoVer":2,"action":"status"})");
    }
}

// In user mode the operating actions name the user, escaped as any text in a message.
TEST(ClientLibrary, UserModeStatusCarriesTheUserName) {
    std::string statusReceived;
    StandInServer server([&](test::LoopbackSocket& client) {
        statusReceived = client.readFrame().value_or("");
        client.sendFrame(R"({"status":"ok"})");
        client.readUntilEnd(30s);
    });
    ClientOptions options = on(server.port());
    options.userMode = true;
    options.username = "zo\xc3\xab \"q\"\\\t";
    Client client(options);
    EXPECT_TRUE(client.status().ok());
    client.close();
    EXPECT_EQ(statusReceived, R"({"clientId":")" + std::to_string(::getpid()) +
                                  R"(","libProtoVer":2,"action":"status","username":"zo)" "\xc3\xab" R"( \"q\"\\\t"})");
}

// A peer that takes no bytes, or no connection, holds the tool no longer than its timeout.
TEST(ClientLibrary, SendingAndConnectingEndByTheTimeout) {
    std::atomic<bool> done{false};
    const auto holdUntilDone = [&](test::LoopbackSocket&) {
        test::waitFor([&] { return done.load(); }, 60s);  // never reads
    };
    {
        StandInServer neverReads(holdUntilDone);
        Client client(on(neverReads.port(), 500));
        const Result result = client.request(R"({"action":"checkCookie","cookie":")" + std::string(8u << 20, 'x') +
                                             "\"}");
        done = true;
        EXPECT_EQ(result.code, "KOBU1086") << result.describe();
        EXPECT_NE(result.message.find("sending"), std::string::npos) << result.message;
    }
    {
        DaemonProcess daemon({"--server"});
        ASSERT_TRUE(daemon.start());
        Client client(on(daemon.port(), 500));
        ASSERT_TRUE(client.status().ok());
        ::kill(daemon.process().pid(), SIGSTOP);
        const Result result = client.request(R"({"action":"checkCookie","cookie":")" +
                                             std::string(15u << 20, 'x') + "\"}");
        ::kill(daemon.process().pid(), SIGCONT);
        EXPECT_EQ(result.code, "KOBU1086") << result.describe();
        EXPECT_NE(result.message.find("sending"), std::string::npos) << result.message;
    }
    {
        // A listener that accepts nothing, its queue filled until a connect no longer completes.
        test::LoopbackSocket full = test::LoopbackSocket::unconnected();
        sockaddr_in bound = test::loopbackAddress(0);
        socklen_t length = sizeof bound;
        ASSERT_EQ(::bind(full.fd(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
        ASSERT_EQ(::listen(full.fd(), 0), 0);
        ASSERT_EQ(::getsockname(full.fd(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
        const std::uint16_t port = ntohs(bound.sin_port);
        std::vector<test::LoopbackSocket> queued;
        for (int i = 0; i < 64; ++i) {
            test::LoopbackSocket socket = test::LoopbackSocket::unconnected();
            ::fcntl(socket.fd(), F_SETFL, ::fcntl(socket.fd(), F_GETFL) | O_NONBLOCK);
            const sockaddr_in address = test::loopbackAddress(port);
            (void)::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
            pollfd entry{socket.fd(), POLLOUT, 0};
            const bool completed = ::poll(&entry, 1, 2000) == 1;
            queued.push_back(std::move(socket));
            if (!completed) {
                break;
            }
        }
        ASSERT_LT(queued.size(), 64u) << "the listener's queue never filled";
        Client client(on(port, 500));
        const Result result = client.request(checkCookie);
        EXPECT_EQ(result.code, "KOBU1086") << result.describe();
        EXPECT_NE(result.message.find("accepted"), std::string::npos) << result.message;
    }
}

TEST(ClientLibrary, PortZeroIsThePortTheDaemonWouldChoose) {
    const struct {
        const char* name;
        bool userMode;
        std::optional<std::string> port;
        std::optional<std::string> userPort;
        std::uint16_t expected;
    } cases[] = {
        {"defaults", false, std::nullopt, std::nullopt, 5001},
        {"user mode defaults", true, std::nullopt, std::nullopt, 13478},
        {"port variable", false, "6123", "7123", 6123},
        {"user port variable", true, "6123", "7123", 7123},
        {"no port number", false, "70000", std::nullopt, 5001},
        {"user mode, no port number", true, std::nullopt, "70000", 5001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv port("ZEF_KOB_DAEMON_PORT", c.port);
        test::ScopedEnv userPort("ZEF_KOB_DAEMON_USER_PORT", c.userPort);
        ClientOptions options;
        options.userMode = c.userMode;
        EXPECT_EQ(Client(options).port(), c.expected);
    }
}

bool processAlive(int pid) {
    const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Five tools start the daemon at the same moment; one daemon serves them all, and the
// daemons that lost the race for the port have ended. stop() then ends the winner.
TEST(ClientLibrary, FiveClientsStartingTheDaemonAtOnceLeaveOneDaemon) {
    if (test::daemonIsForeign()) {
        GTEST_SKIP() << "the library starts the daemon built here";
    }
    DaemonProcess notStarted({}, "info");  // only for its port and log file
    test::ScopedEnv log("ZEF_KOB_DAEMON_LOG_FILE", notStarted.logPath());
    test::ScopedEnv level("ZEF_KOB_DAEMON_LOG_LEVEL", "info");
    ClientOptions options = on(notStarted.port());
    options.startDaemon = true;
    options.daemonPath = KOBU_DAEMON_PATH;
    options.startTimeoutMs = 30000;
    std::vector<Result> results(5);
    std::vector<int> pids(5, 0);
    std::vector<std::thread> tools;
    for (std::size_t i = 0; i < results.size(); ++i) {
        tools.emplace_back([&, i] {
            Client client(options);
            results[i] = client.request(checkCookie);
            const JsonPtr status(cJSON_Parse(client.status().reply.c_str()));
            const cJSON* pid = cJSON_GetObjectItemCaseSensitive(status.get(), "pid");
            pids[i] = cJSON_IsNumber(pid) ? pid->valueint : 0;
        });
    }
    for (auto& tool : tools) {
        tool.join();
    }
    for (const Result& result : results) {
        EXPECT_TRUE(result.ok()) << result.describe();
        EXPECT_EQ(result.reply, cookieReply);
    }
    ASSERT_NE(pids[0], 0);
    EXPECT_EQ(std::count(pids.begin(), pids.end(), pids[0]), 5) << "all served by one daemon";
    for (const int pid : test::loggedProcessIds(notStarted.logPath())) {
        if (pid != pids[0]) {
            EXPECT_TRUE(test::waitFor([pid] { return !processAlive(pid); }, 30s)) << pid;
        }
    }
    // A daemon started for a tool that lost the race may come up only now, and would then
    // take the port once it is free: so the end of the one stopped is what is shown.
    Client stopper(on(notStarted.port()));
    const Result stopped = stopper.stop();
    EXPECT_TRUE(stopped.ok()) << stopped.describe();
    EXPECT_TRUE(test::waitFor([&] { return !processAlive(pids[0]); }, 30s));
}

TEST(ClientLibrary, ADaemonThatCannotBeStartedIsNamed) {
    ClientOptions options = on(test::freeLoopbackPort());
    options.startDaemon = true;
    test::TempDir dir;
    options.daemonPath = dir.file("no-such-daemon");
    const Result result = Client(options).request(checkCookie);
    EXPECT_EQ(result.code, "KOBU1401");
    EXPECT_NE(result.message.find(options.daemonPath), std::string::npos) << result.message;
}

// A started daemon that ends before it listens is reported with its exit code, not after
// the whole start wait; one that ends with 6 lost the race to another daemon, which is used.
TEST(ClientLibrary, AStartedDaemonThatEndsIsReportedAndOneThatLostTheRaceIsNot) {
    if (test::daemonIsForeign()) {
        GTEST_SKIP() << "the library starts the daemon built here";
    }
    test::TempDir dir;
    const std::string failing = dir.file("failing-daemon");
    test::writeFile(failing, "#!/bin/sh\nexit 3\n");
    const std::string losing = dir.file("losing-daemon");
    // Another daemon takes the port while this one finds it taken.
    test::writeFile(losing, std::string("#!/bin/sh\n\"") + KOBU_DAEMON_PATH + "\" &\nexit 6\n");
    ::chmod(failing.c_str(), 0700);
    ::chmod(losing.c_str(), 0700);
    DaemonProcess notStarted({}, "info");  // only for its port and log file
    test::ScopedEnv log("ZEF_KOB_DAEMON_LOG_FILE", notStarted.logPath());
    ClientOptions options = on(notStarted.port());
    options.startDaemon = true;
    options.startTimeoutMs = 600000;  // a wait this long would end the test run first

    options.daemonPath = failing;
    const Result failed = Client(options).request(checkCookie);
    EXPECT_EQ(failed.code, "KOBU1401");
    EXPECT_NE(failed.message.find("ended with exit code 3"), std::string::npos) << failed.message;

    options.daemonPath = losing;
    Client client(options);
    const Result served = client.request(checkCookie);
    EXPECT_TRUE(served.ok()) << served.describe();
    EXPECT_TRUE(client.stop().ok());
}

// A file the tool holds locked stays the tool's: the daemon it starts inherits nothing.
TEST(ClientLibrary, AStartedDaemonHoldsNoneOfTheToolsFiles) {
    if (test::daemonIsForeign()) {
        GTEST_SKIP() << "the library starts the daemon built here";
    }
    test::TempDir dir;
    const std::string held = dir.file("held");
    const int fd = ::open(held.c_str(), O_RDWR | O_CREAT, 0600);  // inheritable, as a tool may have it
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    DaemonProcess notStarted({}, "info");
    test::ScopedEnv log("ZEF_KOB_DAEMON_LOG_FILE", notStarted.logPath());
    ClientOptions options = on(notStarted.port());
    options.startDaemon = true;
    options.daemonPath = KOBU_DAEMON_PATH;
    Client client(options);
    ASSERT_TRUE(client.request(checkCookie).ok());
    ::close(fd);
    const int again = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0) << "the daemon holds the tool's lock";
    ::close(again);
    EXPECT_TRUE(client.stop().ok());
}

// A kept connection whose daemon has ended is noticed before the next request: that
// request reaches a new daemon, once.
TEST(ClientLibrary, AKeptConnectionToAStoppedDaemonIsReplacedBeforeSending) {
    if (test::daemonIsForeign()) {
        GTEST_SKIP() << "the library starts the daemon built here";
    }
    DaemonProcess notStarted({}, "info");
    test::ScopedEnv log("ZEF_KOB_DAEMON_LOG_FILE", notStarted.logPath());
    test::ScopedEnv level("ZEF_KOB_DAEMON_LOG_LEVEL", "info");
    ClientOptions options = on(notStarted.port());
    options.startDaemon = true;
    options.daemonPath = KOBU_DAEMON_PATH;
    Client client(options);
    const auto pidOf = [](const Result& status) { return status.number("pid").value_or(0); };
    const double first = pidOf(client.status());
    ASSERT_NE(first, 0);
    ASSERT_TRUE(Client(on(notStarted.port())).stop().ok());
    // The stop is answered before the daemon closes its other connections: only its end
    // makes the kept connection one that can be seen to be closed.
    ASSERT_TRUE(test::waitFor([first] { return !processAlive(static_cast<int>(first)); }, 30s));
    const Result served = client.request(checkCookie);
    EXPECT_TRUE(served.ok()) << served.describe();
    const double second = pidOf(client.status());
    EXPECT_NE(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(client.stop().ok());
}

// A request that was sent when the connection broke may have reached the service: it
// fails with its code and is not sent again, on any connection.
TEST(ClientLibrary, ARequestSentWhenTheConnectionBrokeIsNotSentAgain) {
    std::atomic<int> requests{0};
    StandInDaemon server([&](test::LoopbackSocket& client, int) {
        if (client.readFrame()) {
            ++requests;
        }
        client.closeWithReset();
    });
    Client client(on(server.port()));
    const Result result = client.request(checkCookie);
    EXPECT_EQ(result.code, "KOBU1083") << result.describe();
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(server.connections(), 1);
}

// A daemon of another version is used as it is, with a notice that names both versions
// and the option that replaces it.
TEST(ClientLibrary, ADaemonOfAnotherVersionIsUsedAsItIs) {
    StandInDaemon server([&](test::LoopbackSocket& client, int) {
        while (auto message = client.readFrame()) {
            if (member(*message, "action") == "status") {
                client.sendFrame(R"({"status":"ok","version":"1.9.0","pid":1,"mode":"normal"})");
            } else {
                client.sendFrame(okWithCookie(member(*message, "cookie")));
            }
        }
    });
    ClientOptions options = on(server.port());
    options.startDaemon = true;
    std::vector<std::string> notices;
    options.notice = [&](const std::string& text) { notices.push_back(text); };
    Client client(options);
    const Result result = client.request(checkCookie);
    client.close();
    EXPECT_EQ(result.reply, cookieReply);
    std::string said;
    for (const std::string& notice : notices) {
        said += notice + "\n";
    }
    for (const std::string& text : {std::string("version 1.9.0"), std::string(daemonVersion), std::string("restartOnMismatch")}) {
        EXPECT_NE(said.find(text), std::string::npos) << text << " in " << said;
    }
}

// A tool reads the reply's members through the result: strings decoded, numbers, and the
// service's answer as the JSON text it sent.
TEST(ClientLibrary, TheResultGivesTheRepliesMembers) {
    const std::string reply =
        R"({"status":"ok","cookie":"c\u00e9\"","httpStatus":200,"contentType":"application/json",)"
        R"("response":{"n":1.50,"s":"a\u00e9","list":[1,2]}})";
    StandInServer server([&](test::LoopbackSocket& client) {
        client.readFrame();
        client.sendFrame(reply);
        client.readUntilEnd(30s);
    });
    Client client(on(server.port()));
    const Result result = client.request(R"({"action":"cloudRequest","path":"/x","body":{},"cookie":"c\u00e9\""})");
    client.close();
    ASSERT_TRUE(result.ok()) << result.describe();
    EXPECT_EQ(result.text("cookie"), "c\xc3\xa9\"");
    EXPECT_EQ(result.number("httpStatus"), 200);
    EXPECT_EQ(result.json("response"), R"({"n":1.50,"s":"a\u00e9","list":[1,2]})");
    EXPECT_EQ(result.json("httpStatus"), "200");
    EXPECT_EQ(result.text("httpStatus"), std::nullopt);
    EXPECT_EQ(result.number("cookie"), std::nullopt);
    EXPECT_EQ(result.text("missing"), std::nullopt);
    EXPECT_EQ(Result{}.json("status"), std::nullopt);
}

}  // namespace
}  // namespace kobu
