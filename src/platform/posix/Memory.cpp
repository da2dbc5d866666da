#include "platform/Memory.h"

#include <malloc.h>

namespace kobu::platform {

void releaseFreedMemory() {
    // glibc keeps freed memory in its arenas (one per thread that allocated); trimming
    // walks all of them.
    ::malloc_trim(0);
}

}  // namespace kobu::platform
