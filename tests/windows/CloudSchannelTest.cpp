// The HTTP transport of the Windows build over Schannel, against the loopback HTTPS
// server that scripts/test-windows.sh starts with a certificate for "localhost" from a
// test CA. The server's address and the CA files come from the environment.
#include "TokenSupport.h"
#include "http/CurlManager.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>

namespace kobu {
namespace {

using namespace std::chrono_literals;

struct Outcome {
    std::string response;
    std::string curlError;
};

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::optional<std::string>(value) : std::nullopt;
}

// One POST through a CurlManager that trusts only the CA bundle `caFile`.
Outcome postWithCa(const std::string& url, const std::string& caFile) {
    CurlManager manager(caFile);
    std::promise<Outcome> done;
    manager.addRequest(
        url, test::makeToken(R"({"aud":"eu"})"), 1, R"({"ping":1})",
        [&](const std::string& response, const std::string&, const std::string& curlError, const void*) {
            done.set_value({response, curlError});
        },
        nullptr);
    auto outcome = done.get_future();
    if (outcome.wait_for(30s) != std::future_status::ready) {
        return {"", "no outcome in time"};
    }
    return outcome.get();
}

TEST(CloudOverSchannel, TestCaIsTrustedAndAnotherCaIsRefused) {
    const auto url = variable("KOBU_TEST_HTTPS_URL");
    const auto testCa = variable("KOBU_TEST_HTTPS_CA");
    const auto otherCa = variable("KOBU_TEST_HTTPS_OTHER_CA");
    if (!url || !testCa || !otherCa) {
        GTEST_SKIP() << "needs the HTTPS test server of scripts/test.sh windows";
    }
    const Outcome trusted = postWithCa(*url + "/ping", *testCa);
    EXPECT_EQ(trusted.curlError, "");
    EXPECT_EQ(trusted.response, R"({"status":"ok","route":"/ping"})");

    const Outcome refused = postWithCa(*url + "/ping", *otherCa);
    EXPECT_EQ(refused.response, "");
    EXPECT_NE(refused.curlError, "");
}

}  // namespace
}  // namespace kobu
