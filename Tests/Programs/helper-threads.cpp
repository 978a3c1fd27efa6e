// Test child: starts N idle threads, reports SIGUSR1/SIGUSR2 on stdout, and exits when stdin closes.
//
// Usage: helper-threads N. Prints "ready THREADS" once every thread runs (THREADS counts all of
// them, main included), then "signal NUMBER" for each SIGUSR1 or SIGUSR2 it receives.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

namespace {

void say(const char* text) {
  // One write per line so a reader never sees half a line; stdout is a pipe.
  std::string_view view(text);
  while (!view.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, view.data(), view.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) std::_Exit(3);
    view.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: helper-threads N\n");
    return 2;
  }
  const int count = std::atoi(argv[1]);

  // Blocked before any thread starts, so every thread inherits the mask and only the waiter below
  // takes these signals.
  sigset_t reported;
  sigemptyset(&reported);
  sigaddset(&reported, SIGUSR1);
  sigaddset(&reported, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &reported, nullptr);

  std::vector<std::thread> idle;
  for (int i = 0; i < count; ++i) {
    idle.emplace_back([] {
      for (;;) ::pause();
    });
  }
  std::thread waiter([reported] {
    for (;;) {
      int number = 0;
      if (sigwait(&reported, &number) != 0) continue;
      char line[32];
      std::snprintf(line, sizeof line, "signal %d\n", number);
      say(line);
    }
  });

  char line[32];
  std::snprintf(line, sizeof line, "ready %d\n", count + 2);
  say(line);

  char buffer[64];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
  }
  // The idle threads never return; leave without joining them.
  std::_Exit(0);
}
