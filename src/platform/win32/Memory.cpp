#include "platform/Memory.h"

#include <windows.h>

#include <malloc.h>

namespace kobu::platform {

void releaseFreedMemory() {
    // The C runtime's heap is the process heap here; compacting it gives free pages at
    // the end of its segments back to the system.
    (void)::_heapmin();
    (void)::HeapCompact(::GetProcessHeap(), 0);
}

void returnLargeBlocksAtOnce(std::size_t) {
    // The process heap already gives blocks this large their own virtual allocation.
}

}  // namespace kobu::platform
