// kobu-client as a user runs it: a real daemon, or a stand-in server that misbehaves.

#include "daemon/Settings.h"
#include "support/DaemonProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>

namespace kobu {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;
using test::runClient;

constexpr const char* checkCookie = R"({"action":"checkCookie","cookie":"tool"})";
constexpr const char* toolReply = R"({"status":"ok","cookie":"tool"})";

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
    std::string port() const { return std::to_string(listener_.port()); }

private:
    std::function<void(test::LoopbackSocket&)> onClient_;
    test::LoopbackListener listener_;
    std::thread thread_;
};

void readRequest(test::LoopbackSocket& client) { client.readFrame(); }

TEST(ClientTool, SendsAMessageAndPrintsTheReply) {
    DaemonProcess daemon({"--server"});
    ASSERT_TRUE(daemon.start());
    // The port comes from the same variable the daemon read.
    const auto fromArgument = runClient({checkCookie}, daemon.environment());
    EXPECT_EQ(fromArgument.exitCode, 0) << fromArgument.standardError;
    EXPECT_EQ(fromArgument.standardOutput, std::string(toolReply) + "\n");

    const auto fromInput = runClient({"--port", std::to_string(daemon.port())}, {}, 30s, std::string(checkCookie) + "\n");
    EXPECT_EQ(fromInput.exitCode, 0) << fromInput.standardError;
    EXPECT_EQ(fromInput.standardOutput, std::string(toolReply) + "\n");
}

TEST(ClientTool, EachFailureHasItsExitCodeAndMessage) {
    const std::string noDaemonPort = std::to_string(test::freeLoopbackPort());
    struct Case {
        const char* name;
        std::function<void(test::LoopbackSocket&)> server;  // null: nothing listens
        std::vector<std::string> args;
        int exitCode;
        std::string errorText;
    };
    const Case cases[] = {
        {"noDaemon", nullptr, {checkCookie}, 2, "no KOBU daemon is listening on 127.0.0.1:" + noDaemonPort},
        {"timeout",
         [](test::LoopbackSocket& client) {
             readRequest(client);
             // No reply until the tool has given up and closed its end.
             client.readUntilEnd(30s);
         },
         {"--timeout", "300", checkCookie},
         3,
         "[KOBU1084]: The connection timed out while waiting for a message from KOBU Daemon"},
        {"closed", readRequest, {checkCookie}, 4, "[KOBU1083]: The connection was closed by KOBU Daemon"},
        {"oversizedReply",
         [](test::LoopbackSocket& client) {
             readRequest(client);
             client.sendRaw(test::lengthPrefix(0x7fffffff));
         },
         {checkCookie},
         5,
         "[KOBU2079]: Invalid message length: "},
        {"invalidJson", nullptr, {"{not json"}, 1, "the message is not valid JSON"},
        {"badOption", nullptr, {"--port", "x", checkCookie}, 1, "invalid argument: --port"},
    };
    for (const Case& c : cases) {
        std::optional<StandInServer> server;
        std::string port = noDaemonPort;
        if (c.server) {
            server.emplace(c.server);
            port = server->port();
        }
        std::vector<std::string> args{"--port", port};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = runClient(args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.standardError;
        EXPECT_NE(result.standardError.find(c.errorText), std::string::npos) << c.name << ": " << result.standardError;
        EXPECT_EQ(result.standardOutput, "") << c.name;
    }
}

TEST(ClientTool, HelpDocumentsTheExitCodes) {
    const auto result = runClient({"--help"});
    EXPECT_EQ(result.exitCode, 0);
    for (const char* text : {"--port N", "--user-mode", "--timeout MS", "--start", "2  no daemon", "3  timed out",
                             "4  the daemon closed the connection", "5  any other failure"}) {
        EXPECT_NE(result.standardOutput.find(text), std::string::npos) << text;
    }
}

// A script compares this with the "version" of the daemon's status.
TEST(ClientTool, VersionIsTheDaemonsVersion) {
    const auto client = runClient({"--version"});
    EXPECT_EQ(client.exitCode, 0) << client.standardError;
    EXPECT_EQ(client.standardError, "");
    const auto daemon = test::runDaemon({"--version"});
    EXPECT_EQ(daemon.exitCode, 0);
    EXPECT_EQ(client.standardOutput, daemon.standardOutput);
    EXPECT_EQ(client.standardOutput, std::string(daemonVersion) + "\n");
}

// Ends the daemons that a test started through kobu-client; they are not its children.
// A foreign daemon's logged ids are not ours to signal; it ends by itself when idle.
void stopLoggedDaemons(const std::string& logPath) {
    if (test::daemonIsForeign()) {
        return;
    }
    for (const int pid : test::loggedProcessIds(logPath)) {
        ::kill(pid, SIGTERM);
    }
}

// A zombie counts as ended: in a container nobody may reap the orphaned daemons.
bool processAlive(int pid) {
    const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(ClientTool, StartBringsUpADaemonWhenNoneAnswers) {
    DaemonProcess notStarted({}, "info");  // only for its port and log file
    const auto result = runClient({"--start", checkCookie}, notStarted.environment());
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, std::string(toolReply) + "\n");
    EXPECT_TRUE(test::portAcceptsConnections(notStarted.port()));
    stopLoggedDaemons(notStarted.logPath());
}

TEST(ClientTool, ConcurrentStartsLeaveExactlyOneDaemon) {
    DaemonProcess notStarted({}, "info");
    std::vector<test::ProcessOutput> results(8);
    std::vector<std::thread> clients;
    for (auto& result : results) {
        clients.emplace_back([&] { result = runClient({"--start", checkCookie}, notStarted.environment()); });
    }
    for (auto& client : clients) {
        client.join();
    }
    for (const auto& result : results) {
        EXPECT_EQ(result.exitCode, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, std::string(toolReply) + "\n");
    }
    if (test::daemonIsForeign()) {
        return;  // its process ids cannot be looked up here; see README, "Windows"
    }
    // Every daemon that lost the race for the port has ended by itself.
    const auto pids = test::loggedProcessIds(notStarted.logPath());
    EXPECT_GE(pids.size(), 1u);
    EXPECT_TRUE(test::waitFor(
        [&] { return std::count_if(pids.begin(), pids.end(), processAlive) == 1; }, 10s));
    stopLoggedDaemons(notStarted.logPath());
}

}  // namespace
}  // namespace kobu
