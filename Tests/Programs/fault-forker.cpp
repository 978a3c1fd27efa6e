// Forks short-lived children in a tight loop until its stdin closes, so PIDs come and go under a sample.
//
// Prints "ready" once the loop runs and "forked N" at the end; every child is reaped.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

bool stdinClosed() {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  int n;
  do {
    n = ::poll(&input, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

}  // namespace

int main() {
  std::printf("ready\n");
  std::fflush(stdout);
  long forked = 0;
  while (!stdinClosed()) {
    for (int i = 0; i < 16; ++i) {
      pid_t child = ::fork();
      if (child == 0) {
        // A little work so that some children are caught alive, some exiting, some as zombies.
        volatile unsigned spin = 0;
        for (unsigned j = 0; j < (static_cast<unsigned>(::getpid()) % 64u) * 1000u; ++j) spin = spin + j;
        ::_exit(0);
      }
      if (child < 0) break;
      ++forked;
      // Some are reaped at once, some left as zombies until the batch ends.
      if (i % 2 == 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    }
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
  }
  std::printf("forked %ld\n", forked);
  return 0;
}
