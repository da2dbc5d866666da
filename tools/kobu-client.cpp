// kobu-client: sends JSON messages to the daemon and prints their replies. Reaching the
// daemon, starting it and the waits are the client library's; this is its command line.

#include <kobu/Client.h>

#include "platform/FileSystem.h"
#include "platform/JsonText.h"
#include "platform/Process.h"
#include "util/Endpoint.h"
#include "util/Json.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kobu;

// The numbers match the exit codes listed in usageText, which scripts rely on.
enum ExitCode : int {
    ExitOk = 0,
    ExitUsage = 1,
    ExitNoDaemon = 2,
    ExitTimedOut = 3,
    ExitClosed = 4,
    ExitFailed = 5,
    ExitOtherUser = 6,
    ExitErrorReply = 7,
    ExitNotADaemon = 8,
};

constexpr const char* usageText = R"(Usage: kobu-client [options] [MESSAGE]

Sends one JSON message to the KOBU daemon on 127.0.0.1 and prints its reply.
MESSAGE is the JSON text; without it, or with "-", the message is read from
standard input.

Options:
  --port N       the daemon's port, 0 to 65535 (default: the port the daemon
                 would choose from the same environment: ZEF_KOB_DAEMON_PORT,
                 else 5001)
  --user-mode    use the user-mode port (ZEF_KOB_DAEMON_USER_PORT, else 13478);
                 with --start, the daemon is started in user mode
  --timeout MS   how long to wait for each reply, in milliseconds, 1 to
                 2147483647 (default 10000); with --start, a started daemon is
                 waited for this long too, and at least 10000
  --file PATH    read the message from the file PATH instead
  --lines        the input (standard input or --file) holds one JSON message
                 per line; all are sent over one connection and one reply line
                 is printed per message, in the order of the input
  --json         print a failure of this program also as one JSON object on
                 standard output: {"code":...,"message":...,"exitCode":...}
  --start        when no daemon answers, start kobu-daemon (from this program's
                 folder, else from PATH) in the background and wait for it to
                 listen; a daemon that ends before it listens is reported at
                 once; goes with a message, --status or --stats. A running
                 daemon of another version, or whose settings differ from
                 those this program would start it with, is used as it is; the
                 differences are said on standard error
  --restart      --start, and such a daemon in normal mode is replaced, once
  --daemon PATH  with --start: the daemon program to start
  --status       print the running daemon's status object (no MESSAGE)
  --stats        print what the running daemon runs with and its counters
                 since start as a table for people (no MESSAGE; scripts read
                 the "counters" of --status)
  --stop         stop the running daemon and wait until its port is free
  --if-running   with --stop: no daemon running is no failure (exit code 0)
  --username U   the user name sent with --status and --stop in user mode
                 (default: the USER or USERNAME environment variable)
  --version      print this program's version (compare with the "version" of
                 --status)
  -h, --help     show this text

Exit codes:
  0  the reply was printed on standard output
  1  usage error, or the message is not a JSON object or larger than 16 MiB
  2  no daemon is listening (or one could not be started)
  3  timed out: the connection was not taken, the message not read, or no
     reply came within --timeout; without --start this includes a program on
     the port that never answers
  4  the daemon closed the connection
  5  any other failure
  6  the program on the port belongs to another user (or its user could not
     be found); nothing was sent to it
  7  the daemon answered with an error reply (printed on standard output)
  8  the program on the port is not a KOBU daemon: with --start, it did not
     answer a status request within --timeout, or its answer was no KOBU
     message; a reply that is not JSON
With --stop, 3 means the daemon did not end within 15 s.
With --lines, the first failure of this program ends the run with its code;
otherwise 7 when any reply was an error reply.
)";

struct Options {
    // Left empty without --port; clientFor passes it on as 0, the same as an explicit --port 0.
    std::optional<std::uint16_t> port;
    bool userMode = false;
    std::int32_t timeoutMilliseconds = 10000;
    bool start = false;
    bool restart = false;
    bool status = false;
    bool stats = false;
    bool stop = false;
    bool ifRunning = false;
    bool lines = false;
    bool json = false;
    std::optional<std::string> file;
    std::optional<std::string> daemonPath;
    std::optional<std::string> username;
    std::optional<std::string> message;
};

// A failure of this program as the one JSON line --json asks for.
void printJsonFailure(const std::string& code, const std::string& message, int exitCode) {
    // std::endl flushes, so the JSON line is out even when main returns right after.
    JsonObjectText object;
    object.addString("code", code);
    object.addString("message", message);
    object.addNumber("exitCode", exitCode);
    std::cout << std::move(object).finish() << std::endl;
}

// The text always goes to standard error; the JSON form goes to standard output only with --json.
// Returning exitCode lets callers write `return reportFailure(...)`.
int reportFailure(bool json, const std::string& code, const std::string& text, int exitCode) {
    std::cerr << "kobu-client: " << text << "\n";
    if (json) {
        printJsonFailure(code, text, exitCode);
    }
    return exitCode;
}

bool parseNumber(const std::string& text, long long low, long long high, long long& value) {
    try {
        std::size_t used = 0;
        // std::stoll skips leading blanks and takes a sign; `used` must reach the end, so "80x" is
        // refused while " 80" is taken. Empty text and values beyond long long throw and are
        // caught.
        value = std::stoll(text, &used);
        return used == text.size() && value >= low && value <= high;
    } catch (const std::exception&) {
        return false;
    }
}

// The reason the arguments are unusable, or empty.
std::string parseArguments(int argc, char* argv[], Options& options, bool& informationShown) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // A value is always the next argument, even one that starts with "-", such as `--file -x`.
        const bool hasValue = i + 1 < argc;
        long long number = 0;
        if (argument == "-h" || argument == "--help") {
            std::cout << usageText;
            informationShown = true;
            // Help and version end the parse at once; later arguments are not looked at, not even
            // bad ones.
            return {};
        } else if (argument == "--version") {
            std::cout << daemonVersion << "\n";
            informationShown = true;
            return {};
        } else if (argument == "--user-mode") {
            options.userMode = true;
        } else if (argument == "--start") {
            options.start = true;
        } else if (argument == "--restart") {
            options.start = true;
            options.restart = true;
        } else if (argument == "--status") {
            options.status = true;
        } else if (argument == "--stats") {
            options.stats = true;
        } else if (argument == "--stop") {
            options.stop = true;
        } else if (argument == "--if-running") {
            options.ifRunning = true;
        } else if (argument == "--lines") {
            options.lines = true;
        } else if (argument == "--json") {
            options.json = true;
        } else if (argument == "--username") {
            if (!hasValue) {
                return "--username needs a user name";
            }
            options.username = argv[++i];
        } else if (argument == "--daemon") {
            if (!hasValue) {
                return "--daemon needs the path of the daemon program";
            }
            options.daemonPath = argv[++i];
        } else if (argument == "--file") {
            if (!hasValue) {
                return "--file needs the path of a file";
            }
            options.file = argv[++i];
        } else if (argument == "--port") {
            if (!hasValue || !parseNumber(argv[i + 1], 0, 65535, number)) {
                return "--port must be a number from 0 to 65535";
            }
            options.port = static_cast<std::uint16_t>(number);
            ++i;
        } else if (argument == "--timeout") {
            if (!hasValue || !parseNumber(argv[i + 1], 1, INT32_MAX, number)) {
                return "--timeout must be a number of milliseconds from 1 to 2147483647";
            }
            options.timeoutMilliseconds = static_cast<std::int32_t>(number);
            ++i;
        } else if (argument == "-" || argument.rfind("-", 0) != 0) {
            if (options.message) {
                return "only one MESSAGE is taken (--lines sends several)";
            }
            options.message = argument;
        } else {
            return "unknown option: " + argument;
        }
    }
    return {};
}

// The reason the options do not go together, or empty.
std::string conflictOf(const Options& options) {
    // --lines counts as sending even without a MESSAGE, because it reads standard input.
    const bool sends = options.message || options.file || options.lines;
    // The checks run in this order, so with several conflicts only the first one found is
    // reported.
    if (options.stop && (sends || options.start || options.status || options.stats)) {
        return "--stop takes no message and no other action";
    }
    if (options.status && options.stats) {
        return "--status and --stats exclude each other";
    }
    if (options.status && sends) {
        return "--status takes no message";
    }
    if (options.stats && sends) {
        return "--stats takes no message";
    }
    if (options.ifRunning && !options.stop) {
        return "--if-running goes with --stop only";
    }
    if (options.file && options.message) {
        return "--file and MESSAGE exclude each other";
    }
    if (options.daemonPath && !options.start) {
        return "--daemon goes with --start or --restart";
    }
    return {};
}

// Bound on what is read as input: --lines may carry many messages; a single message
// beyond the frame bound is refused with its own text after the read.
constexpr std::size_t InputMaxBytes = std::size_t{1} << 30;

bool readInput(const Options& options, std::string& text) {
    if (!options.file) {
        // Standard input is read whole up to its end; InputMaxBytes bounds only a --file read.
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    // A missing file, a folder and a file over the bound all end up as one plain false.
    return platform::readRegularFile(*options.file, InputMaxBytes, text) == platform::FileRead::Ok;
}

void trimLineEnd(std::string& text) {
    // Strips every trailing CR and LF, so "{}\r\n\n" becomes "{}".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
}

// `start` is separate from options.start because stopDaemon always passes false and never starts a
// daemon.
kobu::Client clientFor(const Options& options, bool start) {
    ClientOptions settings;
    settings.port = options.port.value_or(0);
    settings.userMode = options.userMode;
    settings.startDaemon = start;
    settings.restartOnMismatch = options.restart;
    settings.timeoutMs = options.timeoutMilliseconds;
    // A caller who allows long replies allows a slow start too (a loaded machine, an
    // emulated system); the start is never given less than its usual 10 s.
    settings.startTimeoutMs = std::max(settings.startTimeoutMs, options.timeoutMilliseconds);
    settings.username = options.username.value_or("");
    settings.daemonPath = options.daemonPath.value_or("");
    // The client library's notices, such as setting differences of a running daemon, go to
    // standard error with this program's prefix.
    settings.notice = [](const std::string& text) { std::cerr << "kobu-client: " << text << "\n"; };
    return kobu::Client(std::move(settings));
}

bool hasCode(const Result& result, std::initializer_list<const char*> codes) {
    for (const char* code : codes) {
        // Exact comparison of the whole code; there is no matching by prefix here.
        if (result.code == code) {
            return true;
        }
    }
    return false;
}

// A failure of the client's own (KOBU14xx) is said in words; the transport's keep the
// form of the daemon's messages.
std::string failureText(const Result& result) {
    // rfind at position 0 tests whether the code starts with "KOBU14".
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
    if (hasCode(result, {"KOBU1402", "KOBU1403"})) {
        return ExitUsage;
    }
    if (hasCode(result, {"KOBU1404", "KOBU1405"})) {
        return ExitNotADaemon;
    }
    // Every code not listed above, unknown ones included, gives the general failure code 5.
    return ExitFailed;
}

// A reply of the daemon (an error reply too) is printed; anything else is a failure here.
int show(const Result& result, bool json) {
    // An empty status means no reply came from the daemon, so the result is reported as this
    // program's failure.
    if (result.status.empty()) {
        return reportFailure(json, result.code, failureText(result), exitCodeOf(result));
    }
    // An error reply of the daemon is printed like any other reply; only the exit code, 7, sets it
    // apart.
    std::cout << result.reply << std::endl;
    return result.ok() ? ExitOk : ExitErrorReply;
}

// Messages that were refused before sending leave the connection as it was, so the run
// goes on with the next line; any other failure ends it.
int sendLines(kobu::Client& client, const std::string& input, bool json) {
    int outcome = ExitOk;
    std::size_t begin = 0;
    while (begin < input.size()) {
        std::size_t end = input.find('\n', begin);
        // The last line may lack a newline; npos then takes the rest of the input.
        if (end == std::string::npos) {
            end = input.size();
        }
        std::string line = input.substr(begin, end - begin);
        begin = end + 1;
        // Removes the CR of CRLF input; lines that end up empty are skipped and never sent.
        trimLineEnd(line);
        if (line.empty()) {
            continue;
        }
        const Result result = client.request(line);
        const int code = show(result, json);
        if (code == ExitErrorReply) {
            // The first error reply sets 7 only while nothing worse was recorded, so it never
            // hides an earlier code 1.
            outcome = outcome == ExitOk ? ExitErrorReply : outcome;
        } else if (code != ExitOk) {
            // The failure is already printed by show; only KOBU1402 and KOBU1403, which leave the
            // connection usable, let the run go on.
            if (!hasCode(result, {"KOBU1402", "KOBU1403"})) {
                return code;
            }
            // Example: replies ok, error reply, refused line give 0, then 7, then 1, and 1 stays
            // even if more error replies follow.
            outcome = outcome == ExitOk || outcome == ExitErrorReply ? code : outcome;
        }
    }
    return outcome;
}

std::string textOf(const cJSON* status, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(status, name);
    if (cJSON_IsString(item)) {
        return item->valuestring;
    }
    if (cJSON_IsNumber(item)) {
        // Numbers are cut to whole values: 12.9 shows as "12".
        return std::to_string(static_cast<long long>(item->valuedouble));
    }
    if (cJSON_IsBool(item)) {
        return cJSON_IsTrue(item) ? "true" : "false";
    }
    // A field that is missing, null, or an object or array shows as "-".
    return "-";
}

std::string uptimeText(const cJSON* status) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(status, "uptimeMs");
    if (!cJSON_IsNumber(item)) {
        return "-";
    }
    const auto milliseconds = static_cast<long long>(item->valuedouble);
    // Examples: 999 gives "999 ms", 59999 gives "59 s", 60000 gives "1 min", and 3725000 ms is
    // 3725 s, which gives "1 h 2 min".
    if (milliseconds < 1000) {
        return std::to_string(milliseconds) + " ms";
    }
    const long long seconds = milliseconds / 1000;
    if (seconds < 60) {
        return std::to_string(seconds) + " s";
    }
    const long long hours = seconds / 3600;
    const std::string minutes = std::to_string(seconds / 60 % 60) + " min";
    return hours == 0 ? minutes : std::to_string(hours) + " h " + minutes;
}

std::string padded(std::string text, std::size_t width) {
    // Pads up to `width` but never cuts a longer text.
    text.resize(std::max(text.size(), width), ' ');
    return text;
}

// The status reply as a person reads it: settings first, then each counter under its
// own name in the reply, so a line found here is found with the same name in --status.
void printStats(const cJSON* status) {
    std::cout << "kobu-daemon " << textOf(status, "version") << ", pid " << textOf(status, "pid") << ", port "
              << textOf(status, "port") << ", " << textOf(status, "mode") << " mode, up "
              << uptimeText(status) << "\n";
    const cJSON* cloudUrl = cJSON_GetObjectItemCaseSensitive(status, "cloudUrl");
    const std::pair<const char*, std::string> settings[] = {
        {"log file", textOf(status, "logFile") + " (level " + textOf(status, "logLevel") + ")"},
        {"cloud URL", cJSON_IsString(cloudUrl) ? textOf(status, "cloudUrl")
                                              : "refused: " + textOf(status, "cloudRefused")},
        {"credential", textOf(status, "credentialSource")},
        {"peer check", textOf(status, "peerCheck")},
        {"connections", textOf(status, "connections") + " open, " + textOf(status, "cloudRequestsInFlight") +
                            " cloud requests in flight"},
    };
    for (const auto& [name, value] : settings) {
        std::cout << "  " << padded(name, 20) << value << "\n";
    }
    const cJSON* counters = cJSON_GetObjectItemCaseSensitive(status, "counters");
    std::cout << "counters since start:\n";
    const cJSON* counter = nullptr;
    // cJSON_ArrayForEach runs no rounds when "counters" is missing, so only the heading is
    // printed.
    cJSON_ArrayForEach(counter, counters) {
        const std::string value = cJSON_IsNumber(counter) ? std::to_string(static_cast<long long>(counter->valuedouble)) : "-";
        // `counter->string` is the counter's key in the reply; values are right-aligned in 14
        // columns.
        std::cout << "  " << padded(counter->string, 20) << std::string(value.size() < 14 ? 14 - value.size() : 0, ' ')
                  << value << "\n";
    }
    std::cout.flush();
}

int showStats(const Result& result, bool json) {
    if (!result.ok()) {
        // A failure or error reply is handled as by --status, printed or reported by show.
        return show(result, json);
    }
    JsonPtr status(cJSON_Parse(result.reply.c_str()));
    if (!status) {
        return reportFailure(json, "KOBU1404", "the status reply is not JSON", ExitNotADaemon);
    }
    printStats(status.get());
    return ExitOk;
}

int stopDaemon(const Options& options) {
    kobu::Client client = clientFor(options, false);
    const Result result = client.stop();
    if (result.ok()) {
        return ExitOk;
    }
    // Only KOBU1400 (no daemon listening) counts as not running; KOBU1401 stays a failure.
    if (options.ifRunning && hasCode(result, {"KOBU1400"})) {
        return ExitOk;
    }
    if (hasCode(result, {"KOBU1400", "KOBU1300", "KOBU1301", "KOBU1404", "KOBU1405"}) || result.status.empty()) {
        // KOBU1082 is not in the list, so this holds only with an empty status but a non-empty
        // reply: the stop was answered but the daemon did not end in time.
        const bool endless = hasCode(result, {"KOBU1082"}) && !result.reply.empty();
        return reportFailure(options.json, result.code,
                             endless ? "the KOBU daemon did not end within 15 s" : failureText(result),
                             exitCodeOf(result));
    }
    // Reached when the daemon gave a status reply that is not ok, which means it refused the stop.
    return reportFailure(options.json, result.code, "the KOBU daemon did not accept the stop: " + result.describe(),
                         ExitFailed);
}

int sendInput(const Options& options) {
    std::string input;
    // A MESSAGE of "-" falls through to readInput, which reads standard input because conflictOf
    // rules out --file with MESSAGE.
    if (options.message && *options.message != "-") {
        input = *options.message;
    } else if (!readInput(options, input)) {
        // readInput can only fail for --file, so `options.file` is set whenever this text is
        // built.
        return reportFailure(options.json, "KOBU1406", "cannot read the file " + options.file.value_or("") + " (missing, not a regular file, or over 1 GiB)",
                             ExitUsage);
    }
    kobu::Client client = clientFor(options, options.start);
    if (options.lines) {
        // With --lines the input is split and trimmed per line, so it is not trimmed as a whole.
        return sendLines(client, input, options.json);
    }
    trimLineEnd(input);
    return show(client.request(input), options.json);
}

}  // namespace

int main(int argc, char* argv[]) {
    kobu::platform::useBinaryStandardOutput();
    // Read again as UTF-8 where the system hands `main` another encoding.
    std::vector<std::string> arguments = kobu::platform::programArguments(argc, argv);
    // The pointers point into `arguments`, which must stay alive and unchanged while
    // parseArguments reads them.
    std::vector<char*> argumentPointers;
    for (std::string& argument : arguments) {
        argumentPointers.push_back(argument.data());
    }
    Options options;
    bool informationShown = false;
    std::string problem = parseArguments(argc, argumentPointers.data(), options, informationShown);
    // Help or version was printed; exit 0 even if the other arguments could not be used.
    if (informationShown) {
        return ExitOk;
    }
    if (problem.empty()) {
        // Conflicts are checked only once every argument has parsed, so a parse error is the one
        // reported.
        problem = conflictOf(options);
    }
    if (!problem.empty()) {
        std::cerr << "kobu-client: " << problem << "\n" << "Try 'kobu-client --help'.\n";
        if (options.json) {
            // Usage failures carry the code "usage" in JSON instead of a KOBU code.
            printJsonFailure("usage", problem, ExitUsage);
        }
        return ExitUsage;
    }
    // Dispatch order: stop, then status, then stats, else a message is sent.
    if (options.stop) {
        return stopDaemon(options);
    }
    if (options.status) {
        kobu::Client client = clientFor(options, options.start);
        return show(client.status(), options.json);
    }
    if (options.stats) {
        kobu::Client client = clientFor(options, options.start);
        return showStats(client.status(), options.json);
    }
    return sendInput(options);
}
