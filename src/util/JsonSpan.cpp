#include "util/JsonSpan.h"

#include "platform/ByteBlocks.h"
#include "platform/Utf8.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kobu {

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The four hex digits at `at`, or -1.
std::int32_t fourHexDigits(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) {
        return -1;
    }
    std::int32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int digit = hexValue(text[i]);
        if (digit < 0) {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

// The text from `at` on, a block at a time; past its end the bytes read as NUL, which is
// none of the bytes a block is searched for.
class BlockReader {
public:
    BlockReader(std::string_view text, std::size_t at) : text_(text), at_(at) {}

    bool done() const { return at_ >= text_.size(); }
    std::size_t offset() const { return at_; }
    ByteBlockBits bits() const {
        if (text_.size() - at_ >= byteBlockSize) {
            return classifyByteBlock(text_.data() + at_);
        }
        char padded[byteBlockSize] = {};
        std::memcpy(padded, text_.data() + at_, text_.size() - at_);
        return classifyByteBlock(padded);
    }
    void advance() { at_ += byteBlockSize; }

private:
    std::string_view text_;
    std::size_t at_;
};

// Follows backslash escapes from block to block as the tree parser reads them: a backslash
// takes the byte after it along, whatever that byte is. Within a run of backslashes every
// other one escapes the next, so the byte after the run is escaped when the run, counted
// from its first backslash that is not itself escaped, is of odd length.
class EscapeTracker {
public:
    // The bits of the block's bytes that a backslash takes along.
    std::uint64_t escaped(std::uint64_t backslashes) {
        constexpr std::uint64_t evenBits = 0x5555555555555555;
        const std::uint64_t carried = carried_;
        if (backslashes == 0) {
            carried_ = 0;
            return carried;
        }
        backslashes &= ~carried;
        const std::uint64_t starts = backslashes & ~(backslashes << 1);
        // Adding a run's first bit to the run carries into the byte just past it; that byte's
        // position and the start's differ in parity exactly when the run is of odd length.
        const std::uint64_t afterEvenStarts = (backslashes + (starts & evenBits)) & ~backslashes;
        const std::uint64_t oddSum = backslashes + (starts & ~evenBits);
        // A run that started on an odd bit and reaches the block's end is of odd length.
        carried_ = oddSum < backslashes ? 1 : 0;
        const std::uint64_t afterOddStarts = oddSum & ~backslashes;
        return carried | (afterEvenStarts & ~evenBits) | (afterOddStarts & evenBits);
    }

private:
    std::uint64_t carried_ = 0;  // 1 when the next block's first byte is escaped
};

// Bit k set when an odd number of the bits 0 to k are set: with the bits of the quotes that
// open and close strings, the bits of the bytes inside strings (and of their opening quotes).
std::uint64_t prefixParity(std::uint64_t bits) {
    for (unsigned shift = 1; shift < 64; shift *= 2) {
        bits ^= bits << shift;
    }
    return bits;
}

// The offset of the quote that ends the string literal opening at `at`, found as the
// tree parser finds it: a backslash always takes the byte after it along. The text's size
// when there is none.
std::size_t stringEnd(std::string_view text, std::size_t at) {
    EscapeTracker escapes;
    for (BlockReader blocks(text, at + 1); !blocks.done(); blocks.advance()) {
        const ByteBlockBits bits = blocks.bits();
        const std::uint64_t quotes = bits.quotes & ~escapes.escaped(bits.backslashes);
        if (quotes != 0) {
            return blocks.offset() + static_cast<std::size_t>(std::countr_zero(quotes));
        }
    }
    return text.size();
}

// The offset just past the array or object that opens at `at`, in a text already accepted
// as JSON (where backslashes occur only inside strings); brackets inside strings do not count.
std::size_t containerEnd(std::string_view text, std::size_t at) {
    EscapeTracker escapes;
    std::uint64_t inString = 0;  // all bits set while a string runs on from the block before
    std::size_t depth = 0;
    for (BlockReader blocks(text, at); !blocks.done(); blocks.advance()) {
        const ByteBlockBits bits = blocks.bits();
        const std::uint64_t strings = prefixParity(bits.quotes & ~escapes.escaped(bits.backslashes)) ^ inString;
        inString = 0 - (strings >> 63);
        const std::uint64_t opens = bits.opens & ~strings;
        const std::uint64_t closes = bits.closes & ~strings;
        if (closes == 0) {
            depth += static_cast<std::size_t>(std::popcount(opens));
            continue;
        }
        const auto closeCount = static_cast<std::size_t>(std::popcount(closes));
        // Most blocks of a nested value cannot close it: only the counts matter there.
        if (depth > closeCount) {
            depth = depth + static_cast<std::size_t>(std::popcount(opens)) - closeCount;
            continue;
        }
        for (std::uint64_t brackets = opens | closes; brackets != 0; brackets &= brackets - 1) {
            const std::uint64_t bracket = brackets & (0 - brackets);
            // Without a branch on the kind of bracket, which follows no pattern.
            depth = depth + 1 - 2 * static_cast<std::size_t>((closes & bracket) != 0);
            if (depth == 0) {
                return blocks.offset() + static_cast<std::size_t>(std::countr_zero(bracket)) + 1;
            }
        }
    }
    return text.size();
}

// Decodes the string literal whose opening quote is at `at`, stopping once `limit` bytes
// are decoded; gives the offset just past the closing quote (or the text's end).
std::size_t decodeString(std::string_view text, std::size_t at, std::string& out, std::size_t limit) {
    const std::size_t end = stringEnd(text, at);
    const std::string_view inside = text.substr(0, end);
    std::size_t i = at + 1;
    while (i < end && out.size() < limit) {
        if (inside[i] != '\\') {
            out.push_back(inside[i++]);
            continue;
        }
        if (i + 1 >= end) {
            break;
        }
        const char escaped = inside[i + 1];
        i += 2;
        switch (escaped) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            // The tree parser reads four bytes that are not all hex digits as U+0000;
            // names must compare as it reads them.
            const std::int32_t unit = std::max(fourHexDigits(inside, i), 0);
            i = std::min(i + 4, end);
            std::uint32_t codePoint = static_cast<std::uint32_t>(unit);
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < end && inside[i] == '\\' && inside[i + 1] == 'u') {
                const std::int32_t low = fourHexDigits(inside, i + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    codePoint = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                                (static_cast<std::uint32_t>(low) - 0xDC00);
                    i += 6;
                }
            }
            if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
                codePoint = 0xFFFD;  // a lone surrogate names no character
            }
            appendUtf8(out, codePoint);
            break;
        }
        default: out.push_back(escaped);
        }
    }
    return end < text.size() ? end + 1 : end;
}

// The tree parser counts every byte from 1 to 32 as white space.
std::size_t skipLenientSpace(std::string_view text, std::size_t i) {
    while (i < text.size() && static_cast<unsigned char>(text[i]) <= 32) {
        ++i;
    }
    return i;
}

// The offset just past the value that starts at `i`, in a text already accepted as JSON.
std::size_t pastString(std::string_view text, std::size_t at) {
    return std::min(stringEnd(text, at) + 1, text.size());
}

std::size_t skipValue(std::string_view text, std::size_t i) {
    if (text[i] == '"') {
        return pastString(text, i);
    }
    if (text[i] == '{' || text[i] == '[') {
        return containerEnd(text, i);
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) > 32 && text[i] != ',' && text[i] != '}' &&
           text[i] != ']') {
        ++i;
    }
    return i;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// As C string comparison does: the decoded name ends at its first NUL.
bool sameName(std::string_view decoded, std::string_view name, bool caseSensitive) {
    decoded = decoded.substr(0, decoded.find('\0'));
    if (decoded.size() != name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char a = caseSensitive ? decoded[i] : lowerAscii(decoded[i]);
        const char b = caseSensitive ? name[i] : lowerAscii(name[i]);
        if (a != b) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string_view> findMemberValue(std::string_view text, std::string_view name, bool caseSensitive,
                                                bool wholeText) {
    if (!wholeText) {
        text = text.substr(0, text.find('\0'));
    }
    std::size_t i = text.substr(0, byteOrderMark.size()) == byteOrderMark ? byteOrderMark.size() : 0;
    i = skipLenientSpace(text, i);
    if (i >= text.size() || text[i] != '{') {
        return std::nullopt;
    }
    ++i;
    while (true) {
        i = skipLenientSpace(text, i);
        if (i >= text.size() || text[i] != '"') {
            return std::nullopt;
        }
        const std::size_t keyEnd = stringEnd(text, i);
        const std::string_view written = text.substr(i + 1, keyEnd - i - 1);
        // Only a name with escapes needs decoding, and only one byte past the name's length
        // to tell a longer name apart.
        const bool hasEscapes = written.find('\\') != std::string_view::npos;
        std::string decoded;
        if (hasEscapes) {
            decodeString(text, i, decoded, name.size() + 1);
        }
        const std::string_view key = hasEscapes ? std::string_view(decoded) : written;
        i = keyEnd < text.size() ? keyEnd + 1 : keyEnd;
        i = skipLenientSpace(text, i);
        if (i >= text.size() || text[i] != ':') {
            return std::nullopt;
        }
        const std::size_t valueStart = skipLenientSpace(text, i + 1);
        if (valueStart >= text.size()) {
            return std::nullopt;
        }
        const std::size_t valueEnd = skipValue(text, valueStart);
        if (sameName(key, name, caseSensitive)) {
            return text.substr(valueStart, valueEnd - valueStart);
        }
        i = skipLenientSpace(text, valueEnd);
        if (i >= text.size() || text[i] != ',') {
            return std::nullopt;
        }
        ++i;
    }
}

std::size_t jsonStringEnd(std::string_view text, std::size_t at) { return stringEnd(text, at); }

std::string decodeJsonString(std::string_view literal) {
    std::string out;
    if (!literal.empty() && literal[0] == '"') {
        decodeString(literal, 0, out, literal.size());
    }
    return out;
}

namespace {

// A strict reader of one JSON text.
class StrictScanner {
public:
    explicit StrictScanner(std::string_view text) : text_(text) {}

    JsonCheck check(std::size_t maxDepth);

private:
    bool atEnd() const { return i_ >= text_.size(); }
    char peek() const { return text_[i_]; }
    void skipSpace() {
        while (i_ < text_.size() && (text_[i_] == ' ' || text_[i_] == '\t' || text_[i_] == '\n' || text_[i_] == '\r')) {
            ++i_;
        }
    }
    bool literal(std::string_view word) {
        if (text_.substr(i_, word.size()) != word) {
            return false;
        }
        i_ += word.size();
        return true;
    }
    bool digits();
    bool number();
    bool escape();
    bool multiByteCharacter();
    bool string();
    bool scalar();
    // A member name and its colon, with the white space after it.
    bool memberName();
    // After a value: closes finished containers; true when another value is expected.
    bool afterValue(std::vector<bool>& inObject, bool& done);

    std::string_view text_;
    std::size_t i_ = 0;
};

bool StrictScanner::digits() {
    const std::size_t start = i_;
    while (!atEnd() && peek() >= '0' && peek() <= '9') {
        ++i_;
    }
    return i_ > start;
}

bool StrictScanner::number() {
    if (!atEnd() && peek() == '-') {
        ++i_;
    }
    if (atEnd()) {
        return false;
    }
    if (peek() == '0') {
        ++i_;
    } else if (!digits()) {
        return false;
    }
    if (!atEnd() && peek() == '.') {
        ++i_;
        if (!digits()) {
            return false;
        }
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
        ++i_;
        if (!atEnd() && (peek() == '+' || peek() == '-')) {
            ++i_;
        }
        return digits();
    }
    return true;
}

bool StrictScanner::escape() {
    ++i_;  // the backslash
    if (atEnd()) {
        return false;
    }
    const char c = text_[i_++];
    if (c == 'u') {
        if (fourHexDigits(text_, i_) < 0) {
            return false;
        }
        i_ += 4;
        return true;
    }
    return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
}

bool StrictScanner::multiByteCharacter() {
    const std::size_t length = validCharacterLength(text_.substr(i_));
    i_ += length;
    return length > 0;
}

bool StrictScanner::string() {
    ++i_;  // the opening quote
    while (!atEnd()) {
        const auto c = static_cast<unsigned char>(peek());
        if (c == '"') {
            ++i_;
            return true;
        }
        if (c == '\\') {
            if (!escape()) {
                return false;
            }
        } else if (c < 0x20) {
            return false;
        } else if (c < 0x80) {
            ++i_;
        } else if (!multiByteCharacter()) {
            return false;
        }
    }
    return false;
}

bool StrictScanner::scalar() {
    switch (peek()) {
    case '"': return string();
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default: return number();
    }
}

bool StrictScanner::memberName() {
    skipSpace();
    if (atEnd() || peek() != '"' || !string()) {
        return false;
    }
    skipSpace();
    if (atEnd() || peek() != ':') {
        return false;
    }
    ++i_;
    skipSpace();
    return true;
}

bool StrictScanner::afterValue(std::vector<bool>& inObject, bool& done) {
    while (true) {
        skipSpace();
        if (inObject.empty()) {
            done = atEnd();
            return false;
        }
        if (atEnd()) {
            return false;
        }
        const char c = text_[i_++];
        if (c == ',') {
            skipSpace();
            return !inObject.back() || memberName();
        }
        if (c != (inObject.back() ? '}' : ']')) {
            return false;
        }
        inObject.pop_back();
    }
}

JsonCheck StrictScanner::check(std::size_t maxDepth) {
    std::vector<bool> inObject;  // one entry per open container: object or array
    skipSpace();
    while (true) {
        if (atEnd()) {
            return JsonCheck::Invalid;
        }
        const char c = peek();
        if (c == '{' || c == '[') {
            if (inObject.size() >= maxDepth) {
                return JsonCheck::TooDeep;
            }
            ++i_;
            skipSpace();
            const char close = c == '{' ? '}' : ']';
            if (!atEnd() && peek() == close) {
                ++i_;
            } else {
                inObject.push_back(c == '{');
                if (c == '{' && !memberName()) {
                    return JsonCheck::Invalid;
                }
                continue;
            }
        } else if (!scalar()) {
            return JsonCheck::Invalid;
        }
        bool done = false;
        if (!afterValue(inObject, done)) {
            return done ? JsonCheck::Valid : JsonCheck::Invalid;
        }
    }
}

}  // namespace

JsonCheck checkJsonText(std::string_view text, std::size_t maxDepth) {
    return StrictScanner(text).check(maxDepth);
}

}  // namespace kobu
