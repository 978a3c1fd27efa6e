// A child process that a test starts and talks to over its stdin and stdout.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelio::testing {

// A guard against a child that never answers, not a measure of anything.
constexpr int kAnswerDeadlineMs = 20'000;

// A program of the tests' own, built into the test-programs directory.
inline std::string programPath(const char* name) { return std::string(PELIO_TEST_PROGRAMS_DIR) + "/" + name; }

// A child process with its stdin and stdout on pipes. It is killed and reaped when this goes away,
// and it also ends by itself once its stdin closes, should this process die first.
class Child {
 public:
  // Runs program with args and waits for its "ready" line; none when it could not be started.
  static std::unique_ptr<Child> run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return start([&] { ::execv(argv[0], argv.data()); }, true);
  }

  // Forks a child that calls exec, which replaces it with a program that says "ready" (and returns
  // only when that failed), and waits for the line; none when it could not be started.
  template <typename Exec>
  static std::unique_ptr<Child> runExecuting(Exec exec) {
    return start(exec, true);
  }

  // Forks a child that, under uid (and a matching gid), marks itself non-dumpable, says "ready" and
  // waits for its stdin to close. Only calls that are safe after fork in a threaded process.
  static std::unique_ptr<Child> runAsUser(std::uint32_t uid) {
    return start(
        [uid] {
          if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) return;
          ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
          if (::write(1, "ready\n", 6) != 6) return;
          char byte;
          while (::read(0, &byte, 1) > 0) {
          }
          ::_exit(0);
        },
        true);
  }

  // Forks a child that says "ready" and then obeys each byte on its stdin: 'u' sets all its uids
  // (and gids) to uid without an exec and says "done"; 'x' runs program with args in its place.
  // Only calls that are safe after fork in a threaded process.
  static std::unique_ptr<Child> runObeying(std::uint32_t uid, const std::string& program,
                                           const std::vector<std::string>& args) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return start(
        [&] {
          if (::write(1, "ready\n", 6) != 6) return;
          char byte;
          while (::read(0, &byte, 1) > 0) {
            if (byte == 'u') {
              if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) return;
              if (::write(1, "done\n", 5) != 5) return;
            } else if (byte == 'x') {
              ::execv(argv[0], argv.data());
              return;
            }
          }
          ::_exit(0);
        },
        true);
  }

  // Forks a child that uses 100 ms of processor time and exits; it stays a zombie until this goes
  // away.
  static std::unique_ptr<Child> zombie() {
    auto child = start(
        [] {
          timespec used{};
          do {
            ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
          } while (used.tv_sec == 0 && used.tv_nsec < 100'000'000);
          ::_exit(0);
        },
        false);
    if (child) {
      siginfo_t info{};
      // Wait for the exit without reaping, so that the PID stays a zombie.
      while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
    }
    return child;
  }

  ~Child() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    if (!reaped_) {
      ::kill(pid, SIGKILL);
      reap();
    }
  }

  // Stops the child and waits until it is stopped.
  bool stop() {
    if (::kill(pid, SIGSTOP) != 0) return false;
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, WUNTRACED)) < 0 && errno == EINTR) {
    }
    return got == pid && WIFSTOPPED(status);
  }

  bool send(char byte) { return ::write(input_, &byte, 1) == 1; }

  // The next line of the child's stdout without its newline; none when it ends or is silent too long.
  std::optional<std::string> readLine() {
    std::string line;
    for (;;) {
      pollfd ready{output_, POLLIN, 0};
      if (::poll(&ready, 1, kAnswerDeadlineMs) <= 0) return std::nullopt;
      char byte;
      const ssize_t n = ::read(output_, &byte, 1);
      if (n <= 0) return std::nullopt;
      if (byte == '\n') return line;
      line.push_back(byte);
    }
  }

  // Kills the child and reaps it now.
  void end() {
    ::kill(pid, SIGKILL);
    reap();
  }

  pid_t pid = -1;

 private:
  template <typename Body>
  static std::unique_ptr<Child> start(Body body, bool expectReady) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
      ::close(toChild[0]);
      ::close(toChild[1]);
      return nullptr;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      body();
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    auto child = std::unique_ptr<Child>(new Child);
    child->input_ = toChild[1];
    child->output_ = fromChild[0];
    if (pid < 0) return nullptr;
    child->pid = pid;
    if (expectReady && child->readLine() != std::optional<std::string>("ready")) return nullptr;
    return child;
  }

  void reap() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

  int input_ = -1;
  int output_ = -1;
  bool reaped_ = false;
};

}  // namespace pelio::testing
