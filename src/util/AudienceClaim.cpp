/*
 * Decodes the middle segment of a bearer credential from base64url and scans the decoded bytes for
 * the "aud" member's text. fillBase64UrlDecodeTable must fill the shared table before
 * base64UrlDecode reads it. payloadSegment cuts out the segment, base64UrlDecode turns it into
 * bytes, and audienceClaim finds the value with plain searches.
 */
#include "util/AudienceClaim.h"

#include <string_view>

namespace kobu {

std::array<std::uint8_t, 256> base64UrlDecodeTable{};

// Values follow the alphabet's order: 'A' to 'Z' take 0 to 25, 'a' to 'z' take 26 to 51, and '0'
// to '9' take 52 to 61.
void fillBase64UrlDecodeTable() {
    base64UrlDecodeTable.fill(base64UrlInvalid);
    std::uint8_t value = 0;
    for (char c = 'A'; c <= 'Z'; ++c) {
        base64UrlDecodeTable[static_cast<unsigned char>(c)] = value++;
    }
    for (char c = 'a'; c <= 'z'; ++c) {
        base64UrlDecodeTable[static_cast<unsigned char>(c)] = value++;
    }
    for (char c = '0'; c <= '9'; ++c) {
        base64UrlDecodeTable[static_cast<unsigned char>(c)] = value++;
    }
    base64UrlDecodeTable[static_cast<unsigned char>('-')] = 62;
    base64UrlDecodeTable[static_cast<unsigned char>('_')] = 63;
}

std::string base64UrlDecode(const std::string& text) {
    std::string decoded;
    decoded.reserve(text.size() * 3 / 4);
    std::uint32_t accumulator = 0;
    int pendingBits = 0;
    for (const char c : text) {
        const std::uint8_t entry = base64UrlDecodeTable[static_cast<unsigned char>(c)];
        // Alphabet values stop at 63, so only the mark's high bit tells a refused byte apart.
        if ((entry & base64UrlInvalid) != 0) {
            return {};
        }
        // Only the pending bits matter; masking keeps the accumulator from growing.
        accumulator = ((accumulator << 6) | entry) & 0xFFFFu;
        pendingBits += 6;
        // Pending bits never pass 12 here (6, then 12 to 4, 10 to 2, 8 to 0), so four characters
        // give three bytes, and two give one byte with four bits dropped.
        if (pendingBits >= 8) {
            pendingBits -= 8;
            decoded.push_back(static_cast<char>((accumulator >> pendingBits) & 0xFFu));
        }
    }
    return decoded;
}

namespace {

bool isClaimPadding(char c) {
    return c == '"' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// "a.b.c" gives "b"; a token with fewer than two dots gives empty, which decodes to empty.
std::string payloadSegment(const std::string& token) {
    const auto firstDot = token.find('.');
    if (firstDot == std::string::npos) {
        return {};
    }
    const auto secondDot = token.find('.', firstDot + 1);
    if (secondDot == std::string::npos) {
        return {};
    }
    return token.substr(firstDot + 1, secondDot - firstDot - 1);
}

}  // namespace

std::string audienceClaim(const std::string& token) {
    const std::string payload = base64UrlDecode(payloadSegment(token));
    // A payload shorter than the five bytes of the quoted member name cannot hold the member.
    if (payload.size() < 5) {
        return {};
    }
    const auto member = payload.find("\"aud\"");
    if (member == std::string::npos) {
        return {};
    }
    const auto colon = payload.find(':', member);
    if (colon == std::string::npos || colon + 1 >= payload.size()) {
        return {};
    }
    // Example: for {"aud":"eu"} the colon is at 6, the opening quote at 7 is skipped as padding,
    // and the value runs from 8 to the quote at 10, giving "eu".
    auto start = colon + 1;
    while (start < payload.size() && isClaimPadding(payload[start])) {
        ++start;
    }
    if (start >= payload.size()) {
        return {};
    }
    const auto end = payload.find('"', start);
    if (end == std::string::npos) {
        return {};
    }
    return payload.substr(start, end - start);
}

}  // namespace kobu
