#pragma once
// A real daemon that carries cloud requests, and the messages the tests send it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CloudTestSupport.h"
#include "support/DaemonProcess.h"

namespace kobu::test::cloud {

using namespace std::chrono_literals;

inline const std::string regionToken = test::makeToken(R"({"sub":"user","aud":"eu-1"})");

inline std::string cloudRequest(const std::string& path, const std::string& cookie, const std::string& body = "") {
    return R"({"action":"cloudRequest","path":)" + path + R"(,"cookie":")" + cookie + "\"" +
           (body.empty() ? "" : R"(,"body":)" + body) + "}";
}

// The daemon's log without its trace lines, for the message of a failed expectation.
inline std::string logWithoutTrace(const DaemonProcess& daemon) {
    std::string text;
    for (const auto& line : daemon.logLines()) {
        if (line.find(R"("level":"trace")") == std::string::npos) {
            text += line + "\n";
        }
    }
    return text;
}

inline std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The settings every daemon here gets: a credential in the environment and no login file.
inline EnvOverrides cloudEnvironment(const std::string& baseUrl, const test::TempDir& storage,
                              const std::optional<std::string>& token = regionToken) {
    return {{"ZEF_KOB_DAEMON_CLOUD_URL", baseUrl},
            {"ZEF_KOB_BEARER_TOKEN", token},
            {"ZEF_KOB_DAEMON_CLOUD_CA_FILE", std::nullopt},
            {"ZEF_KOB_DAEMON_PEER_CHECK", std::nullopt},
            {"ZEF_LOGIN_STORAGE_PATH", storage.path()},
            {"USERPROFILE", std::nullopt},
            {"HTTPS_PROXY", std::nullopt},
            {"https_proxy", std::nullopt},
            {"HTTP_PROXY", std::nullopt},
            {"http_proxy", std::nullopt},
            {"ALL_PROXY", std::nullopt}};
}

inline std::unique_ptr<DaemonProcess> startDaemon(const EnvOverrides& env, std::vector<std::string> args = {"--server"}) {
    auto daemon = std::make_unique<DaemonProcess>(std::move(args));
    daemon->setEnvironment(env);
    EXPECT_TRUE(daemon->start());
    return daemon;
}

// Sends one message on `client` and waits for one reply.
inline std::string ask(LoopbackSocket& client, const std::string& message, std::chrono::milliseconds timeout = 15s) {
    EXPECT_TRUE(client.sendFrame(message));
    return client.readFrame(timeout).value_or("<no reply>");
}

}  // namespace kobu::test::cloud
