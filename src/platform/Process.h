#pragma once
// Process-level services of the operating system.

#include <cstdint>

namespace kobu::platform {

// Reopens standard input for reading and standard output and error for writing on the
// null device. Failures are ignored: a daemon without usable standard streams still runs.
void reopenStandardStreamsOnNullDevice();

// The identifier of the calling process.
std::uint32_t currentProcessId();

}  // namespace kobu::platform
