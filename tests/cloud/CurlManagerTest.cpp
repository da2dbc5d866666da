/*
 * Tests CurlManager end to end against local servers: either a HandAnsweredService whose socket
 * the test reads and answers by hand, or an HttpTestServer whose httplib routes answer on their
 * own. Each test queues work with addRequest and receives replies through an OutcomeCollector
 * callback, waiting with a time limit rather than blocking. The tests check the bytes sent on the
 * wire and which of the three callback strings carries each kind of reply or failure. They also
 * cover time limits, certificate checks, concurrent submitters, submitting from inside a callback,
 * destruction with transfers in flight, and what the log records.
 */
#include "http/CurlManager.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <latch>
#include <sstream>

#include "CloudTestSupport.h"
#include "logging/Logger.h"
#include "platform/Time.h"
#include "support/TestSupport.h"

namespace kobu {
namespace {

using namespace std::chrono_literals;
using test::HandAnsweredService;
using test::HttpTestServer;
using test::Outcome;
using test::OutcomeCollector;

// Shared prefix of every expected failure text; each test appends the reason, e.g. "HTTP code:
// 404" or "Request timed out".
const std::string contactFailure = "[KOBU3007]: Failed to reach the cloud service: ";

// Splits on CRLF and keeps whatever follows the last separator, so "a\r\nb" gives {"a","b"}, ""
// gives {""} and a text ending in CRLF gives a trailing empty line.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    lines.push_back(text.substr(start));
    return lines;
}

// A captured request cut into its request line, its header lines and the bytes after the blank
// line.
struct WireRequest {
    std::string requestLine;
    std::vector<std::string> headers;  // in wire order, without the ones libcurl adds itself
    std::string body;
};

// Expects raw to hold a complete head ending in CRLFCRLF, as readRequest returns it; the first
// line is taken as the request line.
WireRequest parseWireRequest(const std::string& raw) {
    const auto headEnd = raw.find("\r\n\r\n");
    WireRequest request;
    request.body = raw.substr(headEnd + 4);
    const auto lines = splitLines(raw.substr(0, headEnd));
    request.requestLine = lines.front();
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // rfind(prefix, 0) == 0 is a starts-with test; Host and Content-Length are dropped because
        // their values depend on port and body, and Content-Length is checked separately by
        // contentLengthIs.
        if (lines[i].rfind("Host:", 0) != 0 && lines[i].rfind("Content-Length:", 0) != 0) {
            request.headers.push_back(lines[i]);
        }
    }
    return request;
}

bool contentLengthIs(const std::string& raw, std::size_t length) {
    // Matching with CRLF on both sides means a length of 4 cannot match a header saying 42, and
    // the text cannot match inside the request line.
    return raw.find("\r\nContent-Length: " + std::to_string(length) + "\r\n") != std::string::npos;
}

// JEM puts the text verbatim into a {"message": ...} object; an empty text gives an empty string
// value.
TEST(CurlManagerTest, JemWrapsTheTextUnchanged) {
    EXPECT_EQ(JEM("[KOBU3003]: Failed to create HTTP request handle"),
              R"({"message": "[KOBU3003]: Failed to create HTTP request handle"})");
    EXPECT_EQ(JEM(""), R"({"message": ""})");
}

// The headers a request carries, in order, as they reach the server's socket.
TEST(CurlManagerTest, SendsItsHeadersInOrderWithTheirValues) {
    struct Case {
        std::string name;
        std::string token;
        std::string body;
        std::string region;  // empty: no region header expected
    };
    // Only this token carries an audience claim, and the expected region header repeats that
    // claim's value.
    const std::string regionToken = test::makeToken(R"({"sub":"u1","aud":"eu-1"})");
    const Case cases[] = {
        {"empty token, empty body", "", "", ""},
        {"token without audience", test::makeToken(R"({"sub":"u1"})"), R"({"a":1})", ""},
        {"token with audience", regionToken, R"({"list":[1,2,3],"text":"x y"})", "eu-1"},
    };
    // One manager serves all cases in turn, while each case gets a fresh server.
    CurlManager manager;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandAnsweredService server;
        ASSERT_TRUE(server.listening());
        OutcomeCollector collector;
        // Both bounds use the same ticks-times-100 scale as the Request-id value, so a correct id
        // lies between them.
        const std::int64_t before = platform::systemTimeTicks() * 100;
        // The client id is 7, and &c goes in as userData so the test can check that the callback
        // hands back the same pointer.
        manager.addRequest(server.url("/v1/items"), c.token, 7, c.body, collector.callback(), &c);
        ASSERT_TRUE(server.acceptConnection(5s));
        const auto raw = server.readRequest(5s);
        const std::int64_t after = platform::systemTimeTicks() * 100;
        ASSERT_TRUE(raw.has_value());
        // The reply is sent only after the request has been read, so the captured bytes are
        // complete; Connection: close ends the exchange.
        ASSERT_TRUE(server.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone"));

        const WireRequest request = parseWireRequest(*raw);
        EXPECT_EQ(request.requestLine, "POST /v1/items HTTP/1.1");
        EXPECT_TRUE(contentLengthIs(*raw, c.body.size())) << *raw;
        EXPECT_EQ(request.body, c.body);

        std::vector<std::string> expected = {"Content-Type: application/json", "Accept: application/json"};
        // Asserted before indexing headers[2]. The third transport header is taken to be the
        // Request-id, and its value changes every time, so it is copied into the expected list and
        // checked on its own below.
        ASSERT_GE(request.headers.size(), 3u) << *raw;
        const std::string& requestId = request.headers[2];
        expected.push_back(requestId);
        if (!c.region.empty()) {
            expected.push_back("x-customer-region: " + c.region);
        }
        // The Authorization line is expected even for an empty token, where it reads
        // "Authorization: Bearer ".
        expected.push_back("Authorization: Bearer " + c.token);
        EXPECT_EQ(request.headers, expected) << *raw;

        const std::string idPrefix = "Request-id: ";
        ASSERT_EQ(requestId.rfind(idPrefix, 0), 0u) << requestId;
        const std::string id = requestId.substr(idPrefix.size());
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
        // The scale of 100 makes the last two digits zero: ticks 123456 give the id 12345600.
        EXPECT_EQ(id.substr(id.size() - 2), "00");
        EXPECT_GE(std::stoll(id), before);
        EXPECT_LE(std::stoll(id), after);

        // The callback can only fire once the reply has been sent, so the wait comes after send.
        ASSERT_TRUE(collector.waitForCount(1, 10s));
        const Outcome outcome = collector.outcomes().front();
        EXPECT_EQ(outcome.response, "done");
        EXPECT_EQ(outcome.userData, &c);
    }
}

struct ReplyCase {
    std::string name;
    std::string path;
    std::string response;
    std::string responseError;
};

// One server serves every kind of reply; each case checks which argument carries what.
TEST(CurlManagerTest, EachReplyReachesTheRightArgument) {
    HttpTestServer server;
    auto& routes = server.routes();
    routes.Post("/ok-empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    routes.Post("/ok-text", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("plain reply", "text/plain");
    });
    routes.Post("/ok-json", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(R"({"echo":)" + req.body + "}", "application/json");
    });
    routes.Post("/missing-json", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        // A JSON content type that carries a charset parameter still counts as JSON, so the case
        // below expects this body verbatim in responseError.
        res.set_content(R"({"message":"no such item"})", "application/json; charset=utf-8");
    });
    routes.Post("/missing-text", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("not here", "text/plain");
    });
    routes.Post("/server-error", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    ASSERT_TRUE(server.start());

    // A 200 reply's body goes to response; a 404 with a JSON body passes that body to
    // responseError as is. Non-JSON or empty error replies instead get the JEM-wrapped contact
    // failure with their HTTP code. In every case the transfer itself completed, so curlError
    // stays empty.
    const ReplyCase cases[] = {
        {"200 with empty body", "/ok-empty", "", ""},
        {"200 as plain text", "/ok-text", "plain reply", ""},
        {"200 as JSON", "/ok-json", R"({"echo":{"q":1}})", ""},
        {"404 as JSON with charset", "/missing-json", "", R"({"message":"no such item"})"},
        {"404 as plain text", "/missing-text", "", JEM(contactFailure + "HTTP code: 404")},
        {"500 without body", "/server-error", "", JEM(contactFailure + "HTTP code: 500")},
    };
    CurlManager manager;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutcomeCollector collector;
        // A client id of -1 is passed here, as in most tests that don't check the Request-id.
        manager.addRequest(server.url("http", c.path), "token", -1, R"({"q":1})", collector.callback(), &c);
        ASSERT_TRUE(collector.waitForCount(1, 10s));
        const Outcome outcome = collector.outcomes().front();
        EXPECT_EQ(outcome.response, c.response);
        EXPECT_EQ(outcome.responseError, c.responseError);
        EXPECT_EQ(outcome.curlError, "");
        EXPECT_EQ(outcome.userData, &c);
        // The callback runs on a thread other than the test's own.
        EXPECT_NE(outcome.thread, std::this_thread::get_id());
    }
}

TEST(CurlManagerTest, RefusedConnection) {
    // The test relies on nothing listening on this loopback port, so the connection is refused.
    const std::uint16_t closedPort = test::freeLoopbackPort();
    CurlManager manager;
    OutcomeCollector collector;
    manager.addRequest("http://127.0.0.1:" + std::to_string(closedPort) + "/", "", -1, "{}", collector.callback(),
                       nullptr);
    ASSERT_TRUE(collector.waitForCount(1, 10s));
    const Outcome outcome = collector.outcomes().front();
    EXPECT_EQ(outcome.response, "");
    EXPECT_EQ(outcome.responseError, "");
    // A failed connection is reported only through curlError; the other two strings stay empty.
    EXPECT_EQ(outcome.curlError, JEM(contactFailure + "Could not connect to server"));
}

// The transfer limit (shortened by the test-only setting): the server took the whole
// request and holds the connection open, and the transfer ends on the client's side.
TEST(CurlManagerTest, ServerThatNeverAnswersTimesOutAtTheTransferLimit) {
    // Shortens the transfer limit to 300 ms while limits is alive, so the test ends quickly.
    const test::ScopedTimeLimits limits({.transferLimit = 300ms});
    HandAnsweredService server;
    ASSERT_TRUE(server.listening());
    CurlManager manager;
    OutcomeCollector collector;
    manager.addRequest(server.url("/"), "", -1, "{}", collector.callback(), nullptr);
    ASSERT_TRUE(server.acceptConnection(5s));
    // The whole request has been read, but no reply is ever sent.
    ASSERT_TRUE(server.readRequest(5s));
    ASSERT_TRUE(collector.waitForCount(1, 20s));
    EXPECT_EQ(collector.outcomes().front().curlError, JEM(contactFailure + "Request timed out"));
    // Confirms the client side closed the connection once the time limit passed.
    EXPECT_TRUE(server.waitForClose(20s));
}

TEST(CurlManagerTest, UntrustedCertificateFailsVerification) {
    test::TempDir directory;
    std::string certPath;
    std::string keyPath;
    ASSERT_TRUE(test::makeSelfSignedCertificate(directory.path(), certPath, keyPath));
    // The server's certificate is self-signed, so the client's verification fails during the
    // handshake.
    HttpTestServer server(std::make_unique<httplib::SSLServer>(certPath.c_str(), keyPath.c_str()));
    std::atomic<int> served{0};
    server.routes().Post("/", [&](const httplib::Request&, httplib::Response& res) {
        ++served;
        res.set_content("{}", "application/json");
    });
    ASSERT_TRUE(server.start());

    CurlManager manager;
    OutcomeCollector collector;
    manager.addRequest(server.url("https", "/"), "secret", -1, "{}", collector.callback(), nullptr);
    ASSERT_TRUE(collector.waitForCount(1, 10s));
    const Outcome outcome = collector.outcomes().front();
    EXPECT_EQ(outcome.curlError,
              JEM(contactFailure + "Error code: " + std::to_string(CURLE_PEER_FAILED_VERIFICATION)));
    EXPECT_EQ(outcome.response, "");
    // No route ran, so the request and its "secret" token were never delivered.
    EXPECT_EQ(served.load(), 0);
}

TEST(CurlManagerTest, ManyThreadsSubmitAtOnceAndEachRequestIsAnsweredOnce) {
    constexpr int threadCount = 4;
    constexpr int perThread = 25;
    constexpr int total = threadCount * perThread;
    HttpTestServer server;
    // One request per connection, so a pooled server thread is never kept waiting on an
    // idle keep-alive connection.
    server.routes().set_keep_alive_max_count(1);
    server.routes().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.body, "application/json");
    });
    ASSERT_TRUE(server.start());

    // slots is used only for its element addresses: &slots[i] is the userData, and subtracting
    // slots.data() turns it back into i.
    std::array<int, total> slots{};
    std::array<std::atomic<int>, total> calls{};
    std::array<std::string, total> replies;
    std::atomic<int> finished{0};
    auto callback = [&](const std::string& response, const std::string& responseError, const std::string& curlError,
                        const void* userData) {
        const auto index = static_cast<const int*>(userData) - slots.data();
        // Joining all three strings records whichever one was filled in; on success this is the
        // echoed body.
        replies[index] = response + responseError + curlError;
        ++calls[index];
        ++finished;
    };
    {
        CurlManager manager;
        // The latch releases all four submitters together, so their addRequest calls overlap.
        std::latch allReady(threadCount);
        std::vector<std::thread> submitters;
        for (int t = 0; t < threadCount; ++t) {
            submitters.emplace_back([&, t] {
                allReady.arrive_and_wait();
                for (int i = t * perThread; i < (t + 1) * perThread; ++i) {
                    // Each request gets a distinct body {"n":i}, which /echo returns, letting
                    // replies[i] prove the answer reached the matching userData.
                    manager.addRequest(server.url("http", "/echo"), "token", i, "{\"n\":" + std::to_string(i) + "}",
                                       callback, &slots[i]);
                }
            });
        }
        for (auto& submitter : submitters) {
            submitter.join();
        }
        // The wait stays inside the block, so the manager is destroyed only after all 100
        // callbacks have run.
        ASSERT_TRUE(test::waitFor([&] { return finished.load() >= total; }, 30s)) << finished.load();
    }
    // The transport is gone, so no late or second call can still arrive.
    for (int i = 0; i < total; ++i) {
        // Every request must have been answered exactly once.
        EXPECT_EQ(calls[i].load(), 1) << "request " << i;
        EXPECT_EQ(replies[i], "{\"n\":" + std::to_string(i) + "}") << "request " << i;
    }
}

TEST(CurlManagerTest, CallbackMaySubmitTheNextRequest) {
    HttpTestServer server;
    server.routes().Post("/first", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("one", "text/plain");
    });
    server.routes().Post("/second", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("two", "text/plain");
    });
    ASSERT_TRUE(server.start());

    CurlManager manager;
    OutcomeCollector second;
    std::atomic<bool> firstCalled{false};
    std::thread::id firstThread;
    manager.addRequest(server.url("http", "/first"), "", -1, "{}",
                       [&](const std::string& response, const std::string&, const std::string&, const void*) {
                           EXPECT_EQ(response, "one");
                           firstThread = std::this_thread::get_id();
                           firstCalled = true;
                           // Submits from inside the first callback, so the manager must accept
                           // addRequest from its own callback thread.
                           manager.addRequest(server.url("http", "/second"), "", -1, "{}", second.callback(), nullptr);
                       },
                       nullptr);
    ASSERT_TRUE(second.waitForCount(1, 10s));
    ASSERT_TRUE(firstCalled.load());
    const Outcome outcome = second.outcomes().front();
    EXPECT_EQ(outcome.response, "two");
    // Both callbacks ran on the same thread.
    EXPECT_EQ(outcome.thread, firstThread);
}

// The transfers' limit is set far beyond the test's wait: a destruction that waited for
// them to end could not return in time.
TEST(CurlManagerTest, DestructionWithTransfersInFlightReturnsWithoutTheirCallbacks) {
    const test::ScopedTimeLimits limits({.transferLimit = std::chrono::hours(1)});
    HandAnsweredService server;
    ASSERT_TRUE(server.listening());
    // The counter is shared through a shared_ptr owned by every callback copy, so a callback
    // running late would still update live memory.
    auto callbacks = std::make_shared<std::atomic<int>>(0);
    auto callback = [callbacks](const std::string&, const std::string&, const std::string&, const void*) {
        ++*callbacks;
    };

    // Held in a shared_ptr so it can be moved into the lambda and destroyed inside the timed call.
    auto manager = std::make_shared<CurlManager>();
    manager->addRequest(server.url("/in-flight"), "token", -1, "{}", callback, nullptr);
    ASSERT_TRUE(server.acceptConnection(5s));
    ASSERT_TRUE(server.readRequest(5s).has_value());
    // More requests right before destruction: still queued or just attached.
    for (int i = 0; i < 10; ++i) {
        manager->addRequest(server.url("/queued"), "token", -1, "{}", callback, nullptr);
    }
    // The destructor must return within 30 s even though the transfer limit is an hour.
    EXPECT_TRUE(test::returnsWithin([manager = std::move(manager)]() mutable { manager.reset(); }, 30s));
    // Neither the in-flight request nor the queued ones may reach their callback.
    EXPECT_EQ(callbacks->load(), 0);
}

TEST(CurlManagerTest, LogNamesTheRequestButNeverTheCredential) {
    test::TempDir directory;
    const std::string logPath = directory.file("cloud.log");
    HttpTestServer server;
    server.routes().Post("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("gone", "text/plain");
    });
    ASSERT_TRUE(server.start());
    // The token carries an audience and a secret-looking claim; below, no log line may contain the
    // token or the word Bearer.
    const std::string token = test::makeToken(R"({"aud":"eu-1","secret":"do-not-log"})");

    ASSERT_TRUE(openLogFile(logPath));
    // Trace level makes the debug lines visible; the level is set back to error after the log is
    // closed.
    ASSERT_TRUE(setLogLevel("trace"));
    {
        CurlManager manager;
        OutcomeCollector collector;
        // Client id 42 is expected as the client_id field of the Request-id log line.
        manager.addRequest(server.url("http", "/missing"), token, 42, "{}", collector.callback(), nullptr);
        ASSERT_TRUE(collector.waitForCount(1, 10s));
    }
    closeLogFile();
    setLogLevel("error");

    bool requestIdLogged = false;
    bool replyLogged = false;
    for (const auto& line : test::readLines(logPath)) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
        // Every log line must parse as a JSON object with string fields level, client_id and
        // message.
        cJSON* json = cJSON_Parse(line.c_str());
        ASSERT_NE(json, nullptr) << line;
        const std::string level = cJSON_GetObjectItemCaseSensitive(json, "level")->valuestring;
        const std::string clientId = cJSON_GetObjectItemCaseSensitive(json, "client_id")->valuestring;
        const std::string message = cJSON_GetObjectItemCaseSensitive(json, "message")->valuestring;
        cJSON_Delete(json);
        if (level == "debug" && message.rfind("Request-id: ", 0) == 0) {
            requestIdLogged = true;
            EXPECT_EQ(clientId, "42");
        }
        // A 404 plain-text reply is logged at debug with its content type and a body section
        // holding "gone".
        if (level == "debug" && message.rfind(contactFailure + "HTTP code: 404 content type: text/plain", 0) == 0) {
            replyLogged = true;
            EXPECT_NE(message.find("body: gone "), std::string::npos) << message;
        }
    }
    EXPECT_TRUE(requestIdLogged);
    EXPECT_TRUE(replyLogged);
}

}  // namespace
}  // namespace kobu
