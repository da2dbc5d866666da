#pragma once
// The user's bearer credential, read from the login storage file that the login tool
// writes ("config.json" with a string member "token").
//
// Location: $ZEF_LOGIN_STORAGE_PATH/config.json when that variable is set, otherwise
// <profile>/.zef/login/config.json, where the profile folder is USERPROFILE or, when that
// is not set (or empty) on a POSIX system, HOME; read once, at construction.
//
// Threads: holds no lock. The owner serialises every call under its own lock; the
// periodic reload and the on-demand lookups may then come from different threads.
// lookup() alone touches no member that changes, so an owner may run it without its
// lock (reading the file may be slow) and hand the result to apply() under the lock.
// Callers use it in this order: reload() unless status() is LoginOk; then token() when
// LoginOk, otherwise statusText() as the error to report.
//
// Only a regular file is read, opened without blocking and never beyond 1 MiB, so a
// login file that is a pipe, a device or a huge file cannot hold up or exhaust the daemon.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/FileSystem.h"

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
    LoginFileTooLarge = 8,  // larger than loginFileMaxBytes
};

inline constexpr std::size_t loginFileMaxBytes = 1024 * 1024;

// The outcome of one lookup, not yet stored.
struct LoginLookup {
    LoginStatus status = LoginNotRead;
    std::string token;  // set only with LoginOk
};

class LoginCredential {
public:
    LoginCredential();

    // One lookup; a failure keeps the last credential read successfully.
    LoginStatus reload();
    // The file read and parse of reload, without storing anything.
    LoginLookup lookup() const;
    // Stores a lookup's outcome as reload does.
    LoginStatus apply(const LoginLookup& result);
    // Reads ZEF_LOGIN_STORAGE_PATH anew on every call.
    std::string loginFilePath() const;
    // The message for the current status; the path in it is computed now.
    std::string statusText() const;

    LoginStatus status() const { return lookupStatus; }
    std::string token() const { return bearerToken; }

    // The file's place now; false when neither variable names one (LoginProfileUndefined).
    bool locateLoginFile(std::string& path) const;
    // One read and parse of the file at `path`. `stamp` gets the stamp of the file that
    // was read, taken before its content (see platform::readRegularFile), or none when it
    // could not be opened; a file that is gone is LoginFileMissing.
    static LoginLookup readLoginFile(const std::string& path, std::optional<platform::FileStamp>& stamp);
    // The message for `status` about the file at `path`.
    static std::string statusText(LoginStatus status, const std::string& path);

    // Writes `token` only on LoginOk. A "token" member that is not a string counts as
    // missing. The token is the member's whole decoded value: an escaped NUL ("\u0000")
    // stays in it, so that the caller can refuse it instead of a credential cut short.
    static LoginStatus parseLoginFile(const std::string& content, std::string& token);

private:
    std::string bearerToken;
    LoginStatus lookupStatus = LoginNotRead;
    std::string profileDir;
};

}  // namespace kobu
