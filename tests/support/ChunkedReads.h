#pragma once
// Reading a socket with the socket layer's receiveChunks as the daemon's event loop does:
// 46 chunks of 1400 bytes a call where the system takes them at once, one elsewhere.

#include "platform/Socket.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kobu::test {

inline constexpr std::size_t ReadChunk = 1400;
inline std::size_t chunksPerRead() { return std::min<std::size_t>(46, platform::chunksPerReceiveCall()); }

// Every call's result, and the bytes of all calls together in the order they came.
struct ChunkedReads {
    std::vector<platform::ChunkedReceive> calls;
    std::string bytes;

    platform::ReceiveStop lastStop() const {
        return calls.empty() ? platform::ReceiveStop::Failed : calls.back().stop;
    }
};

// Calls receiveChunks on the non-blocking `socket` until one stops with WouldBlock (when
// `untilEnd` is false) or with PeerClosed or Failed (when it is true: WouldBlock then
// waits for the socket to become readable, up to `timeout` in all).
inline ChunkedReads readChunks(platform::Socket socket, bool untilEnd,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<char> room(ReadChunk * chunksPerRead());
    ChunkedReads reads;
    for (;;) {
        const platform::ChunkedReceive call =
            platform::receiveChunks(socket, room.data(), ReadChunk, chunksPerRead());
        reads.calls.push_back(call);
        reads.bytes.append(room.data(), call.bytes);
        const bool end = call.stop == platform::ReceiveStop::PeerClosed || call.stop == platform::ReceiveStop::Failed;
        if (end || (call.stop == platform::ReceiveStop::WouldBlock && !untilEnd)) {
            return reads;
        }
        if (call.stop == platform::ReceiveStop::WouldBlock) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return reads;
            }
            platform::PollEntry entry{socket, platform::PollIn, 0};
            platform::pollSockets(&entry, 1, 100);
        }
    }
}

// Bytes whose place in the stream shows in their value, so that a lost, doubled or moved
// byte is seen.
inline std::string numberedBytes(std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<char>((static_cast<std::uint64_t>(i) * 2654435761u) >> 13);
    }
    return bytes;
}

}  // namespace kobu::test
