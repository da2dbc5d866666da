// The daemon's lifetime as a real process: the port taken, the idle end, server mode.

#include "support/DaemonProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>

namespace kobu {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;

constexpr const char* checkCookie = R"({"action":"checkCookie","cookie":"alive"})";
constexpr const char* aliveReply = R"({"status":"ok","cookie":"alive"})";

std::vector<std::string> debugMessagesOfRun(const DaemonProcess& daemon) {
    std::vector<std::string> messages;
    const std::regex runLine(R"("level":"debug".*"message":"(Daemon: [^"]*) ")");
    for (const auto& line : daemon.logLines()) {
        std::smatch match;
        if (std::regex_search(line, match, runLine)) {
            messages.push_back(match[1]);
        }
    }
    return messages;
}

TEST(Lifetime, SecondDaemonOnATakenPortEndsQuietlyWithSix) {
    DaemonProcess first({"--server"});
    ASSERT_TRUE(first.start());

    test::TempDir dir;
    test::EnvOverrides env = first.environment();
    env["ZEF_KOB_DAEMON_LOG_FILE"] = dir.file("second.log");
    env["ZEF_KOB_DAEMON_LOG_LEVEL"] = "trace";
    const auto second = test::runDaemon({}, env);
    EXPECT_EQ(second.exitCode, 6);

    const std::string secondLog = test::readFile(dir.file("second.log"));
    EXPECT_EQ(secondLog.find("KOBU2202"), std::string::npos);
    EXPECT_EQ(secondLog.find("\"level\":\"error\""), std::string::npos);
    EXPECT_NE(secondLog.find("\"level\":\"info\",\"pid\""), std::string::npos) << "the bind failure is an info line";
    EXPECT_EQ(first.exchange(checkCookie), aliveReply);
}

// The idle end as the run's debug lines tell it: the message loop started, the daemon
// decided once to end for want of work, and its tear-down got to the end, in that order.
void expectOneIdleEnd(const DaemonProcess& daemon) {
    const std::vector<std::string> messages = debugMessagesOfRun(daemon);
    const auto position = [&messages](const char* message) {
        return std::find(messages.begin(), messages.end(), message) - messages.begin();
    };
    const auto loopStarted = position("Daemon: start message loop");
    const auto idleEnd = position("Daemon: done. exiting... clean exit");
    const auto exited = position("Daemon: exited");
    ASSERT_LT(exited, std::ssize(messages)) << ::testing::PrintToString(messages);
    EXPECT_LT(loopStarted, idleEnd) << ::testing::PrintToString(messages);
    EXPECT_LT(idleEnd, exited) << ::testing::PrintToString(messages);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Daemon: done. exiting... clean exit"), 1);
}

// The daemon's own interval, waited out once here; the other tests shorten it. It outlasts
// a shortened one of 8 s begun after it: a daemon with that interval, started once this
// one waits for its first message, ends first.
TEST(Lifetime, IdleDaemonEndsByItselfAfterItsOwnIntervalWhichOutlastsEightSeconds) {
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLogLine("Daemon: start message loop ", 30s));
    DaemonProcess shorter;
    shorter.setEnvironment(test::shortTimeLimits(8000));
    ASSERT_TRUE(shorter.start());
    ASSERT_EQ(shorter.process().wait(40s), 0);
    expectOneIdleEnd(shorter);
    EXPECT_TRUE(daemon.process().running()) << "ended before an interval of 8 s begun after its own";
    ASSERT_EQ(daemon.process().wait(40s), 0);
    expectOneIdleEnd(daemon);
    EXPECT_FALSE(test::portAcceptsConnections(daemon.port()));
}

// A test-only time limit is honoured beside its switch alone. Refused, it leaves a
// warning and the daemon keeps its own figure; server mode keeps every case running.
TEST(Lifetime, TestOnlyTimeLimitsAreHonouredOnlyInTestMode) {
    struct Case {
        const char* variable;
        std::optional<std::string> mode;
        std::string value;
        bool honoured;
    };
    const Case cases[] = {
        {"ZEF_KOB_DAEMON_TEST_IDLE_MS", "1", "300", true},
        {"ZEF_KOB_DAEMON_TEST_TRANSFER_LIMIT_MS", "1", "1000", true},
        {"ZEF_KOB_DAEMON_TEST_STALL_MS", "1", "500", true},
        {"ZEF_KOB_DAEMON_TEST_ROOM_IDLE_MS", "1", "1500", true},
        {"ZEF_KOB_DAEMON_TEST_IDLE_MS", std::nullopt, "300", false},
        {"ZEF_KOB_DAEMON_TEST_TRANSFER_LIMIT_MS", "yes", "1000", false},
        {"ZEF_KOB_DAEMON_TEST_STALL_MS", "0", "500", false},
        {"ZEF_KOB_DAEMON_TEST_IDLE_MS", "1", "0", false},
        {"ZEF_KOB_DAEMON_TEST_TRANSFER_LIMIT_MS", "1", "300ms", false},
        {"ZEF_KOB_DAEMON_TEST_STALL_MS", "1", "-5", false},
    };
    for (const Case& c : cases) {
        const std::string setting = c.variable + ("=" + c.value);
        SCOPED_TRACE("ZEF_KOB_DAEMON_TEST_MODE=" + c.mode.value_or("<unset>") + " " + setting);
        DaemonProcess daemon({"--server"});
        daemon.setEnvironment({{"ZEF_KOB_DAEMON_TEST_MODE", c.mode}, {c.variable, c.value}});
        ASSERT_TRUE(daemon.start());
        EXPECT_EQ(daemon.exchange(checkCookie), aliveReply);
        EXPECT_EQ(daemon.countLogLines(R"("level":"info".*\[KOBU2361\]: Test-only setting in use: )" + setting),
                  c.honoured ? 1u : 0u);
        EXPECT_EQ(daemon.countLogLines(R"("level":"warn".*\[KOBU2360\]: Test-only setting refused: )" + setting),
                  c.honoured ? 0u : 1u);
    }
}

TEST(Lifetime, ShortenedIdleIntervalEndsTheDaemonTheSameWay) {
    DaemonProcess daemon;
    daemon.setEnvironment(test::shortTimeLimits(300));
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(daemon.process().wait(40s), 0);
    expectOneIdleEnd(daemon);
    EXPECT_FALSE(test::portAcceptsConnections(daemon.port()));
}

TEST(Lifetime, ConnectedSilentClientKeepsTheDaemonAliveUntilItLeaves) {
    DaemonProcess daemon;
    // Long enough for the client below to connect before the first idle end.
    daemon.setEnvironment(test::shortTimeLimits(2000));
    ASSERT_TRUE(daemon.start());
    test::LoopbackSocket client = test::LoopbackSocket::connectRetrying(daemon.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(daemon.waitForLogLine(
        R"("level":"debug".*"message":"Daemon: was about to exit, but noticed new client connection\(s\). Continuing. ")",
        30s));
    EXPECT_TRUE(daemon.process().running());
    // Still serving, on the same connection.
    ASSERT_TRUE(client.sendFrame(checkCookie));
    EXPECT_EQ(client.readFrame(), aliveReply);

    client.close();
    EXPECT_EQ(daemon.process().wait(40s), 0);
    expectOneIdleEnd(daemon);
}

// Normal-mode daemons with the same interval, each started once the one before it and the
// server-mode daemon wait for messages, end by themselves one after another; the
// server-mode daemon, whose own intervals have run out as often, goes on serving.
TEST(Lifetime, ServerModeOutlivesTheIdleInterval) {
    DaemonProcess daemon({"--server"});
    daemon.setEnvironment(test::shortTimeLimits(100));
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLogLine("Daemon: start message loop ", 30s));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("normal-mode daemon " + std::to_string(i + 1));
        DaemonProcess normal;
        normal.setEnvironment(test::shortTimeLimits(100));
        ASSERT_TRUE(normal.start());
        ASSERT_EQ(normal.process().wait(40s), 0);
        expectOneIdleEnd(normal);
    }
    EXPECT_TRUE(daemon.process().running());
    EXPECT_EQ(daemon.exchange(checkCookie), aliveReply);
    EXPECT_EQ(daemon.countLogLines("Daemon: done"), 0u);
    EXPECT_EQ(daemon.countLogLines("we still have clients|was about to exit"), 0u);
}

}  // namespace
}  // namespace kobu
