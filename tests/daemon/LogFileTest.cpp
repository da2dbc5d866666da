// The daemon's log file against what happens to it from outside: a size bound, a full
// disk, removal, renaming with SIGHUP, clients' bytes; and the signals that end the
// daemon. Each runs the real daemon.

#include "support/DaemonProcess.h"
#include "platform/Utf8.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kobu {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;
using test::LoopbackSocket;
using test::JsonPtr;

std::string actionMessage(const std::string& action) {
    JsonPtr message(cJSON_CreateObject());
    cJSON_AddStringToObject(message.get(), "action", action.c_str());
    return printJsonUnformatted(message.get());
}

// Sends the messages in batches on one connection and reads every reply; false when a
// reply is missing.
bool exchangeAll(std::uint16_t port, const std::vector<std::string>& messages) {
    LoopbackSocket client = LoopbackSocket::connectRetrying(port);
    constexpr std::size_t batch = 50;
    for (std::size_t first = 0; first < messages.size(); first += batch) {
        const std::size_t end = std::min(messages.size(), first + batch);
        for (std::size_t i = first; i < end; ++i) {
            if (!client.sendFrame(messages[i])) {
                return false;
            }
        }
        for (std::size_t i = first; i < end; ++i) {
            if (!client.readFrame(10s)) {
                return false;
            }
        }
    }
    return true;
}

bool parsesAsJson(const std::string& line) {
    const char* end = nullptr;
    JsonPtr json(cJSON_ParseWithLengthOpts(line.data(), line.size(), &end, false));
    return json != nullptr && end == line.data() + line.size();
}

unsigned fileMode(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 0777 : 0;
}

bool fileHolds(const std::string& path, const std::string& text) {
    return test::readFile(path).find(text) != std::string::npos;
}

TEST(DaemonLog, PassingTheSizeBoundRenamesTheFileToDotOne) {
    DaemonProcess daemon({"--server"}, "debug");
    daemon.setVariable("ZEF_KOB_DAEMON_LOG_MAX_MB", "1");
    ASSERT_TRUE(daemon.start());
    // About 1.2 MiB of debug lines, one per message.
    std::vector<std::string> messages;
    for (int i = 0; i < 1100; ++i) {
        messages.push_back(actionMessage("fill-" + std::to_string(i) + "-" + std::string(1000, 'x')));
    }
    messages.push_back(actionMessage("final"));
    ASSERT_TRUE(exchangeAll(daemon.port(), messages));
    ASSERT_TRUE(test::waitFor([&] { return fileHolds(daemon.logPath(), "final"); }, 30s));

    const std::string older = daemon.logPath() + ".1";
    ASSERT_TRUE(std::filesystem::exists(older));
    constexpr std::uintmax_t bound = 1024 * 1024;
    EXPECT_LE(std::filesystem::file_size(older), bound);
    EXPECT_LE(std::filesystem::file_size(daemon.logPath()), bound);
    EXPECT_GT(std::filesystem::file_size(older) + std::filesystem::file_size(daemon.logPath()), bound);
    EXPECT_EQ(fileMode(older), 0600u);
    EXPECT_EQ(fileMode(daemon.logPath()), 0600u);
    for (const std::string& path : {older, daemon.logPath()}) {
        for (const auto& line : test::readLines(path)) {
            ASSERT_TRUE(parsesAsJson(line)) << path << ": " << line.substr(0, 200);
        }
    }
}

TEST(DaemonLog, RemovedFileIsCreatedAgainForItsOwnerOnly) {
    const mode_t previousMask = ::umask(022);
    DaemonProcess daemon({"--server"}, "debug");
    ASSERT_TRUE(daemon.start());
    ::umask(previousMask);
    EXPECT_EQ(fileMode(daemon.logPath()), 0600u);
    ASSERT_EQ(std::remove(daemon.logPath().c_str()), 0);
    // Lines written in the first second after the removal go to the removed file.
    EXPECT_TRUE(test::waitFor(
        [&] {
            daemon.exchange(actionMessage("after-removal"));
            return fileHolds(daemon.logPath(), "after-removal");
        },
        30s));
    EXPECT_EQ(fileMode(daemon.logPath()), 0600u);
}

TEST(DaemonLog, HangupOpensTheFileAgainAtItsPathAtOnce) {
    // At "warn" the daemon writes no line of its own here, so only the reopening itself
    // can bring the file back: the once-a-second check runs only when a line is written.
    DaemonProcess daemon({"--server"}, "warn");
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(test::waitFor([&] { return std::filesystem::exists(daemon.logPath()); }, 30s));
    const std::string moved = daemon.logPath() + ".old";
    ASSERT_EQ(std::rename(daemon.logPath().c_str(), moved.c_str()), 0);
    daemon.process().kill(SIGHUP);
    EXPECT_TRUE(test::waitFor([&] { return std::filesystem::exists(daemon.logPath()); }, 30s));
    EXPECT_TRUE(daemon.process().running());
    EXPECT_EQ(fileMode(daemon.logPath()), 0600u);
}

TEST(DaemonLog, TerminateAndInterruptAreLoggedAndEndTheDaemon) {
    for (const auto& [number, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
        DaemonProcess daemon({"--server"}, "info");
        ASSERT_TRUE(daemon.start());
        daemon.process().kill(number);
        EXPECT_EQ(daemon.process().wait(10s), std::optional<int>(0)) << name;
        EXPECT_EQ(daemon.countLogLines(std::string(R"("level":"info".*"message":"Received signal )") + name + " \""),
                  1u)
            << name;
    }
}

TEST(DaemonLog, ClientsInvalidUtf8BecomesReplacementCharacters) {
    DaemonProcess daemon({"--server"}, "debug");
    ASSERT_TRUE(daemon.start());
    // Raw bytes inside a JSON string: a Latin-1 byte, a cut sequence, a surrogate.
    ASSERT_TRUE(daemon.exchange("{\"action\":\"caf\xe9-\xe2\x82-\xed\xa0\x80-end\"}"));
    const std::string replaced = "caf\xef\xbf\xbd-\xef\xbf\xbd-\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd-end";
    EXPECT_TRUE(daemon.waitForLogLine("immediate reply for: " + replaced + " bytes written"));
    for (const auto& line : daemon.logLines()) {
        EXPECT_TRUE(isValidUtf8(line)) << line;
        EXPECT_TRUE(parsesAsJson(line)) << line;
    }
}

TEST(DaemonLog, OverLongActionIsCutWithItsLength) {
    DaemonProcess daemon({"--server"}, "debug");
    ASSERT_TRUE(daemon.start());
    const std::string action(100000, 'a');
    ASSERT_TRUE(daemon.exchange(actionMessage(action)));
    EXPECT_TRUE(daemon.waitForLogLine("immediate reply for: a{1024}\\.\\.\\. \\(cut, 100000 bytes\\) bytes written"));
    for (const auto& line : daemon.logLines()) {
        EXPECT_LT(line.size(), 2000u);
    }
}

TEST(DaemonLog, FileNameThatIsNotUtf8IsUsedAsItIs) {
    test::TempDir dir;
    const std::string latin1Path = dir.file("d\xe9mon.log");
    DaemonProcess daemon({"--server"}, "info");
    daemon.setVariable("ZEF_KOB_DAEMON_LOG_FILE", latin1Path);
    ASSERT_TRUE(daemon.start());
    EXPECT_TRUE(test::waitFor([&] { return fileHolds(latin1Path, "KOBU Daemon: Version"); }, 30s));
    EXPECT_FALSE(std::filesystem::exists(dir.file("d\xef\xbf\xbdmon.log")));
}

// A small tmpfs of its own, so that the disk can be filled without harm; root only.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& path) : path_(path) {
        std::filesystem::create_directory(path_);
        mounted_ = ::geteuid() == 0 && ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
    }
    ~SmallDisk() {
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

    // Writes a file until the disk takes no more.
    void fill(const std::string& file) {
        std::FILE* out = std::fopen(file.c_str(), "wb");
        if (out == nullptr) {
            return;
        }
        std::setvbuf(out, nullptr, _IONBF, 0);
        const std::string block(4096, 'f');
        while (std::fwrite(block.data(), 1, block.size(), out) == block.size()) {
        }
        std::fwrite(block.data(), 1, 1, out);  // the last partial page, if any
        std::fclose(out);
    }

private:
    std::string path_;
    bool mounted_ = false;
};

TEST(DaemonLog, WritesAgainOnAFreshLineOnceTheFullDiskHasRoom) {
    test::TempDir dir;
    SmallDisk disk(dir.file("disk"));
    if (!disk.mounted()) {
        GTEST_SKIP() << "needs root and the right to mount a tmpfs";
    }
    const std::string logPath = dir.file("disk/daemon.log");
    DaemonProcess daemon({"--server"}, "debug");
    daemon.setVariable("ZEF_KOB_DAEMON_LOG_FILE", logPath);
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(test::waitFor([&] { return std::filesystem::exists(logPath); }, 30s));

    const std::string filler = dir.file("disk/filler");
    disk.fill(filler);
    // Far more than the room left in the log file's last page.
    std::vector<std::string> messages;
    for (int i = 0; i < 40; ++i) {
        messages.push_back(actionMessage("while-full-" + std::to_string(i) + "-" + std::string(400, 'x')));
    }
    ASSERT_TRUE(exchangeAll(daemon.port(), messages));
    std::size_t writtenWhileFull = 0;
    for (const auto& line : test::readLines(logPath)) {
        writtenWhileFull += line.find("while-full-") != std::string::npos ? 1 : 0;
    }
    ASSERT_LT(writtenWhileFull, messages.size()) << "the disk never filled up";

    ASSERT_EQ(std::remove(filler.c_str()), 0);
    EXPECT_TRUE(test::waitFor(
        [&] {
            daemon.exchange(actionMessage("after-full"));
            return fileHolds(logPath, "after-full");
        },
        30s));
    // At most the one line the disk cut short is not whole, and no line is joined to it.
    std::size_t broken = 0;
    for (const auto& line : test::readLines(logPath)) {
        if (!parsesAsJson(line)) {
            ++broken;
            EXPECT_EQ(line.find("{\"timestamp\"", 1), std::string::npos) << line;
        }
    }
    EXPECT_LE(broken, 1u);
}

}  // namespace
}  // namespace kobu
