// Allocator settings and trimming through glibc's malloc.
#include "PelioPlatform/Memory.h"

#include <malloc.h>

namespace pelio::platform {

namespace {

// Blocks from this size up are mapped on their own. Fixed, because glibc otherwise raises the
// threshold to the largest block freed so far, after which a snapshot's buffers stay in the heap.
constexpr int kOwnMappingBytes = 256 * 1024;
// The snapshot's queue, the reader threads and the connection threads share these.
constexpr int kArenas = 2;

}  // namespace

void boundRetainedMemory() {
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  ::mallopt(M_ARENA_MAX, kArenas);
}

void releaseFreeMemory() { ::malloc_trim(0); }

}  // namespace pelio::platform
