#include "server/ProxyManager.h"
#include "server/CloudRequest.h"
#include "util/Json.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "CloudTestSupport.h"
#include "support/TestSupport.h"

namespace kobu {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::Outcome;
using test::OutcomeCollector;
using test::ScopedEnv;
using test::TempDir;

// The replies the manager posts, in the order they come; from any thread.
class ReplyCollector {
public:
    ReplyPoster poster() {
        return [this](std::string reply, BudgetHold, ReplyTicket) {
            std::lock_guard<std::mutex> lock(mutex_);
            replies_.push_back(std::move(reply));
        };
    }
    std::vector<std::string> replies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return replies_;
    }
    bool waitForCount(std::size_t count) {
        return test::waitFor([&] { return replies().size() >= count; }, 10s);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> replies_;
};

// One "cloudRequest" to `path` with `body`, as the message handler hands it over.
void ask(ProxyManager& manager, const std::string& path, const std::string& body) {
    CloudCall call;
    const std::string message = R"({"action":"cloudRequest","path":")" + path + R"(","body":)" + body + "}";
    readCloudCall(call, message, true, nullptr);
    call.message = message;  // the body is carried as a span of the message's own text
    manager.cloudRequest(std::move(call), 5, ReplyTicket());
}

// The reply to one request, once it has come.
std::string askAndWait(ProxyManager& manager, ReplyCollector& collector, const std::string& body) {
    const std::size_t before = collector.replies().size();
    ask(manager, "/v1/check", body);
    EXPECT_TRUE(collector.waitForCount(before + 1));
    const auto replies = collector.replies();
    return replies.size() > before ? replies[before] : std::string();
}

// A member of a reply: its text for a string, else its JSON; nullopt when absent.
std::optional<std::string> memberOf(const std::string& reply, const char* name) {
    const JsonPtr json(cJSON_Parse(reply.c_str()));
    const cJSON* member = cJSON_GetObjectItemCaseSensitive(json.get(), name);
    if (member == nullptr) {
        return std::nullopt;
    }
    if (cJSON_IsString(member)) {
        return std::string(member->valuestring);
    }
    return printJsonUnformatted(member);
}

// A service that accepts only the expected bearer credential.
class ProxyManagerServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.routes().Post("/v1/check", [this](const httplib::Request& req, httplib::Response& res) {
            if (req.get_header_value("Authorization") != "Bearer " + expectedToken) {
                res.status = 401;
                res.set_content(R"({"message":"bad credential"})", "application/json");
                return;
            }
            res.set_content(R"({"ok":true,"body":)" + req.body + "}", "application/json");
        });
        ASSERT_TRUE(server.start());
        serviceUrl.emplace("ZEF_KOB_DAEMON_CLOUD_URL", server.url("http", ""));
    }

    const std::string expectedToken = test::makeToken(R"({"sub":"user","aud":"eu-1"})");
    TempDir storage;
    ScopedEnv storagePath{"ZEF_LOGIN_STORAGE_PATH", storage.path()};
    ScopedEnv profile{"USERPROFILE", std::nullopt};
    HttpTestServer server;
    std::optional<ScopedEnv> serviceUrl;
    ReplyCollector collector;
};

TEST_F(ProxyManagerServiceTest, SendsTheStoredCredentialOnceTheLoginFileAppears) {
    ProxyManager manager(collector.poster());
    EXPECT_EQ(manager.settings().url, server.url("http", ""));

    const std::string before = askAndWait(manager, collector, R"({"n":1})");
    EXPECT_EQ(memberOf(before, "status"), "error") << before;
    EXPECT_EQ(memberOf(before, "message"), test::credentialMissingText) << before;
    EXPECT_EQ(memberOf(before, "httpStatus"), std::nullopt) << before;  // nothing was sent

    test::writeFile(storage.file("config.json"), R"({"token":")" + expectedToken + R"("})");
    const std::string after = askAndWait(manager, collector, R"({"n":2})");
    EXPECT_EQ(memberOf(after, "status"), "ok") << after;
    EXPECT_EQ(memberOf(after, "response"), R"({"ok":true,"body":{"n":2}})") << after;

    // A replaced credential is the one the next request carries.
    test::writeFile(storage.file("config.json"), R"({"token":"replaced"})");
    const std::string replaced = askAndWait(manager, collector, R"({"n":3})");
    EXPECT_EQ(memberOf(replaced, "httpStatus"), "401") << replaced;
    EXPECT_EQ(memberOf(replaced, "message"), "bad credential") << replaced;
}

TEST_F(ProxyManagerServiceTest, WrongCredentialGetsTheServiceError) {
    test::writeFile(storage.file("config.json"), R"({"token":"not-the-right-one"})");
    ProxyManager manager(collector.poster());
    const std::string reply = askAndWait(manager, collector, "{}");
    EXPECT_EQ(memberOf(reply, "status"), "error") << reply;
    EXPECT_EQ(memberOf(reply, "httpStatus"), "401") << reply;
    EXPECT_EQ(memberOf(reply, "response"), R"({"message":"bad credential"})") << reply;
}

TEST(ProxyManagerTest, CredentialFailuresAreRepliedAtOnceAsValidJson) {
    TempDir root;
    // Quotes and backslashes in the path must survive as JSON text.
    const std::string awkwardDir = root.path() + "/quo\"te\\back";
    std::filesystem::create_directory(awkwardDir);
    test::writeFile(awkwardDir + "/config.json", "{}");
    ScopedEnv profile("USERPROFILE", std::nullopt);
    ScopedEnv serviceUrl("ZEF_KOB_DAEMON_CLOUD_URL", "http://127.0.0.1:9");

    struct Case {
        std::string storagePath;
        std::string message;
    };
    const Case cases[] = {
        {root.path() + "/empty", test::credentialMissingText},
        {awkwardDir, "[KOBU2147]: Token is missing in file: " + awkwardDir + "/config.json"},
    };
    for (const auto& c : cases) {
        ScopedEnv storagePath("ZEF_LOGIN_STORAGE_PATH", c.storagePath);
        ReplyCollector collector;
        ProxyManager manager(collector.poster());
        ask(manager, "/v1/check", "{}");
        // Nothing is sent, so the reply comes before cloudRequest returns.
        const auto replies = collector.replies();
        ASSERT_EQ(replies.size(), 1u) << c.storagePath;
        EXPECT_EQ(memberOf(replies[0], "status"), "error") << replies[0];
        EXPECT_EQ(memberOf(replies[0], "message"), c.message) << replies[0];
        EXPECT_EQ(manager.activeClientsCount(), 0);
    }
}

TEST(ProxyManagerTest, CountsCloudRequestsInFlight) {
    test::HandAnsweredService service;  // accepts and stays silent until destroyed
    ScopedEnv serviceUrl("ZEF_KOB_DAEMON_CLOUD_URL", service.url(""));
    ScopedEnv token("ZEF_KOB_BEARER_TOKEN", "t");
    std::mutex mutex;
    std::vector<std::string> replies;
    std::vector<std::size_t> heldForReplies;
    ProxyManager manager([&](std::string reply, BudgetHold hold, ReplyTicket) {
        std::lock_guard<std::mutex> lock(mutex);
        replies.push_back(std::move(reply));
        heldForReplies.push_back(hold.bytes());
    });
    EXPECT_EQ(manager.activeClientsCount(), 0);
    for (const auto& [path, cookie] : {std::pair{"/v1/a", "1"}, std::pair{"/v1/b", "2"}}) {
        CloudCall call;
        call.path = path;
        call.cookie = cookie;
        manager.cloudRequest(std::move(call), 1, ReplyTicket());
    }
    EXPECT_EQ(manager.activeClientsCount(), 2);
    ASSERT_TRUE(service.acceptConnection(5s));
    ASSERT_TRUE(service.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"));
    EXPECT_TRUE(test::waitFor([&] { return manager.activeClientsCount() == 1; }, 5s));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_NE(replies[0].find(R"("status":"ok")"), std::string::npos) << replies[0];
    // The reply carrying the answer stays counted against the budget until it is written.
    EXPECT_EQ(heldForReplies[0], replies[0].size());
}

// Each reply is counted by what the manager made it, whatever its text or the service's
// answer inside it looks like.
TEST(ProxyManagerTest, CountsEachReplyByItsKind) {
    HttpTestServer server;
    server.routes().Post("/v1/ok", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"a":1})", "application/json");
    });
    server.routes().Post("/v1/ok-reading-like-an-error", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"status":"error","message":"no"})", "application/json");
    });
    server.routes().Post("/v1/error-reading-like-ok", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content(R"({"status":"ok"})", "application/json");
    });
    server.routes().Post("/v1/error-with-the-busy-text", [](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        res.set_content(R"({"message":")" + cloudBusyText() + R"("})", "application/json");
    });
    ASSERT_TRUE(server.start());
    ScopedEnv serviceUrl("ZEF_KOB_DAEMON_CLOUD_URL", server.url("http", ""));
    ScopedEnv token("ZEF_KOB_BEARER_TOKEN", "t");
    ReplyCollector collector;
    ProxyManager manager(collector.poster());
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        std::string status;   // the reply's
        std::string message;  // the reply's, or "" when it has none
        std::uint64_t ok, errors, busy;
    };
    const Case cases[] = {
        {"ok", "/v1/ok", "{}", "ok", "", 1, 0, 0},
        {"ok whose answer reads like an error", "/v1/ok-reading-like-an-error", "{}", "ok", "", 1, 0, 0},
        {"error whose answer reads like ok", "/v1/error-reading-like-ok", "{}", "error",
         "[KOBU2321]: The cloud service answered with an error", 0, 1, 0},
        {"error whose message is the busy text", "/v1/error-with-the-busy-text", "{}", "error", cloudBusyText(), 0, 1,
         0},
        {"refused before sending", "../up", "{}", "error",
         "[KOBU2316]: Invalid path in cloudRequest JSON message received from client: it must start with a single /",
         0, 1, 0},
        {"body past the memory for requests in flight", "/v1/ok",
         "\"" + std::string(ProxyManager::cloudMemoryBudget, 'b') + "\"", "error", cloudBusyText(), 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CloudCounters before = manager.counters();
        const std::size_t repliesBefore = collector.replies().size();
        ask(manager, c.path, c.body);
        ASSERT_TRUE(collector.waitForCount(repliesBefore + 1));
        const std::string reply = collector.replies()[repliesBefore];
        EXPECT_EQ(memberOf(reply, "status"), c.status) << reply;
        EXPECT_EQ(memberOf(reply, "message").value_or(""), c.message) << reply;
        const CloudCounters after = manager.counters();
        EXPECT_EQ(after.ok - before.ok, c.ok);
        EXPECT_EQ(after.errors - before.errors, c.errors);
        EXPECT_EQ(after.busy - before.busy, c.busy);
    }
}

TEST(ProxyManagerTest, ServiceUrlsThatMayCarryTheCredential) {
    const std::pair<std::string, bool> cases[] = {
        {"https://cloud.example.com", true},
        {"https://cloud.example.com:8443/api", true},
        {"http://127.0.0.1:8080", true},
        {"http://localhost", true},
        {"http://[::1]:9000", true},
        {"http://cloud.example.com", false},
        {"http://127.0.0.2", false},
        {"ftp://cloud.example.com", false},
        {"https://user:secret@cloud.example.com", false},
        {"https://cloud.example.com?x=1", false},
        {"https://cloud.example.com#f", false},
        {"cloud.example.com", false},
        {"", false},
        {"https://", false},
        {"https://cloud example.com", false},
        {"https://cloud.example.com/a b", false},
        {"https://[::1", false},
        {"https://cloud.example.com:65536", false},
        {"https://cloud.example.com:8x", false},
        {"HTTP://LOCALHOST:8080/api", true},
    };
    for (const auto& [url, usable] : cases) {
        std::string reason;
        EXPECT_EQ(checkServiceUrl(url, reason), usable) << url << ": " << reason;
    }
    EXPECT_TRUE(sameService("https://a.example/api", "https://a.example/api/v1/x?y=1"));
    EXPECT_FALSE(sameService("https://a.example", "https://a.example.evil.com/v1"));
    EXPECT_FALSE(sameService("https://a.example", "https://a.example@evil.com/v1"));
    EXPECT_FALSE(sameService("https://a.example", "http://a.example/v1"));
    EXPECT_FALSE(sameService("https://a.example:8443", "https://a.example/v1"));
    EXPECT_TRUE(sameService("https://A.example:443", "https://a.example/v1/@x"));
}

TEST(ProxyManagerTest, CountsNoClientsAndStopsWithoutWaitingForTheNextReload) {
    ScopedEnv serviceUrl("ZEF_KOB_DAEMON_CLOUD_URL", std::nullopt);
    auto manager = std::make_shared<ProxyManager>();
    EXPECT_EQ(manager->activeClientsCount(), 0);
    EXPECT_EQ(manager->settings().url, "https://cloud-service.invalid");
    // The credential thread waits a day between reloads; destruction wakes it.
    EXPECT_TRUE(test::returnsWithin([manager = std::move(manager)]() mutable { manager.reset(); }, 30s));
}

}  // namespace
}  // namespace kobu
