#pragma once
// The account a process runs as, for the Win32 half only: the peer check compares it and
// new files grant access to it alone.

#include <windows.h>

#include <string>
#include <vector>

namespace kobu::platform::win32 {

// The user of `process`'s token as a byte copy of its SID. False with `errorText` set.
bool processUser(HANDLE process, std::vector<unsigned char>& sid, std::string& errorText);
// This process's own user, read once; empty when it could not be read.
const std::vector<unsigned char>& ownUser();
// The SID in its "S-1-5-..." form; empty when it cannot be converted.
std::string sidText(const void* sid);
// "what: " and the system's text of `error`, without its trailing line break.
std::string systemErrorText(const char* what, DWORD error);

}  // namespace kobu::platform::win32
