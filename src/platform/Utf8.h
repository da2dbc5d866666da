#pragma once
// Making text valid UTF-8 without refusing it. Stateless; callable from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace kobu {

// Appends `text` to `out` with every ill-formed sequence replaced by U+FFFD (one for each
// maximal subpart, the usual practice). Takes whole characters only, as many as fit in
// `maxBytes` bytes of `text`; gives the number of bytes of `text` taken.
std::size_t appendValidUtf8(std::string_view text, std::size_t maxBytes, std::string& out);

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string validUtf8(std::string_view text);

bool isValidUtf8(std::string_view text);

// True when the text holds a byte below 0x20 or 0x7f, which would break a header line.
bool hasControlCharacter(std::string_view text);

// The length of the well-formed character at the start of `text` (not empty), or 0 when
// it starts with an ill-formed sequence.
std::size_t validCharacterLength(std::string_view text);

// The character at the start of `text` (not empty) and the bytes it takes. An ill-formed
// sequence gives U+FFFD for its maximal subpart.
struct DecodedCharacter {
    char32_t code = 0;
    std::size_t length = 0;
};
DecodedCharacter decodeCharacter(std::string_view text);

// Appends the UTF-8 form of `code`, a Unicode scalar value.
void appendUtf8(std::string& out, char32_t code);

}  // namespace kobu
