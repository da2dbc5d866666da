// One client trying to take from all others what they share: the log's history, the
// budget for large messages, the daemon's patience with readers, its descriptors.

#include "LoadDriver.h"
#include "support/DaemonProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace kobu {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;
using test::LoopbackSocket;

constexpr const char* tooSlowLine = R"(\[KOBU2303\]: Client fd \d+ sent \d+ bytes of its unfinished frame in \d+ ms, less than 65536 bytes a second)";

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

// Bad frames, cut by the event loop, and bad messages, found by the answering thread: each
// a line of its own at level "error", ten a second of one code, the rest counted.
TEST(LogFlood, BadFramesAndBadMessagesCostTheLogAFewLinesAndEveryOneIsCounted) {
    constexpr std::size_t badOnes = 1000;
    struct Case {
        const char* name;
        std::string oneBadOne;
        const char* code;
        const char* line;
    };
    const Case cases[] = {
        {"zero-length frames", std::string(4, '\0'), "KOBU2079", R"(\[KOBU2079\]: Invalid message length: 0)"},
        {"messages that are not JSON", test::frameBytes("x"), "KOBU2206",
         R"(\[KOBU2206\]: Invalid JSON message received from client)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonProcess daemon({"--server"}, "error");
        ASSERT_TRUE(daemon.start());
        LoopbackSocket flood = LoopbackSocket::connectRetrying(daemon.port());
        std::string bytes;
        for (std::size_t i = 0; i < badOnes; ++i) {
            bytes += c.oneBadOne;
        }
        ASSERT_TRUE(flood.sendRaw(bytes));
        ASSERT_TRUE(flood.sendFrame(test::checkCookie));
        ASSERT_EQ(flood.readFrame(), test::stillReply);  // every bad one was dealt with before it
        flood.close();

        std::size_t written = 0;
        LeftOutLines leftOut;
        const bool allCounted = test::waitFor(
            [&] {
                written = daemon.countLogLines(c.line);
                leftOut = leftOutLines(daemon, c.code);
                return written + leftOut.count >= badOnes;
            },
            30s);
        EXPECT_TRUE(allCounted) << written << " written, " << leftOut.count << " left out";
        EXPECT_EQ(written + leftOut.count, badOnes);
        EXPECT_GE(leftOut.lines, 1u);
        // A report of lines left out closes a second that wrote its ten lines; a flood that
        // waits in the daemon fills every second it takes but its last, which may end with
        // fewer and no report.
        EXPECT_GE(written, 10 * leftOut.lines);
        EXPECT_LE(written, 10 * (leftOut.lines + 1));
        EXPECT_EQ(daemon.exchange(test::checkCookie), test::stillReply);
    }
}

// Four 16 MiB messages that trickle in a byte at a time hold the whole budget for large
// messages. A bystander's 100 KB message waits for the budget; it is answered once the
// tricklers are dropped for their pace, while their tools still hold their connections.
TEST(LargeMessages, TricklersAreDroppedAndTheMessageWaitingForTheBudgetIsAnswered) {
    DaemonProcess daemon({"--server"}, "error");
    ASSERT_TRUE(daemon.start());
    std::vector<LoopbackSocket> tricklers;
    for (int i = 0; i < 4; ++i) {
        tricklers.push_back(LoopbackSocket::connectRetrying(daemon.port()));
        ASSERT_TRUE(tricklers.back().sendRaw(test::lengthPrefix(16 * 1024 * 1024) + "{"));
        ASSERT_TRUE(tricklers.back().waitUntilPeerHasRead());
    }
    std::atomic<bool> stop{false};
    // A byte each, twice a second: far more often than the 10 s without a byte that ends
    // a message, far less than the pace a large message must keep.
    std::thread trickle([&] {
        while (!stop.load()) {
            for (auto& trickler : tricklers) {
                trickler.sendRaw("x");
            }
            std::this_thread::sleep_for(500ms);
        }
    });
    const std::string cookie(100'000, 'b');
    LoopbackSocket bystander = LoopbackSocket::connectRetrying(daemon.port());
    ASSERT_TRUE(bystander.sendFrame(R"({"action":"checkCookie","cookie":")" + cookie + "\"}"));
    const auto reply = bystander.readFrame(120s);
    const std::size_t droppedBeforeReply = daemon.countLogLines(tooSlowLine);
    EXPECT_EQ(reply, R"({"status":"ok","cookie":")" + cookie + "\"}");
    EXPECT_GE(droppedBeforeReply, 1u) << "answered while the tricklers held the budget";
    // The daemon ended the tricklers' connections; their tools never closed them.
    for (auto& trickler : tricklers) {
        EXPECT_TRUE(trickler.readUntilEnd(30s));
    }
    EXPECT_EQ(daemon.countLogLines(tooSlowLine), tricklers.size());
    stop.store(true);
    trickle.join();
}

// A tool that pipelines and reads its replies at about half a megabyte a second, in small
// reads with short pauses, keeps the daemon's unsent replies above the bound that pauses
// its connection; it is never taken for a reader that stopped.
TEST(SlowReader, SteadyReaderIsNeverDroppedAndGetsEveryReplyInOrder) {
    constexpr std::size_t requests = 100;
    const std::string filler(60'000, 's');  // below the size that needs the budget
    const auto cookie = [&](std::size_t i) { return std::to_string(i) + filler; };
    DaemonProcess daemon({"--server"}, "error");
    ASSERT_TRUE(daemon.start());
    LoopbackSocket reader = LoopbackSocket::connectRetrying(daemon.port());
    std::thread writer([&] {
        for (std::size_t i = 0; i < requests; ++i) {
            if (!reader.sendFrame(R"({"action":"checkCookie","cookie":")" + cookie(i) + "\"}")) {
                return;
            }
        }
    });
    std::size_t inOrder = 0;
    for (std::size_t i = 0; i < requests; ++i) {
        const auto reply = reader.readFrame(60s);
        if (!reply) {
            break;
        }
        inOrder += *reply == R"({"status":"ok","cookie":")" + cookie(i) + "\"}" ? 1 : 0;
        std::this_thread::sleep_for(100ms);  // the reader's pace, not a wait for the daemon
    }
    writer.join();
    EXPECT_EQ(inOrder, requests);
    EXPECT_EQ(daemon.countLogLines(R"(\[KOBU2302\])"), 0u);
    EXPECT_EQ(reader.readFrame(1ms), std::nullopt);
    ASSERT_TRUE(reader.sendFrame(test::checkCookie));
    EXPECT_EQ(reader.readFrame(), test::stillReply);
}

// A daemon started with a soft descriptor limit below its hard one works with the hard one.
TEST(Descriptors, DaemonRaisesItsSoftLimitToTheHardOneAndLogsTheFigure) {
    if (test::daemonIsForeign()) {
        GTEST_SKIP() << "another system's daemon has no descriptor limit of this kind";
    }
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max == RLIM_INFINITY || own.rlim_max <= 64) {
        GTEST_SKIP() << "the hard limit leaves no room below it";
    }
    const std::string hard = std::to_string(own.rlim_max);
    DaemonProcess config({"--server"}, "debug");
    test::ChildProcess daemon("/usr/bin/prlimit", {"--nofile=64:" + hard, KOBU_DAEMON_PATH, "--server"},
                              config.environment());
    ASSERT_TRUE(test::waitFor([&] { return test::portAcceptsConnections(config.port()); }, 30s));
    EXPECT_EQ(config.exchange(test::checkCookie), test::stillReply);
    EXPECT_EQ(config.countLogLines(R"(\[KOBU2351\]: Open descriptor limit: )" + hard + R"(\b)"), 1u);
    rlimit limits{};
    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &limits), 0);
    EXPECT_EQ(limits.rlim_cur, own.rlim_max);
}

// A daemon held to 64 descriptors, so that its connection cap is small, with the cap it
// logged and the port probe of its start already gone.
class CappedDaemon {
public:
    explicit CappedDaemon(const test::EnvOverrides& extra = {}) : config_({"--server"}, "debug") {
        config_.addEnvironment(extra);
        daemon_ = std::make_unique<test::ChildProcess>(
            "/usr/bin/prlimit", std::vector<std::string>{"--nofile=64:64", KOBU_DAEMON_PATH, "--server"},
            config_.environment());
    }

    // The cap the daemon logged once it listens; 0 when it did not.
    std::size_t waitUntilServing() {
        if (!test::waitFor([&] { return test::portAcceptsConnections(config_.port()); }, 30s) ||
            // Written once the port is open; the port may be found open before it is written.
            !config_.waitForLogLine(R"(daemonInit: at most \d+ connections)", 30s)) {
            return 0;
        }
        std::size_t cap = 0;
        const std::regex capLine(R"(daemonInit: at most (\d+) connections)");
        for (const std::string& line : config_.logLines()) {
            std::smatch match;
            if (std::regex_search(line, match, capLine)) {
                cap = std::stoul(match[1].str());
            }
        }
        // The probe that found the port open is gone: closed unowned, or accepted and ended.
        const bool probeGone = test::waitFor(
            [&] {
                const std::size_t accepted = config_.countLogLines("New client connected");
                return accepted == config_.countLogLines("Client fd \\d+ disconnected") &&
                       accepted + config_.countLogLines(R"(\[KOBU2311\])") >= 1;
            },
            30s);
        return probeGone ? cap : 0;
    }

    DaemonProcess& config() { return config_; }
    std::uint16_t port() const { return config_.port(); }
    int pid() const { return daemon_->pid(); }

private:
    DaemonProcess config_;
    std::unique_ptr<test::ChildProcess> daemon_;
};

// A tool opening more connections than the daemon serves at once, none of them idle long
// enough to give way: each one past the cap is closed at once with an info line, those
// within it are served, and a later tool gets in as soon as the hog lets one go.
TEST(Descriptors, ConnectionsPastTheCapAreClosedAtOnceAndALaterToolGetsInWhenOneGoes) {
    if (test::daemonIsForeign()) {
        GTEST_SKIP() << "another system's daemon has no descriptor limit of this kind";
    }
    CappedDaemon capped;
    DaemonProcess& config = capped.config();
    const std::size_t cap = capped.waitUntilServing();
    ASSERT_GT(cap, 0u);
    ASSERT_LT(cap, 64u);

    constexpr std::size_t extra = 10;
    std::vector<LoopbackSocket> hog;
    for (std::size_t i = 0; i < cap + extra; ++i) {
        hog.push_back(LoopbackSocket::connectRetrying(config.port()));
        ASSERT_TRUE(hog.back().connected());
    }
    // Accepted in order: the first `cap` are kept, every later one is closed.
    for (std::size_t i = 0; i < hog.size(); ++i) {
        if (i < cap) {
            ASSERT_TRUE(hog[i].sendFrame(test::checkCookie)) << i;
            EXPECT_EQ(hog[i].readFrame(), test::stillReply) << i;
        } else {
            EXPECT_TRUE(hog[i].readUntilEnd(30s)) << i;
        }
    }
    EXPECT_EQ(config.countLogLines(R"(\[KOBU2353\]: New connection fd \d+ closed at once)"), extra);
    EXPECT_EQ(config.countLogLines(R"(\[KOBU2352\])"), 0u);

    LoopbackSocket late = LoopbackSocket::connectRetrying(config.port());
    EXPECT_TRUE(late.readUntilEnd(30s));
    EXPECT_EQ(config.countLogLines(R"(\[KOBU2353\])"), extra + 1);

    hog.front().close();
    EXPECT_TRUE(test::waitFor(
        [&] { return config.exchange(test::checkCookie, 5s) == std::optional<std::string>(test::stillReply); }, 30s));
    for (std::size_t i = 1; i < cap; ++i) {
        ASSERT_TRUE(hog[i].sendFrame(test::checkCookie)) << i;
        EXPECT_EQ(hog[i].readFrame(), test::stillReply) << i;
    }
}

// At the cap, a newcomer takes the place of the connection that has gone longest without
// a message, once that is long enough (shortened here), and only of one that is owed
// nothing and holds no unfinished frame: the oldest, in the middle of a frame, stays.
TEST(Descriptors, AtTheCapTheConnectionIdleLongestMakesRoomForANewOne) {
    if (test::daemonIsForeign()) {
        GTEST_SKIP() << "another system's daemon has no descriptor limit of this kind";
    }
    CappedDaemon capped({{"ZEF_KOB_DAEMON_TEST_MODE", "1"}, {"ZEF_KOB_DAEMON_TEST_ROOM_IDLE_MS", "1500"}});
    DaemonProcess& config = capped.config();
    const std::size_t cap = capped.waitUntilServing();
    ASSERT_GT(cap, 2u);
    ASSERT_LT(cap, 64u);

    // Each one's last message comes after the one before it was answered.
    std::vector<LoopbackSocket> held;
    for (std::size_t i = 0; i < cap; ++i) {
        held.push_back(LoopbackSocket::connectRetrying(config.port()));
        ASSERT_TRUE(held.back().sendFrame(test::checkCookie)) << i;
        ASSERT_EQ(held.back().readFrame(), test::stillReply) << i;
    }
    const std::string unfinished = test::frameBytes(test::checkCookie);
    ASSERT_TRUE(held.front().sendRaw(unfinished.substr(0, 6)));
    ASSERT_TRUE(held.front().waitUntilPeerHasRead());

    // Closed at once until the second connection has been silent long enough.
    LoopbackSocket newcomer;
    ASSERT_TRUE(test::waitFor(
        [&] {
            newcomer = LoopbackSocket::connectRetrying(config.port());
            return newcomer.sendFrame(test::checkCookie) &&
                   newcomer.readFrame(10s) == std::optional<std::string>(test::stillReply);
        },
        60s));
    EXPECT_TRUE(held[1].readUntilEnd(30s));
    EXPECT_EQ(config.countLogLines(R"(\[KOBU2352\]: Client fd \d+ closed after \d+ ms without a message)"), 1u);

    ASSERT_TRUE(held.front().sendRaw(unfinished.substr(6)));
    EXPECT_EQ(held.front().readFrame(), test::stillReply);
    for (std::size_t i = 2; i < cap; ++i) {
        ASSERT_TRUE(held[i].sendFrame(test::checkCookie)) << i;
        EXPECT_EQ(held[i].readFrame(), test::stillReply) << i;
    }
}

// Every thread of the process is stopped by a stop signal.
bool allThreadsStopped(int pid) {
    const std::filesystem::path tasks("/proc/" + std::to_string(pid) + "/task");
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        const std::string stat = test::readFile((task.path() / "stat").string());
        const auto end = stat.rfind(") ");
        if (end == std::string::npos || end + 2 >= stat.size() || (stat[end + 2] != 'T' && stat[end + 2] != 't')) {
            return false;
        }
    }
    return !error;
}

// Lets a stopped daemon go on, whatever the test's outcome.
struct ContinueAtEnd {
    int pid;
    ~ContinueAtEnd() { ::kill(pid, SIGCONT); }
};

// At the cap, a connection silent for longer than the room figure whose message has
// reached its socket when a newcomer arrives has spoken: it is not idle, and is answered.
// The daemon is held stopped while the message and the newcomer arrive, so its loop
// finds both in one wait and meets the newcomer first, before it has read the message.
TEST(Descriptors, AtTheCapAConnectionWithAMessageInItsSocketIsNotTakenForIdle) {
    if (test::daemonIsForeign()) {
        GTEST_SKIP() << "another system's daemon has no descriptor limit of this kind";
    }
    constexpr auto roomIdle = 1500ms;
    CappedDaemon capped({{"ZEF_KOB_DAEMON_TEST_MODE", "1"}, {"ZEF_KOB_DAEMON_TEST_ROOM_IDLE_MS", "1500"}});
    DaemonProcess& config = capped.config();
    const std::size_t cap = capped.waitUntilServing();
    ASSERT_GT(cap, 2u);
    ASSERT_LT(cap, 64u);

    std::vector<LoopbackSocket> held;
    for (std::size_t i = 0; i < cap; ++i) {
        held.push_back(LoopbackSocket::connectRetrying(config.port()));
        ASSERT_TRUE(held.back().sendFrame(test::checkCookie)) << i;
        ASSERT_EQ(held.back().readFrame(), test::stillReply) << i;
    }
    // The first one's last message is older than this moment; once its silence has passed
    // the room figure (the daemon's clock is this one), it is the one idle longest.
    LoopbackSocket& speaker = held.front();
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + roomIdle + 100ms);

    const ContinueAtEnd continueAtEnd{capped.pid()};
    ASSERT_EQ(::kill(capped.pid(), SIGSTOP), 0);
    ASSERT_TRUE(test::waitFor([&] { return allThreadsStopped(capped.pid()); }, 30s));
    ASSERT_TRUE(speaker.sendFrame(test::checkCookie));
    ASSERT_TRUE(test::waitFor([&] { return speaker.unsentBytes() == 0; }, 30s));  // in the daemon's socket
    LoopbackSocket newcomer = LoopbackSocket::connectTo(config.port());
    ASSERT_TRUE(newcomer.connected());
    ASSERT_EQ(::kill(capped.pid(), SIGCONT), 0);

    EXPECT_EQ(speaker.readFrame(30s), test::stillReply);
    ASSERT_TRUE(speaker.sendFrame(test::checkCookie));
    EXPECT_EQ(speaker.readFrame(30s), test::stillReply);
    // Another one, silent long enough too, made room, or the newcomer was closed at once.
    EXPECT_EQ(config.countLogLines(R"(\[KOBU2352\])") + config.countLogLines(R"(\[KOBU2353\])"), 1u);
}

}  // namespace
}  // namespace kobu
