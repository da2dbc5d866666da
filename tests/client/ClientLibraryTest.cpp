// The client library as a tool uses it: a real daemon, or a stand-in server that misbehaves.

#include <kobu/Client.h>

#include "support/DaemonProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>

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

// A request whose wait ran out is answered later, ahead of the next request's reply: that
// late reply is not taken for the next one's.
TEST(ClientLibrary, ALateReplyIsNotTakenForTheNextRequestsReply) {
    constexpr const char* first = R"({"action":"checkCookie","cookie":"first"})";
    constexpr const char* second = R"({"action":"checkCookie","cookie":"second"})";
    StandInServer server([&](test::LoopbackSocket& client) {
        EXPECT_EQ(client.readFrame(), first);
        EXPECT_EQ(client.readFrame(), second);  // sent only once the first wait was over
        client.sendRaw(test::frameBytes(R"({"status":"ok","cookie":"first"})") +
                       test::frameBytes(R"({"status":"ok","cookie":"second"})"));
        client.readUntilEnd(30s);
    });
    Client client(on(server.port(), 200));
    const Result timedOut = client.request(first);
    EXPECT_FALSE(timedOut.ok());
    EXPECT_TRUE(timedOut.code == "KOBU1084" || timedOut.code == "KOBU1082") << timedOut.describe();
    const Result answered = client.request(second);
    EXPECT_TRUE(answered.ok()) << answered.describe();
    EXPECT_EQ(answered.reply, R"({"status":"ok","cookie":"second"})");
    client.close();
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

}  // namespace
}  // namespace kobu
