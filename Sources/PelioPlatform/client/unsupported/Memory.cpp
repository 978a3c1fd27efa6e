// Handing memory back, on a platform whose allocator has no such settings: nothing to do.
#include "PelioPlatform/client/Memory.h"

namespace pelio::platform {

void boundRetainedMemory() {}

void keepFreedMemoryUntilExit() {}

void prefaultForWriting(std::span<char>) {}

void releaseFreeMemory() {}

}  // namespace pelio::platform
