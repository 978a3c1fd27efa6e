// A child process of the test that idles until its stdin closes: a target for signals, priorities
// and the live view. Always reaped.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace pelio::testing {

class IdleChild {
 public:
  // Runs program, by default the proc-idle test program; pid() is -1 when it could not start.
  explicit IdleChild(std::string program = std::string(PELIO_TEST_PROGRAMS_DIR) + "/proc-idle") {
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    stdin_ = input[1];
    if (rc != 0) pid_ = -1;
  }
  ~IdleChild() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && !ended_) {
      // Closing stdin ends it once it runs; a stopped child needs a SIGCONT first. Both go only to
      // this child, which the test started.
      ::kill(pid_, SIGCONT);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  IdleChild(const IdleChild&) = delete;
  IdleChild& operator=(const IdleChild&) = delete;

  pid_t pid() const { return pid_; }

  // Waits up to timeout for the child to change state as flags select (WUNTRACED or WCONTINUED;
  // 0 for its end, after which it is reaped); the status, or none when nothing changed in time.
  std::optional<int> awaitChange(int flags, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, flags | WNOHANG);
      if (got == pid_) {
        if (WIFEXITED(status) || WIFSIGNALED(status)) ended_ = true;
        return status;
      }
      if (got < 0 && errno != EINTR) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ended_ = false;
};

}  // namespace pelio::testing
