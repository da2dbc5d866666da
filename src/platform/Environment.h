#pragma once
// Bounded reads of the process environment.

#include <cstddef>
#include <string>

namespace kobu::platform {

enum class EnvironmentRead { Found, Missing, TooLong, Unconvertible };

// Reads a variable as the daemon's text. On POSIX the value's bytes come as they are,
// whatever their encoding, so a file name that is not UTF-8 still names its file; on
// Windows the wide value is converted to UTF-8. The value must fit a buffer of
// `bufferChars` wide characters, the terminator included; on POSIX the characters are
// counted as that conversion would count them (an ill-formed sequence counts as one).
// `value` is written only when the result is Found.
EnvironmentRead readEnvironmentVariable(const std::string& name, std::string& value, std::size_t bufferChars);

// The variable that names the user's profile folder where USERPROFILE is not set: "HOME"
// on POSIX systems; none (null) on Windows, where USERPROFILE is the profile folder.
const char* profileFolderFallbackVariable();

// Sets a variable of this process's environment, for the programs it starts. Not for
// processes with more than one thread.
bool setEnvironmentVariable(const std::string& name, const std::string& value);

}  // namespace kobu::platform
