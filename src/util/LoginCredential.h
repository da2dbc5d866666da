#pragma once
// The user's bearer credential, read from the login storage file that the login tool
// writes ("config.json" with a string member "token").
//
// Location: $ZEF_LOGIN_STORAGE_PATH/config.json when that variable is set, otherwise
// $USERPROFILE/.zef/login/config.json (USERPROFILE read once, at construction).
//
// Threads: holds no lock. The owner serialises every call under its own lock; the
// periodic reload and the on-demand lookups may then come from different threads.
// Callers use it in this order: reload() unless status() is LoginOk; then token() when
// LoginOk, otherwise statusText() as the error to report.

#include <cstdint>
#include <string>

namespace kobu {

enum LoginStatus : std::int32_t {
    LoginOk = 0,
    LoginFileMissing = 1,
    LoginTokenEmpty = 2,
    // 3 is never produced.
    LoginProfileUndefined = 4,
    LoginFileNotJson = 5,
    LoginTokenMissing = 6,
    LoginNotRead = 7,
};

class LoginCredential {
public:
    LoginCredential();

    // One lookup; a failure keeps the last credential read successfully.
    LoginStatus reload();
    // Reads ZEF_LOGIN_STORAGE_PATH anew on every call.
    std::string loginFilePath() const;
    // The message for the current status; the path in it is computed now.
    std::string statusText() const;

    LoginStatus status() const { return lookupStatus; }
    std::string token() const { return bearerToken; }

    // Writes `token` only on LoginOk. A "token" member that is not a string counts as
    // missing.
    static LoginStatus parseLoginFile(const std::string& content, std::string& token);

private:
    std::string bearerToken;
    LoginStatus lookupStatus = LoginNotRead;
    std::string profileDir;
};

}  // namespace kobu
