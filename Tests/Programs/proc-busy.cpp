// A test child that keeps one processor busy until its stdin closes.
#include <unistd.h>

#include <atomic>
#include <thread>

int main() {
  // A watcher thread ends the process when the parent closes (or loses) the other end of stdin.
  std::thread([] {
    char byte;
    while (::read(0, &byte, 1) != 0) {
    }
    ::_exit(0);
  }).detach();
  if (::write(1, "ready\n", 6) != 6) return 1;
  std::atomic<unsigned long> counter{0};
  for (;;) counter.fetch_add(1, std::memory_order_relaxed);
}
