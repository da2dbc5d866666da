// kobu-client as a user runs it: a real daemon, or a stand-in server that misbehaves.

#include "daemon/Settings.h"
#include "util/Json.h"
#include "support/DaemonProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace kobu {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;
using test::runClient;

// The request every passing case sends; toolReply is the exact line the daemon answers it with,
// compared with the tool's standard output byte for byte plus one newline.
constexpr const char* checkCookie = R"({"action":"checkCookie","cookie":"tool"})";
constexpr const char* toolReply = R"({"status":"ok","cookie":"tool"})";

// A listener on a free port that does what a test tells it with the connection it accepts.
class StandInServer {
public:
    // The thread is started in the body, after onClient_ and listener_ are built, so it never sees
    // either half made; it takes at most one connection, waiting up to 30 s, and runs the handler
    // only if one arrived.
    explicit StandInServer(std::function<void(test::LoopbackSocket&)> onClient) : onClient_(std::move(onClient)) {
        thread_ = std::thread([this] {
            test::LoopbackSocket client = listener_.accept(30s);
            if (client.connected()) {
                onClient_(client);
            }
        });
    }
    // Blocks until the handler returns or the accept wait runs out, so a case whose tool never
    // connects costs up to 30 s; the join runs before the members the thread uses are destroyed.
    ~StandInServer() { thread_.join(); }
    // Given as text because it goes straight into kobu-client's argument list.
    std::string port() const { return std::to_string(listener_.port()); }

private:
    std::function<void(test::LoopbackSocket&)> onClient_;
    test::LoopbackListener listener_;
    std::thread thread_;
};

// Takes the tool's one request frame and drops it. Used alone as the handler of the "closed" case,
// it returns without answering, and that case expects the tool to report the connection closed.
void readRequest(test::LoopbackSocket& client) { client.readFrame(); }

TEST(ClientTool, SendsAMessageAndPrintsTheReply) {
    DaemonProcess daemon({"--server"});
    ASSERT_TRUE(daemon.start());
    // The port comes from the same variable the daemon read.
    const auto fromArgument = runClient({checkCookie}, daemon.environment());
    EXPECT_EQ(fromArgument.exitCode, 0) << fromArgument.standardError;
    EXPECT_EQ(fromArgument.standardOutput, std::string(toolReply) + "\n");

    // The same request, now given by --port with no extra variables and fed on standard input as
    // one line.
    const auto fromInput = runClient({"--port", std::to_string(daemon.port())}, {}, 30s, std::string(checkCookie) + "\n");
    EXPECT_EQ(fromInput.exitCode, 0) << fromInput.standardError;
    EXPECT_EQ(fromInput.standardOutput, std::string(toolReply) + "\n");
}

TEST(ClientTool, EachFailureHasItsExitCodeAndMessage) {
    const std::string noDaemonPort = std::to_string(test::freeLoopbackPort());
    struct Case {
        const char* name;
        std::function<void(test::LoopbackSocket&)> server;  // null: nothing listens
        std::vector<std::string> args;
        int exitCode;
        std::string errorText;
    };
    const Case cases[] = {
        {"noDaemon", nullptr, {checkCookie}, 2, "no KOBU daemon is listening on 127.0.0.1:" + noDaemonPort},
        {"timeout",
         [](test::LoopbackSocket& client) {
             readRequest(client);
             // No reply until the tool has given up and closed its end.
             client.readUntilEnd(30s);
         },
         {"--timeout", "300", checkCookie},
         3,
         "[KOBU1086]: The connection timed out while waiting for a message from KOBU Daemon"},
        {"closed", readRequest, {checkCookie}, 4, "[KOBU1083]: The connection was closed by KOBU Daemon"},
        {"oversizedReply",
         [](test::LoopbackSocket& client) {
             readRequest(client);
             // Only a length header claiming 0x7fffffff bytes, with no body behind it; the tool is
             // expected to refuse the reply on its length alone, with exit 5.
             client.sendRaw(test::lengthPrefix(0x7fffffff));
         },
         {checkCookie},
         5,
         "[KOBU2079]: Invalid message length: "},
        {"invalidJson", nullptr, {"{not json"}, 1, "the message is not valid JSON"},
        {"badOption", nullptr, {"--port", "x", checkCookie}, 1, "--port must be a number from 0 to 65535"},
    };
    for (const Case& c : cases) {
        std::optional<StandInServer> server;
        std::string port = noDaemonPort;
        if (c.server) {
            server.emplace(c.server);
            port = server->port();
        }
        // The port goes first; in "badOption" the case's own "--port x" follows it, and the
        // failure expected is about that later value.
        std::vector<std::string> args{"--port", port};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = runClient(args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.standardError;
        EXPECT_NE(result.standardError.find(c.errorText), std::string::npos) << c.name << ": " << result.standardError;
        // Failures without --json print only to standard error, so standard output stays empty for
        // every case here.
        EXPECT_EQ(result.standardOutput, "") << c.name;
    }
}

// What a script sees: the exit code, and on standard output either the daemon's reply or,
// with --json, the client's own failure as one JSON object.
TEST(ClientTool, ScriptsTellRepliesFromFailuresByExitCodeAndOutput) {
    DaemonProcess daemon({"--server"});
    ASSERT_TRUE(daemon.start());
    const std::string daemonPort = std::to_string(daemon.port());
    const std::string noDaemonPort = std::to_string(test::freeLoopbackPort());
    test::TempDir dir;
    const std::string bigFile = dir.file("big.json");
    // 16u << 20 is 16,777,216 'x' characters in the cookie alone, so the file with its JSON around
    // them is just over 16 MiB, the size the "oversized" case expects in the refusal.
    test::writeFile(bigFile, R"({"action":"checkCookie","cookie":")" + std::string(16u << 20, 'x') + "\"}");
    enum class Peer { Daemon, Nothing, Garbage, Silent };
    struct Case {
        const char* name;
        Peer peer;
        std::vector<std::string> args;
        int exitCode;
        std::vector<std::string> outputHas;  // empty: nothing on standard output
        std::string errorText;
    };
    const Case cases[] = {
        {"reply", Peer::Daemon, {checkCookie}, 0, {toolReply}, ""},
        {"errorReply", Peer::Daemon, {R"({"action":"noSuchAction","cookie":"e"})"}, 7,
         {R"("status":"error")", "[KOBU2218]"}, ""},
        {"startWithStatus", Peer::Daemon, {"--start", "--status"}, 0, {R"("status":"ok")", R"("version":")"}, ""},
        {"noDaemonJson", Peer::Nothing, {"--json", checkCookie}, 2,
         {R"({"code":"KOBU1400","message":"no KOBU daemon is listening on 127.0.0.1:)", R"("exitCode":2})"},
         "no KOBU daemon is listening"},
        {"stopIfRunning", Peer::Nothing, {"--stop", "--if-running"}, 0, {}, ""},
        {"stopNothing", Peer::Nothing, {"--stop"}, 2, {}, "no KOBU daemon is listening"},
        {"oversized", Peer::Daemon, {"--json", "--file", bigFile}, 1, {R"("code":"KOBU1402")", "16 MiB"}, "16 MiB"},
        {"missingFile", Peer::Daemon, {"--file", dir.file("none.json")}, 1, {}, "cannot read the file"},
        {"garbageAnswer", Peer::Garbage, {"--start", checkCookie}, 8, {}, "is not a KOBU daemon"},
        {"garbageAnswerJson", Peer::Garbage, {"--json", "--start", "--status"}, 8,
         {R"("code":"KOBU1404")", "is not a KOBU daemon", R"("exitCode":8})"}, "is not a KOBU daemon"},
        {"silent", Peer::Silent, {"--start", "--timeout", "300", checkCookie}, 8, {},
         "is not a KOBU daemon: it did not answer a status request within 300 ms"},
        // Without --start nothing asks what listens: the request only times out.
        {"silentWithoutStart", Peer::Silent, {"--timeout", "300", checkCookie}, 3, {},
         "[KOBU1086]: The connection timed out while waiting for a message from KOBU Daemon"},
    };
    for (const Case& c : cases) {
        std::optional<StandInServer> server;
        std::string port = c.peer == Peer::Daemon ? daemonPort : noDaemonPort;
        if (c.peer == Peer::Garbage) {
            server.emplace([](test::LoopbackSocket& client) {
                readRequest(client);
                // Bytes that are no length-prefixed frame; the connection is then held open until
                // the tool closes it, so the tool's verdict rests on the answer and not on a
                // closed connection.
                client.sendRaw("HTTP/1.1 400 Bad Request\r\n\r\n");
                client.readUntilEnd(30s);
            });
        } else if (c.peer == Peer::Silent) {
            // Neither reads nor writes; it only holds the connection until the tool gives up, so
            // the tool's wait for an answer runs out.
            server.emplace([](test::LoopbackSocket& client) { client.readUntilEnd(30s); });
        }
        if (server) {
            port = server->port();
        }
        std::vector<std::string> args{"--port", port};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = runClient(args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.standardError;
        EXPECT_NE(result.standardError.find(c.errorText), std::string::npos) << c.name << ": " << result.standardError;
        if (c.outputHas.empty()) {
            EXPECT_EQ(result.standardOutput, "") << c.name;
        } else {
            // One newline in all: the reply or the --json failure object is a single line;
            // substr(0, 300) keeps a failure message short when the output is large.
            EXPECT_EQ(std::count(result.standardOutput.begin(), result.standardOutput.end(), '\n'), 1)
                << c.name << ": " << result.standardOutput.substr(0, 300);
        }
        for (const std::string& text : c.outputHas) {
            EXPECT_NE(result.standardOutput.find(text), std::string::npos)
                << c.name << ": " << text << " in " << result.standardOutput.substr(0, 300);
        }
    }
}

TEST(ClientTool, UsageErrorsNameWhatIsAllowed) {
    // Each argument list must fail with exit 1, with standard error equal, character for
    // character, to "kobu-client: ", the expected text and the hint line.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--port", "65536"}, "--port must be a number from 0 to 65535"},
        {{"--port"}, "--port must be a number from 0 to 65535"},
        {{"--timeout", "0"}, "--timeout must be a number of milliseconds from 1 to 2147483647"},
        {{"--file"}, "--file needs the path of a file"},
        {{"--username"}, "--username needs a user name"},
        {{"--bogus"}, "unknown option: --bogus"},
        {{"{}", "{}"}, "only one MESSAGE is taken (--lines sends several)"},
        {{"--status", "{}"}, "--status takes no message"},
        {{"--stats", "{}"}, "--stats takes no message"},
        {{"--stats", "--status"}, "--status and --stats exclude each other"},
        {{"--stop", "--stats"}, "--stop takes no message and no other action"},
        {{"--stop", "--start"}, "--stop takes no message and no other action"},
        {{"--if-running"}, "--if-running goes with --stop only"},
        {{"--file", "x.json", "{}"}, "--file and MESSAGE exclude each other"},
        {{"--daemon"}, "--daemon needs the path of the daemon program"},
        {{"--daemon", "kobu-daemon", "{}"}, "--daemon goes with --start or --restart"},
    };
    for (const auto& [args, text] : cases) {
        const auto result = runClient(args);
        EXPECT_EQ(result.exitCode, 1) << text;
        // A Windows console stream ends its lines with CR LF.
        std::string errorText = result.standardError;
        // Dropping every CR lets one expected text match both line endings.
        std::erase(errorText, '\r');
        EXPECT_EQ(errorText, "kobu-client: " + text + "\nTry 'kobu-client --help'.\n");
        EXPECT_EQ(result.standardOutput, "") << text;
    }
    // With --json, the same usage failure goes to standard output as one object whose code is
    // "usage" rather than a KOBU code.
    std::vector<std::string> withJson{"--json", "--port", "x"};
    const auto json = runClient(withJson);
    EXPECT_EQ(json.exitCode, 1);
    EXPECT_EQ(json.standardOutput,
              R"({"code":"usage","message":"--port must be a number from 0 to 65535","exitCode":1})" "\n");
}

// The --json line is JSON whatever the failure's text holds: escaped as the daemon's
// replies are, and valid UTF-8 (an ill-formed sequence becomes U+FFFD).
TEST(ClientTool, JsonFailureLineEscapesTheTextItCarries) {
    const std::pair<std::string, std::string> cases[] = {
        {"-\"q\"\\\x01\x1f\t\n\x7f", R"(-\"q\"\\\u0001\u001f\t\n)" "\x7f"},
        {"-caf\xc3\xa9 \xe2\x82\xac", "-caf\xc3\xa9 \xe2\x82\xac"},
        {"-caf\xe9!", "-caf\xef\xbf\xbd!"},
    };
    for (const auto& [option, written] : cases) {
        // Each option starts with '-', so the tool takes it as an unknown option and fails with
        // the usage code 1.
        const auto result = runClient({"--json", option});
        EXPECT_EQ(result.exitCode, 1) << written;
        EXPECT_EQ(result.standardOutput,
                  R"({"code":"usage","message":"unknown option: )" + written + R"(","exitCode":1})" "\n");
    }
}

// --status prints the daemon's reply as it came, never printed again from a parsed tree.
TEST(ClientTool, StatusPrintsTheDaemonsReplyAsItCame) {
    const std::string reply = R"({ "status" : "ok", "version":"2.0.1", "n":1.50, "text":"caf\u00e9 \"q\" \t", "raw":"é" })";
    std::string request;
    {
        // The handler writes request from the server's own thread, through the reference captured
        // here.
        StandInServer server([&](test::LoopbackSocket& client) {
            request = client.readFrame().value_or("");
            client.sendFrame(reply);
            // Holding the connection until the tool closes it means the tool's output comes from
            // the reply, not from the peer closing.
            client.readUntilEnd(30s);
        });
        const auto result = runClient({"--port", server.port(), "--status"});
        EXPECT_EQ(result.exitCode, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, reply + "\n");
    }  // the server's thread has ended: what it read may be looked at
    EXPECT_NE(request.find(R"("action":"status")"), std::string::npos) << request;
}

// Every line gets its line of output, in the order of the input: the replies, and with
// --json the line that was refused before sending; the run goes on after it.
TEST(ClientTool, LinesSendsEachMessageAndPrintsOneLineEach) {
    DaemonProcess daemon({"--server"});
    ASSERT_TRUE(daemon.start());
    // Five lines: the second ends in CR LF, the third is blank, the fourth is not JSON and the
    // last has no newline; the blank one gives no output, the other four one line each.
    const std::string input = std::string(R"({"action":"checkCookie","cookie":"c1"})") + "\n" +
                              R"({"action":"noSuchAction","cookie":"c2"})" + "\r\n\n{not json\n" +
                              R"({"action":"checkCookie","cookie":"c3"})";
    test::TempDir dir;
    test::writeFile(dir.file("messages"), input);
    const std::vector<std::string> fromInput{"--lines", "--json"};
    const std::vector<std::string> fromFile{"--lines", "--json", "--file", dir.file("messages")};
    // The first list reads standard input, fed the text here; the second reads the same text from
    // the file, with empty input.
    for (const auto& args : {fromInput, fromFile}) {
        const auto result = runClient(args, daemon.environment(), 30s, args.size() == 2 ? input : "");
        // Exit 1, not 7: a refused line decides the code even with an error reply among the
        // replies, as the run below without a refused line shows.
        EXPECT_EQ(result.exitCode, 1) << result.standardError;
        const auto lines = [&] {
            std::vector<std::string> found;
            std::istringstream stream(result.standardOutput);
            for (std::string line; std::getline(stream, line);) {
                found.push_back(line);
            }
            return found;
        }();
        ASSERT_EQ(lines.size(), 4u) << result.standardOutput;
        EXPECT_EQ(lines[0], R"({"status":"ok","cookie":"c1"})");
        EXPECT_NE(lines[1].find("[KOBU2218]"), std::string::npos) << lines[1];
        EXPECT_NE(lines[1].find(R"("status":"error")"), std::string::npos) << lines[1];
        // The refused line's own failure object, KOBU1403, takes the place of its input line,
        // between the replies.
        EXPECT_NE(lines[2].find(R"({"code":"KOBU1403")"), std::string::npos) << lines[2];
        EXPECT_EQ(lines[3], R"({"status":"ok","cookie":"c3"})");
    }
    // Without a refused line, an error reply among the replies gives its own exit code.
    const auto errorOnly = runClient({"--lines"}, daemon.environment(), 30s,
                                     std::string(checkCookie) + "\n" + R"({"action":"noSuchAction"})" + "\n");
    EXPECT_EQ(errorOnly.exitCode, 7) << errorOnly.standardError;
}

// The table holds every counter of the status reply under the same name, with the value
// the daemon counted: here two messages before it and its own status request.
TEST(ClientTool, StatsShowsTheSettingsAndEveryCounter) {
    DaemonProcess daemon({"--server"});
    ASSERT_TRUE(daemon.start());
    // Two requests before the table: one answered ok, one with an error reply, which kobu-client
    // reports with exit 7.
    ASSERT_EQ(runClient({checkCookie}, daemon.environment()).exitCode, 0);
    ASSERT_EQ(runClient({R"({"action":"noSuchAction"})"}, daemon.environment()).exitCode, 7);
    const auto stats = runClient({"--stats"}, daemon.environment());
    ASSERT_EQ(stats.exitCode, 0) << stats.standardError;
    std::map<std::string, std::string> rows;
    std::istringstream table(stats.standardOutput);
    // Each row is read as its first two words, a name and a value; lines of other shapes are
    // stored too, keyed by their first word.
    for (std::string line; std::getline(table, line);) {
        std::erase(line, '\r');
        std::istringstream words(line);
        std::string name;
        std::string value;
        words >> name >> value;
        rows[name] = value;
    }
    // rfind with position 0 can only match at the start, so this checks that the output begins
    // with the version line.
    EXPECT_EQ(stats.standardOutput.rfind("kobu-daemon " + std::string(daemonVersion) + ", pid ", 0), 0u)
        << stats.standardOutput;
    EXPECT_EQ(rows["peer"], "check");
    // This row's value holds spaces, so it is looked up in the raw text; the spaces between name
    // and value are part of the expected text.
    EXPECT_NE(stats.standardOutput.find("credential          none: [KOBU214"), std::string::npos)
        << stats.standardOutput;
    EXPECT_EQ(rows["messages"], "3") << stats.standardOutput;
    EXPECT_EQ(rows["errorReplies"], "1");
    // Asked after the table, so its counters also count this --status request; that is why
    // "messages" is left out of the comparison below, while the others must match the table.
    const auto status = runClient({"--status"}, daemon.environment());
    JsonPtr reply(cJSON_Parse(status.standardOutput.c_str()));
    ASSERT_TRUE(reply) << status.standardOutput;
    const cJSON* counters = cJSON_GetObjectItemCaseSensitive(reply.get(), "counters");
    // At least 11 counters, and every one of them must have a row of the same name.
    ASSERT_GE(cJSON_GetArraySize(counters), 11);
    const cJSON* counter = nullptr;
    cJSON_ArrayForEach(counter, counters) {
        ASSERT_TRUE(rows.contains(counter->string)) << counter->string;
        if (std::string(counter->string) != "messages") {
            EXPECT_EQ(rows[counter->string], std::to_string(counter->valueint)) << counter->string;
        }
    }
    // A free port: --stats with no daemon fails with exit 2 and prints nothing.
    const auto stopped = runClient({"--port", std::to_string(test::freeLoopbackPort()), "--stats"});
    EXPECT_EQ(stopped.exitCode, 2);
    EXPECT_EQ(stopped.standardOutput, "");
}

TEST(ClientTool, HelpDocumentsTheExitCodes) {
    const auto result = runClient({"--help"});
    EXPECT_EQ(result.exitCode, 0);
    // Options, exit-code lines and phrases of the help text; the last text holds a line break
    // followed by five spaces, so it checks the wrapping too.
    for (const char* text : {"--port N", "--user-mode", "--timeout MS", "--start", "2  no daemon", "3  timed out",
                             "4  the daemon closed the connection", "5  any other failure",
                             "7  the daemon answered with an error reply", "8  the program on the port is not",
                             "--file PATH", "--lines", "--json", "--if-running", "--restart", "--stats",
                             "--daemon PATH", "answer a status request within --timeout",
                             "a program on\n     the port that never answers"}) {
        EXPECT_NE(result.standardOutput.find(text), std::string::npos) << text;
    }
}

// A script compares this with the "version" of the daemon's status.
TEST(ClientTool, VersionIsTheDaemonsVersion) {
    const auto client = runClient({"--version"});
    EXPECT_EQ(client.exitCode, 0) << client.standardError;
    EXPECT_EQ(client.standardError, "");
    // The daemon's own --version output must be the same bytes, and both equal daemonVersion with
    // a newline.
    const auto daemon = test::runDaemon({"--version"});
    EXPECT_EQ(daemon.exitCode, 0);
    EXPECT_EQ(client.standardOutput, daemon.standardOutput);
    EXPECT_EQ(client.standardOutput, std::string(daemonVersion) + "\n");
}

// Ends the daemons that a test started through kobu-client; they are not its children.
// A foreign daemon's logged ids are not ours to signal; it ends by itself when idle.
void stopLoggedDaemons(const std::string& logPath) {
    if (test::daemonIsForeign()) {
        return;
    }
    // Every id the log names gets SIGTERM, whether that process is still running or not; kill's
    // result is not checked.
    for (const int pid : test::loggedProcessIds(logPath)) {
        ::kill(pid, SIGTERM);
    }
}

// A zombie counts as ended: in a container nobody may reap the orphaned daemons.
bool processAlive(int pid) {
    // The command name in /proc/PID/stat sits in parentheses and may itself hold spaces or ')', so
    // the last ')' is searched for; the state letter is two characters after it. For "123
    // (kobu-daemon) Z 1 ..." that letter is Z, so the process counts as ended.
    const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    // Text without a ')' or ending right after it counts as ended too.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(ClientTool, StartBringsUpADaemonWhenNoneAnswers) {
    DaemonProcess notStarted({}, "info");  // only for its port and log file
    const auto result = runClient({"--start", checkCookie}, notStarted.environment());
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, std::string(toolReply) + "\n");
    // The daemon the tool started outlives the tool: its port still accepts once runClient has
    // returned.
    EXPECT_TRUE(test::portAcceptsConnections(notStarted.port()));
    stopLoggedDaemons(notStarted.logPath());
}

// Folder rights are a POSIX matter; the Windows place is the platform layer's own.
TEST(ClientTool, StartWithoutALogFileLogsInTheStateFolder) {
    if (test::daemonIsForeign()) {
        GTEST_SKIP() << "the daemon runs under another system (see docs/windows.md)";
    }
    struct Case {
        const char* name;
        std::optional<std::string> logFile;  // the caller's setting
        std::optional<std::string> stateHome;  // under the temporary folder
        std::string expectedUnder;
    };
    const Case cases[] = {
        {"unset, no XDG_STATE_HOME", std::nullopt, std::nullopt, "home/.local/state"},
        {"empty, XDG_STATE_HOME", "", "state", "state"},
        {"relative XDG_STATE_HOME ignored", std::nullopt, "", "home/.local/state"},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        DaemonProcess notStarted({}, "info");  // only for its port
        auto env = notStarted.environment();
        // nullopt removes the variable and "" sets it empty; in both cases the daemon is expected
        // to log under the state folder.
        env["ZEF_KOB_DAEMON_LOG_FILE"] = c.logFile;
        env["HOME"] = dir.file("home");
        // An empty stateHome sets the relative path relative/state, which must be ignored in
        // favour of HOME; any other value becomes an absolute folder in the temporary one.
        env["XDG_STATE_HOME"] = !c.stateHome ? std::nullopt
                                : c.stateHome->empty() ? std::optional<std::string>("relative/state")
                                                       : std::optional<std::string>(dir.file(*c.stateHome));
        const std::string log = dir.file(c.expectedUnder + "/kobu/daemon.log");
        const auto started = runClient({"--start", "--status"}, env);
        EXPECT_EQ(started.exitCode, 0) << c.name << ": " << started.standardError;
        EXPECT_NE(started.standardOutput.find(R"("logFile":")" + log + "\""), std::string::npos)
            << c.name << ": " << started.standardOutput;
        // The wait for a logged pid lets stopLoggedDaemons below find the daemon to end.
        EXPECT_TRUE(test::waitFor([&] { return !test::loggedProcessIds(log).empty(); }, 10s)) << c.name;
        struct stat folder {};
        EXPECT_EQ(::stat(dir.file(c.expectedUnder + "/kobu").c_str(), &folder), 0) << c.name;
        // Only the owner may read, write or enter the folder that holds the log.
        EXPECT_EQ(folder.st_mode & 0777, 0700u) << c.name;
        stopLoggedDaemons(log);
    }
}

// The first starter's settings would otherwise win silently; the secret itself is never said.
TEST(ClientTool, StartSaysWhichSettingsDifferAndRestartReplacesTheDaemon) {
    DaemonProcess daemon({}, "info");
    // Only the first daemon gets the credential; the client's environment drops it below, so a
    // daemon it started would use the login file, and its log level differs too.
    daemon.setVariable("ZEF_KOB_BEARER_TOKEN", "secret-credential-text");
    ASSERT_TRUE(daemon.start());
    auto env = daemon.environment();
    env["ZEF_KOB_BEARER_TOKEN"] = std::nullopt;
    env["ZEF_KOB_DAEMON_LOG_LEVEL"] = "debug";

    // A daemon already answers, so --start keeps it, the reply still arrives, and the differing
    // settings are only named on standard error together with a hint at --restart.
    const auto kept = runClient({"--start", checkCookie}, env);
    EXPECT_EQ(kept.exitCode, 0) << kept.standardError;
    EXPECT_EQ(kept.standardOutput, std::string(toolReply) + "\n");
    for (const char* text : {"ZEF_KOB_DAEMON_LOG_LEVEL info, this program would start it with debug",
                             "ZEF_KOB_BEARER_TOKEN an environment credential, this program would start it with the "
                             "login file", "--restart"}) {
        EXPECT_NE(kept.standardError.find(text), std::string::npos) << text << " in " << kept.standardError;
    }
    EXPECT_EQ(kept.standardError.find("secret-credential-text"), std::string::npos) << kept.standardError;
    // Both sides share the same log file, so it must not be named as a difference.
    EXPECT_EQ(kept.standardError.find("ZEF_KOB_DAEMON_LOG_FILE"), std::string::npos) << kept.standardError;
    EXPECT_TRUE(daemon.process().running());

    const auto replaced = runClient({"--restart", "--status"}, env);
    EXPECT_EQ(replaced.exitCode, 0) << replaced.standardError;
    // The new daemon runs with the client's settings, so its status shows logLevel debug.
    EXPECT_NE(replaced.standardOutput.find(R"("logLevel":"debug")"), std::string::npos) << replaced.standardOutput;
    EXPECT_NE(replaced.standardError.find("replacing the running KOBU daemon"), std::string::npos)
        << replaced.standardError;
    // The replaced daemon, this test's child, ends within 10 s.
    EXPECT_TRUE(test::waitFor([&] { return !daemon.process().running(); }, 10s));
    // Settings that match say nothing.
    const auto same = runClient({"--start", checkCookie}, env);
    EXPECT_EQ(same.exitCode, 0) << same.standardError;
    EXPECT_EQ(same.standardError, "");
    stopLoggedDaemons(daemon.logPath());
}

TEST(ClientTool, ConcurrentStartsLeaveExactlyOneDaemon) {
    DaemonProcess notStarted({}, "info");
    // Eight clients race to start a daemon on the same unused port; each thread writes only its
    // own element, and the vector is never resized while they run.
    std::vector<test::ProcessOutput> results(8);
    std::vector<std::thread> clients;
    for (auto& result : results) {
        clients.emplace_back([&] { result = runClient({"--start", checkCookie}, notStarted.environment()); });
    }
    for (auto& client : clients) {
        // Joined before the results are read, so no thread still writes them.
        client.join();
    }
    for (const auto& result : results) {
        EXPECT_EQ(result.exitCode, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, std::string(toolReply) + "\n");
    }
    if (test::daemonIsForeign()) {
        return;  // its process ids cannot be looked up here; see docs/windows.md
    }
    // Every daemon that lost the race for the port has ended by itself.
    const auto pids = test::loggedProcessIds(notStarted.logPath());
    // The log names at least one daemon's pid, and within 10 s exactly one of the logged processes
    // may still be alive; a zombie counts as ended.
    EXPECT_GE(pids.size(), 1u);
    EXPECT_TRUE(test::waitFor(
        [&] { return std::count_if(pids.begin(), pids.end(), processAlive) == 1; }, 10s));
    stopLoggedDaemons(notStarted.logPath());
}

// A file a script holds locked stays its own: the daemon kobu-client starts inherits none
// of the descriptors kobu-client got from the script.
TEST(ClientTool, AStartedDaemonHoldsNoneOfTheCallersFiles) {
    if (test::daemonIsForeign()) {
        GTEST_SKIP() << "the daemon runs under another system (see README, \"Windows\")";
    }
    test::TempDir dir;
    const std::string held = dir.file("held");
    // Opened without O_CLOEXEC, so the descriptor, and with it the lock, passes to kobu-client.
    const int fd = ::open(held.c_str(), O_RDWR | O_CREAT, 0600);  // inherited by kobu-client
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    DaemonProcess notStarted({}, "info");
    const auto result = runClient({"--start", checkCookie}, notStarted.environment());
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    ::close(fd);
    // A flock lock belongs to the open file, shared by every inherited copy of the descriptor;
    // with ours closed, the LOCK_NB request fails only if some other process, such as the daemon,
    // still holds a copy.
    const int again = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0) << "the daemon holds the caller's lock";
    ::close(again);
    stopLoggedDaemons(notStarted.logPath());
}

// A daemon that ends before it listens is reported with its exit code, not after the
// start wait (here as long as the reply wait, ten minutes).
TEST(ClientTool, StartReportsADaemonThatEndsAtOnce) {
    test::TempDir dir;
    const std::string failing = dir.file("failing-daemon");
    test::writeFile(failing, "#!/bin/sh\nexit 3\n");
    ::chmod(failing.c_str(), 0700);
    const auto result = runClient({"--port", std::to_string(test::freeLoopbackPort()), "--start", "--daemon", failing,
                                   "--timeout", "600000", "--json", checkCookie});
    // Exit 2 and KOBU1401 for the failed start, with the child's own exit code 3 named on standard
    // error.
    EXPECT_EQ(result.exitCode, 2) << result.standardError;
    EXPECT_NE(result.standardOutput.find(R"("code":"KOBU1401")"), std::string::npos) << result.standardOutput;
    EXPECT_NE(result.standardError.find("ended with exit code 3"), std::string::npos) << result.standardError;
}

}  // namespace
}  // namespace kobu
