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

// When the daemon wrote the debug line `message`, by its own log stamp, in milliseconds
// since the epoch; -1 when the line is not there.
std::int64_t loggedMillisecondsOf(const DaemonProcess& daemon, const std::string& message) {
    const std::regex stamped(R"re("timestamp":"(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})".*"message":")re" +
                             message + " \"");
    for (const auto& line : daemon.logLines()) {
        std::smatch m;
        if (std::regex_search(line, m, stamped)) {
            using namespace std::chrono;
            const sys_days day = year(std::stoi(m[1])) / std::stoi(m[2]) / std::stoi(m[3]);
            const auto time = day + hours(std::stoi(m[4])) + minutes(std::stoi(m[5])) + seconds(std::stoi(m[6])) +
                              milliseconds(std::stoi(m[7]));
            return duration_cast<milliseconds>(time.time_since_epoch()).count();
        }
    }
    return -1;
}

// The daemon's own interval, waited out once here; the other tests shorten it. The
// interval is read from the daemon's log, so a busy machine cannot make it look shorter.
TEST(Lifetime, IdleDaemonEndsByItselfAfterItsTwelveSeconds) {
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.start());
    const auto exitCode = daemon.process().wait(40s);
    ASSERT_EQ(exitCode, 0);
    expectOneIdleEnd(daemon);
    EXPECT_FALSE(test::portAcceptsConnections(daemon.port()));
    const std::int64_t loopStarted = loggedMillisecondsOf(daemon, "Daemon: start message loop");
    const std::int64_t idleEnd = loggedMillisecondsOf(daemon, "Daemon: done. exiting... clean exit");
    ASSERT_GE(loopStarted, 0);
    // The stamps come from the wall clock, which time synchronisation may slew by a few
    // milliseconds against the daemon's own timer.
    EXPECT_GE(idleEnd - loopStarted, 11900) << "the daemon ended before its idle interval was over";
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
    EXPECT_EQ(daemon.countLogLines("Daemon: done. exiting... clean exit"), 1u);
}

// Every pass of the message loop begins with a wait for a message, so five waits are four
// idle intervals gone by without an end.
TEST(Lifetime, ServerModeOutlivesTheIdleInterval) {
    DaemonProcess daemon({"--server"}, "trace");
    daemon.setEnvironment(test::shortTimeLimits(100));
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(test::waitFor([&] { return daemon.countLogLines("Entering function: daemonRecv ") >= 5; }, 30s));
    EXPECT_TRUE(daemon.process().running());
    EXPECT_EQ(daemon.exchange(checkCookie), aliveReply);
    EXPECT_EQ(daemon.countLogLines("Daemon: done"), 0u);
    EXPECT_EQ(daemon.countLogLines("we still have clients|was about to exit"), 0u);
}

}  // namespace
}  // namespace kobu
