/*
 * Supplies the bearer credential for cloud requests from one of two sources fixed at construction.
 * The first is the environment variable, read once and checked on every use; the second is the
 * login file, reread whenever its stamp or path changes. The file's snapshot lives in `held` under
 * the mutex, and each read gets a serial number so that an older, slower read cannot overwrite a
 * newer result. A background thread forces a reread every 24 hours until the destructor sets
 * stopping and joins it.
 */
#include "server/CredentialSource.h"

#include "platform/Utf8.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "logging/Logger.h"
#include "platform/Environment.h"

namespace kobu {

namespace {

constexpr const char* tokenVariable = "ZEF_KOB_BEARER_TOKEN";
constexpr std::chrono::hours reloadInterval{24};

constexpr const char* textTooLong =
    "[KOBU2323]: The setting ZEF_KOB_BEARER_TOKEN is longer than 65536 bytes and cannot be used";
constexpr const char* textNotText =
    "[KOBU2323]: The setting ZEF_KOB_BEARER_TOKEN is not valid text and cannot be used";
constexpr const char* textBadCredential =
    "[KOBU2319]: The bearer credential holds a control character and cannot be sent";

}  // namespace

CredentialSource::CredentialSource() {
    logEntry("CredentialSource");
    // The platform bound counts UTF-16 units and the terminator; no value of at most the
    // byte bound has more units than bytes, so the byte count below is what decides.
    std::string value;
    switch (platform::readEnvironmentVariable(tokenVariable, value, environmentTokenMaxBytes + 2)) {
        case platform::EnvironmentRead::Found:
            // An empty value leaves the login file as the source, as if the variable were unset.
            useEnvironment = !value.empty();
            // A value over the byte bound keeps the environment as the source, but only as an
            // error, so requests fail instead of falling back to the file.
            if (value.size() > environmentTokenMaxBytes) {
                environmentError = textTooLong;
            } else {
                environmentToken = std::move(value);
            }
            break;
        case platform::EnvironmentRead::TooLong:
            // A variable that is set but cannot be read still claims the source, again without a
            // fallback to the file.
            useEnvironment = true;
            environmentError = textTooLong;
            break;
        case platform::EnvironmentRead::Unconvertible:
            useEnvironment = true;
            environmentError = textNotText;
            break;
        case platform::EnvironmentRead::Missing:
            break;
    }
    if (!environmentError.empty()) {
        logMessage(LogLevel::Error, "CredentialSource", -1, environmentError);
    } else if (useEnvironment) {
        logMessage(LogLevel::Info, "CredentialSource", -1, "The bearer credential comes from", tokenVariable);
    }
    if (useEnvironment) {
        return;  // nothing to reload
    }
    try {
        // Started last, once every member the thread uses is set.
        reloadThread = std::thread(&CredentialSource::reloadLoop, this);
    } catch (const std::system_error& error) {
        // Every request still looks at the login file.
        logMessage(LogLevel::Error, "CredentialSource", -1, "Credential reload thread not started:", error.what());
    }
}

CredentialSource::~CredentialSource() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex so that the waiting thread's predicate cannot miss it between its
        // check and its wait.
        stopping = true;
    }
    reloadWakeup.notify_all();
    if (reloadThread.joinable()) {
        reloadThread.join();
    }
}

bool CredentialSource::current(std::string& token, std::string& errorText) {
    if (!useEnvironment) {
        return usable(refreshFromFile(false), token, errorText);
    }
    if (!environmentError.empty()) {
        errorText = environmentError;
        return false;
    }
    // Checked on each call, although the value never changes after construction.
    if (hasControlCharacter(environmentToken)) {
        errorText = textBadCredential;
        return false;
    }
    token = environmentToken;
    return true;
}

bool CredentialSource::replacementFor(const std::string& rejected, std::string& token) {
    if (useEnvironment) {
        return false;
    }
    std::string candidate;
    std::string errorText;
    // The stamp may not tell a rewrite in place (same size, old time kept): after a
    // refusal the file itself is read.
    if (!usable(refreshFromFile(true), candidate, errorText) || candidate == rejected) {
        // A token equal to the one just refused is no replacement, so the caller does not retry
        // with it.
        return false;
    }
    token = std::move(candidate);
    return true;
}

std::string CredentialSource::describeSource() const {
    if (useEnvironment) {
        return environmentError.empty() ? "environment" : "none: " + environmentError;
    }
    std::string path;
    // Works on its own copies: it makes the checks a request would make without touching `held` or
    // the read counters.
    if (!location.locateLoginFile(path)) {
        return "none: " + LoginCredential::statusText(LoginProfileUndefined, path);
    }
    platform::FileStamp stamp;
    if (!platform::pathStamp(path, stamp)) {
        return "none: " + LoginCredential::statusText(LoginFileMissing, path) + " (no file at " + path + ")";
    }
    // Read as a request would read it, so that a file holding no credential is not shown
    // as if all were well; the credential itself goes no further than this function.
    std::string content;
    const platform::FileRead read = platform::readRegularFile(path, loginFileMaxBytes, content);
    if (read == platform::FileRead::TooLarge) {
        return "none: " + LoginCredential::statusText(LoginFileTooLarge, path);
    }
    if (read != platform::FileRead::Ok) {
        const char* why = read == platform::FileRead::NotRegular ? "not a regular file" : "it could not be opened";
        return "none: " + LoginCredential::statusText(LoginFileNotJson, path) + " (the file cannot be read: " + why +
               ")";
    }
    std::string token;
    const LoginStatus status = LoginCredential::parseLoginFile(content, token);
    if (status != LoginOk) {
        return "none: " + LoginCredential::statusText(status, path) + (content.empty() ? " (the file is empty)" : "");
    }
    if (hasControlCharacter(token)) {
        return std::string("none: ") + textBadCredential + " (in " + path + ")";
    }
    return path;
}

std::uint64_t CredentialSource::loginFileReads() const {
    std::lock_guard<std::mutex> lock(mutex);
    return fileReads;
}

CredentialSource::Held CredentialSource::refreshFromFile(bool force) {
    Held found;
    const bool located = location.locateLoginFile(found.path);
    platform::FileStamp now;
    const bool exists = located && platform::pathStamp(found.path, now);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // On a cache hit, the same path and the same stamp return the snapshot without a read; a
        // forced call, or a file that is missing or cannot be located, always produces a fresh
        // result.
        if (!force && exists && held.stamp == now && held.path == found.path) {
            return held;
        }
        // The serial is taken under the lock, but the file is read outside it so that a slow read
        // blocks no other caller; fileReads counts only reads of a file that exists.
        found.readSerial = ++readsStarted;
        if (exists) {
            ++fileReads;
        }
    }
    if (!located) {
        found.status = LoginProfileUndefined;
    } else if (!exists) {
        found.status = LoginFileMissing;
    } else {
        LoginLookup lookup = LoginCredential::readLoginFile(found.path, found.stamp);
        found.status = lookup.status;
        found.token = std::move(lookup.token);
    }
    std::lock_guard<std::mutex> lock(mutex);
    // A read that began earlier but ended later must not bring back what a later one
    // dropped (a logout seen meanwhile).
    if (found.readSerial > held.readSerial) {
        // Only a result with a higher serial than the held one replaces it; either way the held
        // result is returned, which may have come from another thread's read.
        held = std::move(found);
    }
    return held;
}

bool CredentialSource::usable(const Held& found, std::string& token, std::string& errorText) const {
    if (found.status != LoginOk) {
        errorText = LoginCredential::statusText(found.status, found.path);
        return false;
    }
    // A token with a control character is refused even though the file parsed, and it gets its own
    // error text.
    if (hasControlCharacter(found.token)) {
        errorText = textBadCredential;
        return false;
    }
    token = found.token;
    return true;
}

void CredentialSource::reloadLoop() {
    logEntry("reloadLoop");
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for returns false only on a timeout while stopping is still false, and each timeout
    // triggers a forced reread; a notify after stopping is set ends the loop.
    while (!reloadWakeup.wait_for(lock, reloadInterval, [this] { return stopping; })) {
        // Unlocked because refreshFromFile takes the same non-recursive mutex itself.
        lock.unlock();
        refreshFromFile(true);
        lock.lock();
    }
}

}  // namespace kobu
