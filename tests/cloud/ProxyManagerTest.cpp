#include "server/ProxyManager.h"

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

const std::string fileMissingText =
    "[KOBU2143]: Please set ZEF_KOB_BEARER_TOKEN environment variable or use zeflogin";

// The "message" member of a JSON error body; nullopt when the body is not such JSON.
std::optional<std::string> messageOf(const std::string& body) {
    cJSON* json = cJSON_Parse(body.c_str());
    std::optional<std::string> message;
    const cJSON* member = cJSON_GetObjectItemCaseSensitive(json, "message");
    if (cJSON_IsString(member)) {
        message = member->valuestring;
    }
    cJSON_Delete(json);
    return message;
}

Outcome postAndWait(ProxyManager& manager, const std::string& url, const std::string& body) {
    OutcomeCollector collector;
    manager.postJson(url, 5, body, collector.callback(), nullptr);
    EXPECT_TRUE(collector.waitForCount(1, 10s));
    const auto outcomes = collector.outcomes();
    return outcomes.empty() ? Outcome{} : outcomes.front();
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
};

TEST_F(ProxyManagerServiceTest, SendsTheStoredCredentialOnceTheLoginFileAppears) {
    ProxyManager manager;
    const std::string url = manager.serviceUrl("/v1/check");
    EXPECT_EQ(url, server.url("http", "/v1/check"));

    const Outcome before = postAndWait(manager, url, R"({"n":1})");
    EXPECT_EQ(before.response, "");
    EXPECT_EQ(before.responseError, "");
    EXPECT_EQ(messageOf(before.curlError), fileMissingText) << before.curlError;

    test::writeFile(storage.file("config.json"), R"({"token":")" + expectedToken + R"("})");
    const Outcome after = postAndWait(manager, url, R"({"n":2})");
    EXPECT_EQ(after.response, R"({"ok":true,"body":{"n":2}})");
    EXPECT_EQ(after.responseError, "");
    EXPECT_EQ(after.curlError, "");

    // A credential in hand is used until the next periodic reload, not re-read per request.
    test::writeFile(storage.file("config.json"), R"({"token":"replaced"})");
    const Outcome cached = postAndWait(manager, url, R"({"n":3})");
    EXPECT_EQ(cached.response, R"({"ok":true,"body":{"n":3}})");
}

TEST_F(ProxyManagerServiceTest, WrongCredentialGetsTheServiceError) {
    test::writeFile(storage.file("config.json"), R"({"token":"not-the-right-one"})");
    ProxyManager manager;
    const Outcome outcome = postAndWait(manager, manager.serviceUrl("/v1/check"), "{}");
    EXPECT_EQ(outcome.response, "");
    EXPECT_EQ(outcome.responseError, R"({"message":"bad credential"})");
}

TEST(ProxyManagerTest, CredentialFailuresReachTheCallbackAsValidJson) {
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
        {root.path() + "/empty", fileMissingText},
        {awkwardDir, "[KOBU2147]: Token is missing in file: " + awkwardDir + "/config.json"},
    };
    for (const auto& c : cases) {
        ScopedEnv storagePath("ZEF_LOGIN_STORAGE_PATH", c.storagePath);
        ProxyManager manager;
        OutcomeCollector collector;
        manager.postJson(manager.serviceUrl("/v1/check"), 3, "{}", collector.callback(), &c);
        // Nothing is sent, so the answer comes before postJson returns.
        ASSERT_EQ(collector.outcomes().size(), 1u) << c.storagePath;
        const Outcome outcome = collector.outcomes().front();
        EXPECT_EQ(messageOf(outcome.curlError), c.message) << outcome.curlError;
        EXPECT_EQ(outcome.response, "");
        EXPECT_EQ(outcome.responseError, "");
        EXPECT_EQ(outcome.userData, &c);
    }
}

TEST(ProxyManagerTest, CountsNoClientsAndStopsAtOnce) {
    ScopedEnv serviceUrl("ZEF_KOB_DAEMON_CLOUD_URL", std::nullopt);
    auto manager = std::make_unique<ProxyManager>();
    EXPECT_EQ(manager->activeClientsCount(), 0);
    EXPECT_EQ(manager->serviceUrl("/v1/x"), "https://cloud-service.invalid/v1/x");
    // The credential thread waits out a day between reloads; destruction must not.
    const auto start = std::chrono::steady_clock::now();
    manager.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace kobu
