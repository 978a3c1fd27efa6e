// Stands in for the text authentication agent: records how it was started, then behaves as
// PELIO_AGENT_STUB_MODE says: "ready" closes the notify descriptor and runs until SIGTERM, "exit"
// ends at once, "hang" never says it is ready, "stubborn" says so but ignores SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* logPath = std::getenv("PELIO_AGENT_STUB_LOG");
  const char* modeText = std::getenv("PELIO_AGENT_STUB_MODE");
  if (logPath == nullptr) return 2;
  const std::string mode = modeText ? modeText : "ready";
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (mode == "ready") sigprocmask(SIG_BLOCK, &term, nullptr);

  std::ofstream log(logPath, std::ios::app);
  log << "pid=" << getpid() << "\nargs=";
  for (int i = 1; i < argc; ++i) log << (i > 1 ? " " : "") << argv[i];
  log << "\nstdin-tty=" << isatty(0) << "\negid=" << getegid() << "\nnotify-open=" << (fcntl(3, F_GETFD) != -1)
      << "\n";
  log.flush();
  if (mode == "exit") return 1;
  if (mode == "hang") {
    for (;;) pause();
  }
  if (mode == "stubborn") {
    signal(SIGTERM, SIG_IGN);
    close(3);
    for (;;) pause();
  }
  log << "notified\n";
  log.flush();
  close(3);
  int signal = 0;
  sigwait(&term, &signal);
  log << "terminated\n";
  return 0;
}
