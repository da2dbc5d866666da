#include "client/DaemonStart.h"

#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/JsonText.h"
#include "platform/Process.h"
#include "platform/Spawn.h"
#include "util/Endpoint.h"
#include "util/Json.h"

#include <algorithm>
#include <chrono>
#include <functional>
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
    ConnectionResult result = connection.send(message, timeoutMs);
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

// The one way this client waits for a daemon to come or go (to listen, to answer, to free
// its port, to close its connection): look, then pause, 10 ms at first, doubling to
// 200 ms, until `look` says it is done or the deadline has passed. A look that waits on a
// socket itself bounds that wait by the deadline. A started daemon that ends cuts the
// pause short. True when `look` said done.
bool waitForDaemon(Clock::time_point deadline, platform::StartedProgram* started,
                   const std::function<bool()>& look) {
    milliseconds pause(10);
    for (;;) {
        if (look()) {
            return true;
        }
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const auto wait = std::min(pause, left);
        if (started != nullptr && !started->waitForExit(0)) {
            started->waitForExit(static_cast<int>(wait.count()));
        } else {
            std::this_thread::sleep_for(wait);
        }
        pause = std::min(pause * 2, milliseconds(200));
    }
}

// One look's socket wait is bounded by `limitMs`, and by the wait it is part of.
std::int32_t lookTimeout(std::int32_t limitMs, Clock::time_point deadline) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    return static_cast<std::int32_t>(std::clamp<long long>(left, 1, std::max(limitMs, 1)));
}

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
std::optional<Failure> startDaemon(const DaemonTarget& target, std::string& program,
                                   platform::StartedProgram& started) {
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
    if (!platform::startDetachedProcess(program, args, changes, started, error)) {
        return Failure{"KOBU1401", error};
    }
    return std::nullopt;
}

// The daemon's exit code when another daemon holds the port: another tool won the race.
constexpr int PortTakenExitCode = 6;

// Several tools may start a daemon at the same moment: each waits until one listens (the
// others find the port taken and end with code 6). Any other end of the daemon started
// here is reported as soon as it happens, not after the whole wait.
std::optional<Failure> startAndWait(ToolConnection& connection, const DaemonTarget& target,
                                    ConnectionResult& result) {
    std::string program;
    platform::StartedProgram started;
    if (auto failed = startDaemon(target, program, started)) {
        return failed;
    }
    const auto deadline = Clock::now() + milliseconds(target.startTimeoutMs);
    std::optional<int> exitCode;
    waitForDaemon(deadline, &started, [&] {
        result = connection.connect(target.port, target.checkOwner, lookTimeout(target.timeoutMs, deadline));
        if (result.status != ConnectionStatus::ConnectFailed) {
            return true;
        }
        exitCode = started.waitForExit(0);
        return exitCode.has_value() && *exitCode != PortTakenExitCode;
    });
    if (result.status != ConnectionStatus::ConnectFailed) {
        return std::nullopt;
    }
    if (exitCode && *exitCode != PortTakenExitCode) {
        return Failure{"KOBU1401", program + " ended with exit code " + std::to_string(*exitCode) +
                                       " before it listened on " + endpointText(target) +
                                       "; its log (ZEF_KOB_DAEMON_LOG_FILE) says why"};
    }
    return Failure{"KOBU1401", program + " was started but no KOBU daemon listened on " + endpointText(target) +
                                   " within " + std::to_string(target.startTimeoutMs) +
                                   " ms; its log (ZEF_KOB_DAEMON_LOG_FILE) says why"};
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

// Everything about the running daemon that differs from the daemon this process would
// start: its version first, then each setting. Said on every start that finds them: the
// first starter's daemon wins otherwise, silently.
std::vector<std::string> differencesFrom(const cJSON* status) {
    std::vector<std::string> found;
    const std::string version = textMember(status, "version");
    if (version != daemonVersion) {
        found.push_back("warning: the running KOBU daemon is version " + version + ", this program is version " +
                        daemonVersion);
    }
    for (const SettingDifference& difference : settingDifferences(status)) {
        found.push_back("warning: the running KOBU daemon has " + difference.variable + " " + difference.running +
                        ", this program would start it with " + difference.wanted);
    }
    return found;
}

// Whether the daemon that answers is the one to use. A daemon of another version or with
// other settings is used as it is, with a notice; asked to (restartOnMismatch), one in
// normal mode is replaced, once. One started on purpose (server or user mode, or by the
// service manager, which would only start the same program again) is always kept.
Verdict judge(const cJSON* status, const DaemonTarget& target, bool& replaced) {
    if (status == nullptr) {
        return Verdict::LookAgain;
    }
    if (textMember(status, "status") != "ok" || textMember(status, "version").empty()) {
        tell(target, "warning: the running KOBU daemon does not report its status (an older version?); using it "
                     "as it is");
        return Verdict::Use;
    }
    const auto differences = differencesFrom(status);
    if (differences.empty()) {
        return Verdict::Use;
    }
    for (const std::string& difference : differences) {
        tell(target, difference);
    }
    const std::string mode = textMember(status, "mode");
    if (isTrue(status, "socketActivated")) {
        tell(target, "the running KOBU daemon is used as it is: the service manager started it");
        return Verdict::Use;
    }
    if (mode != "normal") {
        tell(target, "the running KOBU daemon is used as it is: it runs in " + mode + " mode, started on purpose");
        return Verdict::Use;
    }
    if (replaced) {
        tell(target, "the running KOBU daemon is used as it is (it was replaced once already)");
        return Verdict::Use;
    }
    if (!target.restartOnMismatch) {
        tell(target, "the running KOBU daemon is used as it is; set restartOnMismatch in the client options "
                     "(kobu-client --restart) to replace it");
        return Verdict::Use;
    }
    replaced = true;
    tell(target, "replacing the running KOBU daemon (restartOnMismatch)");
    return Verdict::Replace;
}

// Other tools may be starting or replacing the daemon at the same moment: a daemon that
// vanishes while asked, or a port that another tool's new daemon has taken, is simply
// looked at again.
std::optional<Failure> ensureCurrentDaemon(ToolConnection& connection, const DaemonTarget& target,
                                           ConnectionResult& result) {
    bool replaced = false;
    int looks = 0;
    bool exhausted = false;
    const auto lookDeadline = Clock::now() + milliseconds(std::max(target.startTimeoutMs, target.timeoutMs));
    std::optional<Failure> failure;
    const bool settled = waitForDaemon(lookDeadline, nullptr, [&] {
        if (result.status == ConnectionStatus::ConnectFailed) {
            failure = startAndWait(connection, target, result);
            if (failure || !result.ok()) {
                return true;
            }
        }
        if (!result.ok()) {
            return true;  // the caller reports it
        }
        Answer answer = askFully(connection, operatingMessage("status", target), target.timeoutMs);
        if ((failure = notADaemon(answer, target))) {
            connection.close();
            return true;
        }
        const JsonPtr status = std::move(answer.reply);
        const Verdict verdict = judge(status.get(), target, replaced);
        if (verdict == Verdict::Use) {
            return true;
        }
        if (verdict == Verdict::Replace) {
            // A daemon that accepts "stop" has closed its port before it replies.
            (void)ask(connection, operatingMessage("stop", target), target.timeoutMs);
        }
        connection.close();
        if (++looks >= 10) {
            exhausted = true;
            return true;
        }
        result = connection.connect(target.port, target.checkOwner, target.timeoutMs);
        return false;
    });
    if (settled && !exhausted) {
        return failure;
    }
    connection.close();
    if (!replaced) {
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
    JsonObjectText message;
    message.addValidString("clientId", std::to_string(platform::currentProcessId()));
    message.addNumber("libProtoVer", 2);
    message.addString("action", action);
    if (target.userMode) {
        std::string user = target.username;
        if (user.empty()) {
            user = environmentValue("USER").value_or(environmentValue("USERNAME").value_or(""));
        }
        message.addString("username", user);
    }
    return std::move(message).finish();
}

std::optional<Failure> openConnection(ToolConnection& connection, const DaemonTarget& target, bool start) {
    ConnectionResult result = connection.connect(target.port, target.checkOwner, target.timeoutMs);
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
    ToolConnection probe;
    const auto deadline = Clock::now() + milliseconds(limitMs);
    return waitForDaemon(deadline, nullptr, [&] {
        const ConnectionResult result =
            probe.connect(target.port, target.checkOwner, lookTimeout(target.timeoutMs, deadline));
        probe.close();
        return result.status == ConnectionStatus::ConnectFailed;
    });
}

bool waitUntilConnectionCloses(ToolConnection& connection, std::int32_t limitMs) {
    const auto deadline = Clock::now() + milliseconds(limitMs);
    return waitForDaemon(deadline, nullptr, [&] {
        const ConnectionResult result = connection.receive(lookTimeout(limitMs, deadline));
        return !result.ok() && !isTimeout(result.status);
    });
}

}  // namespace kobu::client
