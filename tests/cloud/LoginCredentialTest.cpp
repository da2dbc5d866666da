#include "util/LoginCredential.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <optional>

#include "TokenSupport.h"
#include "platform/Environment.h"
#include "support/TestSupport.h"

namespace kobu {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

// Points the lookup at a fresh storage directory, with no profile directory behind it.
class LoginCredentialTest : public ::testing::Test {
protected:
    TempDir storage;
    ScopedEnv storagePath{"ZEF_LOGIN_STORAGE_PATH", storage.path()};
    ScopedEnv profile{"USERPROFILE", std::nullopt};
    std::string configPath = storage.path() + "/config.json";
};

TEST_F(LoginCredentialTest, FileContentDecidesTheStatus) {
    struct Case {
        std::string content;
        LoginStatus status;
        std::string token;
        std::string text;
    };
    const std::string notJson = "[KOBU2146]: Configuration file not in json format: " + configPath;
    const std::string missing = "[KOBU2147]: Token is missing in file: " + configPath;
    const Case cases[] = {
        {R"({"token":"abc"})", LoginOk, "abc", "OK"},
        {R"({"Token":"abc"})", LoginOk, "abc", "OK"},
        {R"({"other":1,"TOKEN":"first","token":"second"})", LoginOk, "first", "OK"},
        {"{\"token\":\"abc\"}\ntrailing text", LoginOk, "abc", "OK"},
        // The token's every byte, an escaped NUL included, and the member cJSON picks.
        {R"({"token":"ab\u0000cd"})", LoginOk, std::string("ab\0cd", 5), "OK"},
        {R"({"token":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t"})", LoginOk,
         "\xC3\xA9\xF0\x9F\x98\x80\"\\/\b\f\n\r\t", "OK"},
        {R"({"nested":{"token":"inner","list":["}",{"a":"\"]"}]},"n":-1.5e3,"b":true,"token":"outer"})", LoginOk,
         "outer", "OK"},
        {R"({"Token":"first\u0000","token":"second"})", LoginOk, std::string("first\0", 6), "OK"},
        {"\xEF\xBB\xBF \n{ \"token\" :\t\"spaced\" }", LoginOk, "spaced", "OK"},
        {R"({"token":""})", LoginTokenEmpty, "", "[KOBU2144]: Token exists but is empty: " + configPath},
        {"{}", LoginTokenMissing, "", missing},
        {"[1,2]", LoginTokenMissing, "", missing},
        {R"(["token"])", LoginTokenMissing, "", missing},
        {R"({"token":42})", LoginTokenMissing, "", missing},
        {R"({"token":null})", LoginTokenMissing, "", missing},
        {R"({"token":["abc"]})", LoginTokenMissing, "", missing},
        {"", LoginFileNotJson, "", notJson},
        {"plain text", LoginFileNotJson, "", notJson},
        {R"({"token":"abc")", LoginFileNotJson, "", notJson},
    };
    for (const auto& c : cases) {
        writeFile(configPath, c.content);
        LoginCredential credential;
        EXPECT_EQ(credential.reload(), c.status) << c.content;
        EXPECT_EQ(credential.status(), c.status) << c.content;
        EXPECT_EQ(credential.token(), c.token) << c.content;
        EXPECT_EQ(credential.statusText(), c.text) << c.content;
    }
}

TEST_F(LoginCredentialTest, NothingReadYet) {
    LoginCredential credential;
    EXPECT_EQ(credential.status(), LoginNotRead);
    EXPECT_EQ(credential.statusText(), "Status is UNKOWN");
    EXPECT_EQ(credential.token(), "");
}

TEST_F(LoginCredentialTest, FailedLookupsKeepTheLastCredential) {
    LoginCredential credential;
    writeFile(configPath, R"({"token":"first"})");
    ASSERT_EQ(credential.reload(), LoginOk);

    writeFile(configPath, R"({"token":""})");
    EXPECT_EQ(credential.reload(), LoginTokenEmpty);
    EXPECT_EQ(credential.token(), "first");

    std::filesystem::remove(configPath);
    EXPECT_EQ(credential.reload(), LoginFileMissing);
    EXPECT_EQ(credential.statusText(), test::credentialMissingText);
    EXPECT_EQ(credential.token(), "first");

    writeFile(configPath, R"({"token":"second"})");
    EXPECT_EQ(credential.reload(), LoginOk);
    EXPECT_EQ(credential.token(), "second");
}

TEST_F(LoginCredentialTest, DirectoryInPlaceOfTheFileIsNotJson) {
    std::filesystem::create_directory(configPath);
    LoginCredential credential;
    EXPECT_EQ(credential.reload(), LoginFileNotJson);
}

TEST(LoginCredentialLocationTest, ProfileDirectoryWhenNoStoragePathIsSet) {
    TempDir profileDir;
    ScopedEnv storagePath("ZEF_LOGIN_STORAGE_PATH", std::nullopt);
    ScopedEnv profile("USERPROFILE", profileDir.path());
    const std::string expected = profileDir.path() + "/.zef/login/config.json";

    LoginCredential credential;
    EXPECT_EQ(credential.loginFilePath(), expected);
    EXPECT_EQ(credential.reload(), LoginFileMissing);
    EXPECT_EQ(credential.statusText(), test::credentialMissingText);

    std::filesystem::create_directories(profileDir.path() + "/.zef/login");
    writeFile(expected, R"({"token":"from-profile"})");
    EXPECT_EQ(credential.reload(), LoginOk);
    EXPECT_EQ(credential.token(), "from-profile");
}

TEST(LoginCredentialLocationTest, StoragePathWinsOverProfileAndIsJoinedAsSet) {
    TempDir profileDir;
    TempDir storage;
    std::filesystem::create_directories(profileDir.path() + "/.zef/login");
    writeFile(profileDir.path() + "/.zef/login/config.json", R"({"token":"from-profile"})");
    writeFile(storage.file("config.json"), R"({"token":"from-storage"})");
    ScopedEnv profile("USERPROFILE", profileDir.path());
    ScopedEnv storagePath("ZEF_LOGIN_STORAGE_PATH", storage.path() + "/");

    LoginCredential credential;
    EXPECT_EQ(credential.loginFilePath(), storage.path() + "//config.json");
    EXPECT_EQ(credential.reload(), LoginOk);
    EXPECT_EQ(credential.token(), "from-storage");
}

// Where USERPROFILE is not set, a POSIX system's profile folder is HOME.
TEST(LoginCredentialLocationTest, ProfileFolderIsUserprofileElseTheSystemsOwn) {
    TempDir userProfile;
    TempDir home;
    for (const auto& [dir, token] : {std::pair{&userProfile, "from-userprofile"}, std::pair{&home, "from-home"}}) {
        std::filesystem::create_directories(dir->path() + "/.zef/login");
        writeFile(dir->path() + "/.zef/login/config.json", std::string(R"({"token":")") + token + R"("})");
    }
    const char* fallback = platform::profileFolderFallbackVariable();
    ScopedEnv storagePath("ZEF_LOGIN_STORAGE_PATH", std::nullopt);
    ScopedEnv homeSet("HOME", home.path());
    struct Case {
        std::optional<std::string> userProfile;
        std::string token;  // empty: none found
    };
    const Case cases[] = {
        {userProfile.path(), "from-userprofile"},
        {std::nullopt, fallback != nullptr ? "from-home" : ""},
        {std::string(), fallback != nullptr ? "from-home" : ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.userProfile.value_or("<unset>"));
        ScopedEnv profile("USERPROFILE", c.userProfile);
        LoginCredential credential;
        EXPECT_EQ(credential.reload(), c.token.empty() ? LoginProfileUndefined : LoginOk);
        EXPECT_EQ(credential.token(), c.token);
    }
}

TEST(LoginCredentialLocationTest, NeitherVariableSet) {
    ScopedEnv storagePath("ZEF_LOGIN_STORAGE_PATH", std::nullopt);
    ScopedEnv profile("USERPROFILE", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    LoginCredential credential;
    EXPECT_EQ(credential.reload(), LoginProfileUndefined);
    EXPECT_EQ(credential.statusText(),
              "[KOBU2145]: Bearer token not found. Environment variable USERPROFILE is not defined.");
}

TEST(LoginCredentialLocationTest, ProfileIsReadOnceAtConstruction) {
    TempDir profileDir;
    ScopedEnv storagePath("ZEF_LOGIN_STORAGE_PATH", std::nullopt);
    std::optional<ScopedEnv> profile;
    profile.emplace("USERPROFILE", profileDir.path());
    LoginCredential credential;
    profile.reset();
    ScopedEnv unset("USERPROFILE", std::nullopt);
    EXPECT_EQ(credential.reload(), LoginFileMissing);
    EXPECT_EQ(credential.loginFilePath(), profileDir.path() + "/.zef/login/config.json");
}

// A pipe blocks an ordinary open, a device never ends and a huge file would be read
// whole: each must give its status at once and keep the earlier credential.
TEST_F(LoginCredentialTest, FilesThatCouldBlockOrExhaustGiveTheirStatusAtOnce) {
    using namespace std::chrono_literals;
    struct Case {
        std::string name;
        std::function<void(const std::string&)> make;
        LoginStatus status;
        std::string text;
    };
    const std::string notJson = "[KOBU2146]: Configuration file not in json format: " + configPath;
    const Case cases[] = {
        {"pipe", [](const std::string& path) { ASSERT_TRUE(test::makeFifo(path)); }, LoginFileNotJson,
         notJson},
        {"link to /dev/zero", [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); },
         LoginFileNotJson, notJson},
        {"one byte over 1 MiB",
         [](const std::string& path) { writeFile(path, R"({"token":"big"})" + std::string(loginFileMaxBytes - 14, ' ')); },
         LoginFileTooLarge, "[KOBU2310]: Login storage file is larger than 1 MiB: " + configPath},
        {"exactly 1 MiB",
         [](const std::string& path) { writeFile(path, R"({"token":"fits"})" + std::string(loginFileMaxBytes - 16, ' ')); },
         LoginOk, "OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(configPath);
        c.make(configPath);
        LoginCredential credential;
        credential.apply({LoginOk, "earlier"});
        // A lookup that blocks must fail the test, not hang it.
        auto lookup = std::async(std::launch::async, [&] { return credential.lookup(); });
        ASSERT_EQ(lookup.wait_for(5s), std::future_status::ready);
        const LoginLookup found = lookup.get();
        EXPECT_EQ(credential.apply(found), c.status);
        EXPECT_EQ(credential.statusText(), c.text);
        EXPECT_EQ(credential.token(), c.status == LoginOk ? "fits" : "earlier");
    }
    std::filesystem::remove(configPath);
}

}  // namespace
}  // namespace kobu
