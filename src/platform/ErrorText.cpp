/*
 * Trims the trailing line breaks, blanks, tabs and NUL bytes from a system's error text, and gives
 * "error N" when nothing is left.
 */
#include "platform/ErrorText.h"

namespace kobu {

std::string readableErrorText(std::string_view systemText, long long errorNumber) {
    while (!systemText.empty() &&
           (systemText.back() == '\n' || systemText.back() == '\r' || systemText.back() == ' ' ||
            systemText.back() == '\t' || systemText.back() == '\0')) {
        systemText.remove_suffix(1);
    }
    // Text such as "\r\n" trims to nothing, so error 5 gives "error 5".
    if (systemText.empty()) {
        return "error " + std::to_string(errorNumber);
    }
    return std::string(systemText);
}

}  // namespace kobu
