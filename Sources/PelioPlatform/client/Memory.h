// How the process hands memory it no longer uses back to the system.
#pragma once

#include <span>

namespace pelio::platform {

// Sets the allocator up for a long-lived service whose work comes in bursts of very different size:
// the blocks of one burst stay for the next (no mapping, zeroing and faulting in of them again each
// time) until releaseFreeMemory() gives them back, only very large blocks get mappings of their
// own, and the threads share a few allocation arenas rather than one each. Call once at start,
// before other threads. Where the allocator has no such settings it does nothing.
void boundRetainedMemory();

// Sets the allocator up for a short-lived program that takes one large block (a snapshot's
// document) and ends: blocks up to the largest such setting come from the heap rather than
// mappings of their own, and free() keeps what it frees, since the process's end gives every page
// back at once, which costs less than unmapping each large block just before. Call once at start.
// Where the allocator has no such settings it does nothing.
void keepFreedMemoryUntilExit();

// Maps the pages of room about to be written in one go, where the system can, rather than one
// fault at a time as the writing reaches them: the whole pages within room, whose bytes it leaves
// as they were. Where the system cannot it does nothing; the pages then come as they are touched.
void prefaultForWriting(std::span<char> room);

// Gives the allocator's free pages back to the system, once bursts of work have stopped coming.
void releaseFreeMemory();

}  // namespace pelio::platform
