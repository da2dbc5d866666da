#pragma once
// Environment variables, text conversion and small system queries. All text inside the
// daemon is UTF-8; wide text exists only at calls into the operating system.
// Stateless; callable from any thread.

#include <string>

namespace kobu {

// True and the value when the variable is set and fits 999 wide characters. Unless
// `quiet`, writes its entry line and a debug line with the value. On POSIX the value is
// the variable's bytes as they are, UTF-8 or not: a setting that names a file must reach
// the system unchanged.
bool GetEnvVar(const std::string& name, std::string& value, bool quiet);
// True when the variable is set and begins with a decimal number in the 32-bit range.
bool GetEnvVarInt(const std::string& name, int& value, bool quiet);

// Invalid input is replaced by U+FFFD rather than refused.
bool Utf8ToWide(const std::string& text, std::wstring& wide);
bool WideToUtf8(const std::wstring& wide, std::string& text);

// The system's text for the calling thread's last socket error (at most 99 bytes).
std::string lastSocketErrorText();

// True when a file or directory of that name exists. On POSIX the name is bytes, UTF-8
// or not, as the system takes them.
bool pathExists(const std::string& path);

}  // namespace kobu
