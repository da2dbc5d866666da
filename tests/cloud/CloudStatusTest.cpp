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

// The counters follow what each reply is, never what its text looks like: a service's
// answer that reads like the other status, or a reply that passes the frame bound and is
// replaced by the KOBU2300 error, counts as the reply the tool gets.
TEST(CloudStatus, CountsEachReplyByWhatItIs) {
    test::HttpTestServer server;
    server.routes().Post("/v1/ok", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"a":1})", "application/json");
    });
    server.routes().Post("/v1/ok-reading-like-an-error", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"status":"error","message":"[KOBU2218]: no"})", "application/json");
    });
    server.routes().Post("/v1/error-reading-like-ok", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content(R"({"status":"ok"})", "application/json");
    });
    ASSERT_TRUE(server.start());
    test::TempDir storage;
    auto daemon = startDaemon(cloudEnvironment(server.url("http", ""), storage));
    // Raw control bytes are one byte each in a message and six in a reply: the status reply
    // that echoes this cookie would pass the frame bound.
    const std::string wideCookie(3u * 1024u * 1024u, '\x01');
    const std::string tooLarge =
        R"({"status":"error","message":"[KOBU2300]: Reply to client exceeds the maximum message size"})";
    struct Case {
        const char* name;
        std::string message;
        std::string reply;  // its start, up to the end of "message" or of the answer
        double errorReplies, cloudOk, cloudErrors;
    };
    const Case cases[] = {
        {"envelope refusal", R"({"action":"checkCookie","cookie":"c","libProtoVer":3})",
         R"({"status":"error","message":"[KOBU2036]: The installed ZEF KOBU tools are outdated. Please update to the latest version."})",
         1, 0, 0},
        {"action spelt like a marker", R"({"action":"invalidActionField"})", R"({"status":"error","message":""})", 1,
         0, 0},
        {"unknown action", R"({"action":"launch"})",
         R"({"status":"error","message":"[KOBU2218]: Unknown action in JSON message received from client"})", 1, 0, 0},
        {"answered action", R"({"action":"checkCookie","cookie":"c"})", R"({"status":"ok","cookie":"c"})", 0, 0, 0},
        {"status reply past the frame bound", R"({"action":"status","cookie":")" + wideCookie + "\"}", tooLarge, 1, 0,
         0},
        {"cloud ok", cloudRequest(quoted("/v1/ok"), "k"),
         R"({"status":"ok","cookie":"k","httpStatus":200,"contentType":"application/json","response":{"a":1}})", 0, 1,
         0},
        {"cloud ok whose answer reads like an error", cloudRequest(quoted("/v1/ok-reading-like-an-error"), "k"),
         R"({"status":"ok","cookie":"k","httpStatus":200,)", 0, 1, 0},
        {"cloud error whose answer reads like ok", cloudRequest(quoted("/v1/error-reading-like-ok"), "k"),
         R"({"status":"error","cookie":"k","message":"[KOBU2321]: The cloud service answered with an error","httpStatus":500,)",
         1, 0, 1},
        {"cloud refusal before sending", cloudRequest(quoted("../up"), "k"),
         R"({"status":"error","cookie":"k","message":"[KOBU2316]: Invalid path in cloudRequest JSON message received from client: it must start with a single /"})",
         1, 0, 1},
    };
    LoopbackSocket tool = LoopbackSocket::connectRetrying(daemon->port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::JsonPtr before = statusOf(*daemon);
        ASSERT_TRUE(before);
        const std::string reply = ask(tool, c.message, 60s);
        EXPECT_TRUE(reply.starts_with(c.reply)) << reply.substr(0, 300);
        const test::JsonPtr after = statusOf(*daemon);
        ASSERT_TRUE(after);
        const auto change = [&](const char* name) {
            const cJSON* now = cJSON_GetObjectItemCaseSensitive(after.get(), "counters");
            const cJSON* then = cJSON_GetObjectItemCaseSensitive(before.get(), "counters");
            const cJSON* figure = cJSON_GetObjectItemCaseSensitive(now, name);
            const cJSON* figureBefore = cJSON_GetObjectItemCaseSensitive(then, name);
            return cJSON_IsNumber(figure) && cJSON_IsNumber(figureBefore) ? figure->valuedouble - figureBefore->valuedouble
                                                                         : -1.0;
        };
        EXPECT_EQ(change("errorReplies"), c.errorReplies);
        EXPECT_EQ(change("cloudOk"), c.cloudOk);
        EXPECT_EQ(change("cloudErrors"), c.cloudErrors);
        EXPECT_EQ(change("cloudBusy"), 0);
    }
}

}  // namespace
}  // namespace kobu
