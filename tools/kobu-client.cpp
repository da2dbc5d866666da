// kobu-client: sends one JSON message to the daemon and prints its reply.

#include "daemon/CommandLine.h"
#include "daemon/Settings.h"
#include "platform/Environment.h"
#include "platform/Process.h"
#include "platform/Spawn.h"
#include "transport/TcpConnection.h"
#include "util/Environment.h"
#include "util/Json.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace kobu;

enum ExitCode : int {
    ExitOk = 0,
    ExitUsage = 1,
    ExitNoDaemon = 2,
    ExitTimedOut = 3,
    ExitClosed = 4,
    ExitFailed = 5,
    ExitOtherUser = 6,
};

constexpr const char* usageText = R"(Usage: kobu-client [options] [MESSAGE]

Sends one JSON message to the KOBU daemon on 127.0.0.1 and prints its reply.
MESSAGE is the JSON text; without it, or with "-", the message is read from
standard input.

Options:
  --port N       the daemon's port (default: the port the daemon would choose
                 from the same environment: ZEF_KOB_DAEMON_PORT, else 5001)
  --user-mode    use the user-mode port (ZEF_KOB_DAEMON_USER_PORT, else 13478);
                 with --start, the daemon is started in user mode
  --timeout MS   how long to wait for the reply, in milliseconds (default 10000)
  --start        when no daemon answers, start kobu-daemon (from this program's
                 folder) in the background and wait for it to listen; a daemon
                 of another version in normal mode is stopped and replaced first
  --status       print the running daemon's status object (no MESSAGE)
  --stop         stop the running daemon and wait until its port is free
  --username U   the user name sent with --status and --stop in user mode
                 (default: the USER or USERNAME environment variable)
  --version      print this program's version (compare with the "version" of
                 --status)
  -h, --help     show this text

Exit codes:
  0  the reply was printed on standard output
  1  usage error, or the message is not valid JSON
  2  no daemon is listening (or one could not be started)
  3  timed out waiting for the reply
  4  the daemon closed the connection
  5  any other failure
  6  the program on the port belongs to another user (or its user could not
     be found); nothing was sent to it
With --stop, 3 means the daemon did not end within 15 s.
)";

struct Options {
    std::optional<std::uint16_t> port;
    bool userMode = false;
    std::int32_t timeoutMilliseconds = 10000;
    bool start = false;
    bool status = false;
    bool stop = false;
    std::optional<std::string> username;
    std::optional<std::string> message;
};

bool parseNumber(const std::string& text, long long low, long long high, long long& value) {
    try {
        std::size_t used = 0;
        value = std::stoll(text, &used);
        return used == text.size() && value >= low && value <= high;
    } catch (const std::exception&) {
        return false;
    }
}

// Empty optional after printing the reason when the arguments are unusable.
std::optional<Options> parseOptions(int argc, char* argv[], bool& informationShown) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        long long number = 0;
        if (argument == "-h" || argument == "--help") {
            std::cout << usageText;
            informationShown = true;
            return std::nullopt;
        } else if (argument == "--version") {
            std::cout << daemonVersion << "\n";
            informationShown = true;
            return std::nullopt;
        } else if (argument == "--user-mode") {
            options.userMode = true;
        } else if (argument == "--start") {
            options.start = true;
        } else if (argument == "--status") {
            options.status = true;
        } else if (argument == "--stop") {
            options.stop = true;
        } else if (argument == "--username" && hasValue) {
            options.username = argv[++i];
        } else if (argument == "--port" && hasValue && parseNumber(argv[i + 1], 0, 65535, number)) {
            options.port = static_cast<std::uint16_t>(number);
            ++i;
        } else if (argument == "--timeout" && hasValue && parseNumber(argv[i + 1], 1, INT32_MAX, number)) {
            options.timeoutMilliseconds = static_cast<std::int32_t>(number);
            ++i;
        } else if ((argument == "-" || argument.rfind("-", 0) != 0) && !options.message) {
            options.message = argument;
        } else {
            std::cerr << "kobu-client: invalid argument: " << argument << "\n" << "Try 'kobu-client --help'.\n";
            return std::nullopt;
        }
    }
    if ((options.status || options.stop) && (options.message || options.start || (options.status && options.stop))) {
        std::cerr << "kobu-client: --status and --stop take no message and no other action\n"
                  << "Try 'kobu-client --help'.\n";
        return std::nullopt;
    }
    return options;
}

std::string readStandardInput() {
    std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

bool isJson(const std::string& text) {
    cJSON* parsed = cJSON_ParseWithLength(text.data(), text.size());
    cJSON_Delete(parsed);
    return parsed != nullptr;
}

// The port the daemon would listen on, unless one was given.
void choosePort(const Options& options) {
    kobu::userMode = options.userMode;
    daemonPort = options.port ? *options.port : kobu::choosePort();
}

bool startDaemon(const Options& options) {
    const std::string directory = platform::executableDirectory();
    if (directory.empty()) {
        std::cerr << "kobu-client: cannot find the folder of kobu-client to start kobu-daemon\n";
        return false;
    }
    if (options.port) {
        // The started daemon reads the same variable the client's port came from.
        platform::setEnvironmentVariable(options.userMode ? "ZEF_KOB_DAEMON_USER_PORT" : "ZEF_KOB_DAEMON_PORT",
                                         std::to_string(*options.port));
    }
    std::vector<std::string> args;
    if (options.userMode) {
        args.emplace_back("--user-mode");
    }
    std::string error;
    if (!platform::startDetachedProcess(directory + "/kobu-daemon", args, error)) {
        std::cerr << "kobu-client: " << error << "\n";
        return false;
    }
    return true;
}

bool isOtherUserRefusal(const ConnectionResult& result) {
    return result.message.rfind("[KOBU1300]", 0) == 0 || result.message.rfind("[KOBU1301]", 0) == 0;
}

// {"action":...} for the operating actions; in user mode the daemon wants the user too.
std::string operatingMessage(const char* action, const Options& options) {
    JsonPtr message(cJSON_CreateObject());
    cJSON_AddStringToObject(message.get(), "action", action);
    if (options.userMode) {
        std::string user = options.username.value_or("");
        if (user.empty()) {
            GetEnvVar("USER", user, false) || GetEnvVar("USERNAME", user, false);
        }
        cJSON_AddStringToObject(message.get(), "username", user.c_str());
    }
    return printJsonUnformatted(message.get());
}

// One exchange on an open connection; the reply parsed, or null.
JsonPtr ask(TcpConnection& connection, const std::string& message, std::int32_t timeoutMilliseconds) {
    ConnectionResult result = connection.send(message);
    if (result.ok()) {
        result = connection.recv(timeoutMilliseconds);
    }
    return result.ok() ? JsonPtr(cJSON_Parse(result.message.c_str())) : JsonPtr();
}

std::string textMember(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : "";
}

bool portIsFree() {
    TcpConnection probe;
    if (probe.init().status == ConnectionStatus::ConnectFailed) {
        return true;
    }
    probe.deinit();
    return false;
}

bool waitUntilPortIsFree(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!portIsFree()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool isTrue(const cJSON* object, const char* name) {
    return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(object, name));
}

bool startAndWait(TcpConnection& connection, const Options& options, ConnectionResult& result);

// A daemon of another version in normal mode serves nobody well after an upgrade: it is
// stopped and this program's own daemon takes its place. One started on purpose (server
// or user mode), or one too old to report its status, is used as it is. Other clients
// may be doing the same at the same moment: a daemon that vanishes while asked, or a
// port that another client's new daemon has taken, is simply looked at again.
bool ensureCurrentDaemon(TcpConnection& connection, const Options& options, ConnectionResult& result) {
    for (int look = 0; look < 10; ++look) {
        if (result.status == ConnectionStatus::ConnectFailed) {
            return startAndWait(connection, options, result);
        }
        if (!result.ok()) {
            return true;  // the caller reports it
        }
        const JsonPtr status = ask(connection, operatingMessage("status", options), options.timeoutMilliseconds);
        if (!status) {
            connection.deinit();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            result = connection.init();
            continue;
        }
        const std::string version = textMember(status.get(), "version");
        if (textMember(status.get(), "status") != "ok" || version.empty()) {
            std::cerr << "kobu-client: warning: the running KOBU daemon does not report its status (an older "
                         "version?); using it as it is\n";
            return true;
        }
        if (version == daemonVersion) {
            return true;
        }
        if (isTrue(status.get(), "socketActivated")) {
            // Stopping it would only make the manager start the same program again.
            std::cerr << "kobu-client: warning: the running KOBU daemon is version " << version
                      << "; the service manager started it and is kept\n";
            return true;
        }
        const std::string mode = textMember(status.get(), "mode");
        if (mode != "normal") {
            std::cerr << "kobu-client: warning: the running KOBU daemon is version " << version << " in " << mode
                      << " mode; it was started on purpose and is kept\n";
            return true;
        }
        // A daemon that accepts "stop" has closed its port before it replies.
        if (textMember(ask(connection, operatingMessage("stop", options), options.timeoutMilliseconds).get(),
                       "status") == "ok") {
            std::cerr << "kobu-client: replacing the KOBU daemon of version " << version << " with version "
                      << daemonVersion << "\n";
        }
        connection.deinit();
        result = connection.init();
    }
    std::cerr << "kobu-client: the KOBU daemon on the port could not be replaced\n";
    return false;
}

// Starts a daemon (unless another starter won the port meanwhile) and connects to it.
bool startAndWait(TcpConnection& connection, const Options& options, ConnectionResult& result) {
    if (!startDaemon(options)) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        result = connection.init();
    } while (result.status == ConnectionStatus::ConnectFailed && std::chrono::steady_clock::now() < deadline);
    return true;
}

// Connects, starting a daemon first when asked to and none answers.
int connect(TcpConnection& connection, const Options& options) {
    ConnectionResult result = connection.init();
    if (options.start && !ensureCurrentDaemon(connection, options, result)) {
        return ExitNoDaemon;
    }
    if (result.status == ConnectionStatus::ConnectFailed) {
        std::cerr << "kobu-client: no KOBU daemon is listening on 127.0.0.1:" << daemonPort << "\n";
        return ExitNoDaemon;
    }
    if (!result.ok()) {
        std::cerr << "kobu-client: " << result.message << "\n";
        return isOtherUserRefusal(result) ? ExitOtherUser : ExitFailed;
    }
    return ExitOk;
}

int exitCodeOf(const ConnectionResult& result) {
    switch (result.status) {
    case ConnectionStatus::Ok: return ExitOk;
    case ConnectionStatus::ReplyTimeout:
    case ConnectionStatus::SocketTimeout:
    case ConnectionStatus::NoTimeLeft: return ExitTimedOut;
    case ConnectionStatus::Closed: return ExitClosed;
    default: return result.message.rfind("[KOBU1083]", 0) == 0 ? ExitClosed : ExitFailed;
    }
}

// The daemon closes every connection as it ends: anything but a time-out on the stop's
// connection (its end, a reset) means that the daemon has gone.
bool waitUntilConnectionCloses(TcpConnection& connection, std::chrono::seconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        const ConnectionResult result = connection.recv(static_cast<std::int32_t>(left));
        if (!result.ok() && exitCodeOf(result) != ExitTimedOut) {
            return true;
        }
    }
    return false;
}

// Asks the daemon to stop, then waits until its port is free.
int stopDaemon(const Options& options) {
    TcpConnection connection;
    if (const int code = connect(connection, options); code != ExitOk) {
        return code;
    }
    const JsonPtr reply = ask(connection, operatingMessage("stop", options), options.timeoutMilliseconds);
    if (textMember(reply.get(), "status") != "ok") {
        connection.deinit();
        const std::string message = textMember(reply.get(), "message");
        std::cerr << "kobu-client: the KOBU daemon did not accept the stop"
                  << (message.empty() ? std::string() : ": " + message) << "\n";
        return ExitFailed;
    }
    // The service manager keeps the port, and a probe of it would start a new daemon: the
    // end of this one shows as the end of its connection.
    bool ended = false;
    if (isTrue(reply.get(), "socketActivated")) {
        ended = waitUntilConnectionCloses(connection, std::chrono::seconds(15));
        connection.deinit();
    } else {
        connection.deinit();
        ended = waitUntilPortIsFree(std::chrono::seconds(15));
    }
    if (!ended) {
        std::cerr << "kobu-client: the KOBU daemon did not end within 15 s\n";
        return ExitTimedOut;
    }
    return ExitOk;
}

int exchange(const Options& options, const std::string& message) {
    TcpConnection connection;
    if (const int code = connect(connection, options); code != ExitOk) {
        return code;
    }
    ConnectionResult result = connection.send(message);
    if (result.ok()) {
        result = connection.recv(options.timeoutMilliseconds);
    }
    connection.deinit();
    if (!result.ok()) {
        std::cerr << "kobu-client: " << result.message << "\n";
        return exitCodeOf(result);
    }
    std::cout << result.message << std::endl;
    return ExitOk;
}

}  // namespace

int main(int argc, char* argv[]) {
    kobu::platform::useBinaryStandardOutput();
    bool informationShown = false;
    const auto options = parseOptions(argc, argv, informationShown);
    if (!options) {
        return informationShown ? ExitOk : ExitUsage;
    }
    if (options->status || options->stop) {
        choosePort(*options);
        peerCheckEnabled = kobu::choosePeerCheck();
        return options->stop ? stopDaemon(*options) : exchange(*options, operatingMessage("status", *options));
    }
    const std::string message =
        options->message && *options->message != "-" ? *options->message : readStandardInput();
    if (!isJson(message)) {
        std::cerr << "kobu-client: the message is not valid JSON\n";
        return ExitUsage;
    }
    choosePort(*options);
    peerCheckEnabled = kobu::choosePeerCheck();
    return exchange(*options, message);
}
