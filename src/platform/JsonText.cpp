/*
 * Writes JSON text by hand, without building a tree first. nextEscape finds the bytes that need
 * escaping, testing eight at a time. jsonStringSize uses those positions to count the escaped
 * size, and appendJsonString uses them to write the text. JsonObjectText holds text that starts as
 * "{"; each add writes a comma when needed, then the name and value, and finish closes the brace.
 * printStringObject mends the values first, then checks the size against `maxSize`, and only then
 * writes.
 */
#include "platform/JsonText.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Utf8.h"

namespace kobu {

namespace {

// Bytes each input byte takes once escaped: quote, backslash and the five named controls
// take two, other controls six (\u00xx), everything else one.
constexpr std::array<std::uint8_t, 256> EscapedSizes = [] {
    std::array<std::uint8_t, 256> sizes{};
    for (std::size_t byte = 0; byte < sizes.size(); ++byte) {
        // Controls get six here, and the loop below then sets the seven named bytes to two, so
        // '\n' ends at 2 while 0x01 stays at 6.
        sizes[byte] = byte < 0x20 ? 6 : 1;
    }
    for (const unsigned char named : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) {
        sizes[named] = 2;
    }
    return sizes;
}();

std::size_t escapedSize(unsigned char byte) { return EscapedSizes[byte]; }

constexpr std::uint64_t EachByte = 0x0101010101010101ULL;
constexpr std::uint64_t HighBits = 0x8080808080808080ULL;

// Whether any of the eight bytes is a control character, a quote or a backslash. Exact for
// the word as a whole (the tricks can only mislead about which byte, never whether).
bool wordNeedsEscape(std::uint64_t word) {
    // Subtracting 0x20 sets a byte's high bit for bytes below 0x20 (0x1F becomes 0xFF), and ~word
    // clears it for bytes of 0x80 and above; 0x41 becomes 0x21 and is not flagged.
    const std::uint64_t control = (word - EachByte * 0x20) & ~word & HighBits;
    // XOR turns each quote byte into zero, and the next lines use the zero-byte test: 0x00 - 0x01
    // = 0xFF with ~0x00 keeping the high bit, so the byte is found.
    const std::uint64_t quote = word ^ (EachByte * '"');
    const std::uint64_t backslash = word ^ (EachByte * '\\');
    const std::uint64_t quoteFound = (quote - EachByte) & ~quote & HighBits;
    const std::uint64_t backslashFound = (backslash - EachByte) & ~backslash & HighBits;
    return (control | quoteFound | backslashFound) != 0;
}

// Where the first byte at or after `from` that needs escaping is (text.size() when none).
// Replies are mostly plain text: eight bytes are passed over at a time.
std::size_t nextEscape(std::string_view text, std::size_t from) {
    std::size_t i = from;
    // Stops while eight bytes still remain, so the load never reads past the end; memcpy allows
    // any alignment.
    for (; i + sizeof(std::uint64_t) <= text.size(); i += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        if (wordNeedsEscape(word)) {
            break;
        }
    }
    // Walks the flagged word byte by byte to find the exact byte, then any tail shorter than eight
    // bytes.
    for (; i < text.size(); ++i) {
        if (escapedSize(static_cast<unsigned char>(text[i])) != 1) {
            return i;
        }
    }
    return i;
}

}  // namespace

std::size_t jsonStringSize(std::string_view text) {
    // Two quotes plus one byte per input byte; each escaped byte adds its extra bytes, so "a\nb"
    // gives 2 + 3 + 1 = 6.
    std::size_t size = 2 + text.size();
    for (std::size_t i = nextEscape(text, 0); i < text.size(); i = nextEscape(text, i + 1)) {
        size += escapedSize(static_cast<unsigned char>(text[i])) - 1;
    }
    return size;
}

void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    // The first byte not yet copied; each plain run before an escape goes out in one append.
    std::size_t plainStart = 0;
    for (std::size_t i = nextEscape(text, 0); i < text.size(); i = nextEscape(text, i + 1)) {
        const auto byte = static_cast<unsigned char>(text[i]);
        out.append(text.data() + plainStart, i - plainStart);
        plainStart = i + 1;
        out.push_back('\\');
        switch (byte) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '\b': out.push_back('b'); break;
        case '\f': out.push_back('f'); break;
        case '\n': out.push_back('n'); break;
        case '\r': out.push_back('r'); break;
        case '\t': out.push_back('t'); break;
        default:
            out.append("u00");
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
    out.append(text.data() + plainStart, text.size() - plainStart);
    out.push_back('"');
}

void JsonObjectText::openMember(std::string_view name) {
    // More than "{" means a member is already written; an object with no members finishes as "{}".
    if (text_.size() > 1) {
        text_.push_back(',');
    }
    appendJsonString(text_, name);
    text_.push_back(':');
}

void JsonObjectText::addString(std::string_view name, std::string_view value) {
    // Valid text goes through as it is; only invalid text is copied while being mended.
    if (isValidUtf8(value)) {
        addValidString(name, value);
    } else {
        addValidString(name, validUtf8(value));
    }
}

void JsonObjectText::addValidString(std::string_view name, std::string_view value) {
    openMember(name);
    appendJsonString(text_, value);
}

void JsonObjectText::addNumber(std::string_view name, std::int64_t value) {
    openMember(name);
    text_ += std::to_string(value);
}

void JsonObjectText::addBool(std::string_view name, bool value) {
    openMember(name);
    text_ += value ? "true" : "false";
}

void JsonObjectText::addNull(std::string_view name) {
    openMember(name);
    text_ += "null";
}

void JsonObjectText::addOptionalString(std::string_view name, const std::optional<std::string>& value) {
    if (value) {
        addString(name, *value);
    } else {
        addNull(name);
    }
}

void JsonObjectText::addRaw(std::string_view name, std::string_view json) {
    openMember(name);
    text_.append(json);
}

void JsonObjectText::addBase64(std::string_view name, std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    openMember(name);
    // Four output bytes for every started group of three input bytes, so 4 input bytes take 8.
    text_.reserve(text_.size() + (bytes.size() + 2) / 3 * 4 + 3);
    text_.push_back('"');
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (static_cast<unsigned char>(bytes[i]) << 16) |
                                    (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                    static_cast<unsigned char>(bytes[i + 2]);
        for (const int shift : {18, 12, 6, 0}) {
            text_.push_back(alphabet[(group >> shift) & 0x3F]);
        }
    }
    // One leftover byte gives two characters and "==", two give three and "=": "M" becomes "TQ==".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) {
            group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        text_.push_back(alphabet[(group >> 18) & 0x3F]);
        text_.push_back(alphabet[(group >> 12) & 0x3F]);
        text_.push_back(rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=');
        text_.push_back('=');
    }
    text_.push_back('"');
}

std::string JsonObjectText::finish() && {
    text_.push_back('}');
    // The call is for rvalues only, so the object is used up and its text is moved out, not
    // copied.
    return std::move(text_);
}

std::optional<std::string> printStringObject(std::initializer_list<JsonStringMember> members, std::size_t maxSize) {
    // The values as they will be written: a mended value may be longer than it came.
    std::vector<std::string> mended;
    // With room reserved for every member, push_back never reallocates, so the views kept in
    // `written` stay valid.
    mended.reserve(members.size());
    std::vector<JsonStringMember> written;
    written.reserve(members.size());
    for (const JsonStringMember& member : members) {
        if (isValidUtf8(member.value)) {
            written.push_back(member);
        } else {
            mended.push_back(validUtf8(member.value));
            written.push_back({member.name, mended.back()});
        }
    }
    // Braces and commas, then each member as if nothing needed escaping and as if every
    // byte did: the exact count is needed only when the worst case would not fit.
    std::size_t plain = 2 + (written.size() > 0 ? written.size() - 1 : 0);
    std::size_t worst = plain;
    for (const JsonStringMember& member : written) {
        // Five bytes are the two quotes around the name, the colon and the two quotes around the
        // value.
        plain += 5 + member.name.size() + member.value.size();
        // Every byte may take six once escaped, so if even this fits, the exact count is not
        // needed.
        worst += 5 + 6 * (member.name.size() + member.value.size());
    }
    if (worst > maxSize) {
        // Counts the exact size only when the worst case is over the limit.
        std::size_t exact = 2 + (written.size() > 0 ? written.size() - 1 : 0);
        for (const JsonStringMember& member : written) {
            exact += jsonStringSize(member.name) + 1 + jsonStringSize(member.value);
        }
        if (exact > maxSize) {
            return std::nullopt;
        }
        plain = exact;
    }
    JsonObjectText text;
    // Reserves the unescaped length when the worst case fits, or the exact size when it was
    // counted; escapes can still make the text longer than `plain`.
    text.reserve(plain);
    for (const JsonStringMember& member : written) {
        text.addValidString(member.name, member.value);
    }
    return std::move(text).finish();
}

}  // namespace kobu
