#pragma once
// The process heap.

#include <cstddef>

namespace kobu::platform {

// Hands memory that the heap keeps after large blocks were freed back to the system.
// Any thread; it may take a few milliseconds, so call it after large work, not per call.
void releaseFreedMemory();

// Blocks of at least `bytes` get memory of their own from the system and give it back as
// soon as they are freed, instead of staying in the heap for later use. Call once at
// start, before other threads exist. Up to as much again may stay free at the top of the
// heap between messages instead of being trimmed and faulted in again each time.
void returnLargeBlocksAtOnce(std::size_t bytes);

}  // namespace kobu::platform
