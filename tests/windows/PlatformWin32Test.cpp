// The Win32 half of the platform layer, on the system's own terms: Windows Sockets
// numbers and texts, exclusive listeners, WSAPoll bits, the C runtime's calendar limits,
// shared files under UTF-8 names and detached programs.
#include "daemon/Settings.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/PeerCheck.h"
#include "platform/Socket.h"
#include "platform/Spawn.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "support/SocketPair.h"
#include "support/TestSupport.h"
#include "transport/TcpConnection.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <share.h>
#include <stdio.h>

#include <ctime>
#include <filesystem>
#include <optional>

namespace kobu {
namespace {

namespace E = platform::SocketError;
using namespace std::chrono_literals;
using test::SocketPair;

class PlatformWin32 : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(socketLibrary.emplace().started()); }
    static void TearDownTestSuite() { socketLibrary.reset(); }
    static inline std::optional<platform::SocketLibrary> socketLibrary;
};

// How many starts of the socket library the process holds: each is released until the
// system refuses, then all are taken again.
int heldSocketLibraryStarts() {
    int held = 0;
    while (held < 1000 && ::WSACleanup() == 0) {
        ++held;
    }
    for (int i = 0; i < held; ++i) {
        WSADATA data{};
        (void)::WSAStartup(MAKEWORD(2, 2), &data);
    }
    return held;
}

// The listener's close and the object's end once released the library twice for its one
// start, taking away a start that belonged to someone else in the process.
TEST_F(PlatformWin32, DaemonConnectionReleasesTheSocketLibraryOnceForItsOneStart) {
    daemonPort = test::freeLoopbackPort();
    // Counted while no socket is open: the last release closes every socket of the process.
    const int before = heldSocketLibraryStarts();
    ASSERT_GE(before, 1);  // this suite's own
    {
        TcpConnection connection;
        ASSERT_TRUE(connection.daemonInit().ok());
        EXPECT_EQ(connection.stopIfNoClients(), TcpConnection::IdleStop::Stopped);
        connection.daemonDeinit();
    }
    EXPECT_EQ(heldSocketLibraryStarts(), before);
}

TEST_F(PlatformWin32, FailedConnectGivesItsNumberAndOneLineOfSystemText) {
    const platform::Socket socket = platform::createTcpSocket();
    ASSERT_NE(socket, platform::InvalidSocket);
    ASSERT_FALSE(platform::connectIpv4(socket, "127.0.0.1", test::freeLoopbackPort()));
    EXPECT_EQ(platform::lastSocketError(), E::ConnectionRefused);
    const std::string text = platform::lastSocketErrorMessage();
    EXPECT_FALSE(text.empty());
    EXPECT_LE(text.size(), 99u);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    platform::closeSocket(socket);
}

TEST_F(PlatformWin32, KnownSocketErrorsPassAndOthersAreUnknown) {
    const struct {
        int systemError;
        int expected;
    } cases[] = {
        {0, 0},
        {WSAEWOULDBLOCK, E::WouldBlock},
        {WSAECONNRESET, E::ConnectionReset},
        {WSAEADDRINUSE, E::AddressInUse},
        {WSAENOTSOCK, E::NotSocket},
        {WSANOTINITIALISED, E::NotInitialised},
        {ERROR_FILE_NOT_FOUND, platform::UnknownSocketError},
        {WSAEPROCLIM, platform::UnknownSocketError},
    };
    for (const auto& c : cases) {
        platform::recordSocketError(c.systemError);
        EXPECT_EQ(platform::lastSocketError(), c.expected) << c.systemError;
    }
    // An error outside the table still keeps the system's own words.
    platform::recordSocketError(ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(platform::lastSocketErrorMessage().empty());
}

// Wine has no text for many socket errors: the number stands in, never an empty reason.
TEST_F(PlatformWin32, SocketErrorWithoutSystemTextIsGivenByItsNumber) {
    for (const int error : {WSAECONNRESET, WSAEMFILE, 10199, 0x2A5F1}) {
        platform::recordSocketError(error);
        const std::string text = platform::lastSocketErrorMessage();
        EXPECT_FALSE(text.empty()) << error;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    }
    platform::recordSocketError(0x2A5F1);
    EXPECT_EQ(platform::lastSocketErrorMessage(), "error 173553");
}

TEST_F(PlatformWin32, AcceptFailuresAreSortedByWhatTheListenerDoesNext) {
    using platform::AcceptOutcome;
    const struct {
        int systemError;
        AcceptOutcome expected;
    } cases[] = {
        {WSAEWOULDBLOCK, AcceptOutcome::NonePending},  {WSAECONNRESET, AcceptOutcome::ConnectionGone},
        {WSAECONNABORTED, AcceptOutcome::ConnectionGone}, {WSAEINTR, AcceptOutcome::ConnectionGone},
        {WSAEMFILE, AcceptOutcome::OutOfResources},   {WSAENOBUFS, AcceptOutcome::OutOfResources},
        {WSAENOTSOCK, AcceptOutcome::Failed},         {WSAEINVAL, AcceptOutcome::Failed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::classifyAcceptError(c.systemError), c.expected) << c.systemError;
    }
}

// Bytes the system holds for a socket are counted before anyone reads them.
TEST_F(PlatformWin32, UnreadBytesAreCountedUntilTheyAreReceived) {
    SocketPair pair;
    ASSERT_NE(pair.server, platform::InvalidSocket);
    ASSERT_EQ(platform::sendBytes(pair.client, "hello", 5), 5);
    std::size_t waiting = 0;
    ASSERT_TRUE(test::waitFor([&] { return platform::unreadByteCount(pair.server, waiting) && waiting == 5; },
                              std::chrono::seconds(5)));
    char buffer[8];
    ASSERT_EQ(platform::receiveBytes(pair.server, buffer, sizeof buffer), 5);
    ASSERT_TRUE(platform::unreadByteCount(pair.server, waiting));
    EXPECT_EQ(waiting, 0u);
}

TEST_F(PlatformWin32, PollReportsReadableWritableAndTheEndOfTheStream) {
    SocketPair pair;
    ASSERT_NE(pair.server, platform::InvalidSocket);
    ASSERT_TRUE(platform::setNonBlocking(pair.server));
    platform::PollEntry entry{pair.server, platform::PollIn, 0};
    EXPECT_EQ(platform::pollSockets(&entry, 1, 0), 0);
    char buffer[8];
    EXPECT_EQ(platform::receiveBytes(pair.server, buffer, sizeof buffer), -1);
    EXPECT_EQ(platform::lastSocketError(), E::WouldBlock);

    ASSERT_EQ(platform::sendBytes(pair.client, "x", 1), 1);
    ASSERT_EQ(platform::pollSockets(&entry, 1, 2000), 1);
    EXPECT_EQ(entry.returnedEvents, platform::PollReadNormal);
    EXPECT_EQ(platform::receiveBytes(pair.server, buffer, sizeof buffer), 1);
    EXPECT_TRUE(platform::waitWritable(pair.server, 0));

    platform::closeSocket(pair.client);
    pair.client = platform::InvalidSocket;
    ASSERT_EQ(platform::pollSockets(&entry, 1, 2000), 1);
    EXPECT_NE(entry.returnedEvents & (platform::PollHup | platform::PollReadNormal), 0);
    EXPECT_EQ(platform::receiveBytes(pair.server, buffer, sizeof buffer), 0);
}

TEST_F(PlatformWin32, CalendarTimeCoversTheRuntimesRangeOnly) {
    std::tm calendar{};
    ASSERT_TRUE(platform::utcCalendarTime(0, calendar));
    EXPECT_EQ(calendar.tm_year, 70);
    ASSERT_TRUE(platform::utcCalendarTime(32535215999, calendar));
    EXPECT_EQ(calendar.tm_year + 1900, 3000);
    EXPECT_EQ(calendar.tm_sec, 59);
    EXPECT_FALSE(platform::utcCalendarTime(32535216000, calendar));
    EXPECT_FALSE(platform::utcCalendarTime(-1, calendar));
}

TEST_F(PlatformWin32, SystemClockCountsFrom1970) {
    const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t seconds = platform::systemTimeTicks() / 10'000'000;
    const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

// The log file keeps its UTF-8 name, and others may write, read and rename it while it is
// held open, as a log follower or an outside rotation would; our writes follow the file.
TEST_F(PlatformWin32, AppendFileKeepsItsUtf8NameAndLetsOthersIn) {
    test::TempDir dir;
    const std::string path = dir.file("journal-\xc3\xa9\xe2\x82\xac.log");
    platform::AppendFile file;
    std::string error;
    ASSERT_TRUE(file.open(path, error)) << error;
    EXPECT_TRUE(std::filesystem::exists(test::fileSystemPath(path)));
    std::size_t written = 0;
    ASSERT_TRUE(file.append("first\r\n", written));

    const std::wstring wide = test::fileSystemPath(path).wstring();
    FILE* other = ::_wfsopen(wide.c_str(), L"ab", _SH_DENYNO);
    ASSERT_NE(other, nullptr) << "a second writer was shut out";
    std::fputs("second\r\n", other);
    std::fclose(other);
    std::string content;
    ASSERT_EQ(platform::readRegularFile(path, 1024, content), platform::FileRead::Ok) << "a reader was shut out";

    platform::FileStatus before;
    ASSERT_TRUE(file.status(before));
    ASSERT_TRUE(platform::replaceFile(path, path + ".1")) << "the open file could not be renamed";
    platform::FileStatus moved;
    ASSERT_TRUE(platform::pathStatus(path + ".1", moved));
    EXPECT_EQ(moved.identity, before.identity);
    EXPECT_FALSE(platform::pathStatus(path, moved));
    ASSERT_TRUE(file.append("third\r\n", written));
    file.close();
    EXPECT_EQ(test::readFile(path + ".1"), "first\r\nsecond\r\nthird\r\n");
    EXPECT_EQ(platform::textLineBreak(), "\r\n");
}

TEST_F(PlatformWin32, RegularFileReadKeepsItsBoundAndRefusesFolders) {
    test::TempDir dir;
    test::writeFile(dir.file("ten.txt"), "0123456789");
    std::string content = "untouched";
    const struct {
        std::string path;
        std::size_t bound;
        platform::FileRead expected;
    } cases[] = {
        {dir.file("ten.txt"), 10, platform::FileRead::Ok},
        {dir.file("ten.txt"), 9, platform::FileRead::TooLarge},
        {dir.path(), 1024, platform::FileRead::NotRegular},
        {dir.file("missing.json"), 1024, platform::FileRead::Failed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::readRegularFile(c.path, c.bound, content), c.expected) << c.path << " " << c.bound;
    }
    EXPECT_EQ(content, "0123456789");
}

TEST_F(PlatformWin32, WakeupPairCarriesBytesWithoutBlocking) {
    platform::Socket readEnd = platform::InvalidSocket;
    platform::Socket writeEnd = platform::InvalidSocket;
    ASSERT_TRUE(platform::createWakeupPair(readEnd, writeEnd)) << platform::lastSocketErrorMessage();
    char buffer[8];
    EXPECT_EQ(platform::receiveBytes(readEnd, buffer, sizeof buffer), -1);
    EXPECT_EQ(platform::lastSocketError(), E::WouldBlock);
    ASSERT_EQ(platform::sendBytes(writeEnd, "w", 1), 1);
    platform::PollEntry entry{readEnd, platform::PollIn, 0};
    ASSERT_EQ(platform::pollSockets(&entry, 1, 2000), 1);
    EXPECT_EQ(platform::receiveBytes(readEnd, buffer, sizeof buffer), 1);
    platform::closeSocket(readEnd);
    platform::closeSocket(writeEnd);
}

// The connecting end belongs to this process, so the accepting end finds our own account
// at the other end. Wine names the process of a connecting socket only once the process
// has used it, and never that of an accepted one, so only this end is asked, after a byte.
TEST_F(PlatformWin32, PeerCheckFindsOurOwnAccountAtTheConnectingEnd) {
    SocketPair pair;
    ASSERT_NE(pair.server, platform::InvalidSocket);
    char byte = 0;
    ASSERT_EQ(platform::sendBytes(pair.client, "c", 1), 1);
    ASSERT_EQ(platform::receiveBytes(pair.server, &byte, 1), 1);
    const platform::PeerOwnerResult result = platform::peerSocketOwner(pair.server);
    EXPECT_EQ(result.owner, platform::PeerOwner::SameUser) << result.errorText;
    EXPECT_EQ(result.ownerId.rfind("S-1-", 0), 0u) << result.ownerId;
    EXPECT_EQ(platform::peerSocketOwner(pair.listener).owner, platform::PeerOwner::NotConnected);
}

TEST_F(PlatformWin32, EnvironmentReadCountsWideCharactersAndGivesUtf8) {
    const std::string name = "KOBU_WIN32_ENVIRONMENT_TEST";
    std::string eAcute;
    for (int i = 0; i < 999; ++i) {
        eAcute += "\xc3\xa9";
    }
    std::string emoji;
    for (int i = 0; i < 500; ++i) {
        emoji += "\xf0\x9f\x98\x80";
    }
    const struct {
        std::string value;
        platform::EnvironmentRead expected;
    } cases[] = {
        {std::string(999, 'a'), platform::EnvironmentRead::Found},
        {std::string(1000, 'a'), platform::EnvironmentRead::TooLong},
        {eAcute, platform::EnvironmentRead::Found},
        {emoji, platform::EnvironmentRead::TooLong},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(platform::setEnvironmentVariable(name, c.value));
        std::string value = "untouched";
        EXPECT_EQ(platform::readEnvironmentVariable(name, value, 1000), c.expected) << c.value.size();
        EXPECT_EQ(value, c.expected == platform::EnvironmentRead::Found ? c.value : "untouched");
    }
    std::string value;
    EXPECT_EQ(platform::readEnvironmentVariable("KOBU_WIN32_NEVER_SET", value, 1000), platform::EnvironmentRead::Missing);
}

TEST_F(PlatformWin32, ExecutableDirectoryHoldsTheRunningProgram) {
    const std::string directory = platform::executableDirectory();
    ASSERT_FALSE(directory.empty());
    EXPECT_TRUE(platform::fileStatusAvailable(directory + "\\windows_unit_tests.exe")) << directory;
}

TEST_F(PlatformWin32, DetachedProcessRunsWithItsArgumentsAndMissingProgramsFail) {
    test::TempDir dir;
    // cmd.exe takes the rest of its command line as it stands, so no quotes inside.
    const std::string output = dir.path() + "\\out.txt";
    wchar_t system[MAX_PATH] = {};
    ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
    const std::string cmd = *platform::wideToUtf8(system) + "\\cmd.exe";
    std::string error;
    platform::StartedProgram started;
    ASSERT_TRUE(platform::startDetachedProcess(cmd, {"/c", "echo started>" + output}, {}, started, error)) << error;
    EXPECT_TRUE(test::waitFor([&] { return test::readFile(output).find("started") == 0; }, 10s));
    // Its end is watched, with the exit code the program chose.
    platform::StartedProgram exiting;
    ASSERT_TRUE(platform::startDetachedProcess(cmd, {"/c", "exit 6"}, {}, exiting, error)) << error;
    std::optional<int> exitCode;
    EXPECT_TRUE(test::waitFor([&] { return (exitCode = exiting.waitForExit(100)).has_value(); }, 10s));
    EXPECT_EQ(exitCode, 6);

    platform::StartedProgram missing;
    EXPECT_FALSE(platform::startDetachedProcess(dir.file("no-such-program"), {}, {}, missing, error));
    EXPECT_NE(error.find("no-such-program"), std::string::npos) << error;
}

}  // namespace
}  // namespace kobu
