// The daemon started by the service manager (socket activation): with the system's own
// tool for it, and with a harness that keeps the listening socket across the daemon's
// lives as the manager does.

#include "platform/Activation.h"
#include "support/DaemonProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace kobu {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::EnvOverrides;
using test::runClient;
using test::TempDir;

constexpr const char* socketActivateTool = "/usr/bin/systemd-socket-activate";

JsonPtr parsed(const std::optional<std::string>& text) {
    return JsonPtr(text ? cJSON_Parse(text->c_str()) : nullptr);
}

long number(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsNumber(item) ? static_cast<long>(item->valuedouble) : -1;
}

bool isTrue(const cJSON* object, const char* name) {
    return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(object, name));
}

// The reply to "status" on a fresh connection; connecting is what starts the daemon.
JsonPtr askStatus(std::uint16_t port, const std::string& extraMembers = "") {
    auto client = test::LoopbackSocket::connectRetrying(port);
    if (!client.connected() || !client.sendFrame(R"({"action":"status","cookie":"s")" + extraMembers + "}")) {
        return nullptr;
    }
    return parsed(client.readFrame(30s));
}

std::string fileText(const std::string& path) {
    return std::filesystem::exists(path) ? test::readFile(path) : std::string();
}

// The daemon's settings for a run on `port`, writing its log to `log`.
EnvOverrides daemonSettings(std::uint16_t port, const std::string& log, const char* portVariable = "ZEF_KOB_DAEMON_PORT") {
    EnvOverrides settings{{"ZEF_KOB_DAEMON_LOG_FILE", log},
                          {"ZEF_KOB_DAEMON_LOG_LEVEL", "debug"},
                          {"ZEF_KOB_DAEMON_PORT", std::nullopt},
                          {"ZEF_KOB_DAEMON_USER_PORT", std::nullopt}};
    settings[portVariable] = std::to_string(port);
    return settings;
}

// The harness on `port`, starting the daemon with `settings`.
class Harness {
public:
    Harness(std::uint16_t port, const EnvOverrides& settings, std::vector<std::string> harnessOptions = {},
            std::vector<std::string> daemonArgs = {}) {
        std::vector<std::string> args{"--port", std::to_string(port), "--record", record()};
        args.insert(args.end(), harnessOptions.begin(), harnessOptions.end());
        args.push_back("--");
        args.push_back(KOBU_DAEMON_PATH);
        args.insert(args.end(), daemonArgs.begin(), daemonArgs.end());
        process_ = std::make_unique<ChildProcess>(KOBU_ACTIVATION_HARNESS_PATH, args, settings);
    }
    bool ready() const {
        return test::waitFor([this] { return fileText(record()).find("ready\n") != std::string::npos; }, 30s);
    }
    // The pids of the started daemons, and the exit codes of those that ended, in order.
    std::vector<std::string> recordLines() const { return test::readLines(record()); }
    bool waitForLine(const std::string& line) const {
        return test::waitFor(
            [&] {
                const auto lines = recordLines();
                return std::find(lines.begin(), lines.end(), line) != lines.end();
            },
            30s);
    }
    ChildProcess& process() { return *process_; }
    ~Harness() {
        if (process_->running()) {
            process_->kill(SIGTERM);
            process_->wait(30s);
        }
    }

private:
    std::string record() const { return dir_.file("record"); }

    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
};

TEST(Activation, ServiceManagerToolStartsTheDaemonInEachModeAtTheFirstConnection) {
    ASSERT_TRUE(std::filesystem::exists(socketActivateTool))
        << socketActivateTool << " is missing (Debian's systemd package; scripts/install-deps.sh installs it)";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* portVariable;
        std::string extraMembers;  // of the status request
    };
    const Case cases[] = {
        {"normal", {}, "ZEF_KOB_DAEMON_PORT", ""},
        {"server", {"--server"}, "ZEF_KOB_DAEMON_PORT", ""},
        {"user", {"--user-mode"}, "ZEF_KOB_DAEMON_USER_PORT", R"(,"username":"tester")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::uint16_t port = test::freeLoopbackPort();
        const EnvOverrides settings = daemonSettings(port, dir.file("daemon.log"), c.portVariable);
        // The tool hands the program only the variables named with -E (and a few of its own).
        std::vector<std::string> args{"--listen=127.0.0.1:" + std::to_string(port)};
        for (const auto& [name, value] : settings) {
            if (value) {
                args.push_back("-E" + name + "=" + *value);
            }
        }
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
            args.push_back(std::string("-E") + name);
        }
        args.push_back(KOBU_DAEMON_PATH);
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildProcess manager(socketActivateTool, args);
        ASSERT_TRUE(test::waitFor([&] { return test::portAcceptsConnections(port) || !manager.running(); }, 30s));
        // That probe started the daemon; it runs as the tool's own process.
        const JsonPtr status = askStatus(port, c.extraMembers);
        ASSERT_TRUE(status) << fileText(dir.file("daemon.log"));
        EXPECT_EQ(test::jsonString(status.get(), "status"), "ok");
        EXPECT_EQ(test::jsonString(status.get(), "mode"), std::string(c.name));
        EXPECT_EQ(number(status.get(), "pid"), static_cast<long>(manager.pid()));
        EXPECT_EQ(number(status.get(), "port"), static_cast<long>(port));
        EXPECT_TRUE(isTrue(status.get(), "socketActivated"));
        EXPECT_NE(fileText(dir.file("daemon.log")).find("[KOBU2341]"), std::string::npos);

        // The client sees that the manager keeps the port and waits for the daemon's end.
        std::vector<std::string> stop{"--port", std::to_string(port), "--stop"};
        if (!c.extraMembers.empty()) {
            stop.insert(stop.end(), {"--user-mode", "--username", "tester"});
        }
        const auto stopped = runClient(stop);
        EXPECT_EQ(stopped.exitCode, 0) << stopped.standardError;
        EXPECT_EQ(manager.wait(30s), std::optional<int>(0));
    }
}

TEST(Activation, AfterTheIdleEndTheNextConnectionStartsANewDaemonThatAnswersIt) {
    TempDir dir;
    const std::uint16_t port = test::freeLoopbackPort();
    const std::string log = dir.file("daemon.log");
    EnvOverrides settings = daemonSettings(port, log);
    // The first daemon is stopped and continued while it ends. In a sanitizer build the
    // leak check at its exit stops every thread under trace, and a continue that lands
    // there wipes out the check's own stop: the check then waits for ever. The daemon's
    // leaks are checked by every other test that ends one.
    if (const char* asanOptions = std::getenv("ASAN_OPTIONS")) {
        settings["ASAN_OPTIONS"] = std::string(asanOptions) + ":detect_leaks=0";
    }
    Harness harness(port, settings);
    ASSERT_TRUE(harness.ready());

    const JsonPtr first = askStatus(port);
    ASSERT_TRUE(first) << fileText(log);
    EXPECT_TRUE(isTrue(first.get(), "socketActivated"));
    const long firstPid = number(first.get(), "pid");
    EXPECT_EQ(harness.recordLines(), std::vector<std::string>({"ready", "started " + std::to_string(firstPid)}));

    // Once the first daemon has let go of the listener on its idle end, it is held where
    // it stands, so the next client connects and writes while that daemon is still ending.
    ASSERT_TRUE(test::waitFor([&] { return fileText(log).find("Daemon: done. exiting... clean exit") !=
                                           std::string::npos; },
                              60s));
    const bool heldWhileEnding = ::kill(static_cast<pid_t>(firstPid), SIGSTOP) == 0;
    auto next = test::LoopbackSocket::connectRetrying(port);
    ASSERT_TRUE(next.connected());
    ASSERT_TRUE(next.sendFrame(R"({"action":"status","cookie":"next"})"));
    if (heldWhileEnding) {
        ::kill(static_cast<pid_t>(firstPid), SIGCONT);
    }
    const JsonPtr second = parsed(next.readFrame(60s));
    ASSERT_TRUE(second) << fileText(log);
    EXPECT_EQ(test::jsonString(second.get(), "cookie"), "next");
    const long secondPid = number(second.get(), "pid");
    EXPECT_NE(secondPid, firstPid);
    EXPECT_EQ(harness.recordLines(),
              std::vector<std::string>({"ready", "started " + std::to_string(firstPid),
                                        "ended " + std::to_string(firstPid) + " 0",
                                        "started " + std::to_string(secondPid)}));
    next.close();

    const auto stopped = runClient({"--port", std::to_string(port), "--stop"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.standardError;
    EXPECT_TRUE(harness.waitForLine("ended " + std::to_string(secondPid) + " 0"));
    EXPECT_EQ(harness.recordLines().size(), 5u);
}

TEST(Activation, SocketOfTheWrongKindOrPortIsRefusedWithEight) {
    struct Case {
        const char* kind;
        bool otherPort;
        const char* reason;
    };
    const Case cases[] = {
        {"udp", false, "the socket is not a TCP socket"},
        {"not-listening", false, "the socket is not listening"},
        {"any-address", false, "the socket listens on 0.0.0.0:"},
        {"tcp", true, ", not on port "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        TempDir dir;
        const std::uint16_t port = test::freeLoopbackPort();
        const std::uint16_t daemonPort = c.otherPort ? test::freeLoopbackPort() : port;
        Harness harness(port, daemonSettings(daemonPort, dir.file("daemon.log")), {"--once", "--socket", c.kind});
        EXPECT_EQ(harness.process().wait(60s), std::optional<int>(8));
        const std::string log = fileText(dir.file("daemon.log"));
        const auto refusal = log.find("[KOBU2340]: The socket handed over by the service manager cannot be used:");
        ASSERT_NE(refusal, std::string::npos) << log;
        EXPECT_NE(log.find(c.reason, refusal), std::string::npos) << log;
        EXPECT_NE(log.find("\"level\":\"error\""), std::string::npos);
        EXPECT_EQ(log.find("is listening"), std::string::npos) << log;
    }
}

// A count the process could not have been handed is refused before any descriptor is
// closed, so the refusal reaches the log; a small wrong count closes the extra ones.
TEST(Activation, HandedCountThatCannotBeTrueIsRefusedWithEightAndALogLine) {
    struct Case {
        const char* count;
        const char* reason;
    };
    const Case cases[] = {
        {"100000000", "LISTEN_FDS=100000000 is more descriptors than the limit of "},
        {"4294967300", "LISTEN_FDS=4294967300 is more descriptors than the limit of "},
        {"99999999999999999999", "LISTEN_FDS=99999999999999999999 is not a count of descriptors"},
        {"-1", "LISTEN_FDS=-1 is not a count of descriptors"},
        {"1x", "LISTEN_FDS=1x is not a count of descriptors"},
        {"2", "2 sockets were handed over; the daemon listens on one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        TempDir dir;
        const std::uint16_t port = test::freeLoopbackPort();
        Harness harness(port, daemonSettings(port, dir.file("daemon.log")), {"--once", "--count", c.count});
        EXPECT_EQ(harness.process().wait(30s), std::optional<int>(8));
        const std::string log = fileText(dir.file("daemon.log"));
        const auto refusal = log.find("[KOBU2340]: The socket handed over by the service manager cannot be used: " +
                                      std::string(c.reason));
        EXPECT_NE(refusal, std::string::npos) << log;
        EXPECT_EQ(log.find("is listening"), std::string::npos) << log;
    }
}

TEST(Activation, HandOverMeantForAnotherProcessIsIgnoredAndThePortBound) {
    TempDir dir;
    const std::uint16_t handedPort = test::freeLoopbackPort();
    const std::uint16_t ownPort = test::freeLoopbackPort();
    Harness harness(handedPort, daemonSettings(ownPort, dir.file("daemon.log")), {"--once", "--pid-of-harness"});
    ASSERT_TRUE(test::waitFor([&] { return test::portAcceptsConnections(ownPort) || !harness.process().running(); },
                              30s));
    const JsonPtr status = askStatus(ownPort);
    ASSERT_TRUE(status) << fileText(dir.file("daemon.log"));
    EXPECT_EQ(number(status.get(), "port"), static_cast<long>(ownPort));
    EXPECT_FALSE(isTrue(status.get(), "socketActivated"));
    EXPECT_EQ(fileText(dir.file("daemon.log")).find("KOBU234"), std::string::npos);

    const auto stopped = runClient({"--port", std::to_string(ownPort), "--stop"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.standardError;
    EXPECT_EQ(harness.process().wait(30s), std::optional<int>(0));
}

// The variables are the hand-over's to one process: whatever their values, they are gone
// once looked at, so a program the daemon starts never takes them for its own.
TEST(Activation, HandOverVariablesAreRemovedWhenNothingIsTaken) {
    struct Case {
        const char* name;
        std::string pid;
        const char* count;
    };
    const Case cases[] = {
        {"another process", std::to_string(::getppid()), "1"},
        {"no sockets", std::to_string(::getpid()), "0"},
        {"not a number", "x", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv pid("LISTEN_PID", c.pid);
        test::ScopedEnv count("LISTEN_FDS", std::string(c.count));
        test::ScopedEnv names("LISTEN_FDNAMES", std::string("kobu-daemon.socket"));
        const platform::ActivationResult result = platform::takeActivatedListener(0);
        EXPECT_EQ(result.outcome, platform::Activation::None);
        EXPECT_EQ(result.socket, platform::InvalidSocket);
        for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
            EXPECT_EQ(std::getenv(name), nullptr) << name;
        }
    }
}

}  // namespace
}  // namespace kobu
