/*
 * Converts between UTF-8 and wide strings that hold one code point per wchar_t; encoding puts
 * U+FFFD in place of any value that is not a Unicode scalar value.
 */
#include "platform/Text.h"

#include "platform/Utf8.h"

#include <cstdint>

// Here wchar_t is 32 bits wide and holds one Unicode code point per character.
static_assert(sizeof(wchar_t) == 4);

namespace kobu::platform {
namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

// Rejects the surrogate range and anything above 0x10FFFF, so 0xD800 or 0x110000 fails.
bool isScalarValue(std::uint32_t code) { return code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF); }

}  // namespace

std::optional<std::wstring> utf8ToWide(std::string_view text) {
    std::wstring wide;
    wide.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const DecodedCharacter character = decodeCharacter(text.substr(pos));
        wide.push_back(static_cast<wchar_t>(character.code));
        // The loop only advances if each decoded length is nonzero.
        pos += character.length;
    }
    return wide;
}

std::optional<std::string> wideToUtf8(std::wstring_view wide) {
    std::string text;
    text.reserve(wide.size());
    for (const wchar_t character : wide) {
        const auto code = static_cast<std::uint32_t>(character);
        appendUtf8(text, isScalarValue(code) ? code : replacementCharacter);
    }
    return text;
}

}  // namespace kobu::platform
