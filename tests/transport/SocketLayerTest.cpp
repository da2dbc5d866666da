// What the socket layer promises alike on every system; the Windows unit tests run these
// cases too.
#include "platform/Socket.h"
#include "support/ChunkedReads.h"
#include "support/SocketPair.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kobu {
namespace {

namespace E = platform::SocketError;

// Both sockets ask for exclusive address use, so a second bind to a port that a listening socket
// holds fails with AddressInUse.
TEST(PlatformSocket, SecondListenerOnThePortIsRefused) {
    // The socket library is held for the whole test scope; the other tests keep one the same way.
    const platform::SocketLibrary library;
    ASSERT_TRUE(library.started());
    const std::uint16_t port = test::freeLoopbackPort();
    const platform::Socket first = platform::createTcpSocket();
    const platform::Socket second = platform::createTcpSocket();
    ASSERT_TRUE(platform::setExclusiveAddressUse(first));
    ASSERT_TRUE(platform::setExclusiveAddressUse(second));
    ASSERT_TRUE(platform::bindIpv4(first, "127.0.0.1", port));
    ASSERT_TRUE(platform::listenOn(first, 4));
    EXPECT_FALSE(platform::bindIpv4(second, "127.0.0.1", port));
    EXPECT_EQ(platform::lastSocketError(), E::AddressInUse);
    platform::closeSocket(first);
    platform::closeSocket(second);
}

// Sends all of `bytes` on a blocking socket.
bool sendAll(platform::Socket socket, const std::string& bytes, std::size_t piece = std::string::npos) {
    // Each send takes at most `piece` bytes. With npos the minimum is the whole remainder. A
    // partial send continues from where it stopped, and a zero or negative return ends with false.
    for (std::size_t sent = 0; sent < bytes.size();) {
        const std::int64_t taken = platform::sendBytes(socket, bytes.data() + sent, std::min(piece, bytes.size() - sent));
        if (taken <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(taken);
    }
    return true;
}

// Bytes that wait whole in the socket come in calls that fill all their chunks, then one
// that comes back short, then nothing: the event loop reads again only after a full call.
TEST(ChunkedReceive, TakesWhatWaitsInFullCallsThenAShortOneThenNothing) {
    const platform::SocketLibrary library;
    // The expected calls follow from the room: size/room full calls marked Filled, then a short
    // Drained call if there is a remainder, then a WouldBlock call with 0 bytes. For a size of 1
    // that is one Drained call of 1 byte, then WouldBlock.
    const std::size_t room = test::ReadChunk * test::chunksPerRead();
    for (const std::size_t size : {std::size_t{1}, test::ReadChunk - 1, test::ReadChunk, test::ReadChunk + 1,
                                   46 * test::ReadChunk, 46 * test::ReadChunk + 1}) {
        SCOPED_TRACE("bytes sent: " + std::to_string(size));
        test::SocketPair pair;
        ASSERT_NE(pair.server, platform::InvalidSocket);
        ASSERT_TRUE(platform::setNonBlocking(pair.server));
        const std::string sent = test::numberedBytes(size);
        ASSERT_TRUE(sendAll(pair.client, sent));
        std::size_t waiting = 0;
        // The reads start only once every byte waits at the receiver, so the split of calls
        // depends on size alone and not on arrival timing.
        ASSERT_TRUE(test::waitFor([&] { return platform::unreadByteCount(pair.server, waiting) && waiting == size; },
                                  std::chrono::seconds(30)));

        const test::ChunkedReads reads = test::readChunks(pair.server, false);
        EXPECT_TRUE(reads.bytes == sent);
        std::vector<std::pair<std::size_t, platform::ReceiveStop>> expected(size / room,
                                                                           {room, platform::ReceiveStop::Filled});
        // When size is an exact multiple of room there is no short call: the last Filled call is
        // followed straight by WouldBlock.
        if (size % room != 0) {
            expected.emplace_back(size % room, platform::ReceiveStop::Drained);
        }
        expected.emplace_back(0, platform::ReceiveStop::WouldBlock);
        std::vector<std::pair<std::size_t, platform::ReceiveStop>> seen;
        for (const platform::ChunkedReceive& call : reads.calls) {
            seen.emplace_back(call.bytes, call.stop);
        }
        EXPECT_EQ(seen, expected);
        // The final WouldBlock call leaves its error as the last recorded one.
        EXPECT_EQ(platform::lastSocketError(), E::WouldBlock);
    }
}

// Whatever the sender's pieces and however they meet the reader's calls, every byte comes
// once and in order, and the end of the stream only after the last of them, and again on
// every later call.
TEST(ChunkedReceive, EveryByteComesOnceInOrderAndTheEndAfterTheLast) {
    const platform::SocketLibrary library;
    struct Case {
        std::size_t size;
        std::size_t piece;  // the sender's largest send
    };
    // The cases cover an empty stream, a single send, a size just past 46 chunks, and a mebibyte
    // sent in pieces of 4099 and 700 bytes. Those piece sizes do not line up with the chunk size.
    for (const Case& row : {Case{0, 1}, Case{3000, 3000}, Case{46 * test::ReadChunk + 1, 65536},
                            Case{std::size_t{1} << 20, 4099}, Case{std::size_t{1} << 20, 700}}) {
        SCOPED_TRACE("bytes sent: " + std::to_string(row.size) + " in pieces of " + std::to_string(row.piece));
        test::SocketPair pair;
        ASSERT_NE(pair.server, platform::InvalidSocket);
        ASSERT_TRUE(platform::setNonBlocking(pair.server));
        const std::string sent = test::numberedBytes(row.size);
        // The sender closes only after its last send, so the reader, running at the same time,
        // must see the end of the stream after every byte.
        std::thread sender([&] {
            sendAll(pair.client, sent, row.piece);
            platform::closeSocket(pair.client);
        });
        const test::ChunkedReads reads = test::readChunks(pair.server, true);
        sender.join();
        pair.client = platform::InvalidSocket;

        EXPECT_EQ(reads.bytes.size(), sent.size());
        EXPECT_TRUE(reads.bytes == sent) << "bytes lost, doubled or moved";
        ASSERT_EQ(reads.lastStop(), platform::ReceiveStop::PeerClosed);
        // Every call before the last must be neither Failed nor PeerClosed, so the end shows up on
        // the final call only.
        for (std::size_t i = 0; i + 1 < reads.calls.size(); ++i) {
            EXPECT_NE(reads.calls[i].stop, platform::ReceiveStop::Failed) << "call " << i;
            EXPECT_NE(reads.calls[i].stop, platform::ReceiveStop::PeerClosed) << "call " << i;
        }
        char room[test::ReadChunk * 2];
        // Once the stream has ended, each further call again gives 0 bytes and PeerClosed.
        for (int again = 0; again < 2; ++again) {
            const platform::ChunkedReceive later = platform::receiveChunks(pair.server, room, test::ReadChunk, 2);
            EXPECT_EQ(later.bytes, 0u);
            EXPECT_EQ(later.stop, platform::ReceiveStop::PeerClosed);
        }
    }
}

TEST(ChunkedReceive, FailuresGiveNoBytesAndKeepTheError) {
    const platform::SocketLibrary library;
    test::SocketPair pair;
    ASSERT_NE(pair.server, platform::InvalidSocket);
    struct Case {
        platform::Socket socket;
        std::size_t chunkSize;
        std::size_t chunkCount;
        int error;
    };
    char room[test::ReadChunk * 2];
    // An invalid socket gives NotSocket with two chunks or with one. On a valid socket, zero
    // chunks or a zero chunk size gives InvalidArgument. Each case returns no bytes, the Failed
    // stop, and a non-empty error message.
    for (const Case& row : {Case{platform::InvalidSocket, test::ReadChunk, 2, E::NotSocket},
                            Case{platform::InvalidSocket, test::ReadChunk, 1, E::NotSocket},
                            Case{pair.server, test::ReadChunk, 0, E::InvalidArgument},
                            Case{pair.server, 0, 2, E::InvalidArgument}}) {
        SCOPED_TRACE("chunks " + std::to_string(row.chunkCount) + " of " + std::to_string(row.chunkSize));
        const platform::ChunkedReceive call = platform::receiveChunks(row.socket, room, row.chunkSize, row.chunkCount);
        EXPECT_EQ(call.bytes, 0u);
        EXPECT_EQ(call.stop, platform::ReceiveStop::Failed);
        EXPECT_EQ(platform::lastSocketError(), row.error);
        EXPECT_FALSE(platform::lastSocketErrorMessage().empty());
    }
}

}  // namespace
}  // namespace kobu
