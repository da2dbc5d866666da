// One hostile or careless client against the real daemon while eight well-behaved
// clients keep asking: the daemon's memory stays bounded and comes back down, nobody else
// waits on the hostile one, and no reply is cut, lost or misrouted.

#include "LoadDriver.h"
#include "support/DaemonProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string_view>
#include <sys/resource.h>
#include <thread>

namespace kobu {
namespace {

using namespace std::chrono_literals;
using test::DaemonProcess;
using test::LoopbackSocket;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// The sanitizers' own bookkeeping (shadow memory, quarantine of freed blocks) swamps the
// daemon's memory; memory is judged in the ordinary build only.
bool memoryJudged() { return std::string_view(KOBU_SANITIZER_NAME).empty(); }

std::size_t statusKiB(int pid, const std::string& field) {
    std::istringstream status(test::readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stoul(line.substr(field.size() + 1));
        }
    }
    return 0;
}

std::string cookieRequest(const std::string& cookie) {
    return R"({"action":"checkCookie","cookie":")" + cookie + "\"}";
}
std::string cookieReply(const std::string& cookie) { return R"({"status":"ok","cookie":")" + cookie + "\"}"; }

class HostileClient : public ::testing::Test {
protected:
    void SetUp() override {
        test::raiseOpenFileLimit();
        ASSERT_TRUE(daemon.start());
        ASSERT_EQ(daemon.exchange(test::checkCookie), test::stillReply);
        idleKiB = statusKiB(pid(), "VmRSS");
        // Clears the peak so that VmHWM tells the peak of this test alone.
        std::ofstream(("/proc/" + std::to_string(pid()) + "/clear_refs").c_str()) << "5";
    }

    int pid() { return daemon.process().pid(); }

    // Runs `hostile` on this thread while eight clients make round trips on another, in
    // rounds, until it is done: every one of their replies must be right, and none lost.
    void whileBystandersAsk(const std::function<void()>& hostile) {
        std::atomic<bool> done{false};
        test::LoadResult total;
        std::size_t rounds = 0;
        std::thread bystanders([&] {
            do {
                const test::LoadResult round =
                    test::runClosedLoop(daemon.port(), 8, 10, "bystander" + std::to_string(rounds), 300s);
                total.connected += round.connected;
                total.correctReplies += round.correctReplies;
                total.wrongReplies += round.wrongReplies;
                total.lostClients += round.lostClients;
                ++rounds;
            } while (!done.load());
        });
        hostile();
        done.store(true);
        bystanders.join();
        EXPECT_EQ(total.connected, rounds * 8);
        EXPECT_EQ(total.correctReplies, rounds * 8 * 10);
        EXPECT_EQ(total.wrongReplies, 0u);
        EXPECT_EQ(total.lostClients, 0u);
    }

    // One round of eight bystanders on the calling thread, now: each of them is answered in
    // full while the hostile client holds whatever it holds at this moment. How long they
    // wait is a figure of the benchmarks (bench/README.md, "bystanders beside a hostile client").
    void bystandersAreServed(const std::string& tag) {
        const test::LoadResult round = test::runClosedLoop(daemon.port(), 8, 5, tag, 300s);
        EXPECT_EQ(round.connected, 8u) << tag;
        EXPECT_EQ(round.correctReplies, 8u * 5) << tag;
        EXPECT_EQ(round.wrongReplies, 0u) << tag;
        EXPECT_EQ(round.lostClients, 0u) << tag;
    }

    // Peak within 100 MiB of idle, and back near idle once the hostile client is gone.
    void expectMemoryBoundedAndReturned() {
        if (!memoryJudged()) {
            return;
        }
        const std::size_t peakKiB = statusKiB(pid(), "VmHWM");
        RecordProperty("peak_above_idle_kib", std::to_string(peakKiB - std::min(peakKiB, idleKiB)));
        EXPECT_LT(peakKiB, idleKiB + 100 * KiB) << "peak RSS above idle, KiB";
        EXPECT_TRUE(test::waitFor([&] { return statusKiB(pid(), "VmRSS") < idleKiB + 16 * KiB; }, 15s))
            << "RSS stays at " << statusKiB(pid(), "VmRSS") << " KiB against " << idleKiB << " KiB idle";
    }

    DaemonProcess daemon{{"--server"}, "error"};
    std::size_t idleKiB = 0;
};

// Frames written as fast as the socket takes them, until the daemon ends the connection.
// Each cookie is the tag, then the frame's number.
void floodUntilCut(LoopbackSocket& client, const std::string& tag, std::size_t frames) {
    client.setSendTimeout(30s);
    std::string batch;
    for (std::size_t sent = 0; sent < frames;) {
        batch.clear();
        for (std::size_t i = 0; i < 1000 && sent < frames; ++i, ++sent) {
            batch += test::frameBytes(cookieRequest(tag + std::to_string(sent)));
        }
        if (!client.sendRaw(batch)) {
            return;
        }
    }
}

TEST_F(HostileClient, PipelinerThatNeverReadsIsCutOffAndItsBacklogCostsNothing) {
    whileBystandersAsk([&] {
        LoopbackSocket flood = LoopbackSocket::connectRetrying(daemon.port());
        // 1 KiB cookies: the replies fill the sockets after a few thousand messages even
        // where the daemon runs slowly (a sanitizer build on a busy machine).
        std::thread writer([&] { floodUntilCut(flood, std::string(1000, 'f'), 200'000); });
        // Replies pile up unread at the flooder, and its requests wait in its socket
        // because the daemon has stopped reading them.
        const bool backlog = test::waitFor([&] { return flood.unreadBytes() > 0 && flood.unsentBytes() > 0; }, 120s);
        EXPECT_TRUE(backlog) << "the flood never built a backlog";
        const std::size_t unread = flood.unreadBytes();
        bystandersAreServed("beside-the-flood");
        EXPECT_GE(flood.unreadBytes(), unread) << "the flooder read nothing while the bystanders were served";
        EXPECT_TRUE(daemon.waitForLogLine(R"(\[KOBU2302\])", 300s));
        writer.join();
    });
    // Its queued messages were discarded, not answered one failed send at a time.
    EXPECT_EQ(daemon.countLogLines(R"(\[KOBU2074\])"), 0u);
    expectMemoryBoundedAndReturned();
}

// A reader far behind its writer may be cut off once its socket stops taking replies for
// 2 s (its window stays shut while it drains a large receive buffer slowly); what it
// gets is whole replies in order, and nobody else waits for it.
TEST_F(HostileClient, SlowReaderHoldsUpNobodyAndGetsWholeRepliesInOrder) {
    constexpr std::size_t frames = 300'000;
    LoopbackSocket slow = LoopbackSocket::connectRetrying(daemon.port());
    std::thread writer([&] { floodUntilCut(slow, "slow", frames); });
    std::size_t checked = 0;
    std::size_t wrong = 0;
    const auto readSome = [&](std::size_t bytes) {
        for (std::size_t taken = 0; taken < bytes;) {
            const auto reply = slow.readFrame();
            if (!reply) {
                return;
            }
            wrong += *reply == cookieReply("slow" + std::to_string(checked)) ? 0 : 1;
            ++checked;
            taken += reply->size() + 4;
        }
    };
    whileBystandersAsk([&] {
        // 6.4 KiB of replies between two rounds of bystanders: a reader far behind its writer,
        // and each round served while its replies wait unread.
        for (int turn = 0; turn < 10 && !slow.ended(); ++turn) {
            readSome(64 * KiB / 10);
            if (!test::waitFor([&] { return slow.unreadBytes() > 0; }, 30s)) {
                break;  // cut off, and everything it was sent is read
            }
            bystandersAreServed("beside-the-slow-reader-" + std::to_string(turn));
        }
    });
    while (const auto reply = slow.readFrame(5s)) {
        wrong += *reply == cookieReply("slow" + std::to_string(checked)) ? 0 : 1;
        ++checked;
    }
    EXPECT_GT(checked, 1000u);
    EXPECT_EQ(wrong, 0u);
    if (slow.ended()) {  // cut off: only the frame being written may be short
        const std::string next = test::frameBytes(cookieReply("slow" + std::to_string(checked)));
        EXPECT_EQ(next.compare(0, slow.leftover().size(), slow.leftover()), 0);
    }
    slow.close();
    writer.join();
    expectMemoryBoundedAndReturned();
}

TEST_F(HostileClient, TenConnectionsSendingMegabytesWithoutReadingHoldUpNobody) {
    const std::string request = cookieRequest(std::string(MiB, 'm'));
    // Each 1 MiB message costs a sanitizer build a large share of a second; two each are
    // enough there to stand beside the bystanders, while memory is judged with eight.
    const int framesEach = memoryJudged() ? 8 : 2;
    std::vector<LoopbackSocket> writers;
    std::vector<std::thread> threads;
    whileBystandersAsk([&] {
        for (int i = 0; i < 10; ++i) {
            writers.push_back(LoopbackSocket::connectRetrying(daemon.port()));
            writers.back().setSendTimeout(20s);
        }
        for (auto& writer : writers) {
            threads.emplace_back([&request, framesEach, client = &writer] {
                for (int frame = 0; frame < framesEach && client->sendRaw(test::frameBytes(request)); ++frame) {
                }
            });
        }
        // Every writer has replies waiting unread, and more megabytes of its own to come.
        const bool backlog = test::waitFor(
            [&] {
                return std::all_of(writers.begin(), writers.end(),
                                   [](const auto& writer) { return writer.unreadBytes() > 0; });
            },
            300s);
        EXPECT_TRUE(backlog) << "some writer was never answered";
        bystandersAreServed("beside-the-writers");
        for (std::size_t i = 0; i < writers.size(); ++i) {
            EXPECT_GT(writers[i].unreadBytes(), 0u) << "writer " << i;
        }
        for (auto& thread : threads) {
            thread.join();
        }
    });
    writers.clear();
    expectMemoryBoundedAndReturned();
}

TEST_F(HostileClient, UnfinishedLargeFramesShareOneBudgetAndTimeOut) {
    const std::uint32_t declared = 16 * MiB;
    const std::string body(15 * MiB, 'u');
    std::vector<LoopbackSocket> holders;
    std::vector<std::thread> threads;
    whileBystandersAsk([&] {
        for (int i = 0; i < 40; ++i) {
            holders.push_back(LoopbackSocket::connectRetrying(daemon.port()));
            holders.back().setSendTimeout(2s);
        }
        for (auto& holder : holders) {
            threads.emplace_back([&, client = &holder] {
                client->sendRaw(test::lengthPrefix(declared) + body);  // stops when the daemon stops reading it
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        // Forty messages stop 1 MiB short of their length, and most of them wait for the
        // budget with their bytes still in their senders' sockets.
        std::size_t waiting = 0;
        for (const auto& holder : holders) {
            waiting += holder.unsentBytes() > 0 ? 1 : 0;
        }
        EXPECT_GT(waiting, 0u);
        bystandersAreServed("beside-unfinished-frames");
        // Frames that stop short of their length are given up after 10 s without a byte.
        EXPECT_TRUE(daemon.waitForLogLine(R"(\[KOBU2303\])", 120s));
    });
    holders.clear();
    expectMemoryBoundedAndReturned();
    EXPECT_EQ(daemon.exchange(test::checkCookie), test::stillReply);
}

TEST_F(HostileClient, LargeMessageLeavesNoMemoryBehindOnAnIdleConnection) {
    LoopbackSocket client = LoopbackSocket::connectRetrying(daemon.port());
    const std::string cookie(15 * MiB, 'c');
    ASSERT_TRUE(client.sendFrame(cookieRequest(cookie)));
    // A bound on the wait for a sanitizer build on a busy machine, not a speed figure.
    const auto reply = client.readFrame(300s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(*reply == cookieReply(cookie));
    expectMemoryBoundedAndReturned();  // with the connection still open and idle
    ASSERT_TRUE(client.sendFrame(test::checkCookie));
    EXPECT_EQ(client.readFrame(), test::stillReply);
}

TEST_F(HostileClient, MessagesTooCostlyToAnswerGetAnErrorReplyInsteadOfSilence) {
    struct Case {
        const char* name;
        std::string message;
        const char* code;
    };
    std::string numbers = "[0";
    while (numbers.size() < 16 * MiB - 2) {
        numbers += ",0";
    }
    numbers += "]";
    const std::vector<Case> cases = {
        // A parse tree costs tens of times its text.
        {"array of 8 million numbers", numbers, "[KOBU2301]"},
        // Escaped, the cookie's control bytes make the reply six times longer than one frame allows.
        {"cookie of 3 MiB of control bytes", cookieRequest(std::string(3 * MiB, '\x01')), "[KOBU2300]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackSocket client = LoopbackSocket::connectRetrying(daemon.port());
        ASSERT_TRUE(client.sendFrame(c.message));
        const auto reply = client.readFrame(300s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->rfind(R"({"status":"error","message":")" + std::string(c.code), 0), 0u) << *reply;
        ASSERT_TRUE(client.sendFrame(test::checkCookie));  // the connection stays usable
        EXPECT_EQ(client.readFrame(), test::stillReply);
    }
    expectMemoryBoundedAndReturned();
}

TEST_F(HostileClient, ClientThatShutsDownItsSendingSideGetsEveryReply) {
    constexpr std::size_t requests = 2000;
    LoopbackSocket client = LoopbackSocket::connectRetrying(daemon.port());
    std::string batch;
    for (std::size_t i = 0; i < requests; ++i) {
        batch += test::frameBytes(cookieRequest("half" + std::to_string(i)));
    }
    ASSERT_TRUE(client.sendRaw(batch));
    client.shutdownSending();
    for (std::size_t i = 0; i < requests; ++i) {
        const auto reply = client.readFrame(10s);
        ASSERT_TRUE(reply.has_value()) << "reply " << i;
        ASSERT_EQ(*reply, cookieReply("half" + std::to_string(i)));
    }
    EXPECT_TRUE(client.readUntilEnd(30s));
}

// The loop's poll fails once the descriptor limit is lowered below the poll set: the
// daemon must end and free its port rather than hold it while serving nobody.
// The readiness wait does not depend on the descriptor limit, so a daemon whose limit is
// lowered below what it holds keeps serving the clients it has. A newcomer it cannot take
// waits in the backlog (the listener rests between attempts instead of being asked again
// and again) and is served once descriptors are back.
TEST(DescriptorShortage, ConnectedClientsAreServedAndANewcomerOnceDescriptorsAreBack) {
    if (std::string_view(KOBU_SANITIZER_NAME) == "asan") {
        GTEST_SKIP() << "the behaviour sanitizer's checks need descriptors of their own";
    }
    DaemonProcess daemon({"--server"}, "error");
    ASSERT_TRUE(daemon.start());
    std::vector<LoopbackSocket> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(LoopbackSocket::connectRetrying(daemon.port()));
        ASSERT_TRUE(clients.back().sendFrame(test::checkCookie));
        ASSERT_EQ(clients.back().readFrame(), test::stillReply);
    }
    rlimit usual{};
    ASSERT_EQ(::prlimit(daemon.process().pid(), RLIMIT_NOFILE, nullptr, &usual), 0);
    const rlimit few{4, usual.rlim_max};  // the hard limit stays, so the soft one can go back
    ASSERT_EQ(::prlimit(daemon.process().pid(), RLIMIT_NOFILE, &few, nullptr), 0);
    LoopbackSocket newcomer = LoopbackSocket::connectRetrying(daemon.port());
    ASSERT_TRUE(newcomer.connected());
    ASSERT_TRUE(newcomer.sendFrame(test::checkCookie));
    EXPECT_TRUE(daemon.waitForLogLine(R"(\[KOBU2096\]: Accept failed)", 20s));
    for (auto& client : clients) {
        ASSERT_TRUE(client.sendFrame(test::checkCookie));
        EXPECT_EQ(client.readFrame(20s), test::stillReply);
    }
    ASSERT_EQ(::prlimit(daemon.process().pid(), RLIMIT_NOFILE, &usual, nullptr), 0);
    EXPECT_EQ(newcomer.readFrame(20s), test::stillReply);
    EXPECT_EQ(daemon.countLogLines(R"(\[KOBU2099\])"), 0u);
    EXPECT_TRUE(daemon.process().running());
}

}  // namespace
}  // namespace kobu
