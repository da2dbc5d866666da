// One client trying to take from all others what they share: the log's history, the
// budget for large messages, the daemon's patience with readers, its descriptors.

#include "support/DaemonProcess.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace kobu {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;
using test::FrameClient;

constexpr const char* checkCookie = R"({"action":"checkCookie","cookie":"still"})";
constexpr const char* stillReply = R"({"status":"ok","cookie":"still"})";

struct LeftOutLines {
    std::size_t lines = 0;  // summary lines
    std::size_t count = 0;  // the lines they say were left out
};

LeftOutLines leftOutLines(const DaemonProcess& daemon, const std::string& code) {
    const std::regex summary(R"(\[KOBU2350\]: (\d+) more lines of \[)" + code + R"(\] from this client were left out)");
    LeftOutLines total;
    for (const std::string& line : daemon.logLines()) {
        std::smatch match;
        if (std::regex_search(line, match, summary)) {
            ++total.lines;
            total.count += std::stoul(match[1].str());
        }
    }
    return total;
}

TEST(LogFlood, BadFramesCostTheLogAFewLinesAndEveryOneIsCounted) {
    constexpr std::size_t badFrames = 1000;
    DaemonProcess daemon({"--server"}, "error");
    ASSERT_TRUE(daemon.start());
    FrameClient flood(daemon.port());
    // Each zero-length frame is a line of its own at level "error".
    ASSERT_TRUE(flood.sendRaw(std::string(badFrames * 4, '\0')));
    ASSERT_TRUE(flood.sendFrame(checkCookie));
    ASSERT_EQ(flood.readFrame(), stillReply);  // every bad frame was cut before it
    flood.close();

    std::size_t written = 0;
    LeftOutLines leftOut;
    const bool allCounted = test::waitFor(
        [&] {
            written = daemon.countLogLines(R"(\[KOBU2079\]: Invalid message length: 0)");
            leftOut = leftOutLines(daemon, "KOBU2079");
            return written + leftOut.count >= badFrames;
        },
        30s);
    EXPECT_TRUE(allCounted) << written << " written, " << leftOut.count << " left out";
    EXPECT_EQ(written + leftOut.count, badFrames);
    EXPECT_GE(leftOut.lines, 1u);
    // Ten a second, and one line for the rest of each second: 100 lines would mean the
    // daemon took ten seconds to cut 4000 bytes.
    EXPECT_LE(written, 100u);
    EXPECT_LE(leftOut.lines * 10, written);
    EXPECT_EQ(daemon.exchange(checkCookie), stillReply);
}

}  // namespace
}  // namespace kobu
