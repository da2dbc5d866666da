// The daemon binary's command line and start-up, run as a real process.

#include "support/LogCapture.h"
#include "support/LoopbackSocket.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <csignal>
#include <cstdio>
#include <functional>
#include <regex>

namespace kobu {
namespace {

using test::EnvOverrides;
using test::JsonPtr;
using test::jsonString;
using test::runProcess;

// Without the variables of the caller's environment leaking in.
EnvOverrides cleanEnvironment() {
    // Each entry maps a variable to nullopt, so a log file, level or port set in the shell running
    // the tests cannot change the ports and lines the cases expect. Callers then overwrite entries
    // by name.
    return {{"ZEF_KOB_DAEMON_LOG_FILE", std::nullopt},
            {"ZEF_KOB_DAEMON_LOG_LEVEL", std::nullopt},
            {"ZEF_KOB_DAEMON_PORT", std::nullopt},
            {"ZEF_KOB_DAEMON_USER_PORT", std::nullopt}};
}

// An option that asks for no daemon ends with 0; one the daemon does not know ends with 2,
// so that a mistyped option in a script or service file does not pass unnoticed.
TEST(DaemonCommandLine, PrintsWhatTheFirstArgumentAsksFor) {
    // One run of the daemon binary: its arguments, the exact standard output expected and the exit
    // code.
    struct Case {
        std::vector<std::string> args;
        std::string output;
        int exitCode;
    };
    // The cases expect only the first argument to count: "-v --help" prints the version and "bogus
    // --version" fails on bogus. Matching is exact, so "-H", "--help=x", "-hx" and "--Version" all
    // end with 2.
    const Case cases[] = {
        {{"--version"}, "2.0.1\n", 0},
        {{"-v", "--help"}, "2.0.1\n", 0},
        {{"--help"}, "--help (-h)\n--version (-v)\nKOBU Daemon version: 2.0.1\n", 0},
        {{"-h"}, "--help (-h)\n--version (-v)\nKOBU Daemon version: 2.0.1\n", 0},
        {{"-H"}, "Unknown argument: -H\n", 2},
        {{"--help=x"}, "Unknown argument: --help=x\n", 2},
        {{"-hx"}, "Unknown argument: -hx\n", 2},
        {{"--Version"}, "Unknown argument: --Version\n", 2},
        {{"bogus", "--version"}, "Unknown argument: bogus\n", 2},
    };
    for (const Case& c : cases) {
        // Each case is a separate daemon process.
        const auto result = test::runDaemon(c.args, cleanEnvironment());
        EXPECT_EQ(result.exitCode, c.exitCode) << c.args[0];
        EXPECT_EQ(result.standardOutput, c.output) << c.args[0];
        // Usage and unknown-argument text both go to standard output, so standard error stays
        // empty in every case.
        EXPECT_EQ(result.standardError, "") << c.args[0];
    }
}

// Each test gets its own temporary directory, which holds the single log file the daemon writes.
class DaemonStartUp : public ::testing::Test {
protected:
    // Starts the daemon with a log at `level` and the given variables, lets it run until
    // `ready` holds for its log lines (bounded), ends it and gives the lines.
    std::vector<std::string> startUpLines(const std::vector<std::string>& args, const EnvOverrides& extra,
                                          const std::string& level,
                                          const std::function<bool(const std::vector<std::string>&)>& ready) {
        // Removing the old log keeps lines from an earlier start in the same test from satisfying
        // `ready` at once. ChoosesThePortByModeAndVariables starts the daemon many times.
        std::remove(logPath().c_str());
        EnvOverrides env = cleanEnvironment();
        // `extra` is applied afterwards, so a case may still override the log file or level.
        env["ZEF_KOB_DAEMON_LOG_FILE"] = logPath();
        env["ZEF_KOB_DAEMON_LOG_LEVEL"] = level;
        for (const auto& [name, value] : extra) {
            env[name] = value;
        }
        const auto daemon = test::startDaemonProcess(args, env);
        // On timeout the expectation fails, but the daemon is still killed and whatever lines
        // exist are returned.
        EXPECT_TRUE(test::waitFor([&] { return ready(test::readLines(logPath())); }, std::chrono::seconds(10)));
        // SIGKILL is used because the daemon keeps serving once started. The wait reaps it before
        // the log is read for the last time.
        daemon->kill(SIGKILL);
        daemon->wait(std::chrono::seconds(10));
        return test::readLines(logPath());
    }

    std::string logPath() const { return dir.file("daemon.log"); }

    // The port of the "Using port:" line, or -1.
    int loggedPort(const std::vector<std::string>& args, const EnvOverrides& extra) {
        // The space and quote after the digits match the end of the JSON message field: "Using
        // port: 5002 " gives 5002.
        const std::regex portLine("KOBU Daemon: Using port: (\\d+) \"");
        const auto lines = startUpLines(args, extra, "info", [&](const std::vector<std::string>& lines) {
            return std::any_of(lines.begin(), lines.end(),
                               [&](const std::string& line) { return std::regex_search(line, portLine); });
        });
        for (const auto& line : lines) {
            std::smatch match;
            if (std::regex_search(line, match, portLine)) {
                // The first matching line wins. The group holds digits only, so stoi gets a plain
                // decimal.
                return std::stoi(match[1]);
            }
        }
        // Reached when no port line was logged, for example when `ready` timed out.
        return -1;
    }

    // A `ready` predicate for tests that only need the first few lines before checking their exact
    // text.
    static auto atLeast(std::size_t count) {
        return [count](const std::vector<std::string>& lines) { return lines.size() >= count; };
    }

    test::TempDir dir;
};

TEST_F(DaemonStartUp, WritesStartUpLinesInTheLineFormat) {
    // Port "0" is logged as 0, which gives a fixed second line to compare against.
    const auto lines = startUpLines({}, {{"ZEF_KOB_DAEMON_PORT", "0"}}, "info", atLeast(2));
    ASSERT_GE(lines.size(), 2u);
    // Start-up lines carry client_id "-1" and the pid as a string. The message is captured for
    // exact comparison.
    const std::regex lineFormat(
        R"re(\{"timestamp":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}","level":"info","pid":"\d+","client_id":"-1","message":"(.*)"\})re");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, lineFormat)) << lines[0];
    // The message text is compared as-is, including its double space and trailing space.
    EXPECT_EQ(match[1], "KOBU Daemon: Version  2.0.1 ");
    ASSERT_TRUE(std::regex_match(lines[1], match, lineFormat)) << lines[1];
    EXPECT_EQ(match[1], "KOBU Daemon: Using port: 0 ");
}

TEST_F(DaemonStartUp, TraceLevelShowsEntryAndPortVariableLines) {
    // "5002x" makes both the raw variable line and the parsed port 5002 appear.
    const auto lines = startUpLines({}, {{"ZEF_KOB_DAEMON_PORT", "5002x"}}, "trace", atLeast(5));
    std::vector<std::string> messages;
    for (const auto& line : lines) {
        JsonPtr json(cJSON_Parse(line.c_str()));
        ASSERT_TRUE(json) << line;
        messages.push_back(jsonString(json.get(), "message"));
    }
    // The lines that matter, in this order; what else start-up traces may change.
    const std::vector<std::string> expected{
        "Entering function: main ",
        "KOBU Daemon: Version  2.0.1 ",
        "Entering function: GetEnvVarInt ",
        "Environment variable  ZEF_KOB_DAEMON_PORT  =  5002x ",
        "KOBU Daemon: Using port: 5002 ",
    };
    // Each search starts where the previous match was found. This enforces order while allowing
    // other trace lines in between.
    auto next = messages.begin();
    for (const auto& wanted : expected) {
        next = std::find(next, messages.end(), wanted);
        ASSERT_NE(next, messages.end()) << "missing or out of order: " << wanted;
    }
}

TEST_F(DaemonStartUp, ChoosesThePortByModeAndVariables) {
    struct Case {
        std::vector<std::string> args;
        EnvOverrides env;
        int port;
    };
    // Leading digits count: "5002x" gives 5002. "x5002", "70000" and "-1" fall back to 5001, while
    // "0" is kept. The user-port variable is read only when --user-mode comes first. An
    // out-of-range user port gives 5001, not 13478.
    const Case cases[] = {
        {{}, {}, 5001},
        {{}, {{"ZEF_KOB_DAEMON_PORT", "5002x"}}, 5002},
        {{}, {{"ZEF_KOB_DAEMON_PORT", "x5002"}}, 5001},
        {{}, {{"ZEF_KOB_DAEMON_PORT", "70000"}}, 5001},
        {{}, {{"ZEF_KOB_DAEMON_PORT", "-1"}}, 5001},
        {{}, {{"ZEF_KOB_DAEMON_PORT", "0"}}, 0},
        {{}, {{"ZEF_KOB_DAEMON_USER_PORT", "6000"}}, 5001},
        {{"--user-mode"}, {}, 13478},
        {{"--user-mode"}, {{"ZEF_KOB_DAEMON_PORT", "6001"}}, 13478},
        {{"--user-mode"}, {{"ZEF_KOB_DAEMON_USER_PORT", "6002"}}, 6002},
        {{"--user-mode"}, {{"ZEF_KOB_DAEMON_USER_PORT", "x6002"}}, 13478},
        {{"--user-mode"}, {{"ZEF_KOB_DAEMON_USER_PORT", "70000"}}, 5001},
        {{"--user-mode", "--server"}, {{"ZEF_KOB_DAEMON_USER_PORT", "6003"}}, 6003},
        {{"--server", "--user-mode"}, {{"ZEF_KOB_DAEMON_USER_PORT", "6004"}}, 5001},
    };
    for (const Case& c : cases) {
        // The label shows only the first argument and the first variable, which is enough to tell
        // the cases apart.
        const std::string label = (c.args.empty() ? std::string("no args") : c.args[0]) +
                                  (c.env.empty() ? std::string() : " " + c.env.begin()->first + "=" +
                                                                       c.env.begin()->second.value_or(""));
        EXPECT_EQ(loggedPort(c.args, c.env), c.port) << label;
    }
}

TEST_F(DaemonStartUp, LevelNameIsCaseSensitiveAndNoneSilencesEverything) {
    // "DEBUG" is not a recognised name and "none" turns logging off; the test expects an empty
    // file from both.
    for (const char* level : {"DEBUG", "none"}) {
        // A taken port ends the daemon at once, after every start-up line it would write.
        test::LoopbackListener taken;
        ASSERT_TRUE(taken.listening());
        EnvOverrides env = cleanEnvironment();
        env["ZEF_KOB_DAEMON_LOG_FILE"] = logPath();
        env["ZEF_KOB_DAEMON_LOG_LEVEL"] = level;
        env["ZEF_KOB_DAEMON_PORT"] = std::to_string(taken.port());
        // Removing the file first shows that the existence check below proves this run created it.
        std::remove(logPath().c_str());
        EXPECT_EQ(test::runDaemon({}, env).exitCode, 6) << level;
        // The file is opened (and created) before the level is read, and stays empty.
        EXPECT_TRUE(std::filesystem::exists(logPath())) << level;
        EXPECT_TRUE(test::readFile(logPath()).empty()) << level;
    }
}

TEST_F(DaemonStartUp, UnopenableLogFileIsSilent) {
    test::LoopbackListener taken;
    ASSERT_TRUE(taken.listening());
    EnvOverrides env = cleanEnvironment();
    // The parent directory does not exist, so the file cannot be opened. The daemon must still
    // exit with 6 and print nothing on either stream.
    env["ZEF_KOB_DAEMON_LOG_FILE"] = dir.file("missing-dir/daemon.log");
    env["ZEF_KOB_DAEMON_LOG_LEVEL"] = "trace";
    env["ZEF_KOB_DAEMON_PORT"] = std::to_string(taken.port());
    const auto result = test::runDaemon({}, env);
    EXPECT_EQ(result.exitCode, 6);
    EXPECT_EQ(result.standardOutput + result.standardError, "");
}

}  // namespace
}  // namespace kobu
