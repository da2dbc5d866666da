// The helpers of TestSupport.h that are the same on every system.
#include "support/TestSupport.h"
#include "transport/Framing.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kobu::test {

std::filesystem::path fileSystemPath(const std::string& utf8Path) {
    // The char8_t form is read as UTF-8 everywhere; a plain string would be read in the
    // ANSI code page on Windows.
    return std::filesystem::path(std::u8string(utf8Path.begin(), utf8Path.end()));
}

// The condition is checked once more after the deadline, so a zero timeout still evaluates it
// twice, and a condition that came true during the last sleep counts.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream file(fileSystemPath(path), std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

std::vector<std::string> readLines(const std::string& path) {
    // Binary, with a line break's carriage return dropped, so that a file written in
    // Windows text mode reads the same from either system.
    std::ifstream file(fileSystemPath(path), std::ios::binary);
    std::vector<std::string> lines;
    // A final line without a line break is kept, and a trailing line break adds no empty line.
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream file(fileSystemPath(path), std::ios::binary | std::ios::trunc);
    file << content;
}

// The flag is shared through a shared_ptr and `work` is moved into the thread, so a detached
// runner still has both after this function returns.
bool returnsWithin(std::function<void()> work, std::chrono::milliseconds timeout) {
    auto returned = std::make_shared<std::atomic<bool>>(false);
    std::thread runner([work = std::move(work), returned] {
        work();
        returned->store(true);
    });
    if (!waitFor([&] { return returned->load(); }, timeout)) {
        runner.detach();
        return false;
    }
    runner.join();
    return true;
}

// Any limit of zero or less becomes nullopt, which removes the variable from the child's
// environment so an inherited value cannot take its place. For example, shortTimeLimits(200) sets
// the idle limit to "200" and removes the other two.
EnvOverrides shortTimeLimits(int idleMilliseconds, int transferLimitMilliseconds, int stallMilliseconds) {
    EnvOverrides env{{"ZEF_KOB_DAEMON_TEST_MODE", "1"}};
    const std::pair<const char*, int> limits[] = {{"ZEF_KOB_DAEMON_TEST_IDLE_MS", idleMilliseconds},
                                                  {"ZEF_KOB_DAEMON_TEST_TRANSFER_LIMIT_MS", transferLimitMilliseconds},
                                                  {"ZEF_KOB_DAEMON_TEST_STALL_MS", stallMilliseconds}};
    for (const auto& [name, milliseconds] : limits) {
        env[name] = milliseconds > 0 ? std::optional<std::string>(std::to_string(milliseconds)) : std::nullopt;
    }
    return env;
}

std::string lengthPrefix(std::uint32_t length) {
    std::string prefix;
    framing::appendLengthPrefix(prefix, length);
    return prefix;
}

std::string frameBytes(const std::string& message) {
    // The size is cast to 32 bits before framing, so "abc" becomes the prefix for 3 followed by
    // abc.
    return lengthPrefix(static_cast<std::uint32_t>(message.size())) + message;
}

// The value after the key is read with atoi, which stops at the first non-digit. Ids keep the
// order in which they first appear, and repeats are dropped.
std::vector<int> loggedProcessIds(const std::string& logPath) {
    std::vector<int> pids;
    const std::string key = "\"pid\":\"";
    for (const auto& line : readLines(logPath)) {
        const auto at = line.find(key);
        if (at == std::string::npos) {
            continue;
        }
        const int pid = std::atoi(line.c_str() + at + key.size());
        if (std::find(pids.begin(), pids.end(), pid) == pids.end()) {
            pids.push_back(pid);
        }
    }
    return pids;
}

// A set but empty variable counts as unset. Otherwise the value is split on whitespace with no
// quoting, so each run of non-space characters becomes one word.
std::vector<std::string> commandWords(const char* variable, const std::string& builtProgram) {
    const char* command = std::getenv(variable);
    if (command == nullptr || *command == '\0') {
        return {builtProgram};
    }
    std::vector<std::string> words;
    std::istringstream stream(command);
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

std::vector<std::string> daemonCommand() { return commandWords("KOBU_TEST_DAEMON_COMMAND", KOBU_DAEMON_PATH); }

bool daemonIsForeign() {
    // Uses the same emptiness test as commandWords, so this is true exactly when daemonCommand
    // does not use the built daemon.
    const char* command = std::getenv("KOBU_TEST_DAEMON_COMMAND");
    return command != nullptr && *command != '\0';
}

}  // namespace kobu::test
