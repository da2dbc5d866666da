#pragma once
// Helpers shared by the test suites: temporary directories, free loopback ports,
// environment overrides, bounded waits and child processes. Raw sockets are in
// LoopbackSocket.h.

#include "daemon/Settings.h"
#include "util/Json.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kobu::test {

using kobu::JsonPtr;

inline std::string jsonString(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : "<missing>";
}

// A fresh directory under the system's temporary folder, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
std::uint16_t freeLoopbackPort();

// The filesystem path of a UTF-8 path, on every system.
std::filesystem::path fileSystemPath(const std::string& utf8Path);

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

std::string readFile(const std::string& path);
std::vector<std::string> readLines(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
// True when only the file's owner may read and write it: mode 0600 on POSIX, an access
// list granting the current user alone on Windows.
bool ownerOnlyFile(const std::string& path);
// A named pipe at `path`; false where the system keeps pipes apart from files (Windows).
bool makeFifo(const std::string& path);

// Sets (or, with nullopt, removes) an environment variable for the scope's lifetime.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

// The daemon's test-only settings that shorten its idle end, a cloud request's transfer
// limit and its stalled-reader rule (0 keeps the daemon's own figure), with the switch
// that lets it honour them.
EnvOverrides shortTimeLimits(int idleMilliseconds, int transferLimitMilliseconds = 0, int stallMilliseconds = 0);

// The same settings in this process, for the scope's lifetime: for tests that run the
// daemon's parts in-process.
class ScopedTimeLimits {
public:
    explicit ScopedTimeLimits(const TestTimeLimits& limits) : previous_(testTimeLimits) { testTimeLimits = limits; }
    ~ScopedTimeLimits() { testTimeLimits = previous_; }
    ScopedTimeLimits(const ScopedTimeLimits&) = delete;
    ScopedTimeLimits& operator=(const ScopedTimeLimits&) = delete;

private:
    TestTimeLimits previous_;
};

// Runs `work` on a thread of its own; true when it has returned within `timeout`. A run
// that has not is left behind on its thread, so `work` must own all it uses.
bool returnsWithin(std::function<void()> work, std::chrono::milliseconds timeout);

struct ProcessOutput {
    int exitCode = -1;  // -1 when the process did not end in time or died by a signal
    std::string standardOutput;
    std::string standardError;
};

// Runs a program to its end (bounded), capturing standard output and error.
ProcessOutput runProcess(const std::string& program, const std::vector<std::string>& args,
                         const EnvOverrides& env = {}, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                         const std::optional<std::string>& standardInput = std::nullopt);

// A program started in the background; killed (SIGKILL) and reaped on destruction if
// it is still running.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const EnvOverrides& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // The exit code once the process ends within `timeout`; nullopt otherwise
    // (and -1 when it died by a signal).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void kill(int signal);

private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

// The protocol's four-byte big-endian length prefix, by the transport's one writer of it
// (whose bytes the framing tests pin down); every test frame comes from these two.
std::string lengthPrefix(std::uint32_t length);
// The length prefix and the message.
std::string frameBytes(const std::string& message);

// The "pid" members found in a log file.
std::vector<int> loggedProcessIds(const std::string& logPath);

// The words of the command named by the environment variable `variable` (such as
// KOBU_TEST_DAEMON_COMMAND="wine build-windows/kobu-daemon.exe"), or `builtProgram` alone
// when it is unset. The black-box tests thus drive another build of the programs.
std::vector<std::string> commandWords(const char* variable, const std::string& builtProgram);
// The daemon under test, from KOBU_TEST_DAEMON_COMMAND or the one built beside the tests.
std::vector<std::string> daemonCommand();
// True when KOBU_TEST_DAEMON_COMMAND names another daemon, which may not be this system's
// own program: its process ids are not ours to signal or to look up in /proc.
bool daemonIsForeign();

// runProcess and ChildProcess for the daemon under test, `args` after its command's words.
ProcessOutput runDaemon(const std::vector<std::string>& args, const EnvOverrides& env = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
std::unique_ptr<ChildProcess> startDaemonProcess(const std::vector<std::string>& args, const EnvOverrides& env = {});

// The client under test, from KOBU_TEST_CLIENT_COMMAND (another build of it, such as the
// Windows one) or the one built beside the tests, run with `args` after its command's words.
ProcessOutput runClient(const std::vector<std::string>& args, const EnvOverrides& env = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(30),
                        const std::optional<std::string>& standardInput = std::nullopt);

}  // namespace kobu::test
