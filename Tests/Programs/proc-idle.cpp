// A test child that idles until its stdin closes: optionally non-dumpable, holding touched memory,
// or waking a hundred times a second.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Ends the process once the parent closes (or loses) the other end of stdin.
void exitAtEndOfInput() {
  char byte;
  while (::read(0, &byte, 1) != 0) {
  }
  ::_exit(0);
}

}  // namespace

// Arguments, in any order: "nondumpable"; "touch MIB" (keeps MIB MiB of anonymous memory resident);
// "tick" (sleeps 10 ms at a time, so it wakes voluntarily about 100 times a second); "exec PROGRAM"
// (at the first byte from stdin, becomes PROGRAM, run with no arguments).
int main(int argc, char** argv) {
  bool tick = false;
  const char* next = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "nondumpable") == 0) {
      ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    } else if (std::strcmp(argv[i], "touch") == 0 && i + 1 < argc) {
      // Populated by the kernel, so that every page is resident, and through the raw system call, so
      // that a sanitizer neither sees the pages nor adds shadow memory for them.
      const std::size_t bytes = static_cast<std::size_t>(std::atol(argv[++i])) << 20;
      const long mapped = ::syscall(SYS_mmap, nullptr, bytes, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
      if (mapped == -1) return 1;
    } else if (std::strcmp(argv[i], "tick") == 0) {
      tick = true;
    } else if (std::strcmp(argv[i], "exec") == 0 && i + 1 < argc) {
      next = argv[++i];
    } else {
      return 2;
    }
  }
  if (::write(1, "ready\n", 6) != 6) return 1;
  if (next != nullptr) {
    char byte;
    if (::read(0, &byte, 1) != 1) return 0;
    char* const args[] = {const_cast<char*>(next), nullptr};
    ::execv(next, args);
    return 127;
  }
  if (!tick) exitAtEndOfInput();
  std::thread(exitAtEndOfInput).detach();
  for (;;) {
    timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
}
