#pragma once
// The user's bearer credential as it is at the moment of each request.
//
// Source: "ZEF_KOB_BEARER_TOKEN", read once at construction, when it is set and not
// empty; otherwise the login storage file (see LoginCredential). A value of the setting
// that cannot be used (longer than 65536 bytes, or not text on Windows) is an error line
// at construction and the error of every request: the login file is never used in its
// place, since the user meant to choose the credential. The credential is never logged.
//
// The login file is looked at before every request: its stamp (identity, size and
// modification time) is compared with the stamp of the file the held credential was read
// from, and the file is read again only when they differ, so a request made while nothing
// changed costs one status query. A new login (the file replaced) is used by the next
// request; a logout (the file gone) or a file that no longer holds a credential drops the
// held one, which is never sent again. The stamp held is the one of the file actually
// read, taken from the open file before its content: a file put in the path's place
// between the query and the read differs from it, so the next request reads again
// instead of taking the new file for the old one. A credential holding a control
// character (NUL included) is refused, never cut short.
//
// After a 401 answer, and every 24 hours, the login file is read again whatever its stamp
// says, which catches a rewrite in place that kept the size and set the old modification
// time back.
//
// Threads and ownership:
//  - Constructed and destroyed on one thread (the owner's); destruction wakes and joins
//    the reload thread at once.
//  - current() may be called from any threads at once (the main thread and others);
//    replacementFor() from the HTTP worker thread (any thread is safe).
//  - `mutex` guards the held credential and the reload thread's stop flag. It is never
//    held while the login file is read; two callers that find a change may both read it,
//    and the result of the read that began last is kept.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/FileSystem.h"
#include "util/LoginCredential.h"

namespace kobu {

class CredentialSource {
public:
    // Reads the environment credential once; starts the periodic reload when the login
    // file is the source.
    CredentialSource();
    ~CredentialSource();

    CredentialSource(const CredentialSource&) = delete;
    CredentialSource& operator=(const CredentialSource&) = delete;

    // The credential to send now, or false and the text of why there is none (the login
    // file's status text, or the setting's error).
    bool current(std::string& token, std::string& errorText);

    // After the service refused a request sent with `rejected` (HTTP 401): reads the
    // login file once more, whatever its stamp says. True with the credential to send again when the file now holds
    // a usable credential other than `rejected`; false otherwise, and always with the
    // environment credential, which cannot change.
    bool replacementFor(const std::string& rejected, std::string& token);

    // Where the credential comes from, for whoever runs the daemon: "environment", the
    // login file's path, or "none: " and why there is none, with the text a request would
    // get (a login file that is empty, cannot be read or holds no usable token included).
    // Reads the login file; never gives the credential.
    std::string describeSource() const;

    // How many times the login file has been read (opened and its content taken), for
    // diagnostics and tests: looking at an unchanged file adds nothing.
    std::uint64_t loginFileReads() const;

    // The longest value of ZEF_KOB_BEARER_TOKEN that is used.
    static constexpr std::size_t environmentTokenMaxBytes = 64 * 1024;

private:
    // What the last read of the login file found, and the stamp of the file it read.
    struct Held {
        LoginStatus status = LoginNotRead;
        std::string token;  // set only with LoginOk
        std::string path;
        std::optional<platform::FileStamp> stamp;
        std::uint64_t readSerial = 0;  // orders reads that overlap
    };

    // The login file's credential now: reads the file when its stamp differs from the held
    // one, or always when `force` is set. Returns a copy of the held state.
    Held refreshFromFile(bool force);
    bool usable(const Held& held, std::string& token, std::string& errorText) const;
    void reloadLoop();

    const LoginCredential location;  // the file's place and its texts; never changes
    bool useEnvironment = false;
    std::string environmentToken;
    std::string environmentError;  // set when the setting was given but cannot be used

    mutable std::mutex mutex;
    std::condition_variable reloadWakeup;
    bool stopping = false;             // guarded by mutex
    Held held;                         // guarded by mutex
    std::uint64_t readsStarted = 0;    // guarded by mutex
    std::uint64_t fileReads = 0;       // guarded by mutex
    std::thread reloadThread;
};

}  // namespace kobu
