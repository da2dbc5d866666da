#pragma once
// Process-level services of the operating system.

#include <cstdint>
#include <string>
#include <vector>

namespace kobu::platform {

// Reopens standard input for reading and standard output and error for writing on the
// null device. Failures are ignored: a daemon without usable standard streams still runs.
void reopenStandardStreamsOnNullDevice();

// Makes standard output carry the bytes written to it as they are. Windows opens it in
// text mode, which turns every "\n" into "\r\n"; a tool's output is then the same bytes
// on every system. Call before the first write.
void useBinaryStandardOutput();

// A write to a connection whose peer has gone fails with an error instead of ending the
// process. For the whole process, so that libraries that write to sockets need no guard
// of their own around every call. Windows raises no such signal.
void ignoreBrokenPipe();

// Raises the process's soft limit of open descriptors to its hard limit, so connections
// are bounded by what the system allows this account rather than by a cautious default.
// `limit` gets the limit in force afterwards; false (limit 0) where the system has no
// such per-process limit (Windows) or it cannot be read.
bool raiseOpenFileLimit(std::uint64_t& limit);

// The soft limit of open descriptors in force; 0 where the system has none (Windows).
std::uint64_t openFileLimit();

// The program's arguments as UTF-8, the program's name first. POSIX hands them over as
// the bytes they are; Windows hands `main` its arguments in the ANSI code page, which
// cannot hold every character, so there they are read again in their wide form.
std::vector<std::string> programArguments(int argc, char* argv[]);

// The identifier of the calling process.
std::uint32_t currentProcessId();

}  // namespace kobu::platform
