/*
 * Checks, decodes and repairs UTF-8 byte by byte, always through characterLength, which measures
 * the well-formed character at a position or, when there is none, the maximal subpart of the
 * ill-formed sequence there. decodeCharacter and appendValidUtf8 turn each such subpart into one
 * U+FFFD, validUtf8 repairs a whole text through appendValidUtf8, and isValidUtf8 stops at the
 * first fault. No state is kept between calls.
 */
#include "platform/Utf8.h"

#include <algorithm>

namespace kobu {
namespace {

// U+FFFD in its three-byte UTF-8 form, appended once for each maximal subpart.
constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// The length of the well-formed character at the start of `text`, or 0 when it starts
// with an ill-formed sequence; `invalidLength` then gets the length of its maximal
// subpart (the bytes that one U+FFFD stands for).
std::size_t characterLength(std::string_view text, std::size_t& invalidLength) {
    // Precondition: `text` is not empty, since the first byte is read unchecked.
    const auto lead = static_cast<unsigned char>(text[0]);
    // Set before any return so it is never below 1, which keeps the callers' loops moving even on
    // a stray continuation byte.
    invalidLength = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;   // range of the second byte, narrowed to refuse overlong
    unsigned char high = 0xBF;  // forms, surrogates and values above U+10FFFF
    // C0 and C1 fall through to the refusal below, as they could only start overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 needs A0..BF next to refuse overlong three-byte forms; ED stops at 9F to refuse the
        // surrogates.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 needs at least 90 to refuse overlong forms; F4 stops at 8F so nothing passes
        // U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        // A character cut off by the end of `text` is ill-formed; E2 82 at the end gives 0 with
        // invalidLength 2, one U+FFFD.
        if (i >= text.size()) {
            return 0;
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        if (i == 1 ? (byte < low || byte > high) : (byte & 0xC0) != 0x80) {
            return 0;
        }
        // Each accepted byte grows the subpart; E2 82 41 gives invalidLength 2, so 41 starts the
        // next character.
        invalidLength = i + 1;
    }
    return length;
}

}  // namespace

bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

std::size_t validCharacterLength(std::string_view text) {
    std::size_t invalidLength = 0;
    return characterLength(text, invalidLength);
}

DecodedCharacter decodeCharacter(std::string_view text) {
    std::size_t invalidLength = 0;
    const std::size_t length = characterLength(text, invalidLength);
    if (length == 0) {
        return {0xFFFD, invalidLength};
    }
    // The lead byte keeps 7, 5, 4 or 3 bits of the value, each further byte 6.
    constexpr unsigned char leadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    // E2 82 AC: 0x2, then (0x2 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
    char32_t code = static_cast<unsigned char>(text[0]) & leadBits[length];
    for (std::size_t i = 1; i < length; ++i) {
        code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    }
    return {code, length};
}

// The value's range picks the byte count; 0xE9 gives C3 A9. Values above U+10FFFF or surrogates
// are not checked.
void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

std::size_t appendValidUtf8(std::string_view text, std::size_t maxBytes, std::string& out) {
    const std::size_t end = std::min(text.size(), maxBytes);
    std::size_t pos = 0;
    while (pos < end) {
        std::size_t invalidLength = 0;
        // Measured on the rest of the whole text, not cut at `end`, so a character crossing `end`
        // is seen whole and left out.
        const std::size_t length = characterLength(text.substr(pos), invalidLength);
        const std::size_t taken = length != 0 ? length : invalidLength;
        // With maxBytes 4 and "ab" then E2 82 AC, the three bytes at 2 would reach 5, so 2 is
        // returned and the caller can resume there.
        if (pos + taken > end) {
            break;
        }
        if (length != 0) {
            out.append(text.substr(pos, length));
        } else {
            out.append(replacementCharacter);
        }
        pos += taken;
    }
    return pos;
}

std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendValidUtf8(text, text.size(), out);
    return out;
}

bool isValidUtf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // ASCII bytes skip the call.
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        std::size_t invalidLength = 0;
        const std::size_t length = characterLength(text.substr(pos), invalidLength);
        if (length == 0) {
            return false;
        }
        pos += length;
    }
    return true;
}

}  // namespace kobu
