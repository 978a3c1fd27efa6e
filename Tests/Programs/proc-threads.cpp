// A test child with extra threads: "N" threads that block, "spin N" threads that keep a processor
// busy each, or "burn N MS" threads that each use MS
// milliseconds of processor time and exit; it then idles until its stdin closes.
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

std::int64_t threadCpuNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  const bool burn = argc == 4 && std::strcmp(argv[1], "burn") == 0;
  const bool spin = argc == 3 && std::strcmp(argv[1], "spin") == 0;
  if (!burn && !spin && argc != 2) return 2;
  const int count = std::atoi(argv[burn || spin ? 2 : 1]);
  if (spin) {
    for (int i = 0; i < count; ++i) {
      std::thread([] {
        volatile unsigned long sink = 0;
        for (;;) sink = sink + 1;
      }).detach();
    }
  } else if (burn) {
    // Counted in processor time, not wall time, so a loaded machine still gets the full amount.
    const std::int64_t target = std::atoll(argv[3]) * 1'000'000;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([target] {
        volatile unsigned long sink = 0;
        while (threadCpuNanoseconds() < target) sink = sink + 1;
      });
    }
    for (auto& thread : threads) thread.join();
  } else {
    for (int i = 0; i < count; ++i) {
      std::thread([] {
        for (;;) ::pause();
      }).detach();
    }
  }
  if (::write(1, "ready\n", 6) != 6) return 1;
  char byte;
  while (::read(0, &byte, 1) != 0) {
  }
  return 0;
}
