/*
 * Drives the tool side of TcpConnection against a loopback listener whose raw bytes each test
 * writes and reads, so the framing can be checked byte by byte: a four-byte length prefix, then
 * the body. Before each test the fixture points daemonPort at the listener. connectTool runs init
 * and takes the accepted connection from the listener, handing the test the peer socket. Each test
 * checks the status, message and value of a ConnectionResult, and the lines the log capture holds.
 */
#include "daemon/Settings.h"
#include "support/LogCapture.h"
#include "support/LoopbackSocket.h"
#include "support/TestSupport.h"
#include "transport/TcpConnection.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <thread>

namespace kobu {
namespace {

using namespace std::chrono_literals;
using test::frameBytes;
using test::lengthPrefix;
using test::LoopbackSocket;

constexpr const char* ClosedText = "[KOBU1083]: The connection was closed by KOBU Daemon";

// A tool's TcpConnection against a stand-in daemon whose bytes the test writes.
class ClientSide : public ::testing::Test {
protected:
    // A listener that failed to open stops the test here. Otherwise its port goes into daemonPort,
    // the port init connects to.
    void SetUp() override {
        ASSERT_TRUE(fakeDaemon.listening());
        daemonPort = fakeDaemon.port();
    }

    // Uses EXPECT rather than ASSERT, because ASSERT cannot return from a function with a value.
    // The accept still waits up to 30 s for the connection.
    LoopbackSocket connectTool() {
        EXPECT_EQ(tool.init().status, ConnectionStatus::Ok);
        return fakeDaemon.accept(30s);
    }

    // Members are destroyed in reverse order, so the capture outlives tool and also records the
    // lines tool writes while being torn down.
    test::LogCapture log{"trace", test::LogCapture::Reader::HeldOpen};
    test::LoopbackListener fakeDaemon;
    TcpConnection tool{42};
};

TEST_F(ClientSide, SocketUnusableAfterFailedInitAndAfterDeinit) {
    const struct {
        const char* name;
        bool daemonRunning;
    } cases[] = {{"no daemon: ConnectFailed", false}, {"after deinit", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.daemonRunning) {
            daemonPort = fakeDaemon.port();
            ASSERT_EQ(tool.init().status, ConnectionStatus::Ok);
            // After deinit, send and recv must give the same "not initialized" failures as a tool
            // that never connected.
            tool.deinit();
        } else {
            // Nothing listens on a port found free, so the connect is refused: ConnectFailed, with
            // an empty message and no error line.
            daemonPort = test::freeLoopbackPort();
            const ConnectionResult result = tool.init();
            EXPECT_EQ(result.status, ConnectionStatus::ConnectFailed);
            EXPECT_EQ(result.message, "");
            EXPECT_EQ(result.value, -1);
            EXPECT_EQ(log.count("", "error"), 0u);
        }
        const ConnectionResult sent = tool.send("hello");
        EXPECT_EQ(sent.status, ConnectionStatus::Failed);
        EXPECT_EQ(sent.message, "[KOBU1078]: Client socket not initialized");
        const ConnectionResult received = tool.recv(1000);
        EXPECT_EQ(received.status, ConnectionStatus::Failed);
        EXPECT_EQ(received.message, "[KOBU1080]: Client socket not initialized");
    }
}

TEST_F(ClientSide, ConnectsAndWritesOneFrame) {
    const ConnectionResult connected = tool.init();
    EXPECT_EQ(connected.status, ConnectionStatus::Ok);
    EXPECT_EQ(connected.message, "Connected to KOBU Daemon");
    LoopbackSocket peer = fakeDaemon.accept(30s);
    const ConnectionResult sent = tool.send("abc");
    EXPECT_EQ(sent.status, ConnectionStatus::Ok);
    // The value counts the prefix too: 4 prefix bytes + 3 body bytes = 7. The prefix is
    // big-endian, so a length of 3 is written as "\0\0\0\3".
    EXPECT_EQ(sent.value, 7);
    EXPECT_EQ(peer.readExactly(7, 30s), std::string("\0\0\0\3abc", 7));
    EXPECT_GE(log.count("Connected to KOBU Daemon via: 127.0.0.1:", "debug"), 1u);
}

TEST_F(ClientSide, TimeOutBelowOneMillisecondGivesNoTimeLeftWithoutReading) {
    LoopbackSocket peer = connectTool();
    ASSERT_TRUE(peer.sendRaw(frameBytes("waiting")));
    // Zero, negative and the most negative timeouts are all refused before any read.
    for (const std::int32_t timeout : {0, -1, INT32_MIN}) {
        const ConnectionResult result = tool.recv(timeout);
        EXPECT_EQ(result.status, ConnectionStatus::NoTimeLeft) << timeout;
        EXPECT_EQ(result.message,
                  "[KOBU1086]: The connection timed out while waiting for a message from KOBU Daemon");
    }
    // The frame sent earlier is still unread, which proves the refused calls consumed nothing.
    EXPECT_EQ(tool.recv(5000).message, "waiting");
}

TEST_F(ClientSide, ReplyInTwoPartsReadSeparatelyIsReturnedWhole) {
    LoopbackSocket peer = connectTool();
    const std::string reply = frameBytes("{\"status\":\"ok\",\"message\":\"two parts\"}");
    bool firstPartRead = false;
    bool secondPartSent = false;
    std::thread writer([&] {
        // The tool has taken the first part before the second is sent.
        firstPartRead = peer.sendRaw(reply.substr(0, 10)) && peer.waitUntilPeerHasRead();
        secondPartSent = peer.sendRaw(reply.substr(10));
    });
    const ConnectionResult result = tool.recv(60000);
    writer.join();
    EXPECT_TRUE(firstPartRead);
    EXPECT_TRUE(secondPartSent);
    EXPECT_EQ(result.status, ConnectionStatus::Ok);
    // recv returns the body without its 4-byte prefix, and value is the body length.
    EXPECT_EQ(result.message, reply.substr(4));
    EXPECT_EQ(result.value, static_cast<std::int64_t>(reply.size() - 4));
}

TEST_F(ClientSide, NothingArrivingGivesSocketTimeout) {
    LoopbackSocket peer = connectTool();
    // The prefix declares 10 bytes but only 4 follow, so the 200 ms run out mid-frame. That gives
    // SocketTimeout (KOBU1084), not the NoTimeLeft (KOBU1086) of a timeout below one millisecond.
    ASSERT_TRUE(peer.sendRaw(lengthPrefix(10) + "part"));  // a reply whose parts stop arriving
    const ConnectionResult result = tool.recv(200);
    EXPECT_EQ(result.status, ConnectionStatus::SocketTimeout);
    EXPECT_EQ(result.message, "[KOBU1084]: The connection timed out while waiting for a message from KOBU Daemon");
    EXPECT_EQ(result.value, -1);
}

TEST_F(ClientSide, DaemonClosingTheConnectionEndsTheWait) {
    const struct {
        const char* name;
        bool aborted;
        ConnectionStatus status;
        const char* level;
    } cases[] = {{"orderly close", false, ConnectionStatus::Failed, "error"},
                 {"aborted connection", true, ConnectionStatus::Closed, "info"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackSocket peer = connectTool();
        if (c.aborted) {
            peer.closeWithReset();
        } else {
            peer.close();
        }
        const ConnectionResult result = tool.recv(5000);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.message, ClosedText);
        EXPECT_EQ(log.count(ClosedText, c.level), 1u);
        // deinit lets the next case's connectTool start from an unconnected tool.
        tool.deinit();
    }
    EXPECT_EQ(log.count(ClosedText), 2u);  // each logged once, at its own level
}

TEST_F(ClientSide, FramesAfterTheReplyStayBufferedForTheNextRecv) {
    LoopbackSocket peer = connectTool();
    // All three frames arrive in one write. The zero-length frame is skipped with one error line,
    // and "first" is returned.
    ASSERT_TRUE(peer.sendRaw(lengthPrefix(0) + frameBytes("first") + frameBytes("second")));
    EXPECT_EQ(tool.recv(2000).message, "first");
    // Already complete in the buffer: returned without any further byte arriving.
    const ConnectionResult second = tool.recv(500);
    EXPECT_EQ(second.status, ConnectionStatus::Ok);
    EXPECT_EQ(second.message, "second");
    EXPECT_EQ(log.count("[KOBU2079]: Invalid message length: 0", "error"), 1u);
}

TEST_F(ClientSide, DeclaredLengthAboveTheBoundFailsTheReceive) {
    LoopbackSocket peer = connectTool();
    // The logged length is the bound plus one, 16777217, so the check rejects anything above
    // 16777216.
    ASSERT_TRUE(peer.sendRaw(lengthPrefix(framing::MaxMessageLength + 1u) + "zz"));
    const ConnectionResult result = tool.recv(2000);
    EXPECT_EQ(result.status, ConnectionStatus::Failed);
    EXPECT_EQ(result.message, "[KOBU2079]: Invalid message length: 16777217");
    EXPECT_EQ(log.count("[KOBU2079]: Invalid message length: 16777217", "error"), 1u);
}

TEST_F(ClientSide, MessageAboveTheBoundIsRefusedWithoutWritingAnything) {
    LoopbackSocket peer = connectTool();
    const ConnectionResult refused = tool.send(std::string(framing::MaxMessageLength + 1u, 'x'));
    EXPECT_EQ(refused.status, ConnectionStatus::Failed);
    EXPECT_EQ(refused.message, "[KOBU2074]: Error sending data");
    EXPECT_EQ(refused.value, -1);
    ASSERT_EQ(tool.send("fits").status, ConnectionStatus::Ok);
    // The peer's first frame is "fits", so the refused send wrote no bytes ahead of it.
    EXPECT_EQ(peer.readFrame(30s), "fits");
}

TEST_F(ClientSide, SendToADaemonThatHasGoneFailsWithoutKillingTheProcess) {
    // Under the default action, SIGPIPE ends the process, so this test survives only if send never
    // lets a write to the closed peer raise it.
    std::signal(SIGPIPE, SIG_DFL);
    LoopbackSocket peer = connectTool();
    peer.close();
    ConnectionResult result;
    // The first write may still be taken; the one after the peer's reset fails.
    ASSERT_TRUE(test::waitFor(
        [&] {
            result = tool.send("anyone there?");
            return result.status != ConnectionStatus::Ok;
        },
        30s));
    EXPECT_EQ(result.status, ConnectionStatus::Failed);
    EXPECT_EQ(result.message, "[KOBU2074]: Error sending data");
}

}  // namespace
}  // namespace kobu
