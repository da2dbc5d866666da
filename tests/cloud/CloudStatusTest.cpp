// The status reply says what the daemon runs with (where cloud requests go, where the
// credential comes from, whether peers are checked) and counts what it has done.

#include <gtest/gtest.h>

#include <filesystem>

#include "CloudDaemonSupport.h"

namespace kobu {
namespace {

using namespace std::chrono_literals;
using namespace test::cloud;
using test::LoopbackSocket;

test::JsonPtr statusOf(test::DaemonProcess& daemon) {
    return test::JsonPtr(cJSON_Parse(daemon.exchange(R"({"action":"status"})").value_or("").c_str()));
}

std::string member(const cJSON* status, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(status, name);
    if (cJSON_IsNull(item)) {
        return "<null>";
    }
    return cJSON_IsString(item) ? item->valuestring : "<missing>";
}

TEST(CloudStatus, SaysWhereRequestsGoAndWhereTheCredentialComesFrom) {
    test::TempDir storage;
    test::TempDir emptyStorage;
    test::writeFile(storage.file("config.json"), R"({"token":"t"})");
    struct Case {
        const char* name;
        test::EnvOverrides env;
        std::string cloudUrl;
        std::string cloudRefused;
        std::string credentialSource;
        std::string peerCheck;
    };
    const auto withEnv = [](test::EnvOverrides env, const test::EnvOverrides& changes) {
        for (const auto& [name, value] : changes) {
            env[name] = value;
        }
        return env;
    };
    const test::EnvOverrides base = cloudEnvironment("https://cloud.example.com/api", storage);
    // Login files that hold no credential: the status says what is wrong with each.
    test::TempDir emptyFile;
    test::TempDir folderFile;
    test::TempDir tokenless;
    test::TempDir emptyToken;
    test::writeFile(emptyFile.file("config.json"), "");
    std::filesystem::create_directory(folderFile.file("config.json"));
    test::writeFile(tokenless.file("config.json"), R"({"user":"u"})");
    test::writeFile(emptyToken.file("config.json"), R"({"token":""})");
    const auto loginFileEnv = [&](const test::TempDir& folder) {
        return withEnv(base, {{"ZEF_KOB_BEARER_TOKEN", std::nullopt}, {"ZEF_LOGIN_STORAGE_PATH", folder.path()}});
    };
    const Case cases[] = {
        {"environment credential", base, "https://cloud.example.com/api", "<missing>", "environment", "on"},
        {"login file", withEnv(base, {{"ZEF_KOB_BEARER_TOKEN", std::nullopt}}), "https://cloud.example.com/api",
         "<missing>", storage.file("config.json"), "on"},
        {"no login file",
         withEnv(base, {{"ZEF_KOB_BEARER_TOKEN", std::nullopt}, {"ZEF_LOGIN_STORAGE_PATH", emptyStorage.path()}}),
         "https://cloud.example.com/api", "<missing>",
         "none: [KOBU2143]: Please set ZEF_KOB_BEARER_TOKEN environment variable or use zeflogin (no file at " +
             emptyStorage.file("config.json") + ")",
         "on"},
        {"empty login file", loginFileEnv(emptyFile), "https://cloud.example.com/api", "<missing>",
         "none: [KOBU2146]: Configuration file not in json format: " + emptyFile.file("config.json") +
             " (the file is empty)",
         "on"},
        {"login file that cannot be read", loginFileEnv(folderFile), "https://cloud.example.com/api", "<missing>",
         "none: [KOBU2146]: Configuration file not in json format: " + folderFile.file("config.json") +
             " (the file cannot be read: not a regular file)",
         "on"},
        {"login file without a token", loginFileEnv(tokenless), "https://cloud.example.com/api", "<missing>",
         "none: [KOBU2147]: Token is missing in file: " + tokenless.file("config.json"), "on"},
        {"login file with an empty token", loginFileEnv(emptyToken), "https://cloud.example.com/api", "<missing>",
         "none: [KOBU2144]: Token exists but is empty: " + emptyToken.file("config.json"), "on"},
        {"refused URL with a user part, peers unchecked",
         withEnv(base, {{"ZEF_KOB_DAEMON_CLOUD_URL", "https://user:secret@cloud.example.com"},
                        {"ZEF_KOB_DAEMON_PEER_CHECK", "off"}}),
         "<null>",
         "[KOBU2314]: The setting ZEF_KOB_DAEMON_CLOUD_URL is not usable, cloud requests are refused: a user, query or "
         "fragment is not allowed",
         "environment", "off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto daemon = startDaemon(c.env);
        const test::JsonPtr status = statusOf(*daemon);
        ASSERT_TRUE(status);
        EXPECT_EQ(member(status.get(), "cloudUrl"), c.cloudUrl);
        EXPECT_EQ(member(status.get(), "cloudRefused"), c.cloudRefused);
        EXPECT_EQ(member(status.get(), "credentialSource"), c.credentialSource);
        EXPECT_EQ(member(status.get(), "peerCheck"), c.peerCheck);
        const char* text = cJSON_PrintUnformatted(status.get());
        EXPECT_EQ(std::string(text).find("secret"), std::string::npos);
        cJSON_free(const_cast<char*>(text));
    }
}

TEST(CloudStatus, CountsWhatTheDaemonHasDone) {
    test::HttpTestServer server;
    server.routes().Post("/v1/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.body, "application/json");
    });
    ASSERT_TRUE(server.start());
    test::SilentService silent;
    ASSERT_TRUE(silent.listening());
    test::TempDir storage;
    auto daemon = startDaemon(cloudEnvironment(server.url("http", ""), storage));
    // Counted from here: how the test harness found the daemon listening is not the test's.
    const test::JsonPtr before = statusOf(*daemon);
    ASSERT_TRUE(before);
    {
        LoopbackSocket tool = LoopbackSocket::connectRetrying(daemon->port());
        ask(tool, R"({"action":"checkCookie","cookie":"c"})");
        ask(tool, R"({"action":"launch"})");
        ask(tool, cloudRequest(quoted("/v1/echo"), "ok", R"({"twelve":"12"})"));
        ask(tool, cloudRequest(quoted("../up"), "refused"));
    }
    // A frame longer than the bound: the connection is closed by rule.
    LoopbackSocket oversized = LoopbackSocket::connectRetrying(daemon->port());
    ASSERT_TRUE(oversized.sendRaw(test::lengthPrefix(16u * 1024u * 1024u + 1)));
    EXPECT_TRUE(oversized.readUntilEnd(30s));

    const test::JsonPtr status = statusOf(*daemon);
    ASSERT_TRUE(status);
    const cJSON* counters = cJSON_GetObjectItemCaseSensitive(status.get(), "counters");
    const cJSON* countersBefore = cJSON_GetObjectItemCaseSensitive(before.get(), "counters");
    ASSERT_TRUE(cJSON_IsObject(counters));
    ASSERT_TRUE(cJSON_IsObject(countersBefore));
    const std::pair<const char*, double> expected[] = {
        {"messages", 5},  // the second status message included
        {"errorReplies", 2},
        {"cloudRequests", 2},
        {"cloudOk", 1},
        {"cloudErrors", 1},
        {"cloudCancelled", 0},
        {"cloudBusy", 0},
        {"bytesToService", 15},
        {"bytesFromService", 15},
        {"connectionsDropped", 1},
        {"evictions", 0},
    };
    for (const auto& [name, value] : expected) {
        const cJSON* figure = cJSON_GetObjectItemCaseSensitive(counters, name);
        const cJSON* figureBefore = cJSON_GetObjectItemCaseSensitive(countersBefore, name);
        ASSERT_TRUE(cJSON_IsNumber(figure) && cJSON_IsNumber(figureBefore)) << name;
        EXPECT_EQ(figure->valuedouble - figureBefore->valuedouble, value) << name;
    }
    EXPECT_EQ(cJSON_GetArraySize(counters), static_cast<int>(std::size(expected)));
}

}  // namespace
}  // namespace kobu
