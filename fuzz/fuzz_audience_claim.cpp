// The base64url decoder and the audience claim of a credential.
//
// Input: byte 0 chooses the mode:
//   0: the rest is text for base64UrlDecode, held to a reference decoder;
//   1: the rest is bytes that are encoded here and must decode back unchanged;
//   2: the rest is a whole credential as a tool might send it;
//   3: the rest is the payload of a credential built here around it (so the fuzzer works
//      on the decoded text directly).
// Every claim is held to a reference extraction written out step by step here, and
// may never contain a double quote (it ends up inside a request header).

#include "FuzzCheck.h"
#include "util/AudienceClaim.h"

#include <cstdint>
#include <string>

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int alphabetValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Groups of four characters make three bytes; a tail of two or three characters makes
// one or two; a tail of one character carries no whole byte.
std::string referenceDecode(const std::string& text) {
    std::string bytes;
    std::size_t i = 0;
    for (const char c : text) {
        if (alphabetValue(c) < 0) {
            return {};
        }
    }
    for (; i + 4 <= text.size(); i += 4) {
        const std::uint32_t group = (alphabetValue(text[i]) << 18) | (alphabetValue(text[i + 1]) << 12) |
                                    (alphabetValue(text[i + 2]) << 6) | alphabetValue(text[i + 3]);
        bytes += static_cast<char>(group >> 16);
        bytes += static_cast<char>((group >> 8) & 0xFF);
        bytes += static_cast<char>(group & 0xFF);
    }
    const std::size_t tail = text.size() - i;
    if (tail >= 2) {
        bytes += static_cast<char>((alphabetValue(text[i]) << 2) | (alphabetValue(text[i + 1]) >> 4));
    }
    if (tail == 3) {
        bytes += static_cast<char>(((alphabetValue(text[i + 1]) & 0x0F) << 4) | (alphabetValue(text[i + 2]) >> 2));
    }
    return bytes;
}

std::string encode(const std::string& bytes) {
    std::string text;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : bytes) {
        bits = (bits << 8) | static_cast<unsigned char>(c);
        count += 8;
        while (count >= 6) {
            count -= 6;
            text += alphabet[(bits >> count) & 0x3F];
        }
    }
    if (count > 0) {
        text += alphabet[(bits << (6 - count)) & 0x3F];
    }
    return text;
}

bool isPadding(char c) { return c == '"' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The extraction, one step per rule: the payload between the first two dots, the first
// "aud", the next colon, padding skipped, the value up to the next double quote.
std::string referenceClaim(const std::string& token) {
    const auto firstDot = token.find('.');
    if (firstDot == std::string::npos) return {};
    const auto secondDot = token.find('.', firstDot + 1);
    if (secondDot == std::string::npos) return {};
    const std::string payload = referenceDecode(token.substr(firstDot + 1, secondDot - firstDot - 1));
    if (payload.size() < 5) return {};
    const auto member = payload.find("\"aud\"");
    if (member == std::string::npos) return {};
    const auto colon = payload.find(':', member);
    if (colon == std::string::npos || colon + 1 >= payload.size()) return {};
    auto start = colon + 1;
    while (start < payload.size() && isPadding(payload[start])) ++start;
    if (start >= payload.size()) return {};
    const auto end = payload.find('"', start);
    if (end == std::string::npos) return {};
    return payload.substr(start, end - start);
}

void checkClaim(const std::string& token) {
    const std::string claim = kobu::audienceClaim(token);
    FUZZ_CHECK(claim.find('"') == std::string::npos);
    FUZZ_CHECK(claim == referenceClaim(token));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool tableFilled = (kobu::fillBase64UrlDecodeTable(), true);
    (void)tableFilled;
    if (size < 1) {
        return 0;
    }
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0:
            FUZZ_CHECK(kobu::base64UrlDecode(rest) == referenceDecode(rest));
            break;
        case 1: {
            const std::string text = encode(rest);
            FUZZ_CHECK(kobu::base64UrlDecode(text) == rest);
            FUZZ_CHECK(referenceDecode(text) == rest);
            break;
        }
        case 2:
            checkClaim(rest);
            break;
        default:
            checkClaim("eyJhbGciOiJIUzI1NiJ9." + encode(rest) + ".c2lnbmF0dXJl");
            break;
    }
    return 0;
}
