#include "lib/heap/heap.hpp"

#include <malloc.h>

namespace kvirn::heap {

bool KeepFreedMemory() {
    const bool trim = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold)) == 1;
    const bool mmap = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold)) == 1;
    return trim && mmap;
}

}  // namespace kvirn::heap
