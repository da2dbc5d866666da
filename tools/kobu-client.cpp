// kobu-client: sends one JSON message to the daemon and prints its reply. Reaching the
// daemon, starting it and the waits are the client library's; this is its command line.

#include <kobu/Client.h>

#include "client/Endpoint.h"
#include "platform/Process.h"

#include <cjson/cJSON.h>

#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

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
                 folder, else from PATH) in the background and wait for it to
                 listen; a daemon of another version in normal mode is stopped
                 and replaced first
  --status       print the running daemon's status object (no MESSAGE)
  --stop         stop the running daemon and wait until its port is free
  --username U   the user name sent with --status and --stop in user mode
                 (default: the USER or USERNAME environment variable)
  --version      print this program's version (compare with the "version" of
                 --status)
  -h, --help     show this text

Exit codes:
  0  the reply was printed on standard output
  1  usage error, or the message is not a JSON object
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

kobu::Client clientFor(const Options& options, bool start) {
    ClientOptions settings;
    settings.port = options.port.value_or(0);
    settings.userMode = options.userMode;
    settings.startDaemon = start;
    settings.timeoutMs = options.timeoutMilliseconds;
    settings.username = options.username.value_or("");
    settings.notice = [](const std::string& text) { std::cerr << "kobu-client: " << text << "\n"; };
    return kobu::Client(std::move(settings));
}

bool hasCode(const Result& result, std::initializer_list<const char*> codes) {
    for (const char* code : codes) {
        if (result.code == code) {
            return true;
        }
    }
    return false;
}

// A failure of the client's own (KOBU14xx) is said in words; the transport's keep the
// form of the daemon's messages.
std::string failureText(const Result& result) {
    return result.code.rfind("KOBU14", 0) == 0 ? result.message : result.describe();
}

int exitCodeOf(const Result& result) {
    if (hasCode(result, {"KOBU1400", "KOBU1401"})) {
        return ExitNoDaemon;
    }
    if (hasCode(result, {"KOBU1082", "KOBU1084", "KOBU1086"})) {
        return ExitTimedOut;
    }
    if (hasCode(result, {"KOBU1083"})) {
        return ExitClosed;
    }
    if (hasCode(result, {"KOBU1300", "KOBU1301"})) {
        return ExitOtherUser;
    }
    if (hasCode(result, {"KOBU1403"})) {
        return ExitUsage;
    }
    return ExitFailed;
}

// Any reply is printed, an error reply too; only a failure to get one is an error here.
int exchange(kobu::Client& client, const std::function<Result(kobu::Client&)>& ask) {
    const Result result = ask(client);
    if (result.reply.empty()) {
        std::cerr << "kobu-client: " << failureText(result) << "\n";
        return exitCodeOf(result);
    }
    std::cout << result.reply << std::endl;
    return ExitOk;
}

int stopDaemon(const Options& options) {
    kobu::Client client = clientFor(options, false);
    const Result result = client.stop();
    if (result.ok()) {
        return ExitOk;
    }
    if (hasCode(result, {"KOBU1400", "KOBU1300", "KOBU1301"}) ||
        (hasCode(result, {"KOBU1082"}) && !result.reply.empty())) {
        std::cerr << "kobu-client: "
                  << (result.reply.empty() ? failureText(result) : "the KOBU daemon did not end within 15 s")
                  << "\n";
        return exitCodeOf(result);
    }
    const std::string reason = result.reply.empty() ? std::string() : result.describe();
    std::cerr << "kobu-client: the KOBU daemon did not accept the stop" << (reason.empty() ? "" : ": " + reason)
              << "\n";
    return ExitFailed;
}

}  // namespace

int main(int argc, char* argv[]) {
    kobu::platform::useBinaryStandardOutput();
    bool informationShown = false;
    const auto options = parseOptions(argc, argv, informationShown);
    if (!options) {
        return informationShown ? ExitOk : ExitUsage;
    }
    if (options->stop) {
        return stopDaemon(*options);
    }
    if (options->status) {
        kobu::Client client = clientFor(*options, false);
        return exchange(client, [](kobu::Client& c) { return c.status(); });
    }
    const std::string message =
        options->message && *options->message != "-" ? *options->message : readStandardInput();
    if (!isJson(message)) {
        std::cerr << "kobu-client: the message is not valid JSON\n";
        return ExitUsage;
    }
    kobu::Client client = clientFor(*options, options->start);
    return exchange(client, [&message](kobu::Client& c) { return c.request(message); });
}
