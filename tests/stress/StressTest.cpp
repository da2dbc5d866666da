// The daemon under load, faults and hostile peers, as a real process.

#include "LoadDriver.h"
#include "support/DaemonProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <csignal>
#include <netinet/in.h>
#include <sstream>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kobu {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;
using test::LoopbackSocket;

class Stress : public ::testing::Test {
protected:
    void SetUp() override { test::raiseOpenFileLimit(); }

    // Descriptors of an idle daemon with no client. A first reply shows the message loop
    // runs, so everything the daemon opens at start (its cloud side included) is open; while
    // that connection stays open the daemon holds exactly one client socket.
    static std::size_t settledDescriptors(DaemonProcess& daemon) {
        LoopbackSocket client = LoopbackSocket::connectRetrying(daemon.port());
        EXPECT_TRUE(client.sendFrame(test::checkCookie));
        EXPECT_EQ(client.readFrame(), test::stillReply);
        return test::openDescriptorCount(daemon.process().pid()) - 1;
    }

    static bool descriptorsBackTo(DaemonProcess& daemon, std::size_t baseline) {
        return test::waitFor([&] { return test::openDescriptorCount(daemon.process().pid()) <= baseline; }, 20s);
    }
};

void expectAllCorrect(const test::LoadResult& result, std::size_t clients, std::size_t messages) {
    EXPECT_EQ(result.connected, clients);
    EXPECT_EQ(result.correctReplies, clients * messages);
    EXPECT_EQ(result.wrongReplies, 0u);
    EXPECT_EQ(result.lostClients, 0u);
}

TEST_F(Stress, ThousandClientsGetEveryReplyAndOnlyTheirOwn) {
    DaemonProcess daemon({"--server"}, "error");
    ASSERT_TRUE(daemon.start());
    expectAllCorrect(test::runClosedLoop(daemon.port(), 1000, 20, "many"), 1000, 20);
    EXPECT_EQ(daemon.exchange(test::checkCookie), test::stillReply);
    EXPECT_EQ(daemon.countLogLines("\"level\":\"error\""), 0u);
}

// Connections that come and go, cleanly or reset in the middle of a frame, leave no
// descriptor behind and the daemon serving.
TEST_F(Stress, ConnectionsThatComeAndGoLeaveNothingBehind) {
    struct Case {
        const char* name;
        int connections;
        std::string sent;  // before the connection ends
        bool reset;        // an abortive close: the peer sees a reset, not an end of stream
    };
    const Case cases[] = {
        {"connects and disconnects", 10000, "", false},
        {"resets after half a frame", 1000, std::string("\0\0\0\x20{\"action\":", 14), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonProcess daemon({"--server"}, "error");
        ASSERT_TRUE(daemon.start());
        const std::size_t baseline = settledDescriptors(daemon);
        for (int i = 0; i < c.connections; ++i) {
            LoopbackSocket client = LoopbackSocket::connectRetrying(daemon.port(), 2s);
            ASSERT_TRUE(client.connected()) << "connection " << i;
            ASSERT_TRUE(c.sent.empty() || client.sendRaw(c.sent)) << "connection " << i;
            if (c.reset) {
                client.closeWithReset();
            }
        }
        EXPECT_TRUE(descriptorsBackTo(daemon, baseline));
        EXPECT_EQ(daemon.exchange(test::checkCookie), test::stillReply);
        if (!c.reset) {
            EXPECT_EQ(daemon.countLogLines("\"level\":\"error\""), 0u);
        }
    }
}

TEST_F(Stress, SlowClientDoesNotHoldUpOthers) {
    DaemonProcess daemon({"--server"}, "error");
    ASSERT_TRUE(daemon.start());
    LoopbackSocket slow = LoopbackSocket::connectRetrying(daemon.port());
    const std::string bytes = test::frameBytes(R"({"action":"checkCookie","cookie":"slow"})");
    // Its message comes one byte per read of the daemon, and between two of its bytes
    // eight other clients are answered in full: none of them waits for its message to end.
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        ASSERT_TRUE(slow.sendRaw(bytes.substr(i, 1)));
        ASSERT_TRUE(slow.waitUntilPeerHasRead()) << "byte " << i;
        if (i % 10 == 0) {
            SCOPED_TRACE("after byte " + std::to_string(i));
            expectAllCorrect(test::runClosedLoop(daemon.port(), 8, 20, "quick" + std::to_string(i), 120s), 8, 20);
        }
    }
    ASSERT_TRUE(slow.sendRaw(bytes.substr(bytes.size() - 1)));
    EXPECT_EQ(slow.readFrame(), R"({"status":"ok","cookie":"slow"})");
}

TEST_F(Stress, ClientThatNeverReadsIsCutOffBetweenFramesWhileOthersAreServed) {
    DaemonProcess daemon({"--server"}, "error");
    ASSERT_TRUE(daemon.start());
    constexpr int requests = 400;
    const std::string bigCookie(64 * 1024, 'z');
    LoopbackSocket stuck = LoopbackSocket::connectRetrying(daemon.port());
    std::thread writer([&] {
        for (int i = 0; i < requests; ++i) {
            if (!stuck.sendFrame(R"({"action":"checkCookie","cookie":")" + std::to_string(i) + bigCookie + "\"}")) {
                break;  // the daemon gave up on this client
            }
        }
    });
    const auto others = test::runClosedLoop(daemon.port(), 8, 200, "served", 90s);
    expectAllCorrect(others, 8, 200);
    // Its replies fill the socket, then its output buffer; 2 s without progress ends it.
    ASSERT_TRUE(daemon.waitForLogLine(R"(\[KOBU2302\])", 30s));

    // Whatever reached the stuck client is whole frames, in order, then the end of stream;
    // only the frame that was being written when the daemon gave up may be cut short.
    const auto reply = [&](int i) { return R"({"status":"ok","cookie":")" + std::to_string(i) + bigCookie + "\"}"; };
    int frames = 0;
    while (const auto received = stuck.readFrame(10s)) {
        EXPECT_EQ(*received, reply(frames));
        ++frames;
    }
    EXPECT_TRUE(stuck.ended());
    const std::string next = test::frameBytes(reply(frames));
    EXPECT_EQ(next.compare(0, stuck.leftover().size(), stuck.leftover()), 0) << "bytes after " << frames << " frames";
    EXPECT_LT(frames, requests);
    stuck.close();
    writer.join();
    EXPECT_EQ(daemon.countLogLines(R"(\[KOBU2302\])"), 1u);
    EXPECT_EQ(daemon.exchange(test::checkCookie), test::stillReply);
}

TEST_F(Stress, FrameAboveTheSizeBoundDropsOnlyThatClient) {
    DaemonProcess daemon({"--server"}, "error");
    ASSERT_TRUE(daemon.start());
    LoopbackSocket bystander = LoopbackSocket::connectRetrying(daemon.port());
    ASSERT_TRUE(bystander.connected());
    LoopbackSocket hostile = LoopbackSocket::connectRetrying(daemon.port());
    const std::uint32_t length = 16u * 1024 * 1024 + 1;
    ASSERT_TRUE(hostile.sendRaw(test::lengthPrefix(length) + std::string(1000, 'x')));
    EXPECT_TRUE(hostile.readUntilEnd(30s));
    EXPECT_TRUE(daemon.waitForLogLine(
        R"("level":"error".*"message":"\[KOBU2079\]: Invalid message length: +16777217 ")"));
    ASSERT_TRUE(bystander.sendFrame(test::checkCookie));
    EXPECT_EQ(bystander.readFrame(), test::stillReply);
}

TEST_F(Stress, DaemonKilledUnderLoadIsReplacedAtOnceOnTheSamePort) {
    auto first = std::make_unique<DaemonProcess>(std::vector<std::string>{"--server"}, "error");
    ASSERT_TRUE(first->start());
    const std::uint16_t port = first->port();
    std::thread load([port] { test::runClosedLoop(port, 16, 1000000, "doomed", 30s); });
    // Killed in the middle of serving: some messages answered, more on their way.
    EXPECT_TRUE(test::waitFor([port] { return test::statusNumber(port, "messagesHandled").value_or(0) > 1000; }, 30s));
    first->process().kill(SIGKILL);
    ASSERT_EQ(first->process().wait(30s), -1);
    load.join();

    DaemonProcess second({"--server"}, "error", port);
    ASSERT_TRUE(second.start()) << "the port must be free to bind at once";
    EXPECT_EQ(second.exchange(test::checkCookie), test::stillReply);
}

TEST_F(Stress, EveryLogLineStaysOneJsonObjectUnderLoadAtTrace) {
    DaemonProcess daemon({"--server"}, "trace");
    ASSERT_TRUE(daemon.start());
    std::thread second([&] { expectAllCorrect(test::runClosedLoop(daemon.port(), 25, 40, "b"), 25, 40); });
    expectAllCorrect(test::runClosedLoop(daemon.port(), 25, 40, "a"), 25, 40);
    second.join();
    daemon.process().kill(SIGTERM);
    daemon.process().wait(10s);

    const auto lines = daemon.logLines();
    EXPECT_GT(lines.size(), 2000u * 3);
    for (const auto& line : lines) {
        const char* end = nullptr;
        test::JsonPtr json(cJSON_ParseWithLengthOpts(line.data(), line.size(), &end, false));
        ASSERT_TRUE(json && cJSON_IsObject(json.get()) && end == line.data() + line.size()) << line;
        ASSERT_EQ(cJSON_GetArraySize(json.get()), 5) << line;
    }
}

TEST_F(Stress, FullDescriptorTableRefusesNewClientsWithoutSpinning) {
    // A daemon allowed only a few descriptors, flooded with more connections than it can take.
    if (std::string_view(KOBU_SANITIZER_NAME) == "asan") {
        // The vptr check of the behaviour sanitizer probes memory through a pipe of its own,
        // which a full descriptor table refuses; it then reports an error that is not there.
        GTEST_SKIP() << "descriptor exhaustion breaks the sanitizer's own checks";
    }
    constexpr std::size_t floodSize = 80;
    DaemonProcess config({"--server"}, "error");
    test::ChildProcess daemon("/usr/bin/prlimit", {"--nofile=40:40", KOBU_DAEMON_PATH, "--server"},
                              config.environment());
    ASSERT_TRUE(test::waitFor([&] { return test::portAcceptsConnections(config.port()); }, 30s));
    std::vector<LoopbackSocket> flood;
    for (std::size_t i = 0; i < floodSize; ++i) {
        flood.push_back(LoopbackSocket::connectRetrying(config.port(), 2s));
    }
    // Every connection of the flood ends up either refused (closed by the daemon) or served.
    std::vector<bool> refused(floodSize, false);
    std::size_t refusedCount = 0;
    LoopbackSocket* held = nullptr;
    const auto connectionsServed = [&]() -> std::optional<std::size_t> {
        if (held == nullptr || !held->sendFrame(R"({"action":"status"})")) {
            return std::nullopt;
        }
        const auto reply = held->readFrame();
        test::JsonPtr json(reply ? cJSON_Parse(reply->c_str()) : nullptr);
        const cJSON* count = cJSON_GetObjectItemCaseSensitive(json.get(), "connections");
        return cJSON_IsNumber(count) ? std::optional<std::size_t>(count->valuedouble) : std::nullopt;
    };
    const bool settled = test::waitFor(
        [&] {
            for (std::size_t i = 0; i < floodSize; ++i) {
                if (!refused[i] && flood[i].readUntilEnd(1ms)) {
                    refused[i] = true;
                    ++refusedCount;
                    held = held == &flood[i] ? nullptr : held;
                }
                held = held == nullptr && !refused[i] && !flood[i].ended() ? &flood[i] : held;
            }
            return connectionsServed().value_or(0) + refusedCount == floodSize;
        },
        60s);
    ASSERT_TRUE(settled) << refusedCount << " refused, " << connectionsServed().value_or(0) << " served";
    EXPECT_GT(refusedCount, 0u) << "the flood should have filled the descriptor table";

    // One failed accept per refused connection at most, and none while nobody connects: a
    // loop that kept trying an unacceptable connection would fail again on each of these
    // round trips' passes.
    const std::size_t failedAccepts = config.countLogLines(R"(\[KOBU2096\]: Accept failed)");
    EXPECT_LE(failedAccepts, refusedCount);
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(held->sendFrame(test::checkCookie));
        ASSERT_EQ(held->readFrame(), test::stillReply);
    }
    EXPECT_EQ(config.countLogLines(R"(\[KOBU2096\]: Accept failed)"), failedAccepts);

    flood.clear();
    EXPECT_TRUE(test::waitFor(
        [&] { return config.exchange(test::checkCookie) == std::optional<std::string>(test::stillReply); }, 30s));
}

}  // namespace
}  // namespace kobu
