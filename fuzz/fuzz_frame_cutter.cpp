// The frame cutter on arbitrary byte streams, delivered in arbitrary pieces.
//
// Input: byte 0 holds options (bit 0: compact after every read as the event loop does;
// otherwise only after every fourth read), byte 1 the number n (0..15) of piece sizes
// that follow, then n bytes of piece sizes (used in turn; 0 stands for a full socket read
// of ReadChunkSize bytes), then the stream itself.
//
// Besides the sanitizers, the harness holds the cutter to a plain, offset-walking
// reference cut of the whole stream: the same messages in the same order, the same place
// to stop, and the same bytes left over.

#include "FuzzCheck.h"
#include "transport/Framing.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kobu::framing::FrameStatus;
using kobu::framing::LengthPrefixSize;
using kobu::framing::MaxMessageLength;
using kobu::framing::ReadChunkSize;

std::uint32_t bigEndian32(std::string_view bytes) {
    return (std::uint32_t{static_cast<unsigned char>(bytes[0])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(bytes[1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(bytes[2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(bytes[3])};
}

struct ReferenceCut {
    std::vector<std::string_view> messages;
    std::size_t consumed = 0;   // bytes of the stream taken by frames and zero prefixes
    bool oversized = false;     // stopped at a prefix above the bound
};

// The whole stream at once: walk frame by frame; a zero length drops its own four bytes,
// a length above the bound ends the cut there.
ReferenceCut referenceCut(std::string_view stream) {
    ReferenceCut cut;
    std::size_t offset = 0;
    while (stream.size() - offset >= LengthPrefixSize) {
        const std::uint32_t length = bigEndian32(stream.substr(offset, LengthPrefixSize));
        if (length == 0) {
            offset += LengthPrefixSize;
            continue;
        }
        if (length > MaxMessageLength) {
            cut.oversized = true;
            break;
        }
        if (stream.size() - offset - LengthPrefixSize < length) {
            break;
        }
        cut.messages.push_back(stream.substr(offset + LengthPrefixSize, length));
        offset += LengthPrefixSize + length;
    }
    cut.consumed = offset;
    return cut;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const bool compactEveryRead = (data[0] & 1) != 0;
    const std::size_t sizeCount = data[1] % 16;
    if (size < 2 + sizeCount) {
        return 0;
    }
    const std::uint8_t* pieceSizes = data + 2;
    const std::string_view stream(reinterpret_cast<const char*>(data + 2 + sizeCount), size - 2 - sizeCount);

    const ReferenceCut expected = referenceCut(stream);

    kobu::framing::ReceiveBuffer buffer;
    std::vector<std::string> messages;
    std::size_t appended = 0;
    std::size_t consumed = 0;
    std::size_t reads = 0;
    bool oversized = false;
    std::string message;
    while (appended < stream.size() && !oversized) {
        std::size_t piece = sizeCount == 0 ? ReadChunkSize : pieceSizes[reads % sizeCount];
        if (piece == 0) {
            piece = ReadChunkSize;
        }
        if (piece > stream.size() - appended) {
            piece = stream.size() - appended;
        }
        buffer.append(stream.data() + appended, piece);
        appended += piece;
        ++reads;

        for (;;) {
            const std::size_t before = buffer.available();
            FUZZ_CHECK(before == appended - consumed);
            std::uint32_t declaredLength = 0xDEADBEEF;
            const FrameStatus status = kobu::framing::takeFrame(buffer, message, declaredLength);
            const std::size_t taken = before - buffer.available();
            consumed += taken;
            FUZZ_CHECK(consumed <= appended);
            if (status == FrameStatus::Complete) {
                FUZZ_CHECK(message.size() == declaredLength);
                FUZZ_CHECK(declaredLength > 0 && declaredLength <= MaxMessageLength);
                FUZZ_CHECK(taken == LengthPrefixSize + declaredLength);
                // The sending side must produce exactly the bytes this frame arrived as.
                const std::string& frame = kobu::framing::buildFrame(message);
                FUZZ_CHECK(frame == stream.substr(consumed - taken, taken));
                messages.push_back(message);
                continue;
            }
            if (status == FrameStatus::EmptySkipped) {
                FUZZ_CHECK(declaredLength == 0);
                FUZZ_CHECK(taken == LengthPrefixSize);
                continue;
            }
            FUZZ_CHECK(taken == 0);
            if (status == FrameStatus::Oversized) {
                FUZZ_CHECK(declaredLength > MaxMessageLength);
                oversized = true;  // the daemon drops such a client: no further reads
            } else {
                FUZZ_CHECK(status == FrameStatus::Incomplete);
                FUZZ_CHECK(before < LengthPrefixSize || before - LengthPrefixSize < declaredLength);
            }
            break;
        }
        if (compactEveryRead || reads % 4 == 0) {
            buffer.compact();
            FUZZ_CHECK(buffer.readOffset == 0);
        }
        FUZZ_CHECK(buffer.available() == appended - consumed);
        FUZZ_CHECK(std::string_view(buffer.bytes).substr(buffer.readOffset) == stream.substr(consumed, appended - consumed));
    }

    FUZZ_CHECK(oversized == expected.oversized);
    FUZZ_CHECK(consumed == expected.consumed);
    FUZZ_CHECK(messages.size() == expected.messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        FUZZ_CHECK(messages[i] == expected.messages[i]);
    }
    return 0;
}
