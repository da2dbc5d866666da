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

// A reply that fills its frame to the last byte is sent; one byte more is KOBU2320. The
// answer stays the same and the cookie's length moves the reply across the bound, for an
// answer placed as it came, one escaped into a string and one in Base64.
TEST(CloudReplySize, TheReplyMayFillItsFrameExactly) {
    constexpr std::size_t frameBound = 16u * 1024u * 1024u;
    struct Kind {
        const char* path;
        const char* contentType;
        std::string answer;
        std::string member;  // as placed in the reply: ,"name":value
    };
    const std::string quotes(frameBound / 2 - 200, '"');
    const std::string highBytes(frameBound / 4 * 3 - 300, '\xff');
    const Kind kinds[] = {
        {"/json", "application/json", "\"" + std::string(frameBound - 200, 'j') + "\"",
         R"(,"response":")" + std::string(frameBound - 200, 'j') + "\""},
        {"/escaped", "text/plain", quotes, [&quotes] {
             std::string escaped = R"(,"response":")";
             for (std::size_t i = 0; i < quotes.size(); ++i) {
                 escaped += "\\\"";
             }
             return escaped + "\"";
         }()},
        {"/base64", "application/octet-stream", highBytes,
         R"(,"responseBase64":")" + [&highBytes] {
             std::string encoded;
             for (std::size_t i = 0; i < highBytes.size(); i += 3) {
                 encoded += "////";
             }
             return encoded;
         }() + "\""},
    };
    test::HttpTestServer server;
    for (const auto& kind : kinds) {
        server.routes().Post(kind.path, [&kind](const httplib::Request&, httplib::Response& res) {
            res.set_content(kind.answer, kind.contentType);
        });
    }
    ASSERT_TRUE(server.start());
    test::TempDir storage;
    auto daemon = startDaemon(cloudEnvironment(server.url("http", ""), storage));
    LoopbackSocket tool = LoopbackSocket::connectRetrying(daemon->port());
    const std::string tooLarge =
        R"(","message":"[KOBU2320]: The response of the cloud service is too large for one reply"})";
    for (const auto& kind : kinds) {
        const std::string head = std::string(R"({"status":"ok","cookie":")");
        const std::string tail =
            std::string(R"(","httpStatus":200,"contentType":")") + kind.contentType + "\"" + kind.member + "}";
        const std::size_t cookieAtBound = frameBound - head.size() - tail.size();
        for (const std::size_t cookieSize : {cookieAtBound - 1, cookieAtBound, cookieAtBound + 1}) {
            SCOPED_TRACE(std::string(kind.path) + " cookie bytes " + std::to_string(cookieSize) + " of " +
                         std::to_string(cookieAtBound));
            const std::string cookie(cookieSize, 'c');
            const std::string reply = ask(tool, cloudRequest(quoted(kind.path), cookie, "{}"), 60s);
            if (cookieSize <= cookieAtBound) {
                EXPECT_EQ(reply.size(), head.size() + cookieSize + tail.size());
                EXPECT_TRUE(reply == head + cookie + tail) << reply.substr(0, 200);
            } else {
                EXPECT_TRUE(reply == R"({"status":"error","cookie":")" + cookie + tooLarge) << reply.substr(0, 200);
            }
        }
    }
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
        server.routes().Post("/large", [](const httplib::Request&, httplib::Response& res) {
            static const std::string large = "\"" + std::string(15u * 1024u * 1024u, 'l') + "\"";
            res.set_content(large, "application/json");
        });
        ASSERT_TRUE(server.start());
        daemon = startDaemon(daemonEnvironment());
        // The first request loads what every later one uses.
        LoopbackSocket warmUp = LoopbackSocket::connectRetrying(daemon->port());
        ASSERT_NE(ask(warmUp, cloudRequest(quoted("/size"), "w", "[1]")).find(R"("status":"ok")"), std::string::npos);
        baselineKib = statusKib(daemon->process().pid(), "VmRSS");
        resetPeak(daemon->process().pid());
    }

    virtual test::EnvOverrides daemonEnvironment() { return cloudEnvironment(server.url("http", ""), storage); }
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
        R"({"status":"error","cookie":"m","message":"[KOBU3007]: Failed to reach the cloud service: Request timed out","cause":{)";
    std::size_t carried = 0;
    std::size_t refused = 0;
    for (auto& tool : tools) {
        for (int i = 0; i < 15; ++i) {
            const std::string reply = tool.readFrame(120s).value_or("<no reply>");
            carried += reply == ok || reply.starts_with(timedOut) ? 1 : 0;
            refused += reply == busy ? 1 : 0;
            EXPECT_TRUE(reply == ok || reply == busy || reply.starts_with(timedOut)) << reply.substr(0, 300);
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

// Tools that pipeline requests for large answers and never read them. The budget holds
// each answer until its reply has been written, so the daemon takes no more answers than
// the budget allows, and replies that wait for their tool never make the daemon stop
// reading others. The stalled-reader limit is set beyond the test, so the tools stay
// connected throughout: the bystander is answered while they hold their replies.
class CloudNonReaderTest : public CloudMemoryTest {
protected:
    test::EnvOverrides daemonEnvironment() override {
        test::EnvOverrides env = cloudEnvironment(server.url("http", ""), storage);
        env.merge(test::shortTimeLimits(0, 0, 600000));
        return env;
    }
};

TEST_F(CloudNonReaderTest, LargeAnswersForToolsThatDoNotReadStayWithinTheBudget) {
    constexpr int tools = 4;
    constexpr int requestsEach = 16;
    std::vector<LoopbackSocket> nonReaders;
    for (int t = 0; t < tools; ++t) {
        nonReaders.push_back(LoopbackSocket::connectRetrying(daemon->port()));
        for (int i = 0; i < requestsEach; ++i) {
            ASSERT_TRUE(nonReaders.back().sendFrame(cloudRequest(quoted("/large"), std::to_string(i))));
        }
    }
    // Every request has had its answer or its refusal, and the bystander was read and
    // answered all along.
    EXPECT_TRUE(test::waitFor([&] { return statusCount(*daemon, "cloudRequestsInFlight") == 0; }, 120s))
        << logWithoutTrace(*daemon);
    LoopbackSocket bystander = LoopbackSocket::connectRetrying(daemon->port());
    EXPECT_EQ(ask(bystander, R"({"action":"checkCookie","cookie":"b"})"), R"({"status":"ok","cookie":"b"})");
    EXPECT_EQ(daemon->countLogLines(R"(\[KOBU2302\])"), 0u);
    // The budget for answers and their replies, and the transport's bound on other replies.
    EXPECT_LT(growthKib("VmHWM"), 160 * 1024);

    // Read at last, every request has its reply: carried, refused for want of room, or
    // (on a machine busy with other work) timed out.
    const std::string busy = R"(","message":"[KOBU2325]: The daemon is busy with other cloud requests)";
    const std::string timedOut = R"(","message":"[KOBU3007]: Failed to reach the cloud service: Request timed out","cause":{)";
    std::size_t carried = 0;
    for (auto& tool : nonReaders) {
        for (int i = 0; i < requestsEach; ++i) {
            const std::string reply = tool.readFrame(60s).value_or("<no reply>");
            const bool ok = reply.rfind(R"({"status":"ok")", 0) == 0;
            carried += ok ? 1 : 0;
            EXPECT_TRUE(ok || reply.find(busy) != std::string::npos || reply.find(timedOut) != std::string::npos)
                << reply.substr(0, 200);
        }
    }
    EXPECT_GT(carried, 0u);
}

}  // namespace
}  // namespace kobu
