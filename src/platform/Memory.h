#pragma once
// The process heap.

namespace kobu::platform {

// Hands memory that the heap keeps after large blocks were freed back to the system.
// Any thread; it may take a few milliseconds, so call it after large work, not per call.
void releaseFreedMemory();

}  // namespace kobu::platform
