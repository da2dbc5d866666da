#pragma once
// Where the bytes that give JSON text its structure lie in a block of 64 bytes, one bit per
// byte (bit k for byte k), so that a scan can step over string contents and nested values
// a block at a time instead of a byte at a time. The one place that knows the processor's
// vector unit. Stateless; callable from any thread.

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kobu {

constexpr std::size_t byteBlockSize = 64;

struct ByteBlockBits {
    std::uint64_t quotes = 0;
    std::uint64_t backslashes = 0;
    std::uint64_t opens = 0;   // '{' and '['
    std::uint64_t closes = 0;  // '}' and ']'
};

// Reads exactly byteBlockSize bytes from `block`.
inline ByteBlockBits classifyByteBlock(const char* block);

// The same answer a byte at a time, for processors without a vector unit the build knows.
inline ByteBlockBits classifyByteBlockBytewise(const char* block) {
    ByteBlockBits bits;
    for (std::size_t k = 0; k < byteBlockSize; ++k) {
        const char c = block[k];
        const std::uint64_t bit = std::uint64_t{1} << k;
        bits.quotes |= c == '"' ? bit : 0;
        bits.backslashes |= c == '\\' ? bit : 0;
        bits.opens |= c == '{' || c == '[' ? bit : 0;
        bits.closes |= c == '}' || c == ']' ? bit : 0;
    }
    return bits;
}

#if defined(__SSE2__)

namespace byte_blocks_detail {

inline std::uint64_t matches(__m128i bytes, char c, unsigned shift) {
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c))));
    return std::uint64_t{mask} << shift;
}

}  // namespace byte_blocks_detail

// Every x86-64 processor has SSE2.
inline ByteBlockBits classifyByteBlock(const char* block) {
    using byte_blocks_detail::matches;
    ByteBlockBits bits;
    for (unsigned part = 0; part < byteBlockSize / 16; ++part) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part));
        // '[' and '{' differ only in the bit 0x20, as do ']' and '}'.
        const __m128i folded = _mm_or_si128(bytes, _mm_set1_epi8(0x20));
        bits.quotes |= matches(bytes, '"', 16 * part);
        bits.backslashes |= matches(bytes, '\\', 16 * part);
        bits.opens |= matches(folded, '{', 16 * part);
        bits.closes |= matches(folded, '}', 16 * part);
    }
    return bits;
}

#else

inline ByteBlockBits classifyByteBlock(const char* block) { return classifyByteBlockBytewise(block); }

#endif

}  // namespace kobu
