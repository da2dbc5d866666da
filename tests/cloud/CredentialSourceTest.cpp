#include "server/CredentialSource.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "TokenSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace kobu {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

const std::string controlCharacterText =
    "[KOBU2319]: The bearer credential holds a control character and cannot be sent";
const std::string tooLongText =
    "[KOBU2323]: The setting ZEF_KOB_BEARER_TOKEN is longer than 65536 bytes and cannot be used";

// The login file as the login tool leaves it: a new file put in the old one's place.
void replaceLoginFile(const std::string& path, const std::string& content) {
    const std::string next = path + ".next";
    writeFile(next, content);
    std::filesystem::rename(next, path);
}

std::string loginFile(const std::string& token) { return R"({"token":")" + token + R"("})"; }

struct Lookup {
    bool ok = false;
    std::string token;
    std::string errorText;
};

Lookup lookUp(CredentialSource& source) {
    Lookup found;
    found.ok = source.current(found.token, found.errorText);
    return found;
}

// A fresh storage directory, no profile directory and no environment credential.
class CredentialSourceTest : public ::testing::Test {
protected:
    TempDir storage;
    ScopedEnv storagePath{"ZEF_LOGIN_STORAGE_PATH", storage.path()};
    ScopedEnv profile{"USERPROFILE", std::nullopt};
    ScopedEnv environmentToken{"ZEF_KOB_BEARER_TOKEN", std::nullopt};
    std::string configPath = storage.path() + "/config.json";

    void expectToken(CredentialSource& source, const std::string& token) {
        const Lookup found = lookUp(source);
        EXPECT_TRUE(found.ok) << found.errorText;
        EXPECT_EQ(found.token, token);
    }
    void expectError(CredentialSource& source, const std::string& text) {
        const Lookup found = lookUp(source);
        EXPECT_FALSE(found.ok) << found.token;
        EXPECT_EQ(found.errorText, text);
    }
};

TEST_F(CredentialSourceTest, NextRequestUsesTheCredentialOfANewLogin) {
    writeFile(configPath, loginFile("first-user"));
    CredentialSource source;
    expectToken(source, "first-user");
    expectToken(source, "first-user");

    replaceLoginFile(configPath, loginFile("second-user"));
    expectToken(source, "second-user");

    writeFile(configPath, loginFile("third-user-rewritten-in-place"));
    expectToken(source, "third-user-rewritten-in-place");
    EXPECT_EQ(source.loginFileReads(), 3u);
}

// Size and modification time alone would take the new file for the old one.
TEST_F(CredentialSourceTest, ReplacementOfTheSameSizeAndTimeIsToldByItsIdentity) {
    writeFile(configPath, loginFile("credential-a"));
    CredentialSource source;
    expectToken(source, "credential-a");

    const std::string next = configPath + ".next";
    writeFile(next, loginFile("credential-b"));
    struct stat old {};
    ASSERT_EQ(::stat(configPath.c_str(), &old), 0);
    const timespec times[2] = {old.st_atim, old.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, next.c_str(), times, 0), 0);
    struct stat replacement {};
    ASSERT_EQ(::stat(next.c_str(), &replacement), 0);
    ASSERT_EQ(replacement.st_size, old.st_size);
    ASSERT_EQ(replacement.st_mtim.tv_sec, old.st_mtim.tv_sec);
    ASSERT_EQ(replacement.st_mtim.tv_nsec, old.st_mtim.tv_nsec);
    ASSERT_NE(replacement.st_ino, old.st_ino);
    std::filesystem::rename(next, configPath);

    expectToken(source, "credential-b");
}

TEST_F(CredentialSourceTest, UnchangedFileIsNotReadAgain) {
    writeFile(configPath, loginFile("credential-a"));
    CredentialSource source;
    for (int i = 0; i < 5; ++i) {
        expectToken(source, "credential-a");
    }
    EXPECT_EQ(source.loginFileReads(), 1u);

    // Rewritten in place with the same size and its old time set back (coarse clocks do
    // this): the stamp does not change, so requests keep the held credential...
    struct stat old {};
    ASSERT_EQ(::stat(configPath.c_str(), &old), 0);
    writeFile(configPath, loginFile("credential-b"));
    const timespec times[2] = {old.st_atim, old.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, configPath.c_str(), times, 0), 0);
    expectToken(source, "credential-a");
    EXPECT_EQ(source.loginFileReads(), 1u);

    // ...until the service refuses it: a 401 reads the file whatever its stamp says.
    std::string token;
    EXPECT_TRUE(source.replacementFor("credential-a", token));
    EXPECT_EQ(token, "credential-b");
    EXPECT_EQ(source.loginFileReads(), 2u);
    expectToken(source, "credential-b");
    EXPECT_FALSE(source.replacementFor("credential-b", token));
    EXPECT_EQ(source.loginFileReads(), 3u);
}

// After a logout or a broken file the old credential is gone for good: no request and no
// retry after a refusal gets it again, until a new login.
TEST_F(CredentialSourceTest, LoginFileThatNoLongerHoldsACredentialDropsTheHeldOne) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
        std::string text;
    };
    const std::string notJson = "[KOBU2146]: Configuration file not in json format: " + configPath;
    const Case cases[] = {
        {"logout", [](const std::string& path) { std::filesystem::remove(path); }, test::credentialMissingText},
        {"empty token", [](const std::string& path) { replaceLoginFile(path, R"({"token":""})"); },
         "[KOBU2144]: Token exists but is empty: " + configPath},
        {"not JSON", [](const std::string& path) { writeFile(path, "{\"token\":"); }, notJson},
        {"no token", [](const std::string& path) { replaceLoginFile(path, R"({"other":"x"})"); },
         "[KOBU2147]: Token is missing in file: " + configPath},
        {"directory",
         [](const std::string& path) {
             std::filesystem::remove(path);
             std::filesystem::create_directory(path);
         },
         notJson},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(configPath);
        writeFile(configPath, loginFile("before"));
        CredentialSource source;
        expectToken(source, "before");

        c.change(configPath);
        expectError(source, c.text);
        expectError(source, c.text);
        std::string token = "untouched";
        EXPECT_FALSE(source.replacementFor("other", token));
        EXPECT_EQ(token, "untouched");

        std::filesystem::remove_all(configPath);
        writeFile(configPath, loginFile("after"));
        expectToken(source, "after");
    }
}

TEST_F(CredentialSourceTest, CredentialWithAControlCharacterIsRefusedWhole) {
    const char* const contents[] = {
        R"({"token":"abc\u0000def"})",
        R"({"token":"\u0000"})",
        R"({"token":"abc\u0000"})",
        R"({"token":"abc\ndef"})",
        R"({"token":"abc\u007f"})",
        R"({"token":"abc\u001fdef"})",
    };
    for (const char* content : contents) {
        SCOPED_TRACE(content);
        writeFile(configPath, loginFile("usable"));
        CredentialSource source;
        expectToken(source, "usable");
        replaceLoginFile(configPath, content);
        expectError(source, controlCharacterText);
        std::string token;
        EXPECT_FALSE(source.replacementFor("usable", token));
    }
}

TEST_F(CredentialSourceTest, ReplacementIsOfferedOnlyForAnotherUsableCredential) {
    struct Case {
        const char* name;
        std::optional<std::string> nextContent;  // nullopt: the file is removed
        bool offered;
    };
    const Case cases[] = {
        {"new login", loginFile("rejected-next"), true},
        {"file unchanged", std::nullopt, false},
        {"same credential written again", loginFile("rejected"), false},
        {"logout", std::string(), false},
        {"control character", std::string(R"({"token":"new\u0000"})"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(configPath, loginFile("rejected"));
        CredentialSource source;
        expectToken(source, "rejected");
        if (c.nextContent && c.nextContent->empty()) {
            std::filesystem::remove(configPath);
        } else if (c.nextContent) {
            replaceLoginFile(configPath, *c.nextContent);
        }
        std::string token;
        EXPECT_EQ(source.replacementFor("rejected", token), c.offered);
        EXPECT_EQ(token, c.offered ? "rejected-next" : "");
    }
}

TEST_F(CredentialSourceTest, EnvironmentCredentialIsFixedAndTheLoginFileUnused) {
    struct Case {
        std::string name;
        std::string value;
        std::optional<std::string> token;  // nullopt: refused with `text`
        std::string text;
    };
    const Case cases[] = {
        {"ordinary", "env-credential", "env-credential", ""},
        {"at the bound", std::string(65536, 'e'), std::string(65536, 'e'), ""},
        {"over the bound", std::string(65537, 'e'), std::nullopt, tooLongText},
        {"far over the bound", std::string(100000, 'e'), std::nullopt, tooLongText},
        {"control character", "env\x01" "credential", std::nullopt, controlCharacterText},
        {"delete character", "env\x7f", std::nullopt, controlCharacterText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(configPath, loginFile("from-file"));
        ScopedEnv token("ZEF_KOB_BEARER_TOKEN", c.value);
        CredentialSource source;
        for (const char* next : {"changed-file-1", "changed-file-2"}) {
            const Lookup found = lookUp(source);
            EXPECT_EQ(found.ok, c.token.has_value());
            EXPECT_EQ(found.ok ? found.token : found.errorText, c.token.value_or(c.text));
            std::string replacement;
            EXPECT_FALSE(source.replacementFor(c.token.value_or(""), replacement));
            replaceLoginFile(configPath, loginFile(next));
        }
        EXPECT_EQ(source.loginFileReads(), 0u);
    }
}

TEST_F(CredentialSourceTest, EmptyEnvironmentCredentialLeavesTheLoginFile) {
    ScopedEnv token("ZEF_KOB_BEARER_TOKEN", "");
    writeFile(configPath, loginFile("from-file"));
    CredentialSource source;
    expectToken(source, "from-file");
    std::filesystem::remove(configPath);
    expectError(source, test::credentialMissingText);
}

// The setting's state is logged once, at construction; the credential itself never is.
TEST_F(CredentialSourceTest, EnvironmentCredentialIsLoggedByItsSourceOnly) {
    struct Case {
        std::string value;
        std::string line;
    };
    const std::string secret = "secret-credential-text";
    const Case cases[] = {
        {secret, R"("level":"info".*The bearer credential comes from ZEF_KOB_BEARER_TOKEN)"},
        {secret + std::string(65536, 'x'), R"("level":"error".*KOBU2323\]: The setting ZEF_KOB_BEARER_TOKEN is longer)"},
    };
    for (const auto& c : cases) {
        test::LogCapture log("trace");
        {
            ScopedEnv token("ZEF_KOB_BEARER_TOKEN", c.value);
            CredentialSource source;
            std::string value;
            std::string errorText;
            source.current(value, errorText);
            source.current(value, errorText);
        }
        const auto lines = log.lines();
        const std::regex expected(c.line);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return std::regex_search(line, expected); }),
                  1);
        EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                                 [&](const std::string& line) { return line.find(secret) != std::string::npos; }));
    }
}

// Requests on several threads while the user logs in again and again: each gets one of
// the credentials whole, never an error, and the last login is what is held at the end.
TEST_F(CredentialSourceTest, ConcurrentRequestsSeeWholeCredentials) {
    writeFile(configPath, loginFile("user-0"));
    CredentialSource source;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> requesters;
    for (int t = 0; t < 3; ++t) {
        requesters.emplace_back([&] {
            while (!done.load()) {
                const Lookup found = lookUp(source);
                if (!found.ok || found.token.rfind("user-", 0) != 0) {
                    ++bad;
                }
            }
        });
    }
    for (int i = 1; i <= 200; ++i) {
        replaceLoginFile(configPath, loginFile("user-" + std::to_string(i)));
    }
    done.store(true);
    for (auto& thread : requesters) {
        thread.join();
    }
    EXPECT_EQ(bad.load(), 0);
    expectToken(source, "user-200");
}

}  // namespace
}  // namespace kobu
