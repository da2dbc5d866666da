/*
 * Tests base64url decoding and the extraction of the audience claim from a token's payload. The
 * suite fills the shared decode table once, before any test runs, because both the decoder and
 * audienceClaim read it. The tests check the table entry for every byte, decode fixed strings,
 * round-trip every byte value through the test encoder, and run audienceClaim over well-formed and
 * broken tokens.
 */
#include "util/AudienceClaim.h"

#include <gtest/gtest.h>

#include "TokenSupport.h"

namespace kobu {
namespace {

class AudienceClaimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fillBase64UrlDecodeTable(); }
};

TEST_F(AudienceClaimTest, DecodeTableMarksEverythingOutsideTheAlphabet) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (int byte = 0; byte < 256; ++byte) {
        const auto position = alphabet.find(static_cast<char>(byte));
        // Bytes in the alphabet map to their position, e.g. 'A' to 0, 'a' to 26, '-' to 62 and '_'
        // to 63; every other byte maps to base64UrlInvalid.
        const std::uint8_t expected =
            position == std::string::npos ? base64UrlInvalid : static_cast<std::uint8_t>(position);
        EXPECT_EQ(base64UrlDecodeTable[byte], expected) << "byte " << byte;
    }
}

TEST_F(AudienceClaimTest, DecodesFixedInputs) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Any byte outside the url alphabet, including '=' padding and the standard '+' and '/',
    // empties the whole result rather than giving a partial decode.
    const Case cases[] = {
        {"TWFu", "Man"},
        {"TWE", "Ma"},
        {"TWFuT", "Man"},  // a single spare character gives only the complete bytes
        {"", ""},
        {"TWFu=", ""},
        {"TW+u", ""},
        {"TW/u", ""},
        {"TW u", ""},
        {"-_-_", "\xFB\xFF\xBF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64UrlDecode(c.text), c.expected) << "input '" << c.text << "'";
    }
}

TEST_F(AudienceClaimTest, DecodesEveryByteValueAtEveryAlignment) {
    std::string bytes;
    for (int byte = 0; byte < 256; ++byte) {
        bytes.push_back(static_cast<char>(byte));
    }
    // Lengths 254, 255 and 256 leave remainders 2, 0 and 1 modulo 3, so each possible tail of the
    // encoding is decoded once.
    for (std::size_t length = bytes.size() - 2; length <= bytes.size(); ++length) {
        const std::string original = bytes.substr(0, length);
        EXPECT_EQ(base64UrlDecode(test::base64UrlEncode(original)), original) << "length " << length;
    }
}

TEST_F(AudienceClaimTest, ExtractsTheAudienceOfThePayload) {
    struct Case {
        std::string name;
        std::string token;
        std::string expected;
    };
    using test::base64UrlEncode;
    using test::makeToken;
    // Every failure gives an empty string: the payload is the segment between the first two dots,
    // and "aud" must be a whole member name followed by a colon and a closed value.
    const Case cases[] = {
        {"string value", makeToken(R"({"sub":"u1","aud":"eu-1"})"), "eu-1"},
        {"blank and newline before value", makeToken("{\"aud\": \n\t\"eu-1\",\"x\":1}"), "eu-1"},
        {"number followed by a member", makeToken(R"({"aud":42,"x":"y"})"), "42,"},
        {"no aud member", makeToken(R"({"sub":"u1"})"), ""},
        {"aud only inside a longer name", makeToken(R"({"audience":"eu-1"})"), ""},
        {"no colon after aud", makeToken(R"(["aud"])"), ""},
        {"colon is the last byte", makeToken(R"({"aud":)"), ""},
        {"only padding after colon", makeToken("{\"aud\": \" "), ""},
        {"value never closed", makeToken(R"({"aud":eu-1)"), ""},
        {"one dot only", base64UrlEncode("{}") + "." + base64UrlEncode(R"({"aud":"eu-1"})"), ""},
        {"no dots", base64UrlEncode(R"({"aud":"eu-1"})"), ""},
        {"payload not base64url", "a." + base64UrlEncode(R"({"aud":"eu-1"})") + "=.c", ""},
        {"empty payload", "a..c", ""},
        {"empty token", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(audienceClaim(c.token), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace kobu
