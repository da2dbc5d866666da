#pragma once
// Bounded reads of the process environment.

#include <cstddef>
#include <string>

namespace kobu::platform {

enum class EnvironmentRead { Found, Missing, TooLong };

// Reads a variable as wide text into a buffer of `bufferChars` wide characters, the
// terminator included, so the longest readable value has bufferChars - 1 characters.
// `value` is written only when the result is Found.
EnvironmentRead readEnvironmentVariable(const std::wstring& name, std::wstring& value,
                                        std::size_t bufferChars);

// Sets a variable of this process's environment, for the programs it starts. Not for
// processes with more than one thread.
bool setEnvironmentVariable(const std::string& name, const std::string& value);

}  // namespace kobu::platform
