// kobu-client: sends one JSON message to the daemon and prints its reply.

#include "daemon/CommandLine.h"
#include "daemon/Settings.h"
#include "platform/Environment.h"
#include "platform/Spawn.h"
#include "transport/TcpConnection.h"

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
                 folder) in the background and wait for it to listen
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
)";

struct Options {
    std::optional<std::uint16_t> port;
    bool userMode = false;
    std::int32_t timeoutMilliseconds = 10000;
    bool start = false;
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
std::optional<Options> parseOptions(int argc, char* argv[], bool& helpShown) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        long long number = 0;
        if (argument == "-h" || argument == "--help") {
            std::cout << usageText;
            helpShown = true;
            return std::nullopt;
        } else if (argument == "--user-mode") {
            options.userMode = true;
        } else if (argument == "--start") {
            options.start = true;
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

// Connects, starting a daemon first when asked to and none answers.
int connect(TcpConnection& connection, const Options& options) {
    ConnectionResult result = connection.init();
    if (result.status == ConnectionStatus::ConnectFailed && options.start) {
        if (!startDaemon(options)) {
            return ExitNoDaemon;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            result = connection.init();
        } while (result.status == ConnectionStatus::ConnectFailed && std::chrono::steady_clock::now() < deadline);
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
    bool helpShown = false;
    const auto options = parseOptions(argc, argv, helpShown);
    if (!options) {
        return helpShown ? ExitOk : ExitUsage;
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
