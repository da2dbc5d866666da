// Operating the daemon: "status" and "stop", kobu-client's --status, --stop and the
// replacement of a stale daemon by --start, and the install tree.

#include "support/DaemonProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <poll.h>
#include <thread>

namespace kobu {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;
using test::LoopbackListener;
using test::LoopbackSocket;
using test::runClient;

// Runs the real daemon and kobu-client as processes on loopback ports and checks the "status"
// reply, ending by "stop" message and by signal, the client's exit codes, and how --start and
// --restart treat a daemon already holding the port. StandInDaemon plays a daemon of another
// version on its own thread, so that client tests can count the "stop" messages it gets and tell
// its replies from a real daemon's by their "standIn" field. The helpers read replies through
// cJSON. Tests whose daemon was started by the client end it again with stopDaemonOn.
constexpr const char* checkCookie = R"({"action":"checkCookie","cookie":"op"})";
constexpr const char* cookieReply = R"({"status":"ok","cookie":"op"})";

// Gives a null pointer both when there was no reply and when the reply is not JSON, so one
// ASSERT_TRUE on the result covers both.
test::JsonPtr parse(const std::optional<std::string>& text) {
    return test::JsonPtr(text ? cJSON_Parse(text->c_str()) : nullptr);
}

// Gives -1 for a missing or non-numeric field. The checked fields are never negative, so a missing
// one fails its comparison instead of reading a null item.
double number(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsNumber(item) ? item->valuedouble : -1;
}

// True only for a field that is present and holds JSON null; a missing field gives false, since
// cJSON's type checks are false on a null item.
bool isNull(const cJSON* object, const char* name) {
    return cJSON_IsNull(cJSON_GetObjectItemCaseSensitive(object, name));
}

// A daemon of another version, or one that knows no "status", speaking the protocol on
// a port of the test's choice until it is asked to stop (when it honours that).
class StandInDaemon {
public:
    // Members start in declaration order, so listener_ is bound before listening_ copies its
    // state; that copy keeps the answer after a "stop" closes the listener. The thread starts
    // last, once every field serve() reads is set.
    StandInDaemon(std::uint16_t port, std::string version, std::string mode, bool knowsStatus,
                  bool endsOnStop = true)
        : listener_(port),
          listening_(listener_.listening()),
          version_(std::move(version)),
          mode_(std::move(mode)),
          knowsStatus_(knowsStatus),
          endsOnStop_(endsOnStop) {
        thread_ = std::thread([this] { serve(); });
    }
    // The serve loop checks done_ after each poll of at most 20 ms, so the join waits about that
    // long.
    ~StandInDaemon() {
        done_.store(true);
        thread_.join();
    }
    bool listening() const { return listening_; }
    int stopsReceived() const { return stops_.load(); }

private:
    // Runs on the stand-in's thread, which alone touches the listener and the clients.
    void serve() {
        std::vector<LoopbackSocket> clients;
        while (!done_.load()) {
            // Rebuilt each pass: client entries come first in the order of clients, then the
            // listener when it is open, so entries[i] matches clients[i] and entries.back() is the
            // listener.
            std::vector<pollfd> entries;
            for (const LoopbackSocket& client : clients) {
                entries.push_back({client.fd(), POLLIN, 0});
            }
            const bool accepting = listener_.listening();
            if (accepting) {
                entries.push_back({listener_.fd(), POLLIN, 0});
            }
            // The 20 ms timeout lets done_ be seen when no traffic comes; a timeout or a poll
            // error just starts the next pass.
            if (::poll(entries.data(), entries.size(), 20) <= 0) {
                continue;
            }
            // Any event, hang-ups included, leads to a read, and the erase below then drops every
            // client whose ended() is true.
            for (std::size_t i = 0; i < clients.size(); ++i) {
                if (entries[i].revents != 0) {
                    answerFrames(clients[i]);
                }
            }
            std::erase_if(clients, [](const LoopbackSocket& client) { return client.ended(); });
            // After a "stop" that ends it, every connection is dropped at once, the one the stop
            // came on included, after its reply was sent; no accept happens on that pass.
            if (stopped_) {
                clients.clear();
            } else if (accepting && entries.back().revents != 0) {
                // A zero wait is enough, since poll has just reported the listener readable.
                if (LoopbackSocket client = listener_.accept(0ms); client.connected()) {
                    clients.push_back(std::move(client));
                }
            }
        }
    }

    void answerFrames(LoopbackSocket& client) {
        // Answers every frame already buffered, not just one, so a batch that arrived in a single
        // read gets all its replies.
        while (const auto request = client.readFrame(0ms)) {
            const test::JsonPtr parsed(cJSON_Parse(request->c_str()));
            client.sendFrame(answer(parsed.get()));
        }
    }

    // With knowsStatus_ false, "status" and "stop" fall through to the unknown-action error, as
    // from a daemon that lacks them. "checkCookie" echoes the cookie and adds "standIn":true; the
    // cookie "op" gives {"status":"ok","cookie":"op","standIn":true}.
    std::string answer(const cJSON* request) {
        const std::string action = test::jsonString(request, "action");
        if (action == "status" && knowsStatus_) {
            // The pid and port are fixed at 1 rather than real values.
            return R"({"status":"ok","version":")" + version_ + R"(","pid":1,"port":1,"mode":")" + mode_ + "\"}";
        }
        if (action == "stop" && knowsStatus_) {
            ++stops_;
            if (endsOnStop_) {
                listener_.close();
                stopped_ = true;
            }
            return R"({"status":"ok"})";
        }
        if (action == "checkCookie") {
            return R"({"status":"ok","cookie":")" + test::jsonString(request, "cookie") + R"(","standIn":true})";
        }
        return R"({"status":"error","message":"[KOBU2218]: Unknown action in JSON message received from client"})";
    }

    LoopbackListener listener_;
    const bool listening_;
    std::string version_;
    std::string mode_;
    bool knowsStatus_;
    bool endsOnStop_;
    bool stopped_ = false;  // the stand-in's thread only
    std::atomic<bool> done_{false};
    std::atomic<int> stops_{0};
    std::thread thread_;
};

// Ends a daemon that a test had kobu-client start in the background.
void stopDaemonOn(const std::string& port) { runClient({"--stop", "--port", port}); }

// One daemon per mode. In user mode each message carries the username, so that the daemon is
// attached to that user.
TEST(Status, ReportsWhatTheDaemonIsDoingInEachMode) {
    struct Case {
        std::vector<std::string> args;
        const char* mode;
        const char* user;  // sent with every message in user mode
    };
    for (const Case& c : {Case{{}, "normal", nullptr}, Case{{"--server"}, "server", nullptr},
                          Case{{"--user-mode"}, "user", "alice"}}) {
        SCOPED_TRACE(c.mode);
        DaemonProcess daemon(c.args, "debug");
        ASSERT_TRUE(daemon.start());
        // For "alice" this is ,"username":"alice" to go before the closing brace; empty in the
        // other modes.
        const std::string user = c.user ? std::string(R"(,"username":")") + c.user + "\"" : "";
        // This extra connection plus the one each exchange opens make the expected count of 2.
        LoopbackSocket extra = LoopbackSocket::connectRetrying(daemon.port());
        ASSERT_TRUE(extra.connected());

        // The probe connection of start() may still be on its way out.
        test::JsonPtr first;
        ASSERT_TRUE(test::waitFor(
            [&] {
                first = parse(daemon.exchange(R"({"action":"status","cookie":"s1")" + user + "}"));
                // The status exchange is repeated until the count falls to exactly 2, and only
                // that reply is checked.
                return first && number(first.get(), "connections") == 2;
            },
            30s));
        EXPECT_EQ(test::jsonString(first.get(), "status"), "ok");
        EXPECT_EQ(test::jsonString(first.get(), "version"), "2.0.1");
        EXPECT_EQ(number(first.get(), "pid"), daemon.process().pid());
        EXPECT_EQ(number(first.get(), "port"), daemon.port());
        EXPECT_EQ(test::jsonString(first.get(), "mode"), c.mode);
        if (c.user) {
            EXPECT_EQ(test::jsonString(first.get(), "attachedUser"), c.user);
        } else {
            EXPECT_TRUE(isNull(first.get(), "attachedUser"));
        }
        EXPECT_GE(number(first.get(), "uptimeMs"), 0);
        EXPECT_EQ(number(first.get(), "queuedMessages"), 0);
        EXPECT_EQ(number(first.get(), "cloudRequestsInFlight"), 0);
        EXPECT_EQ(test::jsonString(first.get(), "logFile"), daemon.logPath());
        EXPECT_EQ(test::jsonString(first.get(), "logLevel"), "debug");
        EXPECT_EQ(test::jsonString(first.get(), "cookie"), "s1");

        // Five checkCookie messages and the second status make the gap of 6 in messagesHandled,
        // whether or not a status reply counts itself.
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(daemon.exchange(R"({"action":"checkCookie","cookie":"x")" + user + "}"));
        }
        extra.close();
        const auto second = parse(daemon.exchange(R"({"action":"status")" + user + "}"));
        ASSERT_TRUE(second);
        EXPECT_EQ(number(second.get(), "messagesHandled"), number(first.get(), "messagesHandled") + 6);
        // Greater than the first value minus one, so an unchanged uptime also passes.
        EXPECT_GT(number(second.get(), "uptimeMs"), number(first.get(), "uptimeMs") - 1);
        // No cookie was sent this time, so none may come back.
        EXPECT_FALSE(cJSON_HasObjectItem(second.get(), "cookie"));
    }
}

TEST(Stop, AnswersEveryQueuedMessageThenFreesThePortAndExitsZero) {
    DaemonProcess daemon({"--server"}, "info");
    ASSERT_TRUE(daemon.start());
    // Four connections of 50 messages each, 200 in all, queued before the stop.
    constexpr int clients = 4;
    constexpr int perClient = 50;
    std::vector<LoopbackSocket> senders;
    for (int c = 0; c < clients; ++c) {
        senders.push_back(LoopbackSocket::connectRetrying(daemon.port()));
        std::string batch;
        for (int i = 0; i < perClient; ++i) {
            // All 50 frames of a connection go out in one raw send.
            batch += test::frameBytes(R"({"action":"checkCookie","cookie":"c)" + std::to_string(c) + "-" +
                                      std::to_string(i) + "\"}");
        }
        ASSERT_TRUE(senders.back().sendRaw(batch));
        // The first reply means the whole batch was read and handed over.
        ASSERT_EQ(senders.back().readFrame(), R"({"status":"ok","cookie":"c)" + std::to_string(c) + "-0\"}");
    }
    EXPECT_EQ(daemon.exchange(R"({"action":"stop","cookie":"bye"})"), R"({"status":"ok","cookie":"bye"})");
    // The port is free as soon as the reply is read: a new daemon can take it.
    DaemonProcess next({"--server"}, "info", daemon.port());
    ASSERT_TRUE(next.start());
    for (int c = 0; c < clients; ++c) {
        // From 1, since the reply to message 0 was read above.
        for (int i = 1; i < perClient; ++i) {
            ASSERT_EQ(senders[c].readFrame(),
                      R"({"status":"ok","cookie":"c)" + std::to_string(c) + "-" + std::to_string(i) + "\"}");
        }
        // After the last reply the daemon closes the connection.
        EXPECT_TRUE(senders[c].readUntilEnd(10s));
    }
    EXPECT_EQ(daemon.process().wait(15s), 0);
    EXPECT_TRUE(daemon.waitForLogLine("Daemon: stopping: requested by a client"));
    EXPECT_EQ(next.exchange(checkCookie), cookieReply);
}

// As above, but ended by SIGTERM or SIGINT with 200 messages queued on each of four connections;
// every reply must still arrive and the logs name the signal once.
TEST(Stop, TerminateAndInterruptSignalsEndCleanlyUnderLoad) {
    for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
        SCOPED_TRACE(name);
        DaemonProcess daemon({"--server"}, "debug");
        ASSERT_TRUE(daemon.start());
        constexpr int perClient = 200;
        std::vector<LoopbackSocket> clients;
        for (int c = 0; c < 4; ++c) {
            clients.push_back(LoopbackSocket::connectRetrying(daemon.port()));
            std::string batch;
            for (int i = 0; i < perClient; ++i) {
                batch += test::frameBytes(R"({"action":"checkCookie","cookie":")" + std::to_string(i) + "\"}");
            }
            ASSERT_TRUE(clients.back().sendRaw(batch));
            ASSERT_EQ(clients.back().readFrame(), R"({"status":"ok","cookie":"0"})");
        }
        daemon.process().kill(signal);
        for (auto& client : clients) {
            for (int i = 1; i < perClient; ++i) {
                ASSERT_EQ(client.readFrame(), R"({"status":"ok","cookie":")" + std::to_string(i) + "\"}");
            }
            EXPECT_TRUE(client.readUntilEnd(10s));
        }
        EXPECT_EQ(daemon.process().wait(15s), 0);
        EXPECT_EQ(daemon.countLogLines(std::string("Received signal ") + name), 1u);
        EXPECT_EQ(daemon.countLogLines("Daemon: stopping: on a signal"), 1u);
        EXPECT_EQ(daemon.countLogLines("Daemon: exited"), 1u);
    }
}

// alice's first message attaches the daemon to her, so bob's "stop" is refused with KOBU2148 and
// the daemon keeps running.
TEST(Stop, InUserModeOnlyTheAttachedUserMayStopTheDaemon) {
    DaemonProcess daemon({"--user-mode"}, "info");
    ASSERT_TRUE(daemon.start());
    ASSERT_EQ(daemon.exchange(R"({"action":"checkCookie","cookie":"a","username":"alice"})"),
              R"({"status":"ok","cookie":"a"})");
    EXPECT_EQ(daemon.exchange(R"({"action":"stop","username":"bob"})"),
              R"({"status":"error","message":"[KOBU2148] KOBU Daemon is already attached to a user: alice"})");
    EXPECT_TRUE(daemon.process().running());
    EXPECT_EQ(daemon.exchange(R"({"action":"stop","username":"alice"})"), R"({"status":"ok"})");
    EXPECT_EQ(daemon.process().wait(15s), 0);
}

// With no daemon on a free port both --status and --stop give 2.
TEST(ClientTool, StatusAndStopHaveTheirExitCodes) {
    const std::string port = std::to_string(test::freeLoopbackPort());
    EXPECT_EQ(runClient({"--status", "--port", port}).exitCode, 2);
    EXPECT_EQ(runClient({"--stop", "--port", port}).exitCode, 2);

    DaemonProcess daemon({"--server"}, "info", static_cast<std::uint16_t>(std::stoi(port)));
    ASSERT_TRUE(daemon.start());
    const auto status = runClient({"--status", "--port", port});
    EXPECT_EQ(status.exitCode, 0) << status.standardError;
    const auto parsed = parse(status.standardOutput);
    ASSERT_TRUE(parsed) << status.standardOutput;
    EXPECT_EQ(test::jsonString(parsed.get(), "mode"), "server");
    const auto stop = runClient({"--stop", "--port", port});
    EXPECT_EQ(stop.exitCode, 0) << stop.standardError;
    // Once --stop has returned 0, the port no longer accepts connections.
    EXPECT_FALSE(test::portAcceptsConnections(daemon.port()));
    EXPECT_EQ(daemon.process().wait(10s), 0);
    // A message argument given together with --status gives exit code 1.
    EXPECT_EQ(runClient({"--status", "--port", port, "some message"}).exitCode, 1);
}

TEST(ClientTool, StopOfADaemonThatDoesNotEndGivesThree) {
    const auto port = test::freeLoopbackPort();
    StandInDaemon stubborn(port, "2.0.1", "server", true, false);  // says yes to "stop" and goes on
    ASSERT_TRUE(stubborn.listening());
    // The process is given 40 s, so that the client's own 15 s wait fits inside it.
    const auto stop = runClient({"--stop", "--port", std::to_string(port)}, {}, 40s);
    EXPECT_EQ(stubborn.stopsReceived(), 1);
    EXPECT_EQ(stop.exitCode, 3) << stop.standardError;
    EXPECT_NE(stop.standardError.find("did not end within 15 s"), std::string::npos) << stop.standardError;
}

// A daemon of another version is used as it is, with a notice that names both versions
// and how to replace it; --restart replaces one in normal mode.
TEST(ClientTool, StartUsesADaemonOfAnotherVersionAndRestartReplacesIt) {
    test::TempDir dir;
    const auto port = test::freeLoopbackPort();
    const std::string portText = std::to_string(port);
    StandInDaemon old(port, "1.9.0", "normal", true);
    ASSERT_TRUE(old.listening());
    const test::EnvOverrides env{{"ZEF_KOB_DAEMON_LOG_FILE", dir.file("new.log")},
                                 {"ZEF_KOB_DAEMON_LOG_LEVEL", "info"}};
    const auto used = runClient({"--start", "--port", portText, checkCookie}, env);
    EXPECT_EQ(used.exitCode, 0) << used.standardError;
    EXPECT_NE(used.standardOutput.find(R"("standIn":true)"), std::string::npos) << used.standardOutput;
    for (const char* text : {"the running KOBU daemon is version 1.9.0, this program is version 2.0.1",
                             "used as it is", "--restart"}) {
        EXPECT_NE(used.standardError.find(text), std::string::npos) << text << " in " << used.standardError;
    }
    EXPECT_EQ(old.stopsReceived(), 0);

    const auto run = runClient({"--restart", "--port", portText, checkCookie}, env);
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_EQ(run.standardOutput, std::string(cookieReply) + "\n");
    EXPECT_NE(run.standardError.find("replacing the running KOBU daemon"), std::string::npos) << run.standardError;
    EXPECT_EQ(old.stopsReceived(), 1);
    const auto status = parse(runClient({"--status", "--port", portText}).standardOutput);
    ASSERT_TRUE(status);
    EXPECT_EQ(test::jsonString(status.get(), "version"), "2.0.1");
    stopDaemonOn(portText);
}

// Eight tools asked to replace a stale daemon at once leave one daemon, of the new version.
TEST(ClientTool, ConcurrentRestartsAgainstAStaleDaemonLeaveOneDaemonOfTheNewVersion) {
    const auto port = test::freeLoopbackPort();
    const std::string portText = std::to_string(port);
    StandInDaemon old(port, "1.9.0", "normal", true);
    ASSERT_TRUE(old.listening());
    // Each thread writes only its own element of runs, and the results are read after every join.
    std::vector<test::ProcessOutput> runs(8);
    std::vector<std::thread> starters;
    for (auto& run : runs) {
        // Eight programs started at once may take long to start on a loaded or emulated
        // system: the wait is the client's --timeout, as a script would set it.
        starters.emplace_back([&run, &portText] {
            run = runClient({"--restart", "--timeout", "60000", "--port", portText, checkCookie}, {}, 90s);
        });
    }
    for (auto& starter : starters) {
        starter.join();
    }
    for (const auto& run : runs) {
        EXPECT_EQ(run.exitCode, 0) << run.standardError;
        EXPECT_EQ(run.standardOutput, std::string(cookieReply) + "\n") << run.standardError;
    }
    const auto status = parse(runClient({"--status", "--port", portText}).standardOutput);
    ASSERT_TRUE(status);
    EXPECT_EQ(test::jsonString(status.get(), "version"), "2.0.1");
    // The pid of the one daemon now holding the port, used below to see it gone.
    const int pid = static_cast<int>(number(status.get(), "pid"));
    stopDaemonOn(portText);
    if (test::daemonIsForeign()) {
        // Its pid is not one of this system's processes: its end shows as no daemon on the port.
        EXPECT_TRUE(test::waitFor([&] { return runClient({"--status", "--port", portText}).exitCode == 2; }, 10s));
        return;
    }
    // Every other daemon that was started found the port taken and ended.
    EXPECT_TRUE(test::waitFor([&] { return ::kill(pid, 0) != 0; }, 10s));
    // pgrep -f lists the pids of processes whose command line holds kobu-daemon; the stopped
    // daemon's pid must not be among them.
    EXPECT_EQ(test::runProcess("/usr/bin/pgrep", {"-f", "kobu-daemon"}).standardOutput.find(std::to_string(pid)),
              std::string::npos);
}

TEST(ClientTool, RestartKeepsADaemonStartedOnPurposeOrTooOldToTell) {
    struct Case {
        const char* name;
        const char* mode;
        bool knowsStatus;
        const char* warning;
    };
    for (const Case& c : {Case{"server mode, other version", "server", true, "server mode, started on purpose"},
                          Case{"no status action", "normal", false, "does not report its status"}}) {
        SCOPED_TRACE(c.name);
        const auto port = test::freeLoopbackPort();
        StandInDaemon kept(port, "1.9.0", c.mode, c.knowsStatus);
        ASSERT_TRUE(kept.listening());
        const auto run = runClient({"--restart", "--port", std::to_string(port), checkCookie});
        EXPECT_EQ(run.exitCode, 0) << run.standardError;
        EXPECT_NE(run.standardOutput.find(R"("standIn":true)"), std::string::npos) << run.standardOutput;
        EXPECT_NE(run.standardError.find(c.warning), std::string::npos) << run.standardError;
        EXPECT_EQ(kept.stopsReceived(), 0);
    }
}

TEST(Install, TheInstalledClientStartsTheInstalledDaemon) {
    test::TempDir prefix;
    // The build directory is taken as the folder holding the built client, KOBU_CLIENT_PATH.
    const std::string buildDir = std::filesystem::path(KOBU_CLIENT_PATH).parent_path().string();
    const auto install = test::runProcess("/usr/bin/env", {"cmake", "--install", buildDir, "--prefix", prefix.path()},
                                          {}, 60s);
    ASSERT_EQ(install.exitCode, 0) << install.standardOutput << install.standardError;
    ASSERT_TRUE(std::filesystem::exists(prefix.file("bin/kobu-daemon")));
    ASSERT_TRUE(std::filesystem::exists(prefix.file("share/doc/kobu-daemon/README.md")));
    const std::string port = std::to_string(test::freeLoopbackPort());
    // The installed client, with --start, must start the daemon installed beside it and give the
    // real daemon's cookie reply.
    const auto run = test::runProcess(prefix.file("bin/kobu-client"), {"--start", "--port", port, checkCookie}, {}, 30s);
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_EQ(run.standardOutput, std::string(cookieReply) + "\n");
    const auto status = parse(runClient({"--status", "--port", port}).standardOutput);
    ASSERT_TRUE(status);
    // Ends the daemon that the installed client started.
    stopDaemonOn(port);
}

}  // namespace
}  // namespace kobu
