// What the daemon carries between a tool and the service arrives as it was sent: the
// tool's body byte for byte, the service's answer as received, with how it was answered.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <mutex>

#include "CloudDaemonSupport.h"
#include "platform/Utf8.h"

namespace kobu {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace test::cloud;
using test::LoopbackSocket;

// A plain-HTTP service on 127.0.0.1 that keeps every body it receives; "/echo" answers
// with the body itself as JSON.
class FidelityTest : public ::testing::Test {
protected:
    // The routes are registered before the server starts, and the daemon starts last, so its cloud
    // URL points at a port that is already answering.
    void SetUp() override {
        auto& routes = server.routes();
        // Echoes the exact request bytes back as the answer, so any change made on either leg of
        // the trip shows up in the reply.
        routes.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            keep(req.body);
            res.set_content(req.body, "application/json");
        });
        routes.Post("/size", [this](const httplib::Request& req, httplib::Response& res) {
            keep(req.body);
            res.set_content(R"({"received":)" + std::to_string(req.body.size()) + "}", "application/json");
        });
        ASSERT_TRUE(server.start());
        // The service speaks plain HTTP here, so no authority file is needed.
        daemon = startDaemon(cloudEnvironment(server.url("http", ""), storage));
    }

    // httplib runs handlers on its own threads while the test thread reads `received`, so both
    // sides take the mutex.
    void keep(const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(body);
    }
    // Returns "<nothing>" when no body has arrived, so a missing request fails the comparison
    // instead of reading an empty vector.
    std::string lastReceived() {
        std::lock_guard<std::mutex> lock(mutex);
        return received.empty() ? "<nothing>" : received.back();
    }

    test::HttpTestServer server;
    test::TempDir storage;
    std::unique_ptr<test::DaemonProcess> daemon;
    std::mutex mutex;
    std::vector<std::string> received;
};

// Each body would change if the daemon parsed and rewrote it. 9007199254740993 is 2^53+1 and has
// no exact double. 12345678901234567890 exceeds int64. 1e999 overflows a double. -0 and 1.0 would
// normalise. The escaped and raw é differ in bytes. Duplicate keys, spacing, "\/" and the
// surrogate pair would all be rewritten.
TEST_F(FidelityTest, NumbersEscapesAndKeysTravelUnchangedBothWays) {
    const std::string bodies[] = {
        "9007199254740993",
        "12345678901234567890",
        "1e999",
        "-0",
        "1.0",
        R"("\u00e9")",
        "\"\xC3\xA9\"",
        R"({"a":1,"a":2})",
        R"({ "id" : 1234567890123456789 , "x" : [ 1 , 2.50 ] })",
        R"("\/\ud83d\ude00")",
    };
    // One connection carries every request, in order, with one reply read for each.
    LoopbackSocket client = LoopbackSocket::connectRetrying(daemon->port());
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        // The answer is placed verbatim after "response":, so the expected reply is the fixed head
        // plus the body's own bytes.
        EXPECT_EQ(ask(client, cloudRequest(quoted("/echo"), "f", body)),
                  R"({"status":"ok","cookie":"f","httpStatus":200,"contentType":"application/json","response":)" +
                      body + "}");
        // The service must have received the very bytes the tool sent.
        EXPECT_EQ(lastReceived(), body);
    }
}

// "BODY" comes before "body":3 and wins because the name is matched in any case. Its value keeps
// its inner space, which shows the daemon forwards the raw text. With no body member at all, "{}"
// is sent.
TEST_F(FidelityTest, TheBodyIsTheFirstMemberNamedBodyInAnyCase) {
    LoopbackSocket client = LoopbackSocket::connectRetrying(daemon->port());
    ask(client, R"({"BODY" : [1, 2] ,"action":"cloudRequest","path":"/size","body":3})");
    EXPECT_EQ(lastReceived(), "[1, 2]");
    ask(client, R"({"action":"cloudRequest","path":"/size"})");
    EXPECT_EQ(lastReceived(), "{}");
}

TEST_F(FidelityTest, LargeBodiesArriveWholeWithTheirLength) {
    LoopbackSocket client = LoopbackSocket::connectRetrying(daemon->port());
    // The sizes fall one byte either side of 8,000,000 and at 15 MiB. Each body is a JSON string
    // whose total length is exactly `size`. For example, 7999999 gives two quotes around 7999997
    // 'x'.
    for (const std::size_t size : {std::size_t{7999999}, std::size_t{8000001}, std::size_t{15u * 1024u * 1024u}}) {
        SCOPED_TRACE(size);
        const std::string body = "\"" + std::string(size - 2, 'x') + "\"";
        EXPECT_EQ(ask(client, cloudRequest(quoted("/size"), "big", body), 60s),
                  R"({"status":"ok","cookie":"big","httpStatus":200,"contentType":"application/json","response":{"received":)" +
                      std::to_string(size) + "}}");
        // EXPECT_TRUE is used instead of EXPECT_EQ so a failure does not print megabytes of body.
        EXPECT_TRUE(lastReceived() == body);
    }
}

TEST_F(FidelityTest, EveryAnswerIsPlacedAsReceivedWithItsStatus) {
    auto& routes = server.routes();
    // When `type` is empty, set_content is not called, so the answer has no body and no
    // Content-Type. The /empty reply therefore has no contentType member.
    const auto answer = [&routes](const std::string& path, int status, std::string body, std::string type) {
        routes.Post(path, [status, body, type](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            if (!type.empty()) {
                res.set_content(body, type);
            }
        });
    };
    // The id has more digits than a double holds exactly, so it stays intact only if the answer is
    // placed as received.
    answer("/created", 201, R"({"id":1234567890123456789})", "application/json");
    answer("/empty", 204, "", "");
    // For a JSON error answer, the reply's message is taken from the service's own "message"
    // member, and the answer is still placed under "response".
    answer("/missing", 404, R"({"message":"no such item","id":7})", "application/json; charset=utf-8");
    // A 500 answer that is not JSON gets the daemon's HTTP-code message and no response member.
    answer("/broken", 500, "boom", "text/plain");
    answer("/nul", 200, "abc\0def"s, "text/plain");
    // The bytes are not text, so they travel as Base64. FF FE 00 01 is four bytes, which encode to
    // the six characters "//4AAQ" plus "==" padding.
    answer("/binary", 200, "\xFF\xFE\x00\x01"s, "application/octet-stream");
    // The answer is 1000 levels deep, past the depth the daemon checks, so the tool gets KOBU2324
    // instead of the answer.
    answer("/deep", 200, std::string(1000, '[') + std::string(1000, ']'), "application/json");
    // The leading space and trailing newline of a JSON answer are kept in the reply.
    answer("/spaced", 200, " {\"a\" : 1}\n", "application/json");

    struct Case {
        const char* path;
        std::string reply;
    };
    const Case cases[] = {
        {"/created", R"({"status":"ok","cookie":"s","httpStatus":201,"contentType":"application/json","response":{"id":1234567890123456789}})"},
        {"/empty", R"({"status":"ok","cookie":"s","httpStatus":204,"response":""})"},
        {"/missing",
         R"({"status":"error","cookie":"s","message":"no such item","httpStatus":404,"contentType":"application/json; charset=utf-8","response":{"message":"no such item","id":7}})"},
        {"/broken",
         R"({"status":"error","cookie":"s","message":"[KOBU3007]: Failed to reach the cloud service: HTTP code: 500","httpStatus":500,"contentType":"text/plain"})"},
        {"/nul", R"({"status":"ok","cookie":"s","httpStatus":200,"contentType":"text/plain","response":"abc\u0000def"})"},
        {"/binary",
         R"({"status":"ok","cookie":"s","httpStatus":200,"contentType":"application/octet-stream","responseBase64":"//4AAQ=="})"},
        {"/deep",
         R"x({"status":"error","cookie":"s","message":"[KOBU2324]: The response of the cloud service is nested deeper than the daemon checks (1000 levels)"})x"},
        {"/spaced", "{\"status\":\"ok\",\"cookie\":\"s\",\"httpStatus\":200,\"contentType\":\"application/json\",\"response\": {\"a\" : 1}\n}"},
    };
    LoopbackSocket client = LoopbackSocket::connectRetrying(daemon->port());
    for (const auto& c : cases) {
        EXPECT_EQ(ask(client, cloudRequest(quoted(c.path), "s", "{}")), c.reply) << c.path;
    }
}

// Whatever the service sends, the tool gets a reply that a strict reader, cJSON with its
// default nesting limit among them, can read: the reply's own level counts.
TEST_F(FidelityTest, EveryReplyIsValidUtf8JsonThatCJsonReads) {
    // The reply's own object adds one level. A 999-level answer therefore makes a 1000-level
    // reply, the most that cJSON's default nesting limit of 1000 accepts, and `tooDeep` would make
    // 1001.
    const std::string deepest = std::string(999, '[') + std::string(999, ']');
    const std::string tooDeep = "[" + deepest + "]";
    auto& routes = server.routes();
    // Unlike the earlier test's helper, this one always sets content, so every answer here has a
    // Content-Type.
    const auto answer = [&routes](const std::string& path, int status, std::string body, std::string type) {
        routes.Post(path, [status, body, type](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, type);
        });
    };
    answer("/deepest", 200, deepest, "application/json");
    answer("/deepest-error", 500, deepest, "application/json");
    // An error answer too deep to place keeps its KOBU2321 message and status but loses its
    // "response" member. A too-deep 200 answer instead becomes the KOBU2324 error.
    answer("/too-deep-error", 500, tooDeep, "application/json");
    // The byte 0xff is not valid UTF-8, so the daemon must replace it in the contentType it
    // reports.
    answer("/charset-ff", 200, "{}", "application/json; charset=\xff");
    // C0 80 is an overlong encoding of NUL. Each of its two bytes is invalid, so each becomes its
    // own replacement character, which the expected reply shows as two U+FFFD.
    answer("/overlong-nul", 200, "{}", "text/plain; x=\xc0\x80");

    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        const char* path;
        std::string reply;
    };
    const Case cases[] = {
        {"/deepest", R"({"status":"ok","cookie":"u","httpStatus":200,"contentType":"application/json","response":)" +
                         deepest + "}"},
        {"/deepest-error",
         R"({"status":"error","cookie":"u","message":"[KOBU2321]: The cloud service answered with an error","httpStatus":500,"contentType":"application/json","response":)" +
             deepest + "}"},
        {"/too-deep-error",
         R"({"status":"error","cookie":"u","message":"[KOBU2321]: The cloud service answered with an error","httpStatus":500,"contentType":"application/json"})"},
        {"/charset-ff", R"({"status":"ok","cookie":"u","httpStatus":200,"contentType":"application/json; charset=)" +
                            replacement + R"(","response":{}})"},
        {"/overlong-nul", R"({"status":"ok","cookie":"u","httpStatus":200,"contentType":"text/plain; x=)" + replacement +
                              replacement + R"(","response":{}})"},
    };
    LoopbackSocket client = LoopbackSocket::connectRetrying(daemon->port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string reply = ask(client, cloudRequest(quoted(c.path), "u", "{}"));
        // Only the first 300 bytes are printed, because the deepest replies run past a thousand
        // characters.
        EXPECT_TRUE(reply == c.reply) << reply.substr(0, 300);
        EXPECT_TRUE(isValidUtf8(reply));
        const test::JsonPtr parsed(cJSON_Parse(reply.c_str()));
        // cJSON_Parse returns null when the text is not JSON or is nested past its default limit.
        EXPECT_NE(parsed, nullptr);
    }
}

// A service that answers with the credential it was sent, refusing one of them with 401;
// the login file is replaced between requests as a login tool does.
class CredentialOfThisMomentTest : public ::testing::Test {
protected:
    // Only /who is served. Its answer depends on the Authorization header that the daemon sent
    // with that request.
    void SetUp() override {
        server.routes().Post("/who", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string auth = req.get_header_value("Authorization");
            std::function<void()> hook;
            {
                std::lock_guard<std::mutex> lock(mutex);
                seen.push_back(auth);
                // std::exchange clears onRequest under the lock, so a hook serves just the next
                // request. It runs outside the lock, after the header has already been recorded.
                hook = std::exchange(onRequest, nullptr);
            }
            // The hook runs before the answer is written, so the login file changes while the
            // daemon is still waiting on this request.
            if (hook) {
                hook();
            }
            // Only this credential is refused, and the 401 carries the service's "message" member.
            if (auth == "Bearer refused") {
                res.status = 401;
                res.set_content(R"({"message":"expired"})", "application/json");
                return;
            }
            res.set_content(R"({"auth":")" + auth + "\"}", "application/json");
        });
        ASSERT_TRUE(server.start());
    }

    // As a login tool writes it: a new file put in the old one's place.
    void login(const std::string& token) {
        // The new file is written in full and then renamed over the old one, so the daemon never
        // reads a half-written login file.
        test::writeFile(storage.file("config.json.new"), R"({"token":")" + token + "\"}");
        // On POSIX, rename replaces an existing target in one step.
        ASSERT_EQ(std::rename(storage.file("config.json.new").c_str(), storage.file("config.json").c_str()), 0);
    }
    // Returns a copy taken under the lock, because the server thread may still be appending.
    std::vector<std::string> seenSoFar() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    static std::string answered(const std::string& token) {
        return R"({"status":"ok","cookie":"c","httpStatus":200,"contentType":"application/json","response":{"auth":"Bearer )" +
               token + "\"}}";
    }

    test::HttpTestServer server;
    test::TempDir storage;
    std::mutex mutex;
    std::vector<std::string> seen;
    std::function<void()> onRequest;
};

TEST_F(CredentialOfThisMomentTest, ReLoginLogoutAndA401AfterReLogin) {
    // The login file exists before the daemon starts. Passing std::nullopt as the token leaves the
    // environment without a credential, so the file is the only source.
    login("first");
    auto daemon = startDaemon(cloudEnvironment(server.url("http", ""), storage, std::nullopt));
    LoopbackSocket client = LoopbackSocket::connectRetrying(daemon->port());
    const std::string who = cloudRequest(quoted("/who"), "c", "{}");
    EXPECT_EQ(ask(client, who), answered("first"));
    login("second");
    // The second request carries the new token, so the daemon reads the file again for each
    // request and does not keep the first one.
    EXPECT_EQ(ask(client, who), answered("second"));

    // Logged out: the old credential is never sent again.
    ASSERT_EQ(std::remove(storage.file("config.json").c_str()), 0);
    EXPECT_EQ(ask(client, who),
              R"({"status":"error","cookie":"c","message":"[KOBU2143]: Please set ZEF_KOB_BEARER_TOKEN environment variable or use zeflogin"})");
    // Still two requests: with no credential, the daemon answered the tool without contacting the
    // service.
    EXPECT_EQ(seenSoFar().size(), 2u);

    // The service refuses a credential the user replaces while the request is on its way:
    // the request goes once more with the new one.
    login("refused");
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The refused request triggers this hook, which swaps in "third" before the 401 is sent.
        // The daemon then finds a different credential and sends the request once more.
        onRequest = [this] { login("third"); };
    }
    EXPECT_EQ(ask(client, who), answered("third"));
    // Refused again with nothing new to send: the tool gets the service's 401.
    login("refused");
    // The file still holds "refused", so there is nothing new to retry with, and the service's 401
    // reaches the tool with its own message.
    EXPECT_EQ(ask(client, who),
              R"({"status":"error","cookie":"c","message":"expired","httpStatus":401,"contentType":"application/json","response":{"message":"expired"}})");
    // This list shows exactly one retry, the one for "third", and no request during the logged-out
    // step.
    EXPECT_EQ(seenSoFar(), (std::vector<std::string>{"Bearer first", "Bearer second", "Bearer refused", "Bearer third",
                                                     "Bearer refused"}));
}

TEST_F(CredentialOfThisMomentTest, ACredentialThatCannotBeUsedIsAnErrorNeverAFallbackOrACut) {
    struct Case {
        const char* name;
        std::optional<std::string> environment;
        std::string fileToken;  // as written in the file's JSON
        std::string message;
    };
    const Case cases[] = {
        {"setting over its bound", std::string(65537, 'e'), "usable",
         "[KOBU2323]: The setting ZEF_KOB_BEARER_TOKEN is longer than 65536 bytes and cannot be used"},
        {"NUL in the file's token", std::nullopt, R"(ab\u0000cd)",
         "[KOBU2319]: The bearer credential holds a control character and cannot be sent"},
        {"line break in the setting", std::string("ab\ncd"), "usable",
         "[KOBU2319]: The bearer credential holds a control character and cannot be sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The login file is rewritten for each case, so a case never inherits the previous case's
        // token.
        login(c.fileToken);
        auto daemon = startDaemon(cloudEnvironment(server.url("http", ""), storage, c.environment));
        const std::string reply = daemon->exchange(cloudRequest(quoted("/who"), "c", "{}")).value_or("<no reply>");
        EXPECT_EQ(reply, R"({"status":"error","cookie":"c","message":")" + c.message + "\"}");
    }
    // Each unusable credential was refused inside the daemon, and none reached the service.
    EXPECT_TRUE(seenSoFar().empty());
}

}  // namespace
}  // namespace kobu
