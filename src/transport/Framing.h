#pragma once
// The wire format of one message: a four-byte big-endian length, then that many bytes.
// Buffer work with no logging, shared by the daemon's event loop and a tool's receive, and
// the one send step every writer of frames uses. A ReceiveBuffer belongs to the one thread
// that reads its socket.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Socket.h"

namespace kobu::framing {

inline constexpr std::size_t LengthPrefixSize = 4;
// No message of the protocol comes near this; a larger declared length means a broken or
// hostile peer, refused before its bytes are buffered.
inline constexpr std::uint32_t MaxMessageLength = 16u * 1024u * 1024u;
// Bytes taken from the socket by one receive call.
inline constexpr std::size_t ReadChunkSize = 1400;

// Bytes received and not yet cut into messages. Messages are taken through `readOffset`
// and the consumed front is dropped once per read (compact), not once per message.
struct ReceiveBuffer {
    std::string bytes;
    std::size_t readOffset = 0;

    std::size_t available() const { return bytes.size() - readOffset; }
    void append(const char* data, std::size_t size) { bytes.append(data, size); }
    void compact();
    void clear();
    // Gives the memory of a buffer that grew past `retainedCapacity` back once it is empty.
    void releaseIfEmpty(std::size_t retainedCapacity);
};

enum class FrameStatus {
    Complete,      // `message` holds the next message
    Incomplete,    // wait for more bytes; nothing was consumed
    EmptySkipped,  // a zero length was dropped with its four bytes; look again
    Oversized,     // the declared length exceeds MaxMessageLength; nothing was consumed
};

// Takes at most one frame from the front of `buffer`. `declaredLength` gets the length
// read from the prefix whenever a prefix was there.
// A frame that fills the whole buffer is moved out rather than copied, so a large
// message costs its size once.
FrameStatus takeFrame(ReceiveBuffer& buffer, std::string& message, std::uint32_t& declaredLength);

// The length announced by the prefix at the front, when the whole prefix is there.
bool peekDeclaredLength(const ReceiveBuffer& buffer, std::uint32_t& declaredLength);

bool fitsFrame(std::size_t messageSize);

// The one writer and the one reader of the length prefix.
void appendLengthPrefix(std::string& out, std::uint32_t length);
std::uint32_t readLengthPrefix(const char* prefix);  // LengthPrefixSize bytes

// The frame of `message` in a buffer of the calling thread, reused by later calls on
// that thread: no allocation per reply once it has grown. The caller must have checked
// fitsFrame.
const std::string& buildFrame(const std::string& message);

// One send call, repeated only when a signal interrupted it. WouldBlock: a non-blocking
// socket's buffer is full, or a blocking socket's send time-out ran out.
enum class SendOutcome { Sent, WouldBlock, Failed };
struct SendStep {
    SendOutcome outcome;
    std::size_t sent;  // bytes the socket took (Sent only)
};
SendStep sendOnce(platform::Socket socket, const char* data, std::size_t size);

}  // namespace kobu::framing
