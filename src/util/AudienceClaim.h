#pragma once
// The audience claim of the bearer credential, which the HTTP transport sends as the
// customer region. The credential is three base64url segments separated by "."; only the
// payload is read, and it is never verified.
//
// Threads: fillBase64UrlDecodeTable runs once, from the HTTP transport's one-time set-up,
// before any other thread decodes; afterwards the table is only read, and the decoding
// functions may run on any thread.

#include <array>
#include <cstdint>
#include <string>

namespace kobu {

// Empty when `text` holds a byte outside the base64url alphabet (padding "=" included).
// Trailing bits that do not make a whole byte are dropped.
std::string base64UrlDecode(const std::string& text);

// Sets every entry to the "not in the alphabet" mark, then the 64 alphabet entries.
void fillBase64UrlDecodeTable();

// The value of the payload's "aud" member as text, or empty when the credential has no
// readable payload or no such member. This is a byte scan, not a JSON parse.
std::string audienceClaim(const std::string& token);

inline constexpr std::uint8_t base64UrlInvalid = 0x80;
extern std::array<std::uint8_t, 256> base64UrlDecodeTable;

}  // namespace kobu
