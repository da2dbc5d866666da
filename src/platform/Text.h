#pragma once
// Conversion between UTF-8 and the wide text of the operating system's interfaces.
// Neither direction rejects bad input: a byte sequence that is not valid UTF-8, and a
// wide character that is not a Unicode scalar value (such as an unpaired surrogate),
// become U+FFFD, as the system's own conversions do when called without flags.

#include <optional>
#include <string>
#include <string_view>

namespace kobu::platform {

// Empty optional only when the system's converter fails outright.
std::optional<std::wstring> utf8ToWide(std::string_view text);
std::optional<std::string> wideToUtf8(std::wstring_view wide);

}  // namespace kobu::platform
