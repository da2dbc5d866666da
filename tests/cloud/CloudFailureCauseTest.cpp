// A cloud request whose transfer fails says why in terms a user acts on: libcurl's own
// description, the host tried, and the daemon's setting to look at.

#include <gtest/gtest.h>

#include "CloudDaemonSupport.h"
#include "http/CurlLibrary.h"

namespace kobu {
namespace {

using namespace std::chrono_literals;
using namespace test::cloud;

// Each expected message begins with this prefix. libcurl's error code or its short text follows
// it, so the reply's message stays the same while the added "cause" object carries the detail.
const std::string contactFailure = "[KOBU3007]: Failed to reach the cloud service: ";

// Returns "<missing>" when the member is absent or is not a string, so an expectation can tell an
// absent member from an empty one.
std::string text(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : "<missing>";
}

// Sets up two separate certificate authorities. The HTTPS service is signed by `made`, and `other`
// serves as an authority file that exists and is valid but did not sign the service.
class CloudFailureCause : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::makeCertificateAuthority(certificates.path(), made));
        ASSERT_TRUE(test::makeCertificateAuthority(otherCertificates.path(), other));
        // The service's certificate and key come from `made`, so the daemon can verify it only
        // with `made`'s authority file, and no case here supplies that file.
        server = std::make_unique<test::HttpTestServer>(
            std::make_unique<httplib::SSLServer>(made.certPath.c_str(), made.keyPath.c_str()));
        server->routes().Post("/v1/x", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "application/json");
        });
        ASSERT_TRUE(server->start());
    }

    test::TempDir certificates;
    test::TempDir otherCertificates;
    test::TestCertificates made;
    test::TestCertificates other;
    std::unique_ptr<test::HttpTestServer> server;
    test::TempDir storage;
};

TEST_F(CloudFailureCause, NamesTheCodeTheHostAndTheSettingToLookAt) {
    const std::string serviceHost = "127.0.0.1:" + std::to_string(server->port());
    // The listener is destroyed at the end of the block, so its port was free a moment ago and
    // nothing listens on it for the "nothing listens" case.
    std::uint16_t closedPort = 0;
    {
        test::LoopbackListener listener;
        closedPort = listener.port();
    }
    // The file is never written, so it names a path that does not exist.
    const std::string missingFile = storage.file("no-such-authorities.pem");
    const std::string notPem = storage.file("not-authorities.pem");
    // This file exists and can be read but holds no PEM certificate. That separates it from the
    // missing and folder cases, which carry the same libcurl code 77.
    test::writeFile(notPem, "no certificate here\n");
    struct Case {
        const char* name;
        std::optional<std::string> url;
        std::optional<std::string> caFile;
        std::string message;  // the text the reply has always carried
        int curlCode;
        std::string host;
        std::string setting;  // "<missing>" when none applies
        std::string advice;   // a part of the advice that tells the cases apart
    };
    // Each case gives the daemon one bad setting and expects the libcurl code, the host tried, the
    // setting to look at, and a piece of advice that tells this case apart from the others with
    // the same code.
    const Case cases[] = {
        {"unknown authority, no setting", server->url("https", ""), std::nullopt, contactFailure + "Error code: 60",
         CURLE_PEER_FAILED_VERIFICATION, serviceHost, "ZEF_KOB_DAEMON_CLOUD_CA_FILE",
         "is not signed by an authority this system trusts; behind a proxy that inspects TLS, set "
         "ZEF_KOB_DAEMON_CLOUD_CA_FILE"},
        {"authority file of another authority", server->url("https", ""), other.caPath,
         contactFailure + "Error code: 60", CURLE_PEER_FAILED_VERIFICATION, serviceHost,
         "ZEF_KOB_DAEMON_CLOUD_CA_FILE", "is not signed by an authority in " + other.caPath},
        {"authority file missing", server->url("https", ""), missingFile, contactFailure + "Error code: 77",
         CURLE_SSL_CACERT_BADFILE, serviceHost, "ZEF_KOB_DAEMON_CLOUD_CA_FILE",
         "names a file that does not exist: " + missingFile},
        {"authority file a folder", server->url("https", ""), certificates.path(),
         contactFailure + "Error code: 77", CURLE_SSL_CACERT_BADFILE, serviceHost, "ZEF_KOB_DAEMON_CLOUD_CA_FILE",
         "names a file the daemon cannot read: " + certificates.path()},
        {"authority file of no certificate", server->url("https", ""), notPem, contactFailure + "Error code: 77",
         CURLE_SSL_CACERT_BADFILE, serviceHost, "ZEF_KOB_DAEMON_CLOUD_CA_FILE",
         "names a file that holds no certificate the daemon can use: " + notPem},
        {"no URL set", std::nullopt, std::nullopt, contactFailure + "Could not resolve host",
         CURLE_COULDNT_RESOLVE_HOST, "cloud-service.invalid", "ZEF_KOB_DAEMON_CLOUD_URL",
         "ZEF_KOB_DAEMON_CLOUD_URL is not set, so the placeholder host cloud-service.invalid was tried"},
        {"host that does not resolve", "https://no-such-host.invalid:8443/api", std::nullopt,
         contactFailure + "Could not resolve host", CURLE_COULDNT_RESOLVE_HOST, "no-such-host.invalid:8443",
         "ZEF_KOB_DAEMON_CLOUD_URL", "the host no-such-host.invalid:8443 of ZEF_KOB_DAEMON_CLOUD_URL cannot be resolved"},
        {"nothing listens", "http://127.0.0.1:" + std::to_string(closedPort), std::nullopt,
         contactFailure + "Could not connect to server", CURLE_COULDNT_CONNECT,
         "127.0.0.1:" + std::to_string(closedPort), "ZEF_KOB_DAEMON_CLOUD_URL", "nothing accepts connections at"},
    };
    // libcurl's own words, from the library the daemon opens.
    std::string failure;
    // The expected description comes from the library's own easyStrerror, so the test does not fix
    // libcurl's wording, which can differ between builds of the library.
    const CurlLibrary* library = openCurlLibrary(failure);
    ASSERT_NE(library, nullptr) << failure;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The environment starts from the common settings with a credential present. Each case
        // then sets or clears the URL and the authority file, and std::nullopt means the variable
        // is not set.
        test::EnvOverrides env = cloudEnvironment("", storage);
        env["ZEF_KOB_DAEMON_CLOUD_URL"] = c.url;
        env["ZEF_KOB_DAEMON_CLOUD_CA_FILE"] = c.caFile;
        auto daemon = startDaemon(env);
        // A long timeout leaves room for name resolution and TLS failures, which can take a while
        // before libcurl gives up.
        const std::string reply = daemon->exchange(cloudRequest(quoted("/v1/x"), "f"), 30s).value_or("<no reply>");
        const test::JsonPtr parsed(cJSON_Parse(reply.c_str()));
        ASSERT_TRUE(parsed) << reply;
        EXPECT_EQ(text(parsed.get(), "status"), "error");
        EXPECT_EQ(text(parsed.get(), "cookie"), "f");
        EXPECT_EQ(text(parsed.get(), "message"), c.message);
        const cJSON* cause = cJSON_GetObjectItemCaseSensitive(parsed.get(), "cause");
        ASSERT_TRUE(cJSON_IsObject(cause)) << reply;
        const cJSON* code = cJSON_GetObjectItemCaseSensitive(cause, "curlCode");
        EXPECT_TRUE(cJSON_IsNumber(code) && code->valueint == c.curlCode) << reply;
        EXPECT_EQ(text(cause, "description"), library->easyStrerror(static_cast<CURLcode>(c.curlCode)));
        EXPECT_EQ(text(cause, "host"), c.host);
        EXPECT_EQ(text(cause, "setting"), c.setting);
        EXPECT_NE(text(cause, "advice").find(c.advice), std::string::npos) << text(cause, "advice");
        // Members in this order and no others, and never the credential.
        EXPECT_TRUE(reply.starts_with(R"({"status":"error","cookie":"f","message":")")) << reply;
        // Exactly status, cookie, message and cause appear at the top level.
        EXPECT_EQ(cJSON_GetArraySize(parsed.get()), 4);
        // The cause holds exactly curlCode, description, host, setting and advice.
        EXPECT_EQ(cJSON_GetArraySize(cause), 5);
        // The bearer credential from the environment must not leak into an error reply.
        EXPECT_EQ(reply.find(regionToken), std::string::npos);
    }
}

// The status reply says which authority file the daemon uses and whether it can read it.
TEST_F(CloudFailureCause, StatusShowsTheAuthorityFileAndWhetherItCanBeRead) {
    struct Case {
        const char* name;
        std::optional<std::string> caFile;
        // Each expected text includes the following member or comma, so a match also fixes what
        // comes next. When the file is unset there is no cloudCaFileReadable member, and
        // cloudCaFile is followed directly by credentialSource.
        std::string shown;   // JSON text of the members
    };
    const std::string missing = storage.file("gone.pem");
    const Case cases[] = {
        {"not set", std::nullopt, R"("cloudCaFile":null,"credentialSource")"},
        {"readable", made.caPath, R"("cloudCaFile":")" + made.caPath + R"(","cloudCaFileReadable":true,)"},
        {"missing", missing, R"("cloudCaFile":")" + missing + R"(","cloudCaFileReadable":false,)"},
        {"a folder", certificates.path(),
         R"("cloudCaFile":")" + certificates.path() + R"(","cloudCaFileReadable":false,)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::EnvOverrides env = cloudEnvironment(server->url("https", ""), storage);
        env["ZEF_KOB_DAEMON_CLOUD_CA_FILE"] = c.caFile;
        auto daemon = startDaemon(env);
        // The status action reads the setting without making a cloud request, so even the
        // "missing" and "a folder" cases get a reply.
        const std::string status = daemon->exchange(R"({"action":"status"})").value_or("<no reply>");
        EXPECT_NE(status.find(c.shown), std::string::npos) << status;
    }
}

}  // namespace
}  // namespace kobu
