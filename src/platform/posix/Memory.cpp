#include "platform/Memory.h"

#include <malloc.h>

namespace kobu::platform {

void releaseFreedMemory() {
    // glibc keeps freed memory in its arenas (one per thread that allocated); trimming
    // walks all of them.
    ::malloc_trim(0);
}

void returnLargeBlocksAtOnce(std::size_t bytes) {
    // A fixed bound also ends glibc's habit of raising it after each large block is freed,
    // which would keep the next bursts' blocks in the heap.
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
    // Below that size blocks come and go with every message; trimming the heap's top after
    // each would hand pages back only to fault them in again for the next message. Up to
    // the same size stays free at the top; large work ends with releaseFreedMemory().
    (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes));
}

}  // namespace kobu::platform
