// The log's bound on lines of one code from one client, on a clock the test moves.

#include "support/LogCapture.h"
#include "logging/LineLimit.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kobu {
namespace {

using namespace std::chrono_literals;
using Clock = LineLimit::Clock;

std::size_t linesContaining(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

std::size_t admitted(LineLimit& limit, const char* code, std::size_t lines, Clock::time_point now) {
    std::size_t written = 0;
    for (std::size_t i = 0; i < lines; ++i) {
        written += limit.admit(code, LogLevel::Error, "test", now) ? 1 : 0;
    }
    return written;
}

TEST(LineLimit, TenLinesOfACodeASecondThenOneLineSayingHowManyWereLeftOut) {
    test::LogCapture capture("error");
    LineLimit limit;
    const Clock::time_point start{};
    EXPECT_EQ(admitted(limit, "[KOBU2079]", 25, start), 10u);
    // Another code has a second of its own.
    EXPECT_EQ(admitted(limit, "[KOBU2206]", 12, start + 500ms), 10u);
    EXPECT_TRUE(limit.anyLeftOut());

    // Before the second is over nothing is told; the report falls due when it ends.
    EXPECT_EQ(limit.reportDue(start + 999ms), start + 1s);
    EXPECT_EQ(limit.reportDue(start + 1s), start + 1500ms);
    EXPECT_EQ(limit.reportDue(start + 1500ms), std::nullopt);
    EXPECT_FALSE(limit.anyLeftOut());

    // A new second: ten more lines, and the count of an earlier second is told before them.
    EXPECT_EQ(admitted(limit, "[KOBU2079]", 11, start + 2s), 10u);
    EXPECT_EQ(admitted(limit, "[KOBU2079]", 1, start + 3s), 1u);
    EXPECT_EQ(limit.reportDue(start + 3s, true), std::nullopt);

    const std::vector<std::string> lines = capture.lines();
    const std::vector<std::string> expected = {
        leftOutLinesText(15, "[KOBU2079]"),
        leftOutLinesText(2, "[KOBU2206]"),
        leftOutLinesText(1, "[KOBU2079]"),
    };
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find(R"("level":"error")"), std::string::npos) << lines[i];
    }
    EXPECT_EQ(linesContaining(lines, "[KOBU2350]: 15 more lines of [KOBU2079] from this client were left out"), 1u);
}

TEST(LineLimit, ReportingEverythingTellsCountsWhoseSecondIsNotOver) {
    test::LogCapture capture("error");
    LineLimit limit;
    const Clock::time_point start{};
    EXPECT_EQ(admitted(limit, "[KOBU2079]", 13, start), 10u);
    EXPECT_EQ(limit.reportDue(start + 1ms, true), std::nullopt);
    EXPECT_FALSE(limit.anyLeftOut());
    // Told once: a later report has nothing to add.
    EXPECT_EQ(limit.reportDue(start + 5s, true), std::nullopt);
    const std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(leftOutLinesText(3, "[KOBU2079]")), std::string::npos);
}

}  // namespace
}  // namespace kobu
