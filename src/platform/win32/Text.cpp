/*
 * Converts text between UTF-8 and the UTF-16 held in wchar_t with the Windows conversion calls,
 * each direction in two passes: the first asks only for the output length, and the second writes
 * into a string of exactly that size.
 */
#include "platform/Text.h"

#include <windows.h>

#include <climits>

// Here wchar_t is 16 bits wide and holds UTF-16.
static_assert(sizeof(wchar_t) == 2);

namespace kobu::platform {

// Neither call passes MB_ERR_INVALID_CHARS or WC_ERR_INVALID_CHARS: the system then
// replaces what it cannot convert with U+FFFD instead of failing.
std::optional<std::wstring> utf8ToWide(std::string_view text) {
    // Returned at once, because the system calls treat a zero input length as an error.
    if (text.empty()) {
        return std::wstring();
    }
    // The calls take lengths as int, so longer input is refused instead of being cut short.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    const int bytes = static_cast<int>(text.size());
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, nullptr, 0);
    if (length <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    // A second pass that writes a different count than the first reported is treated as a failure.
    if (::MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, wide.data(), length) != length) {
        return std::nullopt;
    }
    return wide;
}

std::optional<std::string> wideToUtf8(std::wstring_view wide) {
    if (wide.empty()) {
        return std::string();
    }
    if (wide.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    const int characters = static_cast<int>(wide.size());
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), characters, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    if (::WideCharToMultiByte(CP_UTF8, 0, wide.data(), characters, text.data(), length, nullptr, nullptr) !=
        length) {
        return std::nullopt;
    }
    return text;
}

}  // namespace kobu::platform
