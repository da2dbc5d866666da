#include "util/LoginCredential.h"

#include <cjson/cJSON.h>

#include <memory>
#include <sstream>

#include "platform/FileStream.h"
#include "util/Environment.h"
#include "util/Json.h"

namespace kobu {

namespace {

constexpr const char* storagePathVariable = "ZEF_LOGIN_STORAGE_PATH";
constexpr const char* profileVariable = "USERPROFILE";

// A path that exists but cannot be read as a file (a directory, a locked file) gives
// empty content, which then fails as "not JSON".
std::string readWholeFile(const std::string& path) {
    const auto file = platform::openSharedFile(path, platform::FileAccess::Read);
    if (!file) {
        return {};
    }
    // Streaming the buffer turns a read error (such as a directory's) into a failed
    // insertion instead of the exception a stream iterator would let through.
    std::ostringstream content;
    content << file.get();
    return content.str();
}

}  // namespace

LoginCredential::LoginCredential() {
    GetEnvVar(profileVariable, profileDir, false);
}

LoginStatus LoginCredential::reload() {
    std::string storagePath;
    const bool storagePathSet = GetEnvVar(storagePathVariable, storagePath, false);
    if (!storagePathSet && profileDir.empty()) {
        lookupStatus = LoginProfileUndefined;
        return lookupStatus;
    }
    const std::string path = loginFilePath();
    if (!pathExists(path)) {
        lookupStatus = LoginFileMissing;
        return lookupStatus;
    }
    lookupStatus = parseLoginFile(readWholeFile(path), bearerToken);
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
    const std::string path = loginFilePath();
    switch (lookupStatus) {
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
    const std::string value = member->valuestring;
    if (value.empty()) {
        return LoginTokenEmpty;
    }
    token = value;
    return LoginOk;
}

}  // namespace kobu
