#include "LogCapture.h"
#include "logging/Logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <unistd.h>

namespace kobu {
namespace {

using test::JsonPtr;
using test::jsonString;
using test::LogCapture;

TEST(FormatLogLine, WritesMembersInOrderWithoutWhiteSpace) {
    std::vector<std::string> pieces{"Entering function:", "GetEnvVar"};
    const std::string line = formatLogLine("2025-01-31 08:15:02.041", "GetEnvVar", "trace", -1, pieces);
    EXPECT_EQ(line, "{\"timestamp\":\"2025-01-31 08:15:02.041\",\"level\":\"trace\",\"pid\":\"" +
                        std::to_string(getpid()) +
                        "\",\"client_id\":\"-1\",\"message\":\"Entering function: GetEnvVar \"}");
    EXPECT_TRUE(pieces.empty());
}

TEST(FormatLogLine, LeavesOutAnEmptyTimestamp) {
    std::vector<std::string> pieces;
    const std::string line = formatLogLine("", "f", "error", 42, pieces);
    EXPECT_EQ(line, "{\"level\":\"error\",\"pid\":\"" + std::to_string(getpid()) +
                        "\",\"client_id\":\"42\",\"message\":\"\"}");
}

struct MessageCase {
    std::vector<std::string> pieces;
    std::string jsonMessage;  // as it appears between the quotes of "message"
};

class FormatLogMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(FormatLogMessage, JoinsAndEscapesPieces) {
    std::vector<std::string> pieces = GetParam().pieces;
    const std::string line = formatLogLine("", "f", "debug", -1, pieces);
    EXPECT_EQ(line.substr(line.find("\"message\":")), "\"message\":\"" + GetParam().jsonMessage + "\"}");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatLogMessage,
    ::testing::Values(MessageCase{{"Environment variable ", "NAME", "=", "value"}, "Environment variable  NAME = value "},
                      MessageCase{{"say \"hi\""}, "say 'hi' "},
                      MessageCase{{"two\nlines"}, "two lines "},
                      MessageCase{{"carriage\rreturn\ttab"}, "carriage\\rreturn\\ttab "},
                      MessageCase{{"bell\x07", "back\\slash"}, "bell\\u0007 back\\\\slash "},
                      MessageCase{{"caf\xc3\xa9"}, "caf\xc3\xa9 "},
                      MessageCase{{}, ""}));

TEST(LogTimestamp, FormatsMillisecondsWithLeadingZeros) {
    // 2025-01-31 08:15:02.005 UTC
    const std::int64_t ticks = (1738311302LL * 1000 + 5) * 10'000 + 9'999;
    EXPECT_EQ(formatLogTimestamp(ticks), "2025-01-31 08:15:02.005");
    EXPECT_EQ(formatLogTimestamp(0), "1970-01-01 00:00:00.000");
}

TEST(LogTimestamp, FallsBackToYear2000WhenTheCalendarCannotTakeTheReading) {
    EXPECT_EQ(formatLogTimestamp(-(3600LL * 10'000'000 + 250 * 10'000)), "2000-01-01 00:00:00.750");
    EXPECT_EQ(formatLogTimestamp(32535216000LL * 10'000'000 + 42 * 10'000), "2000-01-01 00:00:00.042");
}

TEST(LogTimestamp, CurrentTimeHasTheLineFormat) {
    EXPECT_TRUE(std::regex_match(logTimestamp(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")));
}

TEST(SetLogLevel, AcceptsOnlyExactNames) {
    struct Case {
        const char* name;
        bool accepted;
        std::int32_t level;
    };
    const Case cases[] = {{"none", true, 0},   {"error", true, 1},  {"warn", true, 2},   {"info", true, 3},
                          {"debug", true, 4},  {"trace", true, 5},  {"DEBUG", false, 5}, {" debug", false, 5},
                          {"debug ", false, 5}, {"", false, 5},     {"warning", false, 5}};
    for (const Case& c : cases) {
        ASSERT_TRUE(setLogLevel("trace"));
        EXPECT_EQ(setLogLevel(c.name), c.accepted) << c.name;
        EXPECT_EQ(logLevel.load(), c.level) << c.name;
    }
    setLogLevel("error");
}

TEST(LogStatement, WritesOnlyLevelsUpToTheCurrentOne) {
    LogCapture log("warn");
    logMessage(LogLevel::Error, "f", 7, "an error");
    logMessage(LogLevel::Warn, "f", 7, "a warning");
    logMessage(LogLevel::Info, "f", 7, "info is off");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"level\":\"error\",\"pid\""), std::string::npos);
    EXPECT_NE(lines[1].find("\"client_id\":\"7\",\"message\":\"a warning \"}"), std::string::npos);
}

TEST(LogStatement, WritesNothingAtLevelNoneOrWithoutFileOrAfterClose) {
    {
        LogCapture log("none");
        logMessage(LogLevel::Error, "f", -1, "dropped");
        EXPECT_TRUE(log.lines().empty());
    }
    setLogLevel("trace");
    logMessage(LogLevel::Error, "f", -1, "no file is open");  // must not crash or write anywhere
    LogCapture log("trace");
    logMessage(LogLevel::Error, "f", -1, "kept");
    closeLogFile();
    logMessage(LogLevel::Error, "f", -1, "after close");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("kept"), std::string::npos);
}

TEST(LogStatement, ConvertsPiecesByTheirType) {
    LogCapture log;
    logMessage(LogLevel::Debug, "f", -1, std::string("text"), 42, -7LL, 3u, 1.5, 'c', true);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"message\":\"text 42 -7 3 1.5 c 1 \""), std::string::npos) << lines[0];
}

struct CountingPiece {
    int* conversions;
};

std::ostream& operator<<(std::ostream& out, const CountingPiece& piece) {
    ++*piece.conversions;
    return out << "counted";
}

TEST(LogStatement, DisabledStatementConvertsNoPiece) {
    LogCapture log("error");
    int conversions = 0;
    logMessage(LogLevel::Debug, "f", -1, CountingPiece{&conversions});
    EXPECT_EQ(conversions, 0);
    logMessage(LogLevel::Error, "f", -1, CountingPiece{&conversions});
    EXPECT_EQ(conversions, 1);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"message\":\"counted \""), std::string::npos);
}

TEST(LogStatement, LinesOfConcurrentThreadsNeverInterleave) {
    LogCapture log;
    constexpr int threads = 4;
    constexpr int linesPerThread = 300;
    const std::string payload(3000, 'x');  // longer than one stream buffer
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < linesPerThread; ++i) {
                logMessage(LogLevel::Info, "writer", t, payload, i);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * linesPerThread));
    for (const auto& line : lines) {
        JsonPtr json(cJSON_Parse(line.c_str()));
        ASSERT_TRUE(json) << line.substr(0, 200);
        EXPECT_EQ(jsonString(json.get(), "message").substr(0, payload.size()), payload);
    }
}

TEST(OpenLogFile, EmptyPathSucceedsWithoutLoggingAndBadPathFails) {
    EXPECT_TRUE(openLogFile(""));
    EXPECT_EQ(logStream.load(), nullptr);
    EXPECT_FALSE(openLogFile("/nonexistent-dir/kobu/daemon.log"));
    EXPECT_EQ(logStream.load(), nullptr);
}

TEST(OpenLogFile, AppendsToExistingContent) {
    test::TempDir dir;
    const std::string path = dir.file("log");
    test::writeFile(path, "earlier line\n");
    ASSERT_TRUE(openLogFile(path));
    setLogLevel("error");
    logMessage(LogLevel::Error, "f", -1, "new line");
    closeLogFile();
    const auto lines = test::readLines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");
}

}  // namespace
}  // namespace kobu
