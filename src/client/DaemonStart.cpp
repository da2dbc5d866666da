#include "client/DaemonStart.h"

#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Spawn.h"
#include "util/Endpoint.h"
#include "util/Json.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace kobu::client {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* LogFileVariable = "ZEF_KOB_DAEMON_LOG_FILE";

bool isTimeout(ConnectionStatus status) {
    return status == ConnectionStatus::ReplyTimeout || status == ConnectionStatus::SocketTimeout ||
           status == ConnectionStatus::NoTimeLeft;
}

std::string textMember(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : "";
}

bool isTrue(const cJSON* object, const char* name) {
    return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(object, name));
}

// One exchange on an open connection: the reply parsed (null when none came or it is not
// JSON) and how the exchange went.
struct Answer {
    JsonPtr reply;
    ConnectionStatus status = ConnectionStatus::Ok;
    std::string failure;  // the failure's coded text when status is not Ok
};

Answer askFully(ToolConnection& connection, const std::string& message, std::int32_t timeoutMs) {
    ConnectionResult result = connection.send(message);
    if (result.ok()) {
        result = connection.receive(timeoutMs);
    }
    Answer answer;
    answer.status = result.status;
    answer.failure = result.ok() ? std::string() : result.message;
    if (result.ok()) {
        answer.reply.reset(cJSON_ParseWithLength(result.message.data(), result.message.size()));
    }
    return answer;
}

JsonPtr ask(ToolConnection& connection, const std::string& message, std::int32_t timeoutMs) {
    return std::move(askFully(connection, message, timeoutMs).reply);
}

void tell(const DaemonTarget& target, const std::string& text) {
    if (target.notice) {
        target.notice(text);
    }
}

std::string endpointText(const DaemonTarget& target) { return "127.0.0.1:" + std::to_string(target.port); }

// A daemon started on demand leaves a trace of its failures in a known place unless its
// starter chose one; the daemon itself logs only where it is told.
void addDefaultLogFile(const DaemonTarget& target, platform::EnvironmentChanges& changes) {
    if (!environmentValue(LogFileVariable).value_or("").empty()) {
        return;
    }
    const auto place = platform::defaultDaemonLogPlace();
    if (!place) {
        return;
    }
    std::string error;
    if (!platform::makeOwnerOnlyFolders(place->folder, error)) {
        tell(target, "warning: the KOBU daemon is started without a log: " + error);
        return;
    }
    changes.emplace_back(LogFileVariable, place->file);
}

// Starts a daemon; the caller then waits for whichever daemon wins the port.
std::optional<Failure> startDaemon(const DaemonTarget& target, std::string& program) {
    program = target.daemonPath.empty() ? platform::findProgram("kobu-daemon") : target.daemonPath;
    if (program.empty()) {
        return Failure{"KOBU1401", "cannot start the KOBU daemon: no kobu-daemon beside this program (" +
                                       platform::executableDirectory() +
                                       ") nor on PATH; install it there or name it in daemonPath"};
    }
    platform::EnvironmentChanges changes;
    if (target.portGiven) {
        // The started daemon reads the same variable the client's port came from.
        changes.emplace_back(portVariable(target.userMode), std::to_string(target.port));
    }
    addDefaultLogFile(target, changes);
    std::vector<std::string> args;
    if (target.userMode) {
        args.emplace_back("--user-mode");
    }
    std::string error;
    if (!platform::startDetachedProcess(program, args, changes, error)) {
        return Failure{"KOBU1401", error};
    }
    return std::nullopt;
}

// Several tools may start a daemon at the same moment: each waits until one listens (the
// others find the port taken and end), looking again soon at first and less often later.
std::optional<Failure> startAndWait(ToolConnection& connection, const DaemonTarget& target,
                                    ConnectionResult& result) {
    std::string program;
    if (auto failed = startDaemon(target, program)) {
        return failed;
    }
    const auto deadline = Clock::now() + milliseconds(target.startTimeoutMs);
    milliseconds pause(5);
    do {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, milliseconds(100));
        result = connection.connect(target.port, target.checkOwner);
    } while (result.status == ConnectionStatus::ConnectFailed && Clock::now() < deadline);
    if (result.status == ConnectionStatus::ConnectFailed) {
        return Failure{"KOBU1401", program + " was started but no KOBU daemon listened on " + endpointText(target) +
                                       " within " + std::to_string(target.startTimeoutMs) +
                                       " ms; its log (ZEF_KOB_DAEMON_LOG_FILE) says why"};
    }
    return std::nullopt;
}

// A KOBU daemon answers a status request at once with a JSON object. One that is ending
// closes the connection instead, which is looked at again; anything else on the port (no
// answer in time, an answer that is no framed JSON object) is some other program, and
// waiting for it to go away would only hide that.
std::optional<Failure> notADaemon(const Answer& answer, const DaemonTarget& target) {
    std::string why;
    if (answer.status == ConnectionStatus::Ok && !cJSON_IsObject(answer.reply.get())) {
        why = "its answer to a status request is not a JSON object";
    } else if (isTimeout(answer.status)) {
        why = "it did not answer a status request within " + std::to_string(target.timeoutMs) + " ms";
    } else if (answer.failure.rfind("[KOBU2079]", 0) == 0) {
        why = "its answer to a status request is not a KOBU message";
    } else {
        return std::nullopt;
    }
    return Failure{"KOBU1404", "the program on " + endpointText(target) + " is not a KOBU daemon: " + why};
}

enum class Verdict { Use, Replace, LookAgain };

// A setting of the running daemon that differs from what this process would start it with,
// named by its variable; values as a person reads them, never a secret.
struct SettingDifference {
    std::string variable;
    std::string running;
    std::string wanted;
};

std::string withoutUserPart(const std::string& url) {
    const std::size_t schemeEnd = url.find("://");
    const std::size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", start), url.size());
    const std::size_t at = url.substr(start, authorityEnd - start).rfind('@');
    return at == std::string::npos ? url : url.substr(0, start) + url.substr(start + at + 1);
}

bool isLogLevelName(const std::string& text) {
    for (const char* name : {"none", "error", "warn", "info", "debug", "trace"}) {
        if (text == name) {
            return true;
        }
    }
    return false;
}

// Only what a new daemon would surely show otherwise is compared: a setting the daemon
// would read differently (a level it does not know, a URL it refuses) is left out, so a
// replacement always ends the difference.
std::vector<SettingDifference> settingDifferences(const cJSON* status) {
    std::vector<SettingDifference> found;
    if (!cJSON_IsString(cJSON_GetObjectItemCaseSensitive(status, "peerCheck"))) {
        return found;  // a daemon that does not report its settings
    }
    const auto compare = [&found](const char* variable, std::string running, std::string wanted) {
        if (running != wanted) {
            found.push_back({variable, std::move(running), std::move(wanted)});
        }
    };
    std::string log = environmentValue(LogFileVariable).value_or("");
    if (log.empty()) {
        const auto place = platform::defaultDaemonLogPlace();
        log = place ? place->file : "";
    }
    const std::string runningLog = textMember(status, "logFile");
    compare(LogFileVariable, runningLog.empty() ? "no log" : runningLog, log.empty() ? "no log" : log);
    const auto level = environmentValue("ZEF_KOB_DAEMON_LOG_LEVEL");
    if (!level || isLogLevelName(*level)) {
        compare("ZEF_KOB_DAEMON_LOG_LEVEL", textMember(status, "logLevel"), level.value_or("error"));
    }
    compare("ZEF_KOB_DAEMON_PEER_CHECK", textMember(status, "peerCheck"), peerCheckFromEnvironment() ? "on" : "off");
    const std::string url = environmentValue("ZEF_KOB_DAEMON_CLOUD_URL").value_or("");
    const std::string runningUrl = textMember(status, "cloudUrl");
    if (!url.empty() && !runningUrl.empty()) {
        compare("ZEF_KOB_DAEMON_CLOUD_URL", runningUrl, withoutUserPart(url));
    }
    const bool wantsEnvironment = !environmentValue("ZEF_KOB_BEARER_TOKEN").value_or("").empty();
    const std::string source = textMember(status, "credentialSource");
    const bool runsEnvironment = source == "environment";
    const bool runsFile = !source.empty() && !runsEnvironment && source.rfind("none: ", 0) != 0;
    if ((wantsEnvironment && runsFile) || (!wantsEnvironment && runsEnvironment)) {
        compare("ZEF_KOB_BEARER_TOKEN", runsEnvironment ? "an environment credential" : "the login file " + source,
                wantsEnvironment ? "an environment credential" : "the login file (ZEF_KOB_BEARER_TOKEN unset)");
    }
    return found;
}

// Said on every start that finds them: the first starter's settings win otherwise, silently.
Verdict judgeSettings(const cJSON* status, const DaemonTarget& target, bool& settingsReplaced) {
    const auto differences = settingDifferences(status);
    if (differences.empty()) {
        return Verdict::Use;
    }
    for (const SettingDifference& difference : differences) {
        tell(target, "warning: the running KOBU daemon has " + difference.variable + " " + difference.running +
                         ", this program would start it with " + difference.wanted);
    }
    const bool replaceable = textMember(status, "mode") == "normal" && !isTrue(status, "socketActivated");
    if (target.restartOnMismatch && replaceable && !settingsReplaced) {
        settingsReplaced = true;
        tell(target, "replacing the running KOBU daemon to apply these settings");
        return Verdict::Replace;
    }
    tell(target, replaceable && !settingsReplaced
                     ? "the running KOBU daemon is used as it is (kobu-client --restart, or the client option to "
                       "restart on a mismatch, replaces it)"
                     : "the running KOBU daemon is used as it is");
    return Verdict::Use;
}

// Whether the daemon that answers is the one to use. One started on purpose (server or
// user mode, or by the service manager), or one too old to report its status, is used as
// it is.
Verdict judge(const cJSON* status, const DaemonTarget& target, bool& settingsReplaced) {
    if (status == nullptr) {
        return Verdict::LookAgain;
    }
    const std::string version = textMember(status, "version");
    if (textMember(status, "status") != "ok" || version.empty()) {
        tell(target, "warning: the running KOBU daemon does not report its status (an older version?); using it "
                     "as it is");
        return Verdict::Use;
    }
    if (version == daemonVersion) {
        return judgeSettings(status, target, settingsReplaced);
    }
    if (isTrue(status, "socketActivated")) {
        // Stopping it would only make the manager start the same program again.
        tell(target, "warning: the running KOBU daemon is version " + version +
                         "; the service manager started it and is kept");
        return Verdict::Use;
    }
    const std::string mode = textMember(status, "mode");
    if (mode != "normal") {
        tell(target, "warning: the running KOBU daemon is version " + version + " in " + mode +
                         " mode; it was started on purpose and is kept");
        return Verdict::Use;
    }
    return Verdict::Replace;
}

// A daemon of another version in normal mode serves nobody well after an upgrade: it is
// stopped and this version's daemon takes its place. Other tools may be doing the same at
// the same moment: a daemon that vanishes while asked, or a port that another tool's new
// daemon has taken, is simply looked at again.
std::optional<Failure> ensureCurrentDaemon(ToolConnection& connection, const DaemonTarget& target,
                                           ConnectionResult& result) {
    bool replacing = false;
    bool settingsReplaced = false;
    for (int look = 0; look < 10; ++look) {
        if (result.status == ConnectionStatus::ConnectFailed) {
            return startAndWait(connection, target, result);
        }
        if (!result.ok()) {
            return std::nullopt;  // the caller reports it
        }
        Answer answer = askFully(connection, operatingMessage("status", target), target.timeoutMs);
        if (auto stranger = notADaemon(answer, target)) {
            connection.close();
            return stranger;
        }
        const JsonPtr status = std::move(answer.reply);
        const Verdict verdict = judge(status.get(), target, settingsReplaced);
        if (verdict == Verdict::Use) {
            return std::nullopt;
        }
        if (verdict == Verdict::Replace) {
            replacing = true;
            // A daemon that accepts "stop" has closed its port before it replies.
            const JsonPtr stopped = ask(connection, operatingMessage("stop", target), target.timeoutMs);
            if (textMember(stopped.get(), "status") == "ok" && textMember(status.get(), "version") != daemonVersion) {
                tell(target, "replacing the KOBU daemon of version " + textMember(status.get(), "version") +
                                 " with version " + daemonVersion);
            }
        } else {
            connection.close();
            std::this_thread::sleep_for(milliseconds(20));
        }
        result = connection.connect(target.port, target.checkOwner);
    }
    connection.close();
    if (!replacing) {
        return Failure{"KOBU1404", "the program on " + endpointText(target) +
                                       " is not a KOBU daemon: it closes every connection without answering a "
                                       "status request"};
    }
    return Failure{"KOBU1401", "the KOBU daemon on " + endpointText(target) +
                                   " could not be replaced: it goes on answering after being asked to stop"};
}

}  // namespace

Failure failureOf(const std::string& codedText, const char* fallbackCode) {
    if (codedText.size() > 2 && codedText[0] == '[') {
        const std::size_t close = codedText.find(']');
        if (close != std::string::npos) {
            std::size_t rest = close + 1;
            if (codedText.compare(rest, 1, ":") == 0) {
                ++rest;
            }
            while (rest < codedText.size() && codedText[rest] == ' ') {
                ++rest;
            }
            return {codedText.substr(1, close - 1), codedText.substr(rest)};
        }
    }
    return {fallbackCode, codedText};
}

std::string operatingMessage(const char* action, const DaemonTarget& target) {
    JsonPtr message(cJSON_CreateObject());
    cJSON_AddStringToObject(message.get(), "action", action);
    if (target.userMode) {
        std::string user = target.username;
        if (user.empty()) {
            user = environmentValue("USER").value_or(environmentValue("USERNAME").value_or(""));
        }
        cJSON_AddStringToObject(message.get(), "username", user.c_str());
    }
    return printJsonUnformatted(message.get());
}

std::optional<Failure> openConnection(ToolConnection& connection, const DaemonTarget& target, bool start) {
    ConnectionResult result = connection.connect(target.port, target.checkOwner);
    if (start) {
        if (auto failed = ensureCurrentDaemon(connection, target, result)) {
            return failed;
        }
    }
    if (result.status == ConnectionStatus::ConnectFailed) {
        return Failure{"KOBU1400", "no KOBU daemon is listening on " + endpointText(target)};
    }
    if (!result.ok()) {
        return failureOf(result.message);
    }
    return std::nullopt;
}

bool waitUntilPortIsFree(const DaemonTarget& target, std::int32_t limitMs) {
    const auto deadline = Clock::now() + milliseconds(limitMs);
    ToolConnection probe;
    while (probe.connect(target.port, target.checkOwner).status != ConnectionStatus::ConnectFailed) {
        probe.close();
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

bool waitUntilConnectionCloses(ToolConnection& connection, std::int32_t limitMs) {
    const auto deadline = Clock::now() + milliseconds(limitMs);
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - now).count();
        const ConnectionResult result = connection.receive(static_cast<std::int32_t>(left));
        if (!result.ok() && !isTimeout(result.status)) {
            return true;
        }
    }
    return false;
}

}  // namespace kobu::client
