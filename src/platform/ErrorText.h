#pragma once
// The one form in which a system's error text enters a log line. Stateless; any thread.

#include <string>
#include <string_view>

namespace kobu {

// `systemText` as the system worded error `errorNumber`, without the line breaks and
// blanks it may end in; "error N" when nothing is left, so a log line never gives an empty
// reason (some systems have no text for some numbers).
std::string readableErrorText(std::string_view systemText, long long errorNumber);

}  // namespace kobu
