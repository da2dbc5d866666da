#include "daemon/CommandLine.h"

#include "daemon/Settings.h"
#include "logging/Logger.h"
#include "platform/Process.h"
#include "util/Environment.h"

#include <string>

namespace kobu {
namespace {

void printLine(std::ostream& out, const std::string& line) { out << line << std::endl; }

}  // namespace

bool parseCommandLine(int argc, const char* const argv[], std::ostream& out) {
    if (argc < 2 || argv[1] == nullptr) {
        return true;
    }
    const std::string argument = argv[1];
    if (argument == "--help" || argument == "-h") {
        printLine(out, "--help (-h)");
        printLine(out, "--version (-v)");
        printLine(out, std::string("KOBU Daemon version: ") + daemonVersion);
        return false;
    }
    if (argument == "--server") {
        printLine(out, "Starting Daemon as a server");
        serverMode = true;
        return true;
    }
    if (argument == "--user-mode") {
        serverMode = true;
        userMode = true;
        return true;
    }
    if (argument == "--version" || argument == "-v") {
        printLine(out, daemonVersion);
        return false;
    }
    printLine(out, "Unknown argument: " + argument);
    return false;
}

bool detachStandardStreams() {
    platform::reopenStandardStreamsOnNullDevice();
    return true;
}

void configureLogging() {
    // Read before the file is open, so that its own lines are not written either.
    int maxMegabytes = 0;
    if (GetEnvVarInt("ZEF_KOB_DAEMON_LOG_MAX_MB", maxMegabytes, true) && maxMegabytes > 0) {
        setLogFileSizeLimit(static_cast<std::uint64_t>(maxMegabytes) * 1024 * 1024);
    } else {
        setLogFileSizeLimit(defaultLogFileSizeLimit);
    }
    std::string logPath;
    if (GetEnvVar("ZEF_KOB_DAEMON_LOG_FILE", logPath, true) && openLogFile(logPath) && !logPath.empty()) {
        logFilePath = logPath;
    }
    std::string levelName;
    if (GetEnvVar("ZEF_KOB_DAEMON_LOG_LEVEL", levelName, false)) {
        (void)setLogLevel(levelName);
    }
}

std::uint16_t choosePort() {
    const char* variable = userMode ? "ZEF_KOB_DAEMON_USER_PORT" : "ZEF_KOB_DAEMON_PORT";
    std::uint16_t port = userMode ? defaultUserModePort : defaultDaemonPort;
    int value = 0;
    if (GetEnvVarInt(variable, value, false)) {
        // A number that is no port keeps the ordinary default, in either mode.
        port = static_cast<std::uint32_t>(value) <= 65535 ? static_cast<std::uint16_t>(value) : defaultDaemonPort;
    }
    return port;
}

bool choosePeerCheck() {
    std::string value;
    return !(GetEnvVar("ZEF_KOB_DAEMON_PEER_CHECK", value, false) && value == "off");
}

}  // namespace kobu
