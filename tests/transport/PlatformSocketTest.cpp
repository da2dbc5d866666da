#include "logging/Logger.h"
#include "platform/PeerCheck.h"
#include "platform/Poller.h"
#include "platform/Socket.h"
#include "support/ChunkedReads.h"
#include "support/SocketPair.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <set>
#include <vector>
#include <sys/socket.h>

namespace kobu {
namespace {

namespace E = platform::SocketError;
using namespace std::chrono_literals;

using test::SocketPair;

TEST(PlatformSocket, FailuresGiveWindowsNumbersAndKeepTheSystemText) {
    const platform::Socket socket = platform::createTcpSocket();
    ASSERT_NE(socket, platform::InvalidSocket);
    ASSERT_FALSE(platform::connectIpv4(socket, "127.0.0.1", test::freeLoopbackPort()));
    EXPECT_EQ(platform::lastSocketError(), E::ConnectionRefused);
    const std::string text = platform::lastSocketErrorMessage();
    EXPECT_EQ(text, std::strerror(ECONNREFUSED));
    EXPECT_LE(text.size(), 99u);

    // A successful call and a log line in between leave the record alone.
    test::TempDir dir;
    openLogFile(dir.file("log"));
    setLogLevel("trace");
    EXPECT_TRUE(platform::setNoDelay(socket));
    logMessage(LogLevel::Error, "test", -1, "a line");
    closeLogFile();
    EXPECT_EQ(platform::lastSocketError(), E::ConnectionRefused);
    EXPECT_EQ(platform::lastSocketErrorMessage(), text);
    platform::closeSocket(socket);
}

TEST(PlatformSocket, TranslatesSystemErrorsInOnePlace) {
    const struct {
        int systemError;
        int expected;
    } cases[] = {
        {EAGAIN, E::WouldBlock},       {EINTR, E::Interrupted},        {ECONNRESET, E::ConnectionReset},
        {EPIPE, E::ConnectionReset},   {ECONNABORTED, E::ConnectionAborted}, {ETIMEDOUT, E::TimedOut},
        {EADDRINUSE, E::AddressInUse}, {EBADF, E::NotSocket},          {EDOM, platform::UnknownSocketError},
    };
    for (const auto& c : cases) {
        platform::recordSocketError(c.systemError);
        EXPECT_EQ(platform::lastSocketError(), c.expected) << std::strerror(c.systemError);
        EXPECT_EQ(platform::lastSocketErrorMessage(), std::strerror(c.systemError));
    }
}

// A failed accept says whether the listener may be asked again at once: a connection
// that ended while it waited costs only itself, a shortage of descriptors or buffers
// needs a rest, anything else is the listener's own failure.
TEST(PlatformSocket, AcceptFailuresAreSortedByWhatTheListenerDoesNext) {
    using platform::AcceptOutcome;
    const struct {
        int systemError;
        AcceptOutcome expected;
    } cases[] = {
        {EAGAIN, AcceptOutcome::NonePending},        {ECONNABORTED, AcceptOutcome::ConnectionGone},
        {EPROTO, AcceptOutcome::ConnectionGone},     {ECONNRESET, AcceptOutcome::ConnectionGone},
        {EPERM, AcceptOutcome::ConnectionGone},      {EINTR, AcceptOutcome::ConnectionGone},
        {EMFILE, AcceptOutcome::OutOfResources},     {ENFILE, AcceptOutcome::OutOfResources},
        {ENOBUFS, AcceptOutcome::OutOfResources},    {ENOMEM, AcceptOutcome::OutOfResources},
        {EBADF, AcceptOutcome::Failed},              {EINVAL, AcceptOutcome::Failed},
        {ENOTSOCK, AcceptOutcome::Failed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::classifyAcceptError(c.systemError), c.expected) << std::strerror(c.systemError);
    }
    const platform::Socket listener = platform::createTcpSocket();
    ASSERT_TRUE(platform::bindIpv4(listener, "127.0.0.1", 0) && platform::listenOn(listener, 4) &&
                platform::setNonBlocking(listener));
    const platform::AcceptResult none = platform::acceptConnection(listener);
    EXPECT_EQ(none.outcome, AcceptOutcome::NonePending);
    EXPECT_EQ(none.socket, platform::InvalidSocket);
    EXPECT_EQ(platform::lastSocketError(), E::WouldBlock);
    platform::closeSocket(listener);
}

// Bytes the system holds for a socket are counted before anyone reads them.
TEST(PlatformSocket, UnreadBytesAreCountedUntilTheyAreReceived) {
    SocketPair pair;
    ASSERT_NE(pair.server, platform::InvalidSocket);
    std::size_t waiting = 1;
    ASSERT_TRUE(platform::unreadByteCount(pair.server, waiting));
    EXPECT_EQ(waiting, 0u);
    ASSERT_EQ(platform::sendBytes(pair.client, "hello", 5), 5);
    ASSERT_TRUE(test::waitFor([&] { return platform::unreadByteCount(pair.server, waiting) && waiting == 5; }, 5s));
    char buffer[8];
    ASSERT_EQ(platform::receiveBytes(pair.server, buffer, sizeof buffer), 5);
    ASSERT_TRUE(platform::unreadByteCount(pair.server, waiting));
    EXPECT_EQ(waiting, 0u);
    EXPECT_FALSE(platform::unreadByteCount(platform::InvalidSocket, waiting));
}

TEST(PlatformSocket, PollReportsWindowsEventBits) {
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
    EXPECT_TRUE(platform::waitWritable(pair.server, 0));

    const linger immediate{1, 0};
    ::setsockopt(static_cast<int>(pair.client), SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
    platform::closeSocket(pair.client);
    pair.client = platform::InvalidSocket;
    ASSERT_TRUE(test::waitFor(
        [&] {
            platform::pollSockets(&entry, 1, 100);
            return (entry.returnedEvents & platform::PollHup) != 0;
        },
        30s));
    EXPECT_EQ(entry.returnedEvents & ~(platform::PollIn | platform::PollHup | platform::PollErr), 0);
}

std::set<std::uint64_t> readyKeys(platform::Poller& poller, int timeoutMilliseconds) {
    std::vector<platform::Poller::Ready> ready;
    std::set<std::uint64_t> keys;
    if (poller.wait(ready, timeoutMilliseconds) > 0) {
        for (const platform::Poller::Ready& entry : ready) {
            keys.insert(entry.key);
        }
    }
    return keys;
}

// The kept interest set: only sockets with something to say are reported, with their
// key, for as long as it stays so, and only for what they are registered for.
TEST(PlatformPoller, ReportsOnlyReadySocketsWithTheirKeysForWhatTheyAreRegisteredFor) {
    platform::Poller poller;
    ASSERT_TRUE(poller.valid());
    std::vector<std::unique_ptr<SocketPair>> pairs;
    for (std::uint64_t key = 0; key < 50; ++key) {
        pairs.push_back(std::make_unique<SocketPair>());
        ASSERT_NE(pairs.back()->server, platform::InvalidSocket);
        ASSERT_TRUE(poller.add(pairs.back()->server, platform::PollIn, 100 + key));
    }
    EXPECT_TRUE(readyKeys(poller, 0).empty());
    EXPECT_FALSE(poller.add(pairs[0]->server, platform::PollIn, 1));  // registered once only

    for (const std::size_t index : {3u, 17u, 42u}) {
        ASSERT_EQ(platform::sendBytes(pairs[index]->client, "x", 1), 1);
    }
    const std::set<std::uint64_t> readable{103, 117, 142};
    ASSERT_TRUE(test::waitFor([&] { return readyKeys(poller, 100) == readable; }, 5s));
    EXPECT_EQ(readyKeys(poller, 0), readable) << "unread bytes are reported again";

    // Without read interest a readable socket is quiet; with write interest a socket
    // whose send buffer has room is reported as writable.
    ASSERT_TRUE(poller.change(pairs[3]->server, 0, 103));
    ASSERT_TRUE(poller.change(pairs[5]->server, platform::PollOut, 105));
    std::vector<platform::Poller::Ready> ready;
    ASSERT_EQ(poller.wait(ready, 0), 3);
    for (const platform::Poller::Ready& entry : ready) {
        EXPECT_EQ(entry.returnedEvents, entry.key == 105 ? platform::PollOut : platform::PollReadNormal)
            << "key " << entry.key;
    }
    ASSERT_TRUE(poller.change(pairs[5]->server, platform::PollIn, 105));

    // A removed socket is never reported again, and removing it twice fails.
    ASSERT_TRUE(poller.remove(pairs[17]->server));
    EXPECT_FALSE(poller.remove(pairs[17]->server));
    EXPECT_EQ(readyKeys(poller, 0), (std::set<std::uint64_t>{142}));

    // A peer that goes is reported even without any interest.
    const linger immediate{1, 0};
    ::setsockopt(static_cast<int>(pairs[3]->client), SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
    platform::closeSocket(pairs[3]->client);
    pairs[3]->client = platform::InvalidSocket;
    ASSERT_TRUE(test::waitFor([&] { return readyKeys(poller, 100).count(103) == 1; }, 5s));
}

// A connection the listener never accepted is reset when the listener closes (a daemon
// ending while a tool connects): there is no peer left to ask about, which is neither a
// failed lookup nor a peer of another account.
TEST(PlatformPeerCheck, ConnectionResetBeforeItWasAcceptedIsNotConnected) {
    const std::uint16_t port = test::freeLoopbackPort();
    const platform::Socket listener = platform::createTcpSocket();
    const platform::Socket client = platform::createTcpSocket();
    ASSERT_TRUE(platform::bindIpv4(listener, "127.0.0.1", port));
    ASSERT_TRUE(platform::listenOn(listener, 4));
    ASSERT_TRUE(platform::connectIpv4(client, "127.0.0.1", port));
    const platform::PeerOwnerResult waiting = platform::peerSocketOwner(client);
    EXPECT_EQ(waiting.owner, platform::PeerOwner::NoOwner) << waiting.errorText;
    EXPECT_EQ(waiting.namedOwner, platform::PeerOwner::SameUser);

    platform::closeSocket(listener);
    platform::PollEntry entry{client, platform::PollIn, 0};
    ASSERT_TRUE(test::waitFor(
        [&] {
            platform::pollSockets(&entry, 1, 100);
            return (entry.returnedEvents & (platform::PollHup | platform::PollErr)) != 0;
        },
        30s));
    const platform::PeerOwnerResult reset = platform::peerSocketOwner(client);
    EXPECT_EQ(reset.owner, platform::PeerOwner::NotConnected) << reset.errorText;
    platform::closeSocket(client);
}

// The urgent mark is the one place where the system ends a receive short while more bytes
// wait (the urgent byte itself is taken out of the stream): the chunks after the short
// one must be moved up against it, so the call gives the stream without a gap.
TEST(ChunkedReceive, BytesAfterAShortChunkAreMovedUpAgainstIt) {
    const std::string before(2000, 'a');
    const std::string after(3000, 'b');
    const auto sendAroundUrgentByte = [&](const SocketPair& pair) {
        // The count of unread bytes ends at the mark: what the peer has acknowledged says
        // when all has arrived.
        std::size_t unacknowledged = 0;
        return ::send(static_cast<int>(pair.client), before.data(), before.size(), 0) == 2000 &&
               ::send(static_cast<int>(pair.client), "!", 1, MSG_OOB) == 1 &&
               ::send(static_cast<int>(pair.client), after.data(), after.size(), 0) == 3000 &&
               test::waitFor(
                   [&] { return platform::unsentByteCount(pair.client, unacknowledged) && unacknowledged == 0; }, 30s);
    };
    SocketPair oneByOne;
    ASSERT_NE(oneByOne.server, platform::InvalidSocket);
    ASSERT_TRUE(platform::setNonBlocking(oneByOne.server));
    ASSERT_TRUE(sendAroundUrgentByte(oneByOne));
    std::vector<std::int64_t> receives;
    char chunk[test::ReadChunk];
    for (std::int64_t received = 0; (received = platform::receiveBytes(oneByOne.server, chunk, sizeof chunk)) > 0;) {
        receives.push_back(received);
    }
    ASSERT_EQ(receives, (std::vector<std::int64_t>{1400, 600, 1400, 1400, 200})) << "the mark no longer cuts a receive";

    SocketPair batched;
    ASSERT_NE(batched.server, platform::InvalidSocket);
    ASSERT_TRUE(platform::setNonBlocking(batched.server));
    ASSERT_TRUE(sendAroundUrgentByte(batched));
    const test::ChunkedReads reads = test::readChunks(batched.server, false);
    ASSERT_EQ(reads.calls.size(), 2u);
    EXPECT_EQ(reads.calls[0].bytes, 5000u);
    EXPECT_EQ(reads.calls[0].stop, platform::ReceiveStop::Drained);
    EXPECT_TRUE(reads.bytes == before + after);
}

// A reset after data: the data first, whole, then the reset. Linux reports the reset ahead
// of the bytes, so they come with it, and the end of the stream after that.
TEST(ChunkedReceive, ResetComesWithTheBytesThatCameBeforeIt) {
    SocketPair pair;
    ASSERT_NE(pair.server, platform::InvalidSocket);
    ASSERT_TRUE(platform::setNonBlocking(pair.server));
    const std::string sent = test::numberedBytes(3000);
    ASSERT_EQ(platform::sendBytes(pair.client, sent.data(), sent.size()), 3000);
    std::size_t waiting = 0;
    ASSERT_TRUE(test::waitFor([&] { return platform::unreadByteCount(pair.server, waiting) && waiting == 3000; }, 30s));
    const linger immediate{1, 0};
    ::setsockopt(static_cast<int>(pair.client), SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
    platform::closeSocket(pair.client);
    pair.client = platform::InvalidSocket;
    platform::PollEntry entry{pair.server, platform::PollIn, 0};
    ASSERT_TRUE(test::waitFor(
        [&] { return platform::pollSockets(&entry, 1, 100) == 1 && (entry.returnedEvents & platform::PollErr) != 0; },
        30s));

    char room[test::ReadChunk * 46];
    const platform::ChunkedReceive reset = platform::receiveChunks(pair.server, room, test::ReadChunk, 46);
    EXPECT_EQ(reset.stop, platform::ReceiveStop::Failed);
    EXPECT_EQ(platform::lastSocketError(), E::ConnectionReset);
    EXPECT_TRUE(std::string(room, reset.bytes) == sent);
    const platform::ChunkedReceive after = platform::receiveChunks(pair.server, room, test::ReadChunk, 46);
    EXPECT_EQ(after.bytes, 0u);
    EXPECT_EQ(after.stop, platform::ReceiveStop::PeerClosed);
}

// Without the send flag a write to a vanished peer would end the whole process.
TEST(PlatformSocket, SendToVanishedPeerIsAnErrorNotASignal) {
    std::signal(SIGPIPE, SIG_DFL);
    SocketPair pair;
    ASSERT_NE(pair.server, platform::InvalidSocket);
    platform::closeSocket(pair.client);
    pair.client = platform::InvalidSocket;
    // The first write after the close may still be taken; the peer answers it with a reset.
    const bool failed = test::waitFor([&] { return platform::sendBytes(pair.server, "data", 4) < 0; }, 30s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(platform::lastSocketError(), E::ConnectionReset);
}

}  // namespace
}  // namespace kobu
