#include "daemon/Settings.h"
#include "support/LogCapture.h"
#include "support/LoopbackSocket.h"
#include "support/TestSupport.h"
#include "transport/TcpConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <atomic>
#include <dirent.h>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>

namespace kobu {
namespace {

using namespace std::chrono_literals;
using test::frameBytes;
using test::lengthPrefix;
using test::LoopbackSocket;

constexpr const char* SendError = "[KOBU2074]: Error sending data";

class DaemonSide : public ::testing::Test {
protected:
    // A port found free may be taken by another test process before the daemon binds it;
    // a few fresh ports make that race harmless.
    void SetUp() override {
        ConnectionStatus status = ConnectionStatus::BindFailed;
        for (int attempt = 0; attempt < 5 && status == ConnectionStatus::BindFailed; ++attempt) {
            daemonPort = test::freeLoopbackPort();
            status = daemon.daemonInit().status;
        }
        ASSERT_EQ(status, ConnectionStatus::Ok);
    }

    // The next queued message; the test fails if there is none.
    std::string receive(const void*& handle) {
        handle = nullptr;
        const ConnectionResult result = daemon.daemonRecv(handle);
        EXPECT_EQ(result.status, ConnectionStatus::Ok) << result.message;
        EXPECT_EQ(result.value, static_cast<std::int64_t>(result.message.size()));
        return result.message;
    }

    // One request and its reply over a fresh connection.
    void expectRoundTrip(TcpConnection& server, const std::string& request) {
        LoopbackSocket client = LoopbackSocket::connectTo(daemonPort);
        ASSERT_TRUE(client.sendRaw(frameBytes(request)));
        const void* handle = nullptr;
        const ConnectionResult received = server.daemonRecv(handle);
        ASSERT_EQ(received.status, ConnectionStatus::Ok);
        EXPECT_EQ(received.message, request);
        EXPECT_EQ(server.daemonSend("re:" + request, handle).status, ConnectionStatus::Ok);
        EXPECT_EQ(client.readFrame(30s), "re:" + request);
    }

    // Outlives the daemon, so its last lines are written too.
    test::LogCapture log{"trace", test::LogCapture::Reader::HeldOpen};
    TcpConnection daemon;
};

TEST_F(DaemonSide, TwoFramesInOneWriteGiveTwoMessagesInOrderEachWithItsOwnHandle) {
    LoopbackSocket client = LoopbackSocket::connectTo(daemonPort);
    ASSERT_TRUE(client.sendRaw(frameBytes("first") + frameBytes("second")));
    const void* firstHandle = nullptr;
    const void* secondHandle = nullptr;
    EXPECT_EQ(receive(firstHandle), "first");
    EXPECT_EQ(receive(secondHandle), "second");
    ASSERT_NE(firstHandle, secondHandle);

    const ConnectionResult sent = daemon.daemonSend("reply two", secondHandle);
    EXPECT_EQ(sent.status, ConnectionStatus::Ok);
    EXPECT_EQ(sent.value, 9 + 4);
    EXPECT_EQ(daemon.daemonSend("reply one", firstHandle).status, ConnectionStatus::Ok);
    EXPECT_EQ(client.readFrame(30s), "reply two");
    EXPECT_EQ(client.readFrame(30s), "reply one");
}

TEST_F(DaemonSide, FrameSplitOverSeveralReadsIsQueuedOnceWhole) {
    struct SplitCase {
        const char* name;
        std::string message;
        std::vector<std::size_t> pieceSizes;  // the rest of the frame follows as one piece
    };
    const std::string json = "{\"action\":\"checkCookie\"}";
    const std::vector<SplitCase> cases = {
        {"byte by byte", json, std::vector<std::size_t>(json.size() + 3, 1)},
        {"length prefix in two reads", "hello", {2}},
        {"prefix alone, then the body", "hello", {4}},
        {"body longer than one read", std::string(5000, 'x'), {3000, 1500}},
    };
    LoopbackSocket client = LoopbackSocket::connectTo(daemonPort);
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = frameBytes(c.message);
        std::size_t offset = 0;
        for (std::size_t size : c.pieceSizes) {
            ASSERT_TRUE(client.sendRaw(bytes.substr(offset, size)));
            offset += size;
            ASSERT_TRUE(client.waitUntilPeerHasRead()) << "piece ending at " << offset;
        }
        ASSERT_TRUE(client.sendRaw(bytes.substr(offset) + frameBytes("end")));
        const void* handle = nullptr;
        EXPECT_EQ(receive(handle), c.message);
        ReplyTicket::fromHandle(handle);  // no reply
        EXPECT_EQ(receive(handle), "end");  // nothing else was queued in between
        ReplyTicket::fromHandle(handle);  // no reply
    }
}

TEST_F(DaemonSide, FiftyClientsAtOnceEachGetTheirOwnReply) {
    constexpr int ClientCount = 50;
    std::vector<LoopbackSocket> clients;
    for (int i = 0; i < ClientCount; ++i) {
        clients.push_back(LoopbackSocket::connectTo(daemonPort));
    }
    for (int i = 0; i < ClientCount; ++i) {
        ASSERT_TRUE(clients[i].sendRaw(frameBytes("client-" + std::to_string(i))));
    }
    for (int i = 0; i < ClientCount; ++i) {
        const void* handle = nullptr;
        const std::string message = receive(handle);
        ASSERT_EQ(daemon.daemonSend("reply:" + message, handle).status, ConnectionStatus::Ok);
    }
    for (int i = 0; i < ClientCount; ++i) {
        EXPECT_EQ(clients[i].readFrame(30s), "reply:client-" + std::to_string(i));
    }
}

// The daemon's own 12 s interval is waited out once, by the whole process (Lifetime).
TEST_F(DaemonSide, IdleDaemonRecvGivesWaitTimeout) {
    ReplyTicket ticket;
    const ConnectionResult result = daemon.daemonRecvFor(ticket, 200ms);
    EXPECT_EQ(result.status, ConnectionStatus::WaitTimeout);
    EXPECT_EQ(result.message, "[KOBU2093]: Time out in KOBU Daemon while waiting for message from client");
    EXPECT_EQ(result.value, -1);
    EXPECT_FALSE(ticket.valid());
    // The loop kept going meanwhile.
    expectRoundTrip(daemon, "after the wait");
}

// The deinit may find the receiver waiting or about to wait; either way it ends at once.
TEST_F(DaemonSide, WaitingDaemonRecvReturnsClosedAtOnceOnDeinit) {
    std::atomic<bool> receiving{false};
    auto waiting = std::async(std::launch::async, [this, &receiving] {
        const void* handle = nullptr;
        receiving = true;
        return daemon.daemonRecv(handle);
    });
    ASSERT_TRUE(test::waitFor([&] { return receiving.load(); }, 30s));
    EXPECT_EQ(daemon.daemonDeinit().status, ConnectionStatus::Ok);
    // Ended by the deinit, not by the 12 s wait running out (that would be WaitTimeout).
    const ConnectionResult result = waiting.get();
    EXPECT_EQ(result.status, ConnectionStatus::Closed);
    EXPECT_EQ(result.message, "[KOBU2094]: KOBU Daemon is shutting down");

    const void* handle = nullptr;
    EXPECT_EQ(daemon.daemonRecv(handle).status, ConnectionStatus::Closed);
}

TEST_F(DaemonSide, SecondListenerOnThePortGetsBindFailedAndAnInfoLine) {
    const std::size_t earlier = log.count("TcpConnection::daemonInit: Bind failed:", "info");  // set-up retries
    TcpConnection second;
    const ConnectionResult result = second.daemonInit();
    EXPECT_EQ(result.status, ConnectionStatus::BindFailed);
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(result.value, -1);
    EXPECT_EQ(log.count("TcpConnection::daemonInit: Bind failed:", "info"), earlier + 1);
    EXPECT_EQ(log.count("", "error"), 0u);
    expectRoundTrip(daemon, "first daemon undisturbed");
}

// Local port -> states of the loopback connections in /proc/net/tcp.
bool timeWaitOnPort(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port &&
            state == "06") {
            return true;
        }
    }
    return false;
}

TEST_F(DaemonSide, DaemonStartedRightAfterOneThatServedClientsBinds) {
    LoopbackSocket client = LoopbackSocket::connectTo(daemonPort);
    ASSERT_TRUE(client.sendRaw(frameBytes("hello")));
    const void* handle = nullptr;
    receive(handle);
    ASSERT_EQ(daemon.daemonSend("bye", handle).status, ConnectionStatus::Ok);
    daemon.daemonDeinit();  // the daemon closes first, so its side is left in TIME_WAIT
    EXPECT_TRUE(client.readUntilEnd(30s));
    client.close();
    ASSERT_TRUE(test::waitFor([] { return timeWaitOnPort(daemonPort); }, 30s));

    TcpConnection next;
    ASSERT_EQ(next.daemonInit().status, ConnectionStatus::Ok);
    expectRoundTrip(next, "second run");
}

TEST_F(DaemonSide, ClientThatResetsIsDroppedAndItsLateReplyFails) {
    LoopbackSocket client = LoopbackSocket::connectTo(daemonPort);
    ASSERT_TRUE(client.sendRaw(frameBytes("question")));
    const void* handle = nullptr;
    EXPECT_EQ(receive(handle), "question");
    client.closeWithReset();
    ASSERT_TRUE(log.waitForLine("[KOBU2100]: Error receiving data", 30s));
    const ConnectionResult late = daemon.daemonSend("answer", handle);
    EXPECT_EQ(late.status, ConnectionStatus::Failed);
    EXPECT_EQ(late.message, SendError);
    EXPECT_EQ(late.value, -1);
    EXPECT_EQ(log.count("dropped: the connection has gone", "debug"), 1u);
    expectRoundTrip(daemon, "next client");
}

TEST_F(DaemonSide, ConnectionsTakeTurnsSoABacklogDelaysOthersByOneMessage) {
    LoopbackSocket busy = LoopbackSocket::connectTo(daemonPort);
    std::string backlog;
    for (int i = 0; i < 1000; ++i) {
        backlog += frameBytes("busy");
    }
    ASSERT_TRUE(busy.sendRaw(backlog));
    ASSERT_TRUE(test::waitFor([&] { return daemon.queuedMessages() == 1000; }, 30s));
    LoopbackSocket quiet = LoopbackSocket::connectTo(daemonPort);
    ASSERT_TRUE(quiet.sendRaw(frameBytes("quiet") + frameBytes("quiet")));
    ASSERT_TRUE(test::waitFor([&] { return daemon.queuedMessages() == 1002; }, 30s));
    std::vector<std::string> order;
    for (int i = 0; i < 6; ++i) {
        const void* handle = nullptr;
        order.push_back(receive(handle));
        ReplyTicket::fromHandle(handle);  // no reply
    }
    EXPECT_EQ(order, (std::vector<std::string>{"busy", "quiet", "busy", "quiet", "busy", "busy"}));
    EXPECT_EQ(daemon.queuedMessages(), 996u);
}

TEST_F(DaemonSide, MessagesOfADroppedClientAreDiscardedUnread) {
    LoopbackSocket gone = LoopbackSocket::connectTo(daemonPort);
    ASSERT_TRUE(gone.sendRaw(frameBytes("one") + frameBytes("two") + frameBytes("three")));
    ASSERT_TRUE(test::waitFor([&] { return daemon.queuedMessages() == 3; }, 30s));
    gone.closeWithReset();
    ASSERT_TRUE(log.waitForLine("[KOBU2100]: Error receiving data", 30s));
    // The error line comes just before the drop itself.
    ASSERT_TRUE(test::waitFor([&] { return daemon.connectedClients() == 0; }, 30s));
    expectRoundTrip(daemon, "next");
    EXPECT_EQ(log.count("Discarded 3 unanswered message(s) of closed client connection", "debug"), 1u);
    EXPECT_EQ(daemon.queuedMessages(), 0u);
}

TEST_F(DaemonSide, HandleWithoutSocketGives2092AndReleasedHandleSendsNothing) {
    const ConnectionResult result = daemon.daemonSend("x", nullptr);
    EXPECT_EQ(result.status, ConnectionStatus::Failed);
    EXPECT_EQ(result.message, "[KOBU2092]");
    EXPECT_EQ(log.count("[KOBU2092]: Invalid destination socket", "error"), 1u);

    LoopbackSocket client = LoopbackSocket::connectTo(daemonPort);
    ASSERT_TRUE(client.sendRaw(frameBytes("no answer wanted")));
    const void* handle = nullptr;
    receive(handle);
    ReplyTicket::fromHandle(handle);  // no reply
    ASSERT_TRUE(client.sendRaw(frameBytes("answer this one")));
    receive(handle);
    EXPECT_EQ(daemon.daemonSend("the only answer", handle).status, ConnectionStatus::Ok);
    EXPECT_EQ(client.readFrame(30s), "the only answer");  // the first bytes to arrive
}

// A tool that has sent its last message and shut down its sending side is closed once it
// is owed nothing: a ticket dropped unanswered, or replaced by another, counts as answered.
TEST_F(DaemonSide, TicketsDroppedUnansweredLetAFinishedClientClose) {
    LoopbackSocket client = LoopbackSocket::connectTo(daemonPort);
    ASSERT_TRUE(client.sendRaw(frameBytes("answered") + frameBytes("dropped") + frameBytes("replaced")));
    client.shutdownSending();
    const void* handle = nullptr;
    ASSERT_EQ(receive(handle), "answered");
    ReplyTicket answered = ReplyTicket::fromHandle(handle);
    ASSERT_EQ(receive(handle), "dropped");
    ReplyTicket dropped = ReplyTicket::fromHandle(handle);
    ASSERT_EQ(receive(handle), "replaced");
    ReplyTicket replaced = ReplyTicket::fromHandle(handle);
    EXPECT_EQ(answered.connectionSerial(), dropped.connectionSerial());
    EXPECT_EQ(daemon.daemonSend("the answer", std::move(answered)).status, ConnectionStatus::Ok);
    dropped = ReplyTicket();
    replaced = std::move(dropped);  // an empty ticket takes the place of the last one owed
    EXPECT_FALSE(replaced.valid());
    const std::optional<std::string> rest = client.readUntilEnd(30s);
    ASSERT_TRUE(rest.has_value()) << "the daemon kept the connection open";
    EXPECT_EQ(*rest, frameBytes("the answer"));
    EXPECT_TRUE(test::waitFor([&] { return daemon.connectedClients() == 0; }, 30s));
}

TEST_F(DaemonSide, StopIfNoClientsStopsListeningOnlyWhenNoneIsConnected) {
    LoopbackSocket client = LoopbackSocket::connectTo(daemonPort);
    ASSERT_TRUE(log.waitForLine("New client connected", 30s));
    EXPECT_EQ(daemon.stopIfNoClients(), TcpConnection::IdleStop::ClientsConnected);
    expectRoundTrip(daemon, "still listening");  // a second client, served too
    client.close();
    ASSERT_TRUE(test::waitFor([&] { return daemon.connectedClients() == 0; }, 30s));
    EXPECT_EQ(daemon.stopIfNoClients(), TcpConnection::IdleStop::Stopped);
    EXPECT_FALSE(LoopbackSocket::unconnected().connect(daemonPort));
}

TEST_F(DaemonSide, DeinitJoinsTheLoopBeforeEmptyingAndTwiceIsHarmless) {
    LoopbackSocket client = LoopbackSocket::connectTo(daemonPort);
    ASSERT_TRUE(log.waitForLine("New client connected", 30s));
    EXPECT_EQ(daemon.daemonDeinit().status, ConnectionStatus::Ok);
    // Written by the loop thread on its way out: it ended before daemonDeinit returned.
    EXPECT_EQ(log.count("Exiting KOBU Daemon TCP event loop"), 1u);
    EXPECT_EQ(log.count("TcpConnection::daemonDeinit: Closed client socket fd:"), 1u);
    EXPECT_EQ(client.readUntilEnd(30s), "");
    EXPECT_EQ(daemon.daemonDeinit().status, ConnectionStatus::Ok);
    EXPECT_EQ(log.count("KOBU Daemon socket closed"), 1u);
}

// The daemon's own listening socket, found among the process's descriptors.
int listeningDescriptor(std::uint16_t port) {
    DIR* directory = ::opendir("/proc/self/fd");
    int found = -1;
    while (dirent* entry = ::readdir(directory)) {
        const int fd = std::atoi(entry->d_name);
        int accepting = 0;
        socklen_t length = sizeof accepting;
        sockaddr_in address{};
        socklen_t addressLength = sizeof address;
        if (fd > 2 && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting == 1 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
            ntohs(address.sin_port) == port) {
            found = fd;
        }
    }
    ::closedir(directory);
    return found;
}

TEST_F(DaemonSide, ErrorOnTheListenerClosesItOnceAndKeepsServingClients) {
    LoopbackSocket served = LoopbackSocket::connectTo(daemonPort);
    ASSERT_TRUE(log.waitForLine("New client connected", 30s));
    const int listener = listeningDescriptor(daemonPort);
    ASSERT_GE(listener, 0);
    ::shutdown(listener, SHUT_RDWR);  // the listener fails; the descriptor stays the daemon's

    // The loop reports the failure, then closes the listener.
    ASSERT_TRUE(log.waitForLine("accepts no new clients", 30s));
    ASSERT_TRUE(log.waitForLine("KOBU Daemon socket closed", 30s));
    EXPECT_EQ(log.count("accepts no new clients", "error"), 1u);
    EXPECT_EQ(log.count("KOBU Daemon socket closed"), 1u);

    // The dead listener is out of the poll set: the loop passes of twenty round trips do
    // not report it again.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(served.sendRaw(frameBytes("still served")));
        const void* handle = nullptr;
        ASSERT_EQ(receive(handle), "still served");
        ASSERT_EQ(daemon.daemonSend("yes", handle).status, ConnectionStatus::Ok);
        ASSERT_EQ(served.readFrame(30s), "yes");
    }
    EXPECT_EQ(log.count("accepts no new clients"), 1u);
    // The port itself may meanwhile be taken by another test; the daemon's listener is gone.
    EXPECT_EQ(listeningDescriptor(daemonPort), -1);

    daemon.daemonDeinit();
    EXPECT_EQ(log.count("KOBU Daemon socket closed"), 1u);
}

// The descriptor numbers in "New client connected, socket fd: N" lines, in order.
std::vector<int> acceptedDescriptors(const test::LogCapture& log) {
    const std::string marker = "New client connected, socket fd: ";
    std::vector<int> descriptors;
    for (const test::LogCapture::Line& line : log.entries()) {
        const auto at = line.message.find(marker);
        if (at != std::string::npos) {
            descriptors.push_back(std::stoi(line.message.substr(at + marker.size())));
        }
    }
    return descriptors;
}

TEST_F(DaemonSide, LateReplyNeverReachesANewClientOnTheReusedSocketNumber) {
    LoopbackSocket second = LoopbackSocket::unconnected();  // takes its descriptor number before the daemon's is freed
    LoopbackSocket first = LoopbackSocket::connectTo(daemonPort);
    ASSERT_TRUE(first.sendRaw(frameBytes("from first")));
    const void* staleHandle = nullptr;
    EXPECT_EQ(receive(staleHandle), "from first");
    // The daemon drops the client once its stream is reset. Our own number is taken again
    // at once, so the number the system hands out next is the one the daemon has just closed.
    first.closeWithReset();
    LoopbackSocket placeholder = LoopbackSocket::unconnected();
    ASSERT_TRUE(log.waitForLine("[KOBU2100]: Error receiving data", 30s));
    ASSERT_TRUE(second.connect(daemonPort));
    ASSERT_TRUE(log.waitForLine("New client connected", 30s, 2));
    const std::vector<int> descriptors = acceptedDescriptors(log);
    ASSERT_EQ(descriptors.size(), 2u);
    ASSERT_EQ(descriptors[0], descriptors[1]) << "the scenario needs the socket number to be reused";

    const ConnectionResult late = daemon.daemonSend("for first", staleHandle);
    EXPECT_EQ(late.status, ConnectionStatus::Failed);
    EXPECT_EQ(late.message, SendError);
    EXPECT_EQ(late.value, -1);
    EXPECT_EQ(log.count("dropped: the connection has gone", "debug"), 1u);

    ASSERT_TRUE(second.sendRaw(frameBytes("from second")));
    const void* handle = nullptr;
    EXPECT_EQ(receive(handle), "from second");
    EXPECT_EQ(daemon.daemonSend("for second", handle).status, ConnectionStatus::Ok);
    EXPECT_EQ(second.readFrame(30s), "for second");
}

// The answering thread hands the reply over and goes on; the stalled connection is the
// event loop's to write, and is dropped when it takes nothing for 2 s: its peer sees the
// end of the stream after part of the one frame, never a cut frame followed by more.
TEST_F(DaemonSide, ClientThatStopsReadingHoldsUpNobodyAndIsDroppedAfterTwoSeconds) {
    LoopbackSocket slow = LoopbackSocket::connectTo(daemonPort, 4096);
    ASSERT_TRUE(slow.sendRaw(frameBytes("send me a lot")));
    const void* handle = nullptr;
    receive(handle);
    const std::string reply(12u * 1024u * 1024u, 'r');

    const ConnectionResult result = daemon.daemonSend(reply, handle);
    // Back before the reader was given up on: the send did not wait for it.
    EXPECT_EQ(log.count("[KOBU2302]"), 0u);
    EXPECT_EQ(result.status, ConnectionStatus::Ok);
    EXPECT_EQ(result.value, static_cast<std::int64_t>(reply.size() + 4));
    expectRoundTrip(daemon, "not held up");

    ASSERT_TRUE(log.waitForLine("[KOBU2302]", 10s));
    const std::optional<std::string> received = slow.readUntilEnd(20s);
    ASSERT_TRUE(received);
    ASSERT_GE(received->size(), 4u);
    EXPECT_EQ(received->substr(0, 4), lengthPrefix(static_cast<std::uint32_t>(reply.size())));
    EXPECT_LT(received->size(), reply.size() + 4);
    EXPECT_EQ(received->find_first_not_of('r', 4), std::string::npos);
}

TEST_F(DaemonSide, DeclaredLengthAboveTheBoundDropsTheClient) {
    for (const std::uint32_t length : {framing::MaxMessageLength + 1u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        LoopbackSocket client = LoopbackSocket::connectTo(daemonPort);
        ASSERT_TRUE(client.sendRaw(frameBytes("before") + lengthPrefix(length) + "xyz"));
        const std::string text = "[KOBU2079]: Invalid message length: " + std::to_string(length);
        EXPECT_TRUE(log.waitForLine(text, 30s));
        EXPECT_EQ(log.count(text, "error"), 1u);
        EXPECT_TRUE(client.readUntilEnd(30s));
    }
    // A message of exactly the bound still passes.
    LoopbackSocket client = LoopbackSocket::connectTo(daemonPort);
    ASSERT_TRUE(client.sendRaw(frameBytes(std::string(framing::MaxMessageLength, 'm'))));
    const void* handle = nullptr;
    EXPECT_EQ(receive(handle).size(), framing::MaxMessageLength);
    ReplyTicket::fromHandle(handle);  // no reply
}

// Four unfinished 16 MiB frames hold the whole budget. The connection accepted first asks
// for it last; once the holders go, those that asked before it are served before it,
// however the connections are ordered among themselves.
TEST_F(DaemonSide, FramesWaitingForTheBudgetGetItInTheOrderTheyAsked) {
    constexpr std::uint32_t large = framing::MaxMessageLength;
    static_assert(4 * std::size_t{large} == EventLoop::FrameBudget);
    std::vector<LoopbackSocket> holders;
    for (int i = 0; i < 4; ++i) {
        holders.push_back(LoopbackSocket::connectTo(daemonPort));
        ASSERT_TRUE(holders.back().sendRaw(lengthPrefix(large) + "h"));
        ASSERT_TRUE(holders.back().waitUntilPeerHasRead());
    }
    LoopbackSocket lastToAsk = LoopbackSocket::connectTo(daemonPort);
    std::vector<LoopbackSocket> askers;
    for (int i = 0; i < 4; ++i) {
        askers.push_back(LoopbackSocket::connectTo(daemonPort));
    }
    std::vector<LoopbackSocket*> inOrderOfAsking;
    for (LoopbackSocket& asker : askers) {
        inOrderOfAsking.push_back(&asker);
    }
    inOrderOfAsking.push_back(&lastToAsk);
    for (LoopbackSocket* socket : inOrderOfAsking) {
        ASSERT_TRUE(socket->sendRaw(lengthPrefix(large)));
        ASSERT_TRUE(socket->waitUntilPeerHasRead());
    }
    // Each body names its sender; they wait in the senders' sockets until read.
    std::vector<std::thread> writers;
    std::atomic<std::size_t> bodiesSent{0};
    for (std::size_t i = 0; i < inOrderOfAsking.size(); ++i) {
        writers.emplace_back([socket = inOrderOfAsking[i], i, &bodiesSent] {
            bodiesSent += socket->sendRaw(std::string(large, static_cast<char>('a' + i))) ? 1 : 0;
        });
    }
    holders.clear();

    std::string order;
    for (std::size_t i = 0; i < inOrderOfAsking.size(); ++i) {
        const void* handle = nullptr;
        const std::string message = receive(handle);
        ReplyTicket::fromHandle(handle);  // no reply
        ASSERT_EQ(message.size(), large);
        EXPECT_EQ(message.find_first_not_of(message.front()), std::string::npos);
        order += message.front();
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(bodiesSent.load(), inOrderOfAsking.size());
    // Four frames fit once the holders are gone; the fifth gets the budget only when one of
    // them is whole, so it cannot be the first message.
    std::string sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, "abcde");
    EXPECT_NE(order.front(), 'e') << order;
}

TEST_F(DaemonSide, ReplyAboveTheBoundIsRefusedWithoutWritingAnything) {
    LoopbackSocket client = LoopbackSocket::connectTo(daemonPort);
    ASSERT_TRUE(client.sendRaw(frameBytes("one") + frameBytes("two")));
    const void* first = nullptr;
    const void* second = nullptr;
    receive(first);
    receive(second);
    const ConnectionResult refused = daemon.daemonSend(std::string(framing::MaxMessageLength + 1u, 'x'), first);
    EXPECT_EQ(refused.status, ConnectionStatus::Failed);
    EXPECT_EQ(refused.message, SendError);
    EXPECT_EQ(refused.value, -1);
    EXPECT_EQ(daemon.daemonSend("fits", second).status, ConnectionStatus::Ok);
    EXPECT_EQ(client.readFrame(30s), "fits");
}

// Frames of one write are queued in order and each answered on its own handle, whatever
// else the write holds or the tool does next: a frame of length zero costs only its own
// four bytes and one error line; shutting down only the sending side says "no more
// requests", not "no more replies", so every reply comes before the end.
TEST_F(DaemonSide, FramesOfOneWriteAreEachAnsweredInOrder) {
    struct Case {
        const char* name;
        std::string bytes;
        bool shutDownSending;
        std::size_t emptyFrames;
    };
    const Case cases[] = {
        {"zero-length frames between them",
         frameBytes("one") + lengthPrefix(0) + frameBytes("two") + lengthPrefix(0) + frameBytes("three"), false, 2},
        {"sending side shut down after them", frameBytes("one") + frameBytes("two") + frameBytes("three"), true, 0},
    };
    const std::string emptyFrameLine = "[KOBU2079]: Invalid message length: 0";
    const std::string replies = frameBytes("re:one") + frameBytes("re:two") + frameBytes("re:three");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t emptyBefore = log.count(emptyFrameLine, "error");
        LoopbackSocket client = LoopbackSocket::connectTo(daemonPort);
        ASSERT_TRUE(client.sendRaw(c.bytes));
        if (c.shutDownSending) {
            client.shutdownSending();
            ASSERT_TRUE(log.waitForLine("finished sending", 30s));
        }
        for (const char* expected : {"one", "two", "three"}) {
            const void* handle = nullptr;
            ASSERT_EQ(receive(handle), expected);
            EXPECT_EQ(daemon.daemonSend(std::string("re:") + expected, handle).status, ConnectionStatus::Ok);
        }
        if (c.shutDownSending) {
            EXPECT_EQ(client.readUntilEnd(30s), replies);
        } else {
            EXPECT_EQ(client.readExactly(replies.size(), 30s), replies);
        }
        // Both empty frames came before the last message, so their lines are written.
        EXPECT_EQ(log.count(emptyFrameLine, "error") - emptyBefore, c.emptyFrames);
    }
}

TEST_F(DaemonSide, ToolSideTalksToTheDaemonSide) {
    TcpConnection tool(7);
    ASSERT_EQ(tool.init().status, ConnectionStatus::Ok);
    const ConnectionResult sent = tool.send("{\"action\":\"checkCookie\"}");
    EXPECT_EQ(sent.status, ConnectionStatus::Ok);
    EXPECT_EQ(sent.value, 24 + 4);
    const void* handle = nullptr;
    EXPECT_EQ(receive(handle), "{\"action\":\"checkCookie\"}");
    EXPECT_EQ(daemon.daemonSend("{\"status\":\"ok\"}", handle).status, ConnectionStatus::Ok);
    const ConnectionResult reply = tool.recv(5000);
    EXPECT_EQ(reply.status, ConnectionStatus::Ok);
    EXPECT_EQ(reply.message, "{\"status\":\"ok\"}");
    EXPECT_EQ(reply.value, 15);
    tool.deinit();
}

// A message's log scope that ends after its connection was closed reports the lines it
// left out, once; its report must not come back through the scope, whose limit it holds.
TEST_F(DaemonSide, LogScopeEndingAfterItsConnectionClosedReportsWhatItLeftOut) {
    LoopbackSocket client = LoopbackSocket::connectTo(daemonPort);
    ASSERT_TRUE(client.sendRaw(frameBytes("message")));
    const void* handle = nullptr;
    EXPECT_EQ(receive(handle), "message");
    constexpr std::size_t logged = 15;
    ReplyTicket ticket = ReplyTicket::fromHandle(handle);
    {
        const TcpConnection::ClientLogScope scope(daemon, ticket);
        for (std::size_t i = 0; i < logged; ++i) {
            logMessage(LogLevel::Error, "test", -1, "[KOBU2206]: Invalid JSON message received from client");
        }
        daemon.daemonDeinit();  // the connection closes while the scope is in force
    }
    ticket = ReplyTicket();
    // Ten a second are written; a machine that stalls the loop past a second may write more.
    const std::regex summary(R"(\[KOBU2350\]: (\d+) more lines of \[KOBU2206\])");
    std::size_t leftOut = 0;
    for (const test::LogCapture::Line& line : log.entries()) {
        std::smatch match;
        if (std::regex_search(line.message, match, summary)) {
            leftOut += std::stoul(match[1].str());
        }
    }
    const std::size_t written = log.count("[KOBU2206]: Invalid JSON");
    EXPECT_GE(written, 10u);
    EXPECT_EQ(written + leftOut, logged);
}

}  // namespace
}  // namespace kobu
