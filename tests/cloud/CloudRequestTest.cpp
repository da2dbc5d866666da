// "cloudRequest" end to end: the real daemon, a loopback HTTPS service with its own
// certificate authority, and raw listeners where the exact request bytes matter.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <regex>

#include "CloudDaemonSupport.h"

namespace kobu {
namespace {

using namespace std::chrono_literals;
using namespace test::cloud;
using test::DaemonProcess;
using test::EnvOverrides;
using test::HandAnsweredService;
using test::LoopbackSocket;

// A service on 127.0.0.1 behind TLS, with a certificate of a test authority.
class CloudServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::makeCertificateAuthority(certificates.path(), made));
        server = std::make_unique<test::HttpTestServer>(
            std::make_unique<httplib::SSLServer>(made.certPath.c_str(), made.keyPath.c_str()));
        auto& routes = server->routes();
        routes.Post("/v1/json", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(R"({"echo":)" + req.body + R"(,"auth":")" + req.get_header_value("Authorization") +
                                R"(","region":")" + req.get_header_value("x-customer-region") + "\"}",
                            "application/json");
        });
        routes.Post("/v1/text", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("plain \"words\"", "text/plain");
        });
        routes.Post("/v1/denied", [](const httplib::Request&, httplib::Response& res) {
            res.status = 403;
            res.set_content(R"({"message":"not for you","code":7})", "application/json");
        });
        routes.Post("/v1/broken", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content(R"({"code":1})", "application/json");
        });
        routes.Post("/v1/huge", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(17u * 1024u * 1024u, 'x'), "text/plain");
        });
        ASSERT_TRUE(server->start());
    }

    test::TempDir certificates;
    test::TestCertificates made;
    test::TempDir storage;
    std::unique_ptr<test::HttpTestServer> server;
};

TEST_F(CloudServiceTest, RepliesCarryTheServiceAnswerAndTheCookie) {
    EnvOverrides env = cloudEnvironment(server->url("https", ""), storage);
    env["ZEF_KOB_DAEMON_CLOUD_CA_FILE"] = made.caPath;
    auto daemon = startDaemon(env);
    LoopbackSocket client = LoopbackSocket::connectRetrying(daemon->port());
    ASSERT_TRUE(client.connected());

    struct Case {
        std::string path;
        std::string body;
        std::string reply;
    };
    const Case cases[] = {
        {"/v1/json", R"({"a": [1, 2]})",
         R"({"status":"ok","cookie":"c","httpStatus":200,"contentType":"application/json","response":{"echo":{"a": [1, 2]},"auth":"Bearer )" +
             regionToken + R"(","region":"eu-1"}})"},
        {"/v1/json", "",
         R"({"status":"ok","cookie":"c","httpStatus":200,"contentType":"application/json","response":{"echo":{},"auth":"Bearer )" +
             regionToken + R"(","region":"eu-1"}})"},
        {"/v1/text", "1",
         R"({"status":"ok","cookie":"c","httpStatus":200,"contentType":"text/plain","response":"plain \"words\""})"},
        {"/v1/denied", "1",
         R"({"status":"error","cookie":"c","message":"not for you","httpStatus":403,"contentType":"application/json","response":{"message":"not for you","code":7}})"},
        {"/v1/broken", "1",
         R"({"status":"error","cookie":"c","message":"[KOBU2321]: The cloud service answered with an error","httpStatus":500,"contentType":"application/json","response":{"code":1}})"},
        {"/v1/huge", "1",
         R"({"status":"error","cookie":"c","message":"[KOBU3007]: Failed to reach the cloud service: The response is larger than 16 MiB"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(client, cloudRequest(quoted(c.path), "c", c.body)), c.reply)
            << c.path << "\n" << logWithoutTrace(*daemon);
    }
    // The credential never reaches the log.
    EXPECT_EQ(test::readFile(daemon->logPath()).find(regionToken), std::string::npos);
}

TEST_F(CloudServiceTest, ServiceOfAnUnknownAuthorityFailsVerificationWithoutTheSetting) {
    auto daemon = startDaemon(cloudEnvironment(server->url("https", ""), storage));
    const auto reply = daemon->exchange(cloudRequest(quoted("/v1/json"), "v"), 15s);
    ASSERT_TRUE(reply);
    // 60: the peer's certificate did not verify; the cause names the setting to look at.
    EXPECT_TRUE(reply->starts_with(
        R"({"status":"error","cookie":"v","message":"[KOBU3007]: Failed to reach the cloud service: Error code: 60","cause":{"curlCode":60,)"))
        << *reply;
    EXPECT_NE(reply->find(R"("setting":"ZEF_KOB_DAEMON_CLOUD_CA_FILE")"), std::string::npos) << *reply;
}

// Each header line as the raw listener received it, in order.
std::vector<std::string> headerLines(const std::string& request) {
    std::vector<std::string> lines;
    const std::string head = request.substr(0, request.find("\r\n\r\n"));
    std::size_t start = 0;
    while (start <= head.size()) {
        const std::size_t end = head.find("\r\n", start);
        lines.push_back(head.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 2;
    }
    return lines;
}

std::string headerName(const std::string& line) { return line.substr(0, line.find(':')); }

// What the daemon says it did with cloud requests: its counters and the requests in
// flight, from one status reply on `client`. A request handed to the transport counts
// its body in bytesToService before its message's turn ends, so a status asked after a
// refusal on the same connection shows whether anything left.
using Figures = std::map<std::string, double>;
Figures cloudFigures(LoopbackSocket& client) {
    const test::JsonPtr status(cJSON_Parse(ask(client, R"({"action":"status"})").c_str()));
    const cJSON* counters = cJSON_GetObjectItemCaseSensitive(status.get(), "counters");
    Figures figures;
    for (const char* name : {"cloudRequests", "cloudOk", "cloudErrors", "cloudCancelled", "bytesToService"}) {
        const cJSON* number = cJSON_GetObjectItemCaseSensitive(counters, name);
        figures[name] = cJSON_IsNumber(number) ? number->valuedouble : -1;
    }
    const cJSON* inFlight = cJSON_GetObjectItemCaseSensitive(status.get(), "cloudRequestsInFlight");
    figures["cloudRequestsInFlight"] = cJSON_IsNumber(inFlight) ? inFlight->valuedouble : -1;
    return figures;
}

Figures refusedUnsent(double refusals) {
    return {{"cloudRequests", refusals}, {"cloudOk", 0},          {"cloudErrors", refusals},
            {"cloudCancelled", 0},       {"bytesToService", 0}, {"cloudRequestsInFlight", 0}};
}

TEST(CloudRequestWire, HeadersArriveInOrderAndLineBreaksNeverAddOne) {
    struct Case {
        std::string name;
        std::string token;
        std::vector<std::string> names;  // header names after the request line and Host
        std::string region;              // "" when no region header may be sent
    };
    const Case cases[] = {
        {"region claim", regionToken,
         {"Content-Type", "Accept", "Request-id", "x-customer-region", "Authorization", "Content-Length"}, "eu-1"},
        {"claim with CR LF", test::makeToken("{\"aud\":\"eu-1\r\nX-Injected: yes\"}"),
         {"Content-Type", "Accept", "Request-id", "Authorization", "Content-Length"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandAnsweredService service;
        ASSERT_TRUE(service.listening());
        test::TempDir storage;
        auto daemon = startDaemon(cloudEnvironment(service.url(""), storage, c.token));
        LoopbackSocket client = LoopbackSocket::connectRetrying(daemon->port());
        ASSERT_TRUE(client.sendFrame(cloudRequest(quoted("/v1/a-b_c.d~e!$&'()*+,;=:@?x=1&y=%20"), "w",
                                                  R"({"k" : "v"})")));
        ASSERT_TRUE(service.acceptConnection(10s));
        const auto request = service.readRequest(10s);
        ASSERT_TRUE(request);
        std::vector<std::string> lines = headerLines(*request);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "POST /v1/a-b_c.d~e!$&'()*+,;=:@?x=1&y=%20 HTTP/1.1");
        EXPECT_EQ(headerName(lines[1]), "Host");
        std::vector<std::string> names;
        for (std::size_t i = 2; i < lines.size(); ++i) {
            names.push_back(headerName(lines[i]));
        }
        EXPECT_EQ(names, c.names) << *request;
        EXPECT_EQ(request->find("X-Injected"), std::string::npos);
        EXPECT_NE(request->find("\r\nAuthorization: Bearer " + c.token + "\r\n"), std::string::npos);
        if (!c.region.empty()) {
            EXPECT_NE(request->find("\r\nx-customer-region: " + c.region + "\r\n"), std::string::npos);
        }
        EXPECT_EQ(request->substr(request->find("\r\n\r\n") + 4), R"({"k" : "v"})");
        ASSERT_TRUE(service.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n{\"ok\":1}\n"));
        EXPECT_EQ(client.readFrame(10s),
                  "{\"status\":\"ok\",\"cookie\":\"w\",\"httpStatus\":200,\"contentType\":\"application/json\","
                  "\"response\":{\"ok\":1}\n}");
    }
}

TEST(CloudRequestWire, CredentialWithALineBreakIsRefusedUnsent) {
    HandAnsweredService service;
    test::TempDir storage;
    auto daemon = startDaemon(cloudEnvironment(service.url(""), storage, "abc\r\nX-Injected: yes"));
    LoopbackSocket client = LoopbackSocket::connectRetrying(daemon->port());
    EXPECT_EQ(ask(client, cloudRequest(quoted("/v1/x"), "t", R"({"k":1})")),
              R"({"status":"error","cookie":"t","message":"[KOBU2319]: The bearer credential holds a control character and cannot be sent"})");
    EXPECT_EQ(cloudFigures(client), refusedUnsent(1));
}

TEST(CloudRequestRefusals, BadPathsAndSettingsGetAnErrorAndTheConnectionStays) {
    HandAnsweredService service;
    test::TempDir storage;
    auto daemon = startDaemon(cloudEnvironment(service.url(""), storage));
    LoopbackSocket client = LoopbackSocket::connectRetrying(daemon->port());
    const std::string pathError = "[KOBU2316]: Invalid path in cloudRequest JSON message received from client: ";
    const std::pair<std::string, std::string> cases[] = {
        {"12", "missing or not a string"},
        {"null", "missing or not a string"},
        {quoted(""), "it must start with a single /"},
        {quoted("v1/x"), "it must start with a single /"},
        {quoted("//evil.example/x"), "it must start with a single /"},
        {quoted("/a/../b"), ".. is not allowed"},
        {quoted("/a/%2e%2E/b"), ".. is not allowed"},
        {quoted("/a\\\\b"), "only URL path and query characters are allowed"},
        {quoted("/a b"), "only URL path and query characters are allowed"},
        {quoted("/a\\u0001"), "only URL path and query characters are allowed"},
        {quoted("/a\\r\\nHost: evil"), "only URL path and query characters are allowed"},
        {quoted("/a#fragment"), "only URL path and query characters are allowed"},
        {quoted("/a%zz"), "only URL path and query characters are allowed"},
        {quoted("/a%2"), "only URL path and query characters are allowed"},
        {quoted("/\\u00e9"), "only URL path and query characters are allowed"},
        {quoted("/" + std::string(2048, 'a')), "longer than 2048 bytes"},
    };
    for (const auto& [path, cause] : cases) {
        EXPECT_EQ(ask(client, cloudRequest(path, "p")),
                  R"({"status":"error","cookie":"p","message":")" + pathError + cause + "\"}")
            << path;
    }
    EXPECT_EQ(ask(client, R"({"action":"cloudRequest"})"),
              R"({"status":"error","message":")" + pathError + "missing or not a string\"}");
    EXPECT_EQ(ask(client, R"({"action":"checkCookie","cookie":"still here"})"),
              R"({"status":"ok","cookie":"still here"})");
    EXPECT_EQ(cloudFigures(client), refusedUnsent(std::size(cases) + 1));
    // The first request to reach the service is the one sent after all the refusals.
    ASSERT_TRUE(client.sendFrame(cloudRequest(quoted("/v1/after"), "a")));
    ASSERT_TRUE(service.acceptConnection(10s));
    const auto request = service.readRequest(10s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->substr(0, request->find("\r\n")), "POST /v1/after HTTP/1.1");
}

TEST(CloudRequestRefusals, BaseUrlThatIsNotHttpsIsRefusedAtStart) {
    test::TempDir storage;
    auto daemon = startDaemon(cloudEnvironment("http://cloud.example.com", storage));
    EXPECT_TRUE(daemon->waitForLogLine(R"("level":"error".*KOBU2314.*ZEF_KOB_DAEMON_CLOUD_URL)"));
    const auto reply = daemon->exchange(cloudRequest(quoted("/v1/x"), "u"));
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find(R"("status":"error","cookie":"u","message":"[KOBU2314]: The setting ZEF_KOB_DAEMON_CLOUD_URL)"),
              std::string::npos)
        << *reply;
}

TEST(CloudRequestRefusals, BaseUrlWithAUserPartIsRefusedAndNeverLogged) {
    for (const std::string url : {"https://user:s3cret@cloud.example.com", "http://user:s3cret@127.0.0.1:9/api"}) {
        SCOPED_TRACE(url);
        test::TempDir storage;
        auto daemon = startDaemon(cloudEnvironment(url, storage));
        EXPECT_TRUE(daemon->waitForLogLine(R"("level":"error".*KOBU2314.*a user, query or fragment is not allowed)"));
        const auto reply = daemon->exchange(cloudRequest(quoted("/v1/x"), "u"));
        ASSERT_TRUE(reply);
        EXPECT_NE(reply->find("[KOBU2314]"), std::string::npos) << *reply;
        const std::string log = test::readFile(daemon->logPath());
        EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
        EXPECT_EQ(log.find("user:"), std::string::npos) << log;
    }
}

TEST(CloudRequestWire, PlainHttpNeverGoesThroughAProxy) {
    test::HttpTestServer service;
    service.routes().Post("/v1/x", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"direct":true})", "application/json");
    });
    ASSERT_TRUE(service.start());
    HandAnsweredService proxy;  // would read the credential in clear
    test::TempDir storage;
    EnvOverrides env = cloudEnvironment(service.url("http", ""), storage);
    for (const char* variable : {"http_proxy", "ALL_PROXY", "all_proxy"}) {
        env[variable] = proxy.url("");
    }
    auto daemon = startDaemon(env);
    const auto reply = daemon->exchange(cloudRequest(quoted("/v1/x"), "p"), 15s);
    EXPECT_EQ(reply.value_or("<no reply>"),
              R"({"status":"ok","cookie":"p","httpStatus":200,"contentType":"application/json","response":{"direct":true}})");
    // A connection to the proxy would have been made before the reply, and a loopback
    // connection waits in the listener's queue from its connect on.
    EXPECT_FALSE(proxy.acceptConnection(0ms));
}

// A cookie of raw control characters is printed six times its size, so these replies
// cannot fit a frame although their messages do.
TEST(EveryReply, OneTooLargeForAFrameBecomesTheSizeErrorWhateverTheAction) {
    test::TempDir storage;
    auto daemon = startDaemon(cloudEnvironment("https://cloud.example.com", storage), {});
    const std::string cookie(3u * 1024u * 1024u, '\x01');
    const std::string tooLarge =
        R"({"status":"error","message":"[KOBU2300]: Reply to client exceeds the maximum message size"})";
    LoopbackSocket client = LoopbackSocket::connectRetrying(daemon->port());
    for (const std::string action : {R"("status")", R"("cloudRequest","path":"no slash")", R"("stop")"}) {
        SCOPED_TRACE(action);
        // Generous: under a sanitizer on a busy machine printing the reply alone takes seconds.
        EXPECT_EQ(ask(client, R"({"action":)" + action + R"(,"cookie":")" + cookie + "\"}", 90s), tooLarge);
    }
    // "stop" stops all the same.
    EXPECT_EQ(daemon->process().wait(30s), 0);
}

TEST(CloudRequestCredential, LoginFileProblemsAnswerAtOnce) {
    HandAnsweredService service;
    test::TempDir storage;
    const std::string loginFile = storage.file("config.json");
    const std::string missing =
        R"({"status":"error","cookie":"n","message":"[KOBU2143]: Please set ZEF_KOB_BEARER_TOKEN environment variable or use zeflogin"})";
    // No credential anywhere; the variable set but empty counts as not set. The idle end is
    // shortened, yet long enough for the client below to connect before it.
    EnvOverrides env = cloudEnvironment(service.url(""), storage, "");
    env.merge(test::shortTimeLimits(2000));
    auto daemon = startDaemon(env, {});
    LoopbackSocket client = LoopbackSocket::connectRetrying(daemon->port());
    EXPECT_EQ(ask(client, cloudRequest(quoted("/v1/x"), "n")), missing);

    ASSERT_EQ(::mkfifo(loginFile.c_str(), 0600), 0);
    EXPECT_EQ(ask(client, cloudRequest(quoted("/v1/x"), "n"), 3s),
              R"({"status":"error","cookie":"n","message":"[KOBU2146]: Configuration file not in json format: )" +
                  loginFile + "\"}");
    std::remove(loginFile.c_str());
    test::writeFile(loginFile, std::string(1024 * 1024 + 1, ' '));
    EXPECT_EQ(ask(client, cloudRequest(quoted("/v1/x"), "n"), 3s),
              R"({"status":"error","cookie":"n","message":"[KOBU2310]: Login storage file is larger than 1 MiB: )" +
                  loginFile + "\"}");
    EXPECT_EQ(cloudFigures(client), refusedUnsent(3));
    client.close();
    // With the pipe gone and nothing owed, the idle daemon ends by itself.
    EXPECT_EQ(daemon->process().wait(40s), 0);
}

// A request the service holds unanswered holds up nobody: later messages on its own
// connection and on others are answered meanwhile. However it ends, its reply (if its
// tool is still there to get one) comes once, it is counted once, nothing stays in
// flight, and the idle daemon ends when its last connection goes.
TEST(CloudRequestDeferred, HeldRequestHoldsUpNobodyAndEndsOnceWhateverEndsIt) {
    enum class Ending { ServiceAnswers, TransferLimitRunsOut, ToolGoesAway };
    struct Case {
        const char* name;
        Ending ending;
        std::optional<std::string> reply;
        double ok, errors, cancelled;
    };
    const Case cases[] = {
        {"the service answers", Ending::ServiceAnswers,
         R"({"status":"ok","cookie":"held","httpStatus":200,"contentType":"application/json","response":{"a":1}})",
         1, 0, 0},
        {"the transfer limit runs out", Ending::TransferLimitRunsOut,
         R"({"status":"error","cookie":"held","message":"[KOBU3007]: Failed to reach the cloud service: Request timed out","cause":{"curlCode":28,)",
         0, 1, 0},
        {"the tool goes away", Ending::ToolGoesAway, std::nullopt, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandAnsweredService service;
        test::TempDir storage;
        EnvOverrides env = cloudEnvironment(service.url(""), storage);
        // The idle end is shortened, yet long enough for the observer to connect first; it
        // keeps the daemon from its idle end until the test lets go.
        env.merge(test::shortTimeLimits(2000, c.ending == Ending::TransferLimitRunsOut ? 500 : 0));
        auto daemon = startDaemon(env, {});
        LoopbackSocket observer = LoopbackSocket::connectRetrying(daemon->port());
        LoopbackSocket tool = LoopbackSocket::connectRetrying(daemon->port());
        ASSERT_TRUE(tool.sendFrame(cloudRequest(quoted("/v1/slow"), "held")));
        ASSERT_TRUE(service.acceptConnection(10s));
        ASSERT_TRUE(service.readRequest(10s));
        if (c.ending != Ending::TransferLimitRunsOut) {  // held until the test ends it
            EXPECT_EQ(ask(tool, R"({"action":"checkCookie","cookie":"quick"})"), R"({"status":"ok","cookie":"quick"})");
            EXPECT_EQ(ask(observer, R"({"action":"checkCookie","cookie":"other"})"),
                      R"({"status":"ok","cookie":"other"})");
            EXPECT_EQ(cloudFigures(observer)["cloudRequestsInFlight"], 1);
            EXPECT_EQ(tool.unreadBytes(), 0u) << "the held request was answered before its service did";
        }
        if (c.ending == Ending::ServiceAnswers) {
            ASSERT_TRUE(
                service.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}"));
        } else if (c.ending == Ending::ToolGoesAway) {
            tool.closeWithReset();  // gone for good: not even a half-closed connection to answer
        }
        if (c.reply) {
            // A reply ending in a comma is the start of one: a failure's cause follows.
            const std::string reply = tool.readFrame(30s).value_or("<no reply>");
            EXPECT_TRUE(reply == *c.reply || (c.reply->ends_with(",") && reply.starts_with(*c.reply)))
                << reply << "\n" << logWithoutTrace(*daemon);
        }
        if (c.ending != Ending::ServiceAnswers) {
            // The transfer ends on the service's side without an answer ever being sent.
            EXPECT_TRUE(service.waitForClose(20s));
        }
        EXPECT_EQ(cloudFigures(observer), (Figures{{"cloudRequests", 1},
                                                   {"cloudOk", c.ok},
                                                   {"cloudErrors", c.errors},
                                                   {"cloudCancelled", c.cancelled},
                                                   {"bytesToService", 2},
                                                   {"cloudRequestsInFlight", 0}}));
        observer.close();
        tool.close();
        EXPECT_EQ(daemon->process().wait(40s), 0);
        // No reply was made for a connection that had gone.
        EXPECT_EQ(daemon->countLogLines("dropped: the connection has gone"), 0u);
    }
}

TEST(CloudRequestBounds, RequestsInFlightAreBoundedPerConnectionAndInAll) {
    HandAnsweredService service;
    test::TempDir storage;
    auto daemon = startDaemon(cloudEnvironment(service.url(""), storage));
    const std::string perConnection =
        R"x({"status":"error","cookie":"over","message":"[KOBU2317]: Too many cloud requests in flight on this connection (at most 64)"})x";
    const std::string inAll =
        R"x({"status":"error","cookie":"over","message":"[KOBU2318]: Too many cloud requests in flight (at most 1024)"})x";
    std::vector<LoopbackSocket> clients;
    for (int connection = 0; connection < 16; ++connection) {
        clients.push_back(LoopbackSocket::connectRetrying(daemon->port()));
        LoopbackSocket& client = clients.back();
        for (int i = 0; i < 64; ++i) {
            ASSERT_TRUE(client.sendFrame(cloudRequest(quoted("/v1/wait"), "in flight")));
        }
        // Answered at once, so every request before it on this connection is in flight.
        ASSERT_EQ(ask(client, cloudRequest(quoted("/v1/wait"), "over"), 5s), perConnection) << connection;
    }
    LoopbackSocket extra = LoopbackSocket::connectRetrying(daemon->port());
    EXPECT_EQ(ask(extra, cloudRequest(quoted("/v1/wait"), "over"), 5s), inAll);
}

}  // namespace
}  // namespace kobu
