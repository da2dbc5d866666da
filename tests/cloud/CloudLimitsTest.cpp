// What cloud requests may make the daemon hold, and what happens to them when their tool
// goes away.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "CloudDaemonSupport.h"

namespace kobu {
namespace {

using namespace std::chrono_literals;
using namespace test::cloud;
using test::LoopbackSocket;

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
long statusKib(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::stol(line.substr(name.size() + 1));
        }
    }
    return -1;
}

// Resets the peak so that VmHWM tells the peak of what follows.
void resetPeak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

int statusCount(test::DaemonProcess& daemon, const char* name) {
    const test::JsonPtr status(cJSON_Parse(daemon.exchange(R"({"action":"status"})").value_or("").c_str()));
    const cJSON* count = cJSON_GetObjectItemCaseSensitive(status.get(), name);
    return cJSON_IsNumber(count) ? count->valueint : -1;
}

// A tool may end its connection with a reset or by closing its socket; either way nobody
// is left to read the replies.
TEST(CloudRequestCancel, ToolThatGoesAwayEndsItsTransfersAndFreesItsSlots) {
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        test::SilentService service;
        ASSERT_TRUE(service.listening());
        test::TempDir storage;
        auto daemon = startDaemon(cloudEnvironment(service.url(""), storage));
        {
            LoopbackSocket tool = LoopbackSocket::connectRetrying(daemon->port());
            for (int i = 0; i < 64; ++i) {
                ASSERT_TRUE(tool.sendFrame(cloudRequest(quoted("/v1/wait"), std::to_string(i))));
            }
            ASSERT_TRUE(test::waitFor([&] { return service.requestsSeen() == 64; }, 30s)) << service.requestsSeen();
            EXPECT_EQ(statusCount(*daemon, "cloudRequestsInFlight"), 64);
            if (reset) {
                tool.closeWithReset();
            }
        }
        EXPECT_TRUE(daemon->waitForLogLine("Cloud requests cancelled, their connection has gone: 64 ", 20s));
        EXPECT_EQ(statusCount(*daemon, "cloudRequestsInFlight"), 0);
        // The service sees every transfer end, and none is begun again.
        EXPECT_TRUE(test::waitFor([&] { return service.connectionsEnded() == 64; }, 20s))
            << service.connectionsEnded();
        EXPECT_EQ(service.requestsSeen(), 64u);
        // The freed slots serve the next tool at once.
        LoopbackSocket next = LoopbackSocket::connectRetrying(daemon->port());
        for (int i = 0; i < 64; ++i) {
            ASSERT_TRUE(next.sendFrame(cloudRequest(quoted("/v1/wait"), "next")));
        }
        EXPECT_TRUE(test::waitFor([&] { return service.requestsSeen() == 128; }, 30s)) << service.requestsSeen();
    }
}

// A tool that only shuts down its sending side still reads: its requests go on.
TEST(CloudRequestCancel, HalfClosedToolStillGetsItsReplies) {
    test::HttpTestServer server;
    server.routes().Post("/v1/x", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"done":1})", "application/json");
    });
    ASSERT_TRUE(server.start());
    test::TempDir storage;
    auto daemon = startDaemon(cloudEnvironment(server.url("http", ""), storage));
    LoopbackSocket tool = LoopbackSocket::connectRetrying(daemon->port());
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(tool.sendFrame(cloudRequest(quoted("/v1/x"), "h")));
    }
    tool.shutdownSending();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(tool.readFrame(30s).value_or("<no reply>"),
                  R"({"status":"ok","cookie":"h","httpStatus":200,"contentType":"application/json","response":{"done":1}})");
    }
    EXPECT_TRUE(tool.readUntilEnd(30s));
    EXPECT_EQ(daemon->countLogLines("Cloud requests cancelled"), 0u);
}

// 16 MiB of "[0,0,...]": cheap as text, forty times that as a parse tree.
const std::string& zerosAnswer() {
    static const std::string zeros = [] {
        std::string text = "[0";
        text.reserve(16u * 1024u * 1024u);
        while (text.size() + 3 <= 16u * 1024u * 1024u) {
            text += ",0";
        }
        return text + "]";
    }();
    return zeros;
}

// A service that reads the whole body before it answers with its size.
class CloudMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::string_view(KOBU_SANITIZER_NAME).empty()) {
            // Shadow memory and the quarantine of freed blocks make the resident size
            // say nothing of what the daemon itself holds.
            GTEST_SKIP() << "resident size is not the daemon's own under a sanitizer";
        }
        zerosAnswer();
        server.routes().Post("/size", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(R"({"received":)" + std::to_string(req.body.size()) + "}", "application/json");
        });
        server.routes().Post("/zeros", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(zerosAnswer(), "application/json");
        });
        ASSERT_TRUE(server.start());
        daemon = startDaemon(cloudEnvironment(server.url("http", ""), storage));
        // The first request loads what every later one uses.
        LoopbackSocket warmUp = LoopbackSocket::connectRetrying(daemon->port());
        ASSERT_NE(ask(warmUp, cloudRequest(quoted("/size"), "w", "[1]")).find(R"("status":"ok")"), std::string::npos);
        baselineKib = statusKib(daemon->process().pid(), "VmRSS");
        resetPeak(daemon->process().pid());
    }

    long growthKib(const char* figure) { return statusKib(daemon->process().pid(), figure) - baselineKib; }

    test::HttpTestServer server;
    test::TempDir storage;
    std::unique_ptr<test::DaemonProcess> daemon;
    long baselineKib = 0;
};

TEST_F(CloudMemoryTest, BurstOfLargeBodiesStaysWithinTheBoundsAndGivesTheMemoryBack) {
    const std::string body = "\"" + std::string(7900000, 'b') + "\"";
    const std::string ok = R"({"status":"ok","cookie":"m","httpStatus":200,"contentType":"application/json","response":{"received":7900002}})";
    const std::string busy =
        R"({"status":"error","cookie":"m","message":"[KOBU2325]: The daemon is busy with other cloud requests and has no room for this one now, retry later"})";
    std::vector<LoopbackSocket> tools;
    for (int t = 0; t < 4; ++t) {
        tools.push_back(LoopbackSocket::connectRetrying(daemon->port()));
    }
    std::vector<std::thread> senders;
    for (auto& tool : tools) {
        senders.emplace_back([&tool, &body] {
            for (int i = 0; i < 15; ++i) {
                tool.sendFrame(cloudRequest(quoted("/size"), "m", body));
            }
        });
    }
    // On a machine busy with other work a transfer may pass its time limit; its body was
    // in flight all the same.
    const std::string timedOut =
        R"({"status":"error","cookie":"m","message":"[KOBU3007]: Failed to reach the cloud service: Request timed out"})";
    std::size_t carried = 0;
    std::size_t refused = 0;
    for (auto& tool : tools) {
        for (int i = 0; i < 15; ++i) {
            const std::string reply = tool.readFrame(120s).value_or("<no reply>");
            carried += reply == ok || reply == timedOut ? 1 : 0;
            refused += reply == busy ? 1 : 0;
            EXPECT_TRUE(reply == ok || reply == busy || reply == timedOut) << reply.substr(0, 300);
        }
    }
    for (auto& sender : senders) {
        sender.join();
    }
    EXPECT_EQ(carried + refused, 60u);
    EXPECT_GT(carried, 0u);
    // 64 MiB of bodies in flight, and what the transport may hold of messages on their way.
    EXPECT_LT(growthKib("VmHWM"), 160 * 1024);
    EXPECT_TRUE(test::waitFor([&] { return growthKib("VmRSS") < 10 * 1024; }, 20s))
        << growthKib("VmRSS") << " KiB more than before the burst";
}

TEST_F(CloudMemoryTest, LargeAnswerIsCheckedWithoutAParseTree) {
    LoopbackSocket tool = LoopbackSocket::connectRetrying(daemon->port());
    EXPECT_EQ(ask(tool, cloudRequest(quoted("/zeros"), "z", "{}"), 60s),
              R"({"status":"error","cookie":"z","message":"[KOBU2320]: The response of the cloud service is too large for one reply"})");
    // The answer itself, and not forty times its size in a tree.
    EXPECT_LT(growthKib("VmHWM"), 80 * 1024);
}

}  // namespace
}  // namespace kobu
