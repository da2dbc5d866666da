/*
 * These tests check how a ReceiveBuffer is cut into length-prefixed messages and how a length
 * prefix is written and read. Each takeFrame call looks at the unread front of the buffer. It
 * returns Complete with the message, EmptySkipped for a zero length, Incomplete when the prefix or
 * body has not fully arrived, or Oversized when the length is above MaxMessageLength. Incomplete
 * and Oversized leave readOffset where it was. compact then drops the consumed bytes, so later
 * appends join the unfinished tail.
 */
#include "platform/Socket.h"
#include "support/TestSupport.h"
#include "transport/Framing.h"

#include <gtest/gtest.h>

namespace kobu {
namespace {

using framing::FrameStatus;
using test::frameBytes;
using test::lengthPrefix;

// One expected takeFrame result; its message is compared only when the status is Complete.
struct Expected {
    FrameStatus status;
    std::string message;  // for Complete
};

struct CutCase {
    const char* name;
    std::string bytes;
    std::vector<Expected> sequence;  // results of successive takeFrame calls
};

TEST(Framing, CutsMessagesFromTheFrontOfTheBuffer) {
    // lengthPrefix(0) is four zero bytes, and skipping it consumes only those four. An oversized
    // prefix is reported again on every call because nothing is consumed, so "abc" is never
    // reached. A prefix exactly at MaxMessageLength followed by three bytes gives Incomplete,
    // which shows the bound is inclusive.
    const std::vector<CutCase> cases = {
        {"two frames in one read", frameBytes("a") + frameBytes("bc"),
         {{FrameStatus::Complete, "a"}, {FrameStatus::Complete, "bc"}, {FrameStatus::Incomplete, ""}}},
        {"prefix incomplete", std::string("\0\0", 2), {{FrameStatus::Incomplete, ""}}},
        {"body one byte short", frameBytes("hello").substr(0, 8), {{FrameStatus::Incomplete, ""}}},
        {"zero length costs only its own four bytes", lengthPrefix(0) + frameBytes("x") + lengthPrefix(0),
         {{FrameStatus::EmptySkipped, ""}, {FrameStatus::Complete, "x"}, {FrameStatus::EmptySkipped, ""},
          {FrameStatus::Incomplete, ""}}},
        {"length above the bound", frameBytes("ok") + lengthPrefix(framing::MaxMessageLength + 1) + "abc",
         {{FrameStatus::Complete, "ok"}, {FrameStatus::Oversized, ""}, {FrameStatus::Oversized, ""}}},
        {"length at the bound waits for its bytes", lengthPrefix(framing::MaxMessageLength) + "abc",
         {{FrameStatus::Incomplete, ""}}},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        framing::ReceiveBuffer buffer;
        buffer.append(c.bytes.data(), c.bytes.size());
        for (const Expected& expected : c.sequence) {
            std::string message;
            std::uint32_t length = 0;
            // The offset is recorded before each call so that an Incomplete or Oversized result
            // can be checked as consuming nothing. The caller can then retry after more bytes
            // arrive.
            const std::size_t offsetBefore = buffer.readOffset;
            const FrameStatus status = framing::takeFrame(buffer, message, length);
            // ASSERT returns from the whole test at the first mismatch, so later calls never run
            // on a buffer left in an unexpected position.
            ASSERT_EQ(status, expected.status);
            if (status == FrameStatus::Complete) {
                EXPECT_EQ(message, expected.message);
            }
            if (status == FrameStatus::Incomplete || status == FrameStatus::Oversized) {
                EXPECT_EQ(buffer.readOffset, offsetBefore) << "nothing may be consumed";
            }
        }
    }
}

// After "first" is taken, only the first six bytes of the second frame remain. compact moves them
// to the start and sets readOffset to 0. The rest of that frame is appended behind them and
// completes "second". A compact with nothing left unread empties the storage.
TEST(Framing, CompactKeepsTheUnconsumedTail) {
    framing::ReceiveBuffer buffer;
    const std::string bytes = frameBytes("first") + frameBytes("second").substr(0, 6);
    buffer.append(bytes.data(), bytes.size());
    std::string message;
    std::uint32_t length = 0;
    ASSERT_EQ(framing::takeFrame(buffer, message, length), FrameStatus::Complete);
    ASSERT_EQ(framing::takeFrame(buffer, message, length), FrameStatus::Incomplete);
    buffer.compact();
    EXPECT_EQ(buffer.readOffset, 0u);
    const std::string rest = frameBytes("second").substr(6);
    buffer.append(rest.data(), rest.size());
    ASSERT_EQ(framing::takeFrame(buffer, message, length), FrameStatus::Complete);
    EXPECT_EQ(message, "second");
    buffer.compact();
    EXPECT_TRUE(buffer.bytes.empty());
}

TEST(Framing, FrameIsLengthBigEndianThenBytes) {
    // Prefixes are big-endian: 772 is 3*256+4, so its bytes are 00 00 03 04. 0xFFFFFFFF checks the
    // top of the range.
    const std::pair<std::uint32_t, std::string> prefixes[] = {
        {0, std::string("\0\0\0\0", 4)},
        {772, std::string("\0\0\x03\x04", 4)},
        {0x01020304, "\x01\x02\x03\x04"},
        {0xFFFFFFFF, "\xFF\xFF\xFF\xFF"},
    };
    for (const auto& [length, bytes] : prefixes) {
        std::string written = "before";
        // The prefix is appended after the existing contents, which must stay untouched.
        framing::appendLengthPrefix(written, length);
        EXPECT_EQ(written, "before" + bytes) << length;
        EXPECT_EQ(framing::readLengthPrefix(bytes.data()), length) << length;
    }
    // The expected strings are built with explicit lengths because they begin with zero bytes.
    EXPECT_EQ(framing::buildFrame("abc"), std::string("\0\0\0\3abc", 7));
    EXPECT_EQ(framing::buildFrame(std::string(772, 'x')).substr(0, 4), std::string("\0\0\x03\x04", 4));
    // fitsFrame accepts the bound itself and refuses one more.
    EXPECT_TRUE(framing::fitsFrame(framing::MaxMessageLength));
    EXPECT_FALSE(framing::fitsFrame(framing::MaxMessageLength + 1u));
}

}  // namespace
}  // namespace kobu
