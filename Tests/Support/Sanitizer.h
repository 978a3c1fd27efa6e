// What a sanitizer run changes in the processes that tests count.
#pragma once

namespace pelio::testing {

// ThreadSanitizer starts a thread of its own in a child that starts threads (the children are built
// with the same flags as the tests).
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerThreads = 1;
#else
inline constexpr int kSanitizerThreads = 0;
#endif

}  // namespace pelio::testing
