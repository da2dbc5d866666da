/*
 * Tests the logger's free functions against real files: formatLogLine builds each line as one JSON
 * object, formatLogTimestamp turns a tick count into calendar text, setLogLevel decides which
 * statements write, and openLogFile, closeLogFile and reopenLogFile manage the one stream that
 * logMessage writes to. Most tests open the file through LogCapture, whose lines() closes the log
 * before reading it, so a test reads its lines only after its last statement. The level, the
 * stream and the size limit are process-wide, so a test that changes them sets them back or leaves
 * that to LogCapture's destructor. The last tests check how ClientLineScope puts coded lines to a
 * ClientLineGate.
 */
#include "support/LogCapture.h"
#include "logging/Logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kobu {
namespace {

using test::JsonPtr;
using test::jsonString;
using test::LogCapture;

// Each piece is followed by one space, so "Entering function:" and "GetEnvVar" give "Entering
// function: GetEnvVar ", and the function name passed as the second argument does not appear in
// the line. The pid and the client id are written as JSON strings, -1 included.
TEST(FormatLogLine, WritesMembersInOrderWithoutWhiteSpace) {
    std::vector<std::string> pieces{"Entering function:", "GetEnvVar"};
    const std::string line = formatLogLine("2025-01-31 08:15:02.041", "GetEnvVar", "trace", -1, pieces);
    EXPECT_EQ(line, "{\"timestamp\":\"2025-01-31 08:15:02.041\",\"level\":\"trace\",\"pid\":\"" +
                        std::to_string(getpid()) +
                        "\",\"client_id\":\"-1\",\"message\":\"Entering function: GetEnvVar \"}");
    // The call consumes the vector: it is left empty, so a caller cannot log the same pieces twice
    // from it.
    EXPECT_TRUE(pieces.empty());
}

// An empty timestamp drops the member altogether rather than writing it empty, and no pieces give
// an empty message with no trailing space.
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

// The comparison runs from "message": to the end of the line, so it also checks that the message
// is the last member.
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
                      MessageCase{{"\b\f", "\x01\x1f\x7f"}, "\\b\\f \\u0001\\u001f\x7f "},
                      // A NUL byte is escaped as any control character; the message goes on after it.
                      MessageCase{{std::string("before\0after", 12), "next"}, "before\\u0000after next "},
                      MessageCase{{std::string("\0", 1)}, "\\u0000 "},
                      MessageCase{{"caf\xc3\xa9"}, "caf\xc3\xa9 "},
                      // Ill-formed UTF-8: a Latin-1 byte, a cut sequence, an overlong form, a surrogate.
                      MessageCase{{"caf\xe9"}, "caf\xef\xbf\xbd "},
                      MessageCase{{"\xe2\x82", "ok"}, "\xef\xbf\xbd ok "},
                      MessageCase{{"\xc0\xaf!"}, "\xef\xbf\xbd\xef\xbf\xbd! "},
                      MessageCase{{"\xed\xa0\x80"}, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd "},
                      MessageCase{{}, ""}));

TEST(LogTimestamp, FormatsMillisecondsWithLeadingZeros) {
    // 2025-01-31 08:15:02.005 UTC
    const std::int64_t ticks = (1738311302LL * 1000 + 5) * 10'000 + 9'999;
    // Ticks are 100 ns units counted from 1970, 10,000 per millisecond; the added 9,999 ticks fall
    // short of the next millisecond, so the fraction is cut to .005, not rounded to .006.
    EXPECT_EQ(formatLogTimestamp(ticks), "2025-01-31 08:15:02.005");
    EXPECT_EQ(formatLogTimestamp(0), "1970-01-01 00:00:00.000");
}

TEST(LogTimestamp, FallsBackToYear2000WhenTheCalendarCannotTakeTheReading) {
    // One reading before 1970 and one beyond the calendar both fall back to the date, yet keep
    // their millisecond fraction: 250 ms before a whole second shows as .750, and 42 ms past one
    // as .042.
    EXPECT_EQ(formatLogTimestamp(-(3600LL * 10'000'000 + 250 * 10'000)), "2000-01-01 00:00:00.750");
    EXPECT_EQ(formatLogTimestamp(32535216000LL * 10'000'000 + 42 * 10'000), "2000-01-01 00:00:00.042");
}

TEST(LogTimestamp, CurrentTimeHasTheLineFormat) {
    // The current time varies, so only the shape of the text is checked.
    EXPECT_TRUE(std::regex_match(logTimestamp(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")));
}

// Levels run from none at 0 to trace at 5. Names must match exactly: no other case, no spaces, no
// aliases such as "warning".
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
        // Each case starts from trace (5), so a rejected name must leave the level at 5, which
        // shows that a failed call changes nothing.
        ASSERT_TRUE(setLogLevel("trace"));
        EXPECT_EQ(setLogLevel(c.name), c.accepted) << c.name;
        EXPECT_EQ(logLevel.load(), c.level) << c.name;
    }
    // Puts back the level that LogCapture's destructor also restores.
    setLogLevel("error");
}

// At warn (2), error (1) and warn are written and info (3) is dropped.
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
    // The level lets the statement through, but there is no stream, so it goes nowhere.
    setLogLevel("trace");
    logMessage(LogLevel::Error, "f", -1, "no file is open");  // must not crash or write anywhere
    LogCapture log("trace");
    logMessage(LogLevel::Error, "f", -1, "kept");
    // After this close nothing is written; lines() then calls closeLogFile a second time.
    closeLogFile();
    logMessage(LogLevel::Error, "f", -1, "after close");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("kept"), std::string::npos);
}

// Each piece is streamed by its own type: -7LL and 3u appear as plain numbers, 'c' as the
// character, and true as 1.
TEST(LogStatement, ConvertsPiecesByTheirType) {
    LogCapture log;
    logMessage(LogLevel::Debug, "f", -1, std::string("text"), 42, -7LL, 3u, 1.5, 'c', true);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"message\":\"text 42 -7 3 1.5 c 1 \""), std::string::npos) << lines[0];
}

// Counts every time it is streamed, to show whether a statement converted its pieces.
struct CountingPiece {
    int* conversions;
};

std::ostream& operator<<(std::ostream& out, const CountingPiece& piece) {
    ++*piece.conversions;
    return out << "counted";
}

// At level error a Debug statement must not stream its pieces at all, so a costly piece costs
// nothing while its level is off.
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
    // Several threads write while another reopens the file, and each line must stay whole.
    const std::string payload(3000, 'x');  // longer than one stream buffer
    std::vector<std::thread> writers;
    // Reopening the same path between lines loses none and cuts none.
    writers.emplace_back([] {
        for (int i = 0; i < 50; ++i) {
            reopenLogFile();
        }
    });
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
    // A line that was cut or mixed with another would change the count or fail to parse, so both
    // checks together prove every line is whole.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * linesPerThread));
    for (const auto& line : lines) {
        JsonPtr json(cJSON_Parse(line.c_str()));
        ASSERT_TRUE(json) << line.substr(0, 200);
        EXPECT_EQ(jsonString(json.get(), "message").substr(0, payload.size()), payload);
    }
}

// An empty path returns true but opens no stream, so logging stays off; a path in a directory that
// does not exist returns false and also leaves no stream.
TEST(OpenLogFile, EmptyPathSucceedsWithoutLoggingAndBadPathFails) {
    EXPECT_TRUE(openLogFile(""));
    EXPECT_EQ(logStream.load(), nullptr);
    EXPECT_FALSE(openLogFile("/nonexistent-dir/kobu/daemon.log"));
    EXPECT_EQ(logStream.load(), nullptr);
}

// The file is opened for appending: what was there stays first and the new line follows it.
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

// A line that does not parse shows up in the assertion text as a marker rather than as an empty
// message.
std::string loggedMessage(const std::string& line) {
    JsonPtr json(cJSON_Parse(line.c_str()));
    return json ? jsonString(json.get(), "message") : "<not JSON: " + line + ">";
}

// Client text is measured in input bytes and kept up to 1024 of them; past that, a note gives the
// full input length. In the last case the bad first byte counts as one of the 1024, so 1023 a's
// follow it, though its U+FFFD takes three bytes in the output.
TEST(LogStatement, ClientTextIsCutAtOneKibibyteWithItsLength) {
    struct Case {
        std::string text;
        std::string logged;
    };
    const std::string kib(1024, 'a');
    const Case cases[] = {
        {"launch", "launch"},
        {kib, kib},
        {kib + "b", kib + "... (cut, 1025 bytes)"},
        // A character that would cross the bound is left out whole.
        {kib.substr(1) + "\xc3\xa9", kib.substr(1) + "... (cut, 1025 bytes)"},
        {"\xff" + kib + kib, "\xef\xbf\xbd" + kib.substr(1) + "... (cut, 2049 bytes)"},
    };
    for (const Case& c : cases) {
        LogCapture log("debug");
        logMessage(LogLevel::Debug, "f", -1, "action:", ClientText(c.text));
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(loggedMessage(lines[0]), "action: " + c.logged + " ") << c.text.size();
    }
}

// Gives the permission bits, or 0 if stat fails.
unsigned fileMode(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 0777 : 0;
}

// With umask 022, a plain 0666 creation would give 0644; 0600 shows the logger asks for owner-only
// itself. An existing 0640 file keeps its mode after it is opened.
TEST(OpenLogFile, CreatesTheFileForItsOwnerOnlyAndKeepsAnExistingFilesMode) {
    const mode_t previousMask = ::umask(022);
    test::TempDir dir;
    ASSERT_TRUE(openLogFile(dir.file("new.log")));
    closeLogFile();
    EXPECT_EQ(fileMode(dir.file("new.log")), 0600u);
    test::writeFile(dir.file("old.log"), "");
    ::chmod(dir.file("old.log").c_str(), 0640);
    ASSERT_TRUE(openLogFile(dir.file("old.log")));
    closeLogFile();
    EXPECT_EQ(fileMode(dir.file("old.log")), 0640u);
    ::umask(previousMask);
}

// The numbers of "line N" messages in a file.
std::vector<int> lineNumbers(const std::string& path) {
    std::vector<int> numbers;
    for (const auto& line : test::readLines(path)) {
        const std::string message = loggedMessage(line);
        // A line that does not start with "line " counts as -1, so any stray line breaks the run
        // checked below; stoi reads the digits up to the space before the filler.
        numbers.push_back(message.rfind("line ", 0) == 0 ? std::stoi(message.substr(5)) : -1);
    }
    return numbers;
}

// Each line carries about 100 bytes of filler, so 100 lines overflow the 4000-byte bound several
// times over, and the file is rotated more than once.
TEST(LogFileSizeBound, RenamesTheFullFileToDotOneAndStartsANewOne) {
    LogCapture log("info");
    constexpr std::uint64_t limit = 4000;
    setLogFileSizeLimit(limit);
    constexpr int count = 100;  // about 5 times the bound
    for (int i = 0; i < count; ++i) {
        logMessage(LogLevel::Info, "f", -1, "line", i, std::string(100, 'x'));
    }
    closeLogFile();
    const std::string older = log.path() + ".1";
    EXPECT_LE(std::filesystem::file_size(log.path()), limit);
    EXPECT_LE(std::filesystem::file_size(older), limit);
    EXPECT_TRUE(test::ownerOnlyFile(log.path()));
    // Together the two files hold the latest lines without a gap, every one whole; the
    // older files of earlier rotations were replaced.
    std::vector<int> numbers = lineNumbers(older);
    const std::vector<int> current = lineNumbers(log.path());
    ASSERT_FALSE(numbers.empty());
    ASSERT_FALSE(current.empty());
    EXPECT_GT(numbers.front(), 0);
    numbers.insert(numbers.end(), current.begin(), current.end());
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        EXPECT_EQ(numbers[i], numbers.front() + static_cast<int>(i));
    }
    // The lines run from .1 on into the current file, each one after the last, up to the final
    // line written.
    EXPECT_EQ(numbers.back(), count - 1);
}

// Run once with the file removed and once with it renamed; each try writes a line and then reads
// the path, and passes once the file there is a new one holding only later lines.
TEST(LogFileMoved, RemovedOrRenamedFileIsOpenedAgainAtItsPath) {
    for (const bool rename : {false, true}) {
        LogCapture log("info");
        logMessage(LogLevel::Info, "f", -1, "before");
        const std::string moved = log.path() + ".moved";
        ASSERT_EQ(rename ? std::rename(log.path().c_str(), moved.c_str()) : std::remove(log.path().c_str()), 0);
        int written = 0;
        EXPECT_TRUE(test::waitFor(
            [&] {
                logMessage(LogLevel::Info, "f", -1, "after", written++);
                // A removed file may keep its name until its last handle closes (Windows).
                const std::string content = test::readFile(log.path());
                return content.find("after") != std::string::npos && content.find("before") == std::string::npos;
            },
            std::chrono::seconds(5)))
            << rename;
        logMessage(LogLevel::Info, "f", -1, "last");
        const auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(loggedMessage(lines.back()), "last ");
        // The file made again at the path is owner-only too.
        EXPECT_TRUE(test::ownerOnlyFile(log.path()));
        if (rename) {
            // The renamed file keeps the line written before it was moved.
            EXPECT_EQ(loggedMessage(test::readLines(moved).front()), "before ");
        }
    }
}

// reopenLogFile returns false when no file is open. With one open, it starts a new file at the
// path at once, so the path holds only the later line and the moved file only the earlier one.
TEST(ReopenLogFile, StartsAtThePathAtOnce) {
    EXPECT_FALSE(reopenLogFile());  // no file open
    LogCapture log("info");
    logMessage(LogLevel::Info, "f", -1, "before");
    const std::string moved = log.path() + ".moved";
    ASSERT_EQ(std::rename(log.path().c_str(), moved.c_str()), 0);
    ASSERT_TRUE(reopenLogFile());
    logMessage(LogLevel::Info, "f", -1, "after");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(loggedMessage(lines[0]), "after ");
    EXPECT_EQ(test::readLines(moved).size(), 1u);
}

// A code counts only at the very start of the text, as [KOBU, at least one digit, digits only and
// a closing bracket; anything else gives an empty string.
TEST(ClientLineGate, FindsTheLeadingCodeOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"[KOBU2206]: Invalid JSON", "[KOBU2206]"},
        {"[KOBU2079]:", "[KOBU2079]"},
        {"[KOBU]: no digits", ""},
        {"[KOBU2206 unclosed", ""},
        {"[KOBU22x6]", ""},
        {"text before [KOBU2206]", ""},
        {"", ""},
    };
    for (const auto& [text, code] : cases) {
        EXPECT_EQ(leadingLogCode(text), code) << text;
    }
}

// The gate decides on coded lines only, only on its own thread and only while its scope
// lives; what it writes itself is not put to it again.
TEST(ClientLineGate, GatesCodedLinesOfItsThreadWhileInScope) {
    // Records each code it is asked about and admits all but [KOBU2206]; writing its own coded
    // line from inside admit checks that the gate is not asked again about it.
    struct Gate final : ClientLineGate {
        std::vector<std::string> asked;
        bool admit(const std::string& code, LogLevel, const char*) override {
            asked.push_back(code);
            logMessage(LogLevel::Error, "gate", -1, "[KOBU2350]: the gate's own line");
            return code != "[KOBU2206]";
        }
    };
    LogCapture log("error");
    Gate gate;
    {
        const ClientLineScope scope(&gate);
        logMessage(LogLevel::Error, "test", -1, "[KOBU2206]: left out");
        logMessage(LogLevel::Error, "test", -1, "[KOBU2079]: admitted");
        logMessage(LogLevel::Error, "test", -1, "no code: never asked");
        // Another thread is outside the scope, so its coded line is written without asking the
        // gate.
        std::thread([] { logMessage(LogLevel::Error, "test", -1, "[KOBU2206]: another thread"); }).join();
    }
    logMessage(LogLevel::Error, "test", -1, "[KOBU2206]: after the scope");
    EXPECT_EQ(gate.asked, (std::vector<std::string>{"[KOBU2206]", "[KOBU2079]"}));
    EXPECT_EQ(log.count("left out"), 0u);
    // Each of the two calls to admit wrote one line of its own.
    EXPECT_EQ(log.count("the gate's own line"), 2u);
    for (const char* written : {"admitted", "never asked", "another thread", "after the scope"}) {
        EXPECT_EQ(log.count(written), 1u) << written;
    }
}

}  // namespace
}  // namespace kobu
