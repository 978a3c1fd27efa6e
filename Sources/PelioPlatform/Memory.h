// How the process hands memory it no longer uses back to the system.
#pragma once

namespace pelio::platform {

// Sets the allocator up for a long-lived service whose work comes in bursts of very different size:
// large blocks get mappings of their own, which go back to the system when freed, and the threads
// share a few allocation arenas rather than one each. Call once at start, before other threads.
// Where the allocator has no such settings it does nothing.
void boundRetainedMemory();

// Gives the allocator's free pages back to the system, after a burst of work has freed them.
void releaseFreeMemory();

}  // namespace pelio::platform
