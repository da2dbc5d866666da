/*
 * Implements the length-prefixed wire format: a four-byte big-endian length, then the message
 * bytes. Received bytes gather in a ReceiveBuffer, and takeFrame cuts messages from its front by
 * advancing readOffset. compact and releaseIfEmpty drop consumed bytes and spare memory between
 * reads. On the send side, buildFrame writes into a thread-local buffer, and sendOnce wraps one
 * platform send call.
 */
#include "transport/Framing.h"

#include "platform/Socket.h"

namespace kobu::framing {

void appendLengthPrefix(std::string& out, std::uint32_t length) {
    // For example, 300 (0x12C) is written as the bytes 00 00 01 2C.
    const char prefix[LengthPrefixSize] = {static_cast<char>((length >> 24) & 0xFF),
                                           static_cast<char>((length >> 16) & 0xFF),
                                           static_cast<char>((length >> 8) & 0xFF), static_cast<char>(length & 0xFF)};
    out.append(prefix, sizeof prefix);
}

std::uint32_t readLengthPrefix(const char* prefix) {
    // Reading through unsigned char keeps bytes of 0x80 and above from sign-extending into the
    // upper bits.
    const auto* b = reinterpret_cast<const unsigned char*>(prefix);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

namespace {

// Frames above this size would leave a large scratch buffer behind on the thread.
constexpr std::size_t RetainedFrameCapacity = 64 * 1024;

}  // namespace

void ReceiveBuffer::compact() {
    if (readOffset == 0) {
        return;
    }
    if (readOffset >= bytes.size()) {
        bytes.clear();
    } else {
        bytes.erase(0, readOffset);
    }
    readOffset = 0;
}

void ReceiveBuffer::clear() {
    bytes.clear();
    readOffset = 0;
}

void ReceiveBuffer::releaseIfEmpty(std::size_t retainedCapacity) {
    if (available() == 0 && bytes.capacity() > retainedCapacity) {
        // Swapping with an empty string frees the storage, which clear alone keeps.
        std::string().swap(bytes);
        readOffset = 0;
    }
}

bool peekDeclaredLength(const ReceiveBuffer& buffer, std::uint32_t& declaredLength) {
    if (buffer.available() < LengthPrefixSize) {
        return false;
    }
    declaredLength = readLengthPrefix(buffer.bytes.data() + buffer.readOffset);
    return true;
}

FrameStatus takeFrame(ReceiveBuffer& buffer, std::string& message, std::uint32_t& declaredLength) {
    if (buffer.available() < LengthPrefixSize) {
        return FrameStatus::Incomplete;
    }
    const char* front = buffer.bytes.data() + buffer.readOffset;
    declaredLength = readLengthPrefix(front);
    // A zero length carries no message, so only its prefix is consumed.
    if (declaredLength == 0) {
        buffer.readOffset += LengthPrefixSize;
        return FrameStatus::EmptySkipped;
    }
    if (declaredLength > MaxMessageLength) {
        return FrameStatus::Oversized;
    }
    // The subtraction cannot wrap, because the check above guarantees at least four bytes are
    // available.
    if (buffer.available() - LengthPrefixSize < declaredLength) {
        return FrameStatus::Incomplete;
    }
    // The whole buffer is exactly one frame starting at the front and larger than 64 KiB. The
    // bytes are moved out after erasing the prefix, which leaves the buffer empty with no storage.
    if (buffer.readOffset == 0 && buffer.bytes.size() == LengthPrefixSize + declaredLength &&
        declaredLength > RetainedFrameCapacity) {
        buffer.bytes.erase(0, LengthPrefixSize);
        message = std::move(buffer.bytes);
        buffer.bytes = std::string();
        buffer.readOffset = 0;
        return FrameStatus::Complete;
    }
    message.assign(front + LengthPrefixSize, declaredLength);
    buffer.readOffset += LengthPrefixSize + declaredLength;
    return FrameStatus::Complete;
}

bool fitsFrame(std::size_t messageSize) { return messageSize <= MaxMessageLength; }

const std::string& buildFrame(const std::string& message) {
    thread_local std::string frame;
    // A buffer grown past 64 KiB is freed once a frame that fits within 64 KiB comes along. A
    // large frame keeps it.
    if (frame.capacity() > RetainedFrameCapacity && message.size() + LengthPrefixSize <= RetainedFrameCapacity) {
        std::string().swap(frame);
    }
    frame.clear();
    appendLengthPrefix(frame, static_cast<std::uint32_t>(message.size()));
    frame += message;
    return frame;
}

SendStep sendOnce(platform::Socket socket, const char* data, std::size_t size) {
    for (;;) {
        const std::int64_t written = platform::sendBytes(socket, data, size);
        if (written >= 0) {
            return {SendOutcome::Sent, static_cast<std::size_t>(written)};
        }
        const int error = platform::lastSocketError();
        // A send interrupted by a signal is retried with the same arguments.
        if (error == platform::SocketError::Interrupted) {
            continue;
        }
        const bool full = error == platform::SocketError::WouldBlock || error == platform::SocketError::TimedOut;
        return {full ? SendOutcome::WouldBlock : SendOutcome::Failed, 0};
    }
}

}  // namespace kobu::framing
