// A tool's cancellation of one of its cloud requests in flight, on a connection that goes on.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "CloudDaemonSupport.h"

namespace kobu {
namespace {

using namespace std::chrono_literals;
using namespace test::cloud;
using test::LoopbackSocket;

const std::string cancelledMessage =
    R"(","message":"[KOBU2326]: Cloud request cancelled by the client before the service answered"})";
const std::string found = R"({"status":"ok","cancelled":true})";
const std::string notFound = R"({"status":"ok","cancelled":false})";

std::string cancel(const std::string& cookie) { return R"({"action":"cancel","cookie":")" + cookie + "\"}"; }
std::string cancelledReply(const std::string& cookie) {
    return R"({"status":"error","cookie":")" + cookie + cancelledMessage;
}

std::int64_t statusFigure(test::DaemonProcess& daemon, const char* name) {
    const test::JsonPtr status(cJSON_Parse(daemon.exchange(R"({"action":"status"})").value_or("").c_str()));
    const cJSON* figure = cJSON_GetObjectItemCaseSensitive(status.get(), name);
    if (figure == nullptr) {
        figure = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(status.get(), "counters"), name);
    }
    return cJSON_IsNumber(figure) ? static_cast<std::int64_t>(figure->valuedouble) : -1;
}

// Requests the service holds: a cancelled one ends at once with its own reply, ahead of
// the cancel's; the service sees its transfer end; the others stay in flight and are
// found by no other connection.
TEST(CloudCancel, HeldRequestEndsWithItsOwnReplyAndTheConnectionGoesOn) {
    test::SilentService service;
    ASSERT_TRUE(service.listening());
    test::TempDir storage;
    auto daemon = startDaemon(cloudEnvironment(service.url(""), storage));
    LoopbackSocket tool = LoopbackSocket::connectRetrying(daemon->port());
    for (const char* cookie : {"a", "b", "twice", "twice"}) {
        ASSERT_TRUE(tool.sendFrame(cloudRequest(quoted("/v1/wait"), cookie)));
    }
    ASSERT_TRUE(test::waitFor([&] { return service.requestsSeen() == 4; }, 30s)) << service.requestsSeen();

    // Another connection's cancel finds nothing, and ends nothing.
    LoopbackSocket other = LoopbackSocket::connectRetrying(daemon->port());
    EXPECT_EQ(ask(other, cancel("a")), notFound);
    EXPECT_EQ(statusFigure(*daemon, "cloudRequestsInFlight"), 4);

    ASSERT_TRUE(tool.sendFrame(cancel("a")));
    EXPECT_EQ(tool.readFrame(20s).value_or("<no reply>"), cancelledReply("a"));
    EXPECT_EQ(tool.readFrame(20s).value_or("<no reply>"), found);
    EXPECT_EQ(statusFigure(*daemon, "cloudRequestsInFlight"), 3);
    EXPECT_TRUE(test::waitFor([&] { return service.connectionsEnded() == 1; }, 20s)) << service.connectionsEnded();

    // Once answered, a request is not found again; the connection carries on in order.
    EXPECT_EQ(ask(tool, cancel("a")), notFound);
    EXPECT_EQ(ask(tool, R"({"action":"checkCookie","cookie":"still here"})"),
              R"({"status":"ok","cookie":"still here"})");

    // Requests that share a cookie are ended together, each with its reply.
    ASSERT_TRUE(tool.sendFrame(cancel("twice")));
    EXPECT_EQ(tool.readFrame(20s).value_or("<no reply>"), cancelledReply("twice"));
    EXPECT_EQ(tool.readFrame(20s).value_or("<no reply>"), cancelledReply("twice"));
    EXPECT_EQ(tool.readFrame(20s).value_or("<no reply>"), found);
    EXPECT_TRUE(test::waitFor([&] { return service.connectionsEnded() == 3; }, 20s)) << service.connectionsEnded();

    // A cancelled request counts as cancelled, not as a cloud error; its reply is an error reply.
    EXPECT_EQ(statusFigure(*daemon, "cloudRequestsInFlight"), 1);
    EXPECT_EQ(statusFigure(*daemon, "cloudRequests"), 4);
    EXPECT_EQ(statusFigure(*daemon, "cloudCancelled"), 3);
    EXPECT_EQ(statusFigure(*daemon, "cloudErrors"), 0);
    EXPECT_EQ(statusFigure(*daemon, "cloudOk"), 0);
    EXPECT_EQ(statusFigure(*daemon, "errorReplies"), 3);

    // "b" is still the tool's: its connection's going ends it as before, unanswered.
    tool.close();
    EXPECT_TRUE(daemon->waitForLogLine("Cloud requests cancelled, their connection has gone: 1 ", 20s));
    EXPECT_EQ(statusFigure(*daemon, "cloudCancelled"), 4);
    EXPECT_EQ(service.requestsSeen(), 4u);
}

// The slots of cancelled requests are free before the cancel's reply: a full connection
// that cancels everything may fill its slots again, and no more.
TEST(CloudCancel, CancelledRequestsGiveBackTheirSlots) {
    test::SilentService service;
    ASSERT_TRUE(service.listening());
    test::TempDir storage;
    auto daemon = startDaemon(cloudEnvironment(service.url(""), storage));
    LoopbackSocket tool = LoopbackSocket::connectRetrying(daemon->port());
    const std::string tooMany =
        R"x(","message":"[KOBU2317]: Too many cloud requests in flight on this connection (at most 64)"})x";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int i = 0; i < 64; ++i) {
            ASSERT_TRUE(tool.sendFrame(cloudRequest(quoted("/v1/wait"), std::to_string(i))));
        }
        EXPECT_EQ(ask(tool, cloudRequest(quoted("/v1/wait"), "over")), R"({"status":"error","cookie":"over)" + tooMany);
        const std::size_t seen = 64u * (round + 1);
        ASSERT_TRUE(test::waitFor([&] { return service.requestsSeen() == seen; }, 30s)) << service.requestsSeen();
        for (int i = 0; i < 64; ++i) {
            ASSERT_TRUE(tool.sendFrame(cancel(std::to_string(i))));
            EXPECT_EQ(tool.readFrame(20s).value_or("<no reply>"), cancelledReply(std::to_string(i)));
            EXPECT_EQ(tool.readFrame(20s).value_or("<no reply>"), found);
        }
        EXPECT_EQ(statusFigure(*daemon, "cloudRequestsInFlight"), 0);
        EXPECT_TRUE(test::waitFor([&] { return service.connectionsEnded() == seen; }, 30s))
            << service.connectionsEnded();
    }
    EXPECT_EQ(statusFigure(*daemon, "cloudCancelled"), 128);
    EXPECT_EQ(statusFigure(*daemon, "cloudErrors"), 2);
    EXPECT_EQ(service.requestsSeen(), 128u);
}

// Over TLS, a request whose answer comes after it was cancelled is answered once: the
// cancellation's reply is its only one, and its neighbour gets the service's answer.
TEST(CloudCancel, AnswerAfterTheCancelIsNeverASecondReply) {
    test::TempDir certificates;
    test::TestCertificates made;
    ASSERT_TRUE(test::makeCertificateAuthority(certificates.path(), made));
    test::HttpTestServer server(std::make_unique<httplib::SSLServer>(made.certPath.c_str(), made.keyPath.c_str()));
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    bool released = false;
    server.routes().Post("/v1/held", [&](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        res.set_content(R"({"answer":)" + req.body + "}", "application/json");
    });
    ASSERT_TRUE(server.start());
    // The server's handlers end before the server does, whatever the test's course.
    const auto release = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        changed.notify_all();
    };
    const std::unique_ptr<void, std::function<void(void*)>> releaseAtEnd(&server, [&](void*) { release(); });
    test::TempDir storage;
    test::EnvOverrides env = cloudEnvironment(server.url("https", ""), storage);
    env["ZEF_KOB_DAEMON_CLOUD_CA_FILE"] = made.caPath;
    auto daemon = startDaemon(env);
    LoopbackSocket tool = LoopbackSocket::connectRetrying(daemon->port());
    ASSERT_TRUE(tool.sendFrame(cloudRequest(quoted("/v1/held"), "gone", "1")));
    ASSERT_TRUE(tool.sendFrame(cloudRequest(quoted("/v1/held"), "kept", "2")));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return arrived == 2; })) << arrived;
    }
    ASSERT_TRUE(tool.sendFrame(cancel("gone")));
    EXPECT_EQ(tool.readFrame(20s).value_or("<no reply>"), cancelledReply("gone"));
    EXPECT_EQ(tool.readFrame(20s).value_or("<no reply>"), found);
    release();
    EXPECT_EQ(tool.readFrame(20s).value_or("<no reply>"),
              R"({"status":"ok","cookie":"kept","httpStatus":200,"contentType":"application/json","response":{"answer":2}})");
    // A request answered already is not found; what follows it on the connection is the
    // next reply, not a late one for "gone".
    EXPECT_EQ(ask(tool, cancel("kept")), notFound);
    EXPECT_EQ(ask(tool, R"({"action":"checkCookie","cookie":"last"})"), R"({"status":"ok","cookie":"last"})");
    EXPECT_EQ(statusFigure(*daemon, "cloudOk"), 1);
    EXPECT_EQ(statusFigure(*daemon, "cloudCancelled"), 1);
    EXPECT_EQ(statusFigure(*daemon, "cloudErrors"), 0);
    EXPECT_EQ(statusFigure(*daemon, "cloudRequestsInFlight"), 0);
}

}  // namespace
}  // namespace kobu
