/*
 * Turns the first command-line argument into a verdict for main, then reads the environment for
 * the log, the port, the peer check and the test time limits. parseCommandLine may set serverMode
 * and userMode, and choosePort reads userMode, so the command line must be parsed before the port
 * is chosen. The test limits come from a table of variable names and pointers to members.
 * chooseTestTimeLimits walks that table and writes only accepted values into a default
 * TestTimeLimits.
 */
#include "daemon/CommandLine.h"

#include "daemon/Settings.h"
#include "logging/Logger.h"
#include "platform/Process.h"
#include "util/Environment.h"

#include <charconv>
#include <optional>
#include <string>

namespace kobu {
namespace {

// std::endl flushes each line, so it reaches the stream even when main returns right after.
void printLine(std::ostream& out, const std::string& line) { out << line << std::endl; }

// Test-only settings.
struct TestLimitVariable {
    const char* name;
    // A pointer to the TestTimeLimits member that this variable sets, applied with `.*` in
    // chooseTestTimeLimits.
    std::chrono::milliseconds TestTimeLimits::*limit;
};
// Walked in this order, so the log lines for these settings come out in this order.
constexpr TestLimitVariable testLimitVariables[] = {
    {"ZEF_KOB_DAEMON_TEST_IDLE_MS", &TestTimeLimits::idle},
    {"ZEF_KOB_DAEMON_TEST_TRANSFER_LIMIT_MS", &TestTimeLimits::transferLimit},
    {"ZEF_KOB_DAEMON_TEST_STALL_MS", &TestTimeLimits::stall},
    {"ZEF_KOB_DAEMON_TEST_ROOM_IDLE_MS", &TestTimeLimits::roomIdle},
};

// Accepts only a whole positive decimal int: "250" gives 250 ms, while "250ms", " 250", "+250",
// "0", "-3" and an out-of-range number all give nullopt.
std::optional<std::chrono::milliseconds> positiveMilliseconds(const std::string& text) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // Checking stop != end rejects trailing characters that from_chars would otherwise leave
    // unread.
    if (error != std::errc() || stop != end || value <= 0) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(value);
}

}  // namespace

// Only argv[1] is looked at; any further arguments are ignored. With no argument the daemon starts
// with both modes left false.
CommandLineVerdict parseCommandLine(int argc, const char* const argv[], std::ostream& out) {
    if (argc < 2 || argv[1] == nullptr) {
        return CommandLineVerdict::StartDaemon;
    }
    const std::string argument = argv[1];
    if (argument == "--help" || argument == "-h") {
        printLine(out, "--help (-h)");
        printLine(out, "--version (-v)");
        printLine(out, std::string("KOBU Daemon version: ") + daemonVersion);
        return CommandLineVerdict::Done;
    }
    if (argument == "--server") {
        printLine(out, "Starting Daemon as a server");
        serverMode = true;
        return CommandLineVerdict::StartDaemon;
    }
    if (argument == "--user-mode") {
        // User mode implies server mode; userMode also decides which port variable choosePort
        // reads.
        serverMode = true;
        userMode = true;
        return CommandLineVerdict::StartDaemon;
    }
    if (argument == "--version" || argument == "-v") {
        printLine(out, daemonVersion);
        return CommandLineVerdict::Done;
    }
    printLine(out, "Unknown argument: " + argument);
    return CommandLineVerdict::UnknownArgument;
}

bool detachStandardStreams() {
    platform::reopenStandardStreamsOnNullDevice();
    return true;
}

void configureLogging() {
    // Read before the file is open, so that its own lines are not written either.
    int maxMegabytes = 0;
    // The bound is given in MiB and multiplied in 64 bits: 5 gives 5 * 1024 * 1024 = 5242880
    // bytes. Unset, zero or negative keeps the default bound.
    if (GetEnvVarInt("ZEF_KOB_DAEMON_LOG_MAX_MB", maxMegabytes, true) && maxMegabytes > 0) {
        setLogFileSizeLimit(static_cast<std::uint64_t>(maxMegabytes) * 1024 * 1024);
    } else {
        setLogFileSizeLimit(defaultLogFileSizeLimit);
    }
    std::string logPath;
    // logFilePath is recorded only when the file was opened.
    if (GetEnvVar("ZEF_KOB_DAEMON_LOG_FILE", logPath, true) && openLogFile(logPath) && !logPath.empty()) {
        logFilePath = logPath;
    }
    std::string levelName;
    // setLogLevel's result is discarded, so an unrecognised level name leaves the current level in
    // place.
    if (GetEnvVar("ZEF_KOB_DAEMON_LOG_LEVEL", levelName, false)) {
        (void)setLogLevel(levelName);
    }
}

std::uint16_t choosePort() {
    int value = 0;
    const bool set = GetEnvVarInt(portVariable(userMode), value, false);
    // An unset variable passes nullopt, so portFromSetting can tell it apart from any number that
    // was set.
    return portFromSetting(userMode, set ? std::optional<int>(value) : std::nullopt);
}

bool choosePeerCheck() {
    std::string value;
    // Only the exact text "off" disables the check; "OFF" or "0" leave it on.
    return !(GetEnvVar("ZEF_KOB_DAEMON_PEER_CHECK", value, false) && value == "off");
}

// Read quietly: a daemon started without them logs nothing about them.
TestTimeLimits chooseTestTimeLimits() {
    std::string mode;
    // Only the exact value "1" turns test mode on.
    const bool testMode = GetEnvVar("ZEF_KOB_DAEMON_TEST_MODE", mode, true) && mode == "1";
    TestTimeLimits limits;
    for (const TestLimitVariable& variable : testLimitVariables) {
        std::string text;
        if (!GetEnvVar(variable.name, text, true)) {
            continue;
        }
        // For example "ZEF_KOB_DAEMON_TEST_IDLE_MS=250", quoted in both log lines.
        const std::string setting = std::string(variable.name) + "=" + text;
        const std::optional<std::chrono::milliseconds> value = positiveMilliseconds(text);
        // A refused value leaves that member at its TestTimeLimits default.
        if (!testMode || !value) {
            logMessage(LogLevel::Warn, "main", -1, "[KOBU2360]: Test-only setting refused:", setting,
                       testMode ? "is not a positive number of milliseconds" : "needs ZEF_KOB_DAEMON_TEST_MODE=1");
            continue;
        }
        limits.*variable.limit = *value;
        logMessage(LogLevel::Info, "main", -1, "[KOBU2361]: Test-only setting in use:", setting);
    }
    return limits;
}

}  // namespace kobu
