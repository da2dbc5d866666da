// Taking connections off the daemon's listener when some of them end before they are
// taken: a real daemon process and raw loopback sockets.

#include "support/DaemonProcess.h"

#include <gtest/gtest.h>

#include <regex>

namespace kobu {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;
using test::LoopbackSocket;

constexpr const char* checkCookie = R"({"action":"checkCookie","cookie":"after"})";
constexpr const char* afterReply = R"({"status":"ok","cookie":"after"})";

// Lines at level warn or error whose message ends in a colon with nothing after it.
std::size_t linesWithoutReason(const DaemonProcess& daemon) {
    const std::regex noReason(R"re("level":"(warn|error)".*"message":"[^"]*: *")re");
    std::size_t count = 0;
    for (const std::string& line : daemon.logLines()) {
        count += std::regex_search(line, noReason) ? 1 : 0;
    }
    return count;
}

std::string firstLineWith(const DaemonProcess& daemon, const std::string& text) {
    for (const std::string& line : daemon.logLines()) {
        if (line.find(text) != std::string::npos) {
            return line;
        }
    }
    return {};
}

// Tools that reset their connections, some before the daemon can have taken them: with
// nothing sent, with part of a frame, after whole frames. Each such connection costs only
// itself: the listener never rests for it (a rest is logged as a failed accept), and the
// next tool is answered.
TEST(Accept, ConnectionsResetBeforeOrAfterTheyAreTakenCostOnlyThemselves) {
    DaemonProcess daemon({"--server"}, "debug");
    ASSERT_TRUE(daemon.start());
    const std::string whole = test::frameBytes(checkCookie);
    constexpr int resets = 200;
    for (int i = 0; i < resets; ++i) {
        LoopbackSocket client = LoopbackSocket::connectTo(daemon.port());
        ASSERT_TRUE(client.connected()) << i;
        const std::string sent = i % 3 == 0 ? std::string() : i % 3 == 1 ? whole.substr(0, 7) : whole + whole;
        ASSERT_TRUE(sent.empty() || client.sendRaw(sent)) << i;
        client.closeWithReset();
    }
    LoopbackSocket next = LoopbackSocket::connectTo(daemon.port());
    ASSERT_TRUE(next.sendFrame(checkCookie));
    EXPECT_EQ(next.readFrame(60s), afterReply);
    EXPECT_TRUE(daemon.process().running());
    EXPECT_EQ(daemon.countLogLines(R"(\[KOBU2096\])"), 0u) << firstLineWith(daemon, "[KOBU2096]");
    EXPECT_EQ(linesWithoutReason(daemon), 0u);
}

}  // namespace
}  // namespace kobu
