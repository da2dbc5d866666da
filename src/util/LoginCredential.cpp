#include "util/LoginCredential.h"

#include <cjson/cJSON.h>

#include <memory>

#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "util/Environment.h"
#include "util/Json.h"
#include "util/JsonSpan.h"

namespace kobu {

namespace {

constexpr const char* storagePathVariable = "ZEF_LOGIN_STORAGE_PATH";
constexpr const char* profileVariable = "USERPROFILE";

}  // namespace

LoginCredential::LoginCredential() {
    if (GetEnvVar(profileVariable, profileDir, false) && !profileDir.empty()) {
        return;
    }
    // Where the system names the profile folder otherwise (HOME on POSIX).
    if (const char* fallback = platform::profileFolderFallbackVariable()) {
        GetEnvVar(fallback, profileDir, false);
    }
}

LoginStatus LoginCredential::reload() {
    return apply(lookup());
}

LoginLookup LoginCredential::lookup() const {
    std::string path;
    if (!locateLoginFile(path)) {
        return {LoginProfileUndefined, {}};
    }
    std::optional<platform::FileStamp> stamp;
    return readLoginFile(path, stamp);
}

bool LoginCredential::locateLoginFile(std::string& path) const {
    std::string storagePath;
    const bool storagePathSet = GetEnvVar(storagePathVariable, storagePath, false);
    if (!storagePathSet && profileDir.empty()) {
        return false;
    }
    path = loginFilePath();
    return true;
}

// A path that exists but cannot be read as a regular file (a directory, a pipe, a
// device, a locked file) gives empty content, which then fails as "not JSON".
LoginLookup LoginCredential::readLoginFile(const std::string& path, std::optional<platform::FileStamp>& stamp) {
    std::string content;
    const platform::FileRead read = platform::readRegularFile(path, loginFileMaxBytes, content, stamp);
    if (read == platform::FileRead::TooLarge) {
        return {LoginFileTooLarge, {}};
    }
    if (read == platform::FileRead::Failed && !pathExists(path)) {
        return {LoginFileMissing, {}};
    }
    LoginLookup result;
    result.status = parseLoginFile(content, result.token);
    return result;
}

LoginStatus LoginCredential::apply(const LoginLookup& result) {
    lookupStatus = result.status;
    if (result.status == LoginOk) {
        bearerToken = result.token;
    }
    return lookupStatus;
}

std::string LoginCredential::loginFilePath() const {
    std::string storagePath;
    if (GetEnvVar(storagePathVariable, storagePath, false)) {
        return storagePath + "/" + "config.json";
    }
    return profileDir + "/" + ".zef/login" + "/" + "config.json";
}

std::string LoginCredential::statusText() const {
    return statusText(lookupStatus, loginFilePath());
}

std::string LoginCredential::statusText(LoginStatus status, const std::string& path) {
    switch (status) {
        case LoginOk:
            return "OK";
        case LoginFileMissing:
            return "[KOBU2143]: Please set ZEF_KOB_BEARER_TOKEN environment variable or use zeflogin";
        case LoginTokenEmpty:
            return "[KOBU2144]: Token exists but is empty: " + path;
        case LoginProfileUndefined:
            return std::string("[KOBU2145]: Bearer token not found. Environment variable ") + profileVariable +
                   " is not defined.";
        case LoginFileNotJson:
            return "[KOBU2146]: Configuration file not in json format: " + path;
        case LoginTokenMissing:
            return "[KOBU2147]: Token is missing in file: " + path;
        case LoginFileTooLarge:
            return "[KOBU2310]: Login storage file is larger than 1 MiB: " + path;
        default:
            return "Status is UNKOWN";
    }
}

LoginStatus LoginCredential::parseLoginFile(const std::string& content, std::string& token) {
    // Not null-terminated: whatever follows the first JSON value is ignored.
    JsonPtr document(cJSON_ParseWithLengthOpts(content.data(), content.size(), nullptr, false));
    if (!document) {
        return LoginFileNotJson;
    }
    if (!cJSON_IsObject(document.get())) {
        return LoginTokenMissing;
    }
    const cJSON* member = cJSON_GetObjectItem(document.get(), "token");
    if (member == nullptr || !cJSON_IsString(member) || member->valuestring == nullptr) {
        return LoginTokenMissing;
    }
    // cJSON's value ends at the first NUL: the token is decoded from its text instead, so
    // that one holding "\u0000" is refused later rather than sent cut short.
    const std::optional<std::string_view> literal = findMemberValue(content, "token", false, true);
    if (!literal) {
        return LoginTokenMissing;  // not reached for text that cJSON parsed as an object
    }
    std::string value = decodeJsonString(*literal);
    if (value.empty()) {
        return LoginTokenEmpty;
    }
    token = std::move(value);
    return LoginOk;
}

}  // namespace kobu
