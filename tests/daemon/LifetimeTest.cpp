// The daemon's lifetime as a real process: the port taken, the idle end, server mode.

#include "support/DaemonProcess.h"

#include <gtest/gtest.h>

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

TEST(Lifetime, IdleDaemonEndsByItselfAfterAboutTwelveSeconds) {
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.start());
    const auto started = std::chrono::steady_clock::now();
    const auto exitCode = daemon.process().wait(40s);
    ASSERT_EQ(exitCode, 0);
    const auto lived = std::chrono::steady_clock::now() - started;
    EXPECT_GT(lived, 10s);
    const std::vector<std::string> expected{"Daemon: started",
                                            "Daemon: init-ed",
                                            "Daemon: start message loop",
                                            "Daemon: done. exiting... clean exit",
                                            "Daemon: done. exiting...",
                                            "Daemon: exited"};
    EXPECT_EQ(debugMessagesOfRun(daemon), expected);
    EXPECT_FALSE(test::portAcceptsConnections(daemon.port()));
}

TEST(Lifetime, ConnectedSilentClientKeepsTheDaemonAliveUntilItLeaves) {
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.start());
    test::FrameClient client(daemon.port());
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

TEST(Lifetime, ServerModeOutlivesTheIdleInterval) {
    DaemonProcess daemon({"--server"});
    ASSERT_TRUE(daemon.start());
    EXPECT_FALSE(daemon.process().wait(15s).has_value());
    EXPECT_EQ(daemon.exchange(checkCookie), aliveReply);
    EXPECT_EQ(daemon.countLogLines("Daemon: done"), 0u);
    EXPECT_EQ(daemon.countLogLines("we still have clients|was about to exit"), 0u);
}

}  // namespace
}  // namespace kobu
