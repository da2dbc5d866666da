/*
 * Builds unsigned three-part test credentials: bytes are written in the URL-safe base64 alphabet
 * without padding, and an encoded header naming algorithm "none", the encoded payload and a fixed
 * third segment are joined with dots.
 */
#include "TokenSupport.h"

#include <cstdint>

namespace kobu::test {

std::string base64UrlEncode(const std::string& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string encoded;
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (const char c : bytes) {
        accumulator = (accumulator << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            encoded.push_back(alphabet[(accumulator >> bits) & 0x3F]);
        }
        accumulator &= (1u << bits) - 1;
    }
    if (bits > 0) {
        // Leftover bits fill the top of one last character. For example, the single byte 0x4D
        // gives 'T' from its first six bits, then its last two bits shifted to 010000 give 'Q', so
        // the result is "TQ".
        encoded.push_back(alphabet[(accumulator << (6 - bits)) & 0x3F]);
    }
    return encoded;
}

std::string makeToken(const std::string& payloadJson) {
    return base64UrlEncode(R"({"alg":"none"})") + "." + base64UrlEncode(payloadJson) + ".c2lnbmF0dXJl";
}

}  // namespace kobu::test
