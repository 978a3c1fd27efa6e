// A test child that keeps one processor busy and, after every reading of its own CPU clock, writes
// the reading (in nanoseconds, plus one so that 0 means none yet) into the shared memory its parent
// gives it on descriptor 3. Its own clock is exact: it counts the slice it is running in, which
// the clock of another process read from outside does not. It runs until it is killed, or its
// parent ends.
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

int main() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  void* shared = ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED, 3, 0);
  if (shared == MAP_FAILED) return 1;
  auto* published = static_cast<std::atomic<std::uint64_t>*>(shared);
  for (;;) {
    timespec used{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0) return 1;
    published->store(static_cast<std::uint64_t>(used.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(used.tv_nsec) + 1,
                     std::memory_order_release);
  }
}
