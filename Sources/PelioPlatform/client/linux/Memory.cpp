// Allocator settings and trimming through glibc's malloc.
#include "PelioPlatform/client/Memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include <limits>

namespace pelio::platform {

namespace {

// Blocks below this size come from the heap, where a freed one is used again by the next snapshot
// rather than mapped, zeroed, faulted in and unmapped anew each time: a snapshot's document and
// rows are megabytes at 20,000 processes. (glibc's own default starts at 128 KiB and follows the
// largest block freed; this is its ceiling on 64-bit machines.) Larger blocks, snapshots of
// hundreds of thousands of processes, still get mappings of their own.
constexpr int kOwnMappingBytes = 32 * 1024 * 1024;
// Free memory at the top of a heap stays this long before free() gives it back on its own: while
// snapshots keep coming they reuse it, and once they stop the idle clean-up gives it all back.
constexpr int kKeptFreeBytes = 64 * 1024 * 1024;
// The snapshot's queue, the reader threads and the connection threads share one arena: malloc_trim
// gives back the free top of the main arena's heap, but that of a second arena's only when a free()
// reaches it past the threshold above, which is what the kept room must not do; that room (most of
// a large snapshot's) would then stay resident for good. The helper has few threads, and they
// allocate little beside the snapshot.
constexpr int kArenas = 1;
// A short-lived program's heap is never trimmed: the most a threshold can hold off.
constexpr int kNeverTrimmed = std::numeric_limits<int>::max();

}  // namespace

void boundRetainedMemory() {
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  ::mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
  ::mallopt(M_ARENA_MAX, kArenas);
}

void keepFreedMemoryUntilExit() {
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  ::mallopt(M_TRIM_THRESHOLD, kNeverTrimmed);
}

void prefaultForWriting(std::span<char> room) {
  // Smaller room is a few faults at most: not worth the call.
  constexpr std::size_t kWorthIt = 64 * 1024;
  if (room.size() < kWorthIt) return;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(room.data()) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(room.data()) + room.size()) & ~(page - 1);
  if (end <= start) return;
  // Linux 5.14 and later; an older kernel says EINVAL and the pages fault in as they are written.
  // Populating writable private memory writes nothing to it: bytes already there stay.
  (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
}

void releaseFreeMemory() { ::malloc_trim(0); }

}  // namespace pelio::platform
