// A target for signal and priority requests: prints "ready" and waits until its stdin closes.
#include <unistd.h>

#include <cerrno>

#include <cstdio>

int main() {
  std::puts("ready");
  std::fflush(stdout);
  char ignored[64];
  // read returns 0 at end of input; EINTR (a STOP/CONT pair) just waits again.
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, ignored, sizeof(ignored));
    if (got == 0 || (got < 0 && errno != EINTR)) return 0;
  }
}
