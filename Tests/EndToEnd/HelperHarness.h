// Runs the real pelio-helper under socket activation on a socket in a temp dir, for end-to-end tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Support/TempDir.h"
#include "Support/UnixSocket.h"

extern char** environ;

namespace pelio::testing {

// Starts `systemd-socket-activate -l DIR/socket pelio-helper`, connects once so the helper is
// exec'd, and waits for its READY=1 on a notify socket of its own. The helper's pid is the
// activator's (it execs in place), so stopping sends SIGTERM to the one process this harness
// started and reaps it. Failures are reported by started() false and error().
class HelperHarness {
 public:
  // Where the build puts the helper executable.
  static std::string helperPath() { return std::string(PELIO_BUILD_DIR) + "/Sources/pelio-helper"; }

  // prefix, when given, is a command line that runs the activator (and so the helper) under it,
  // such as setpriv with a capability set of its own.
  explicit HelperHarness(std::chrono::milliseconds readyDeadline = std::chrono::seconds(30),
                         std::vector<std::string> prefix = {})
      : dir_("pelio-helper"), prefix_(std::move(prefix)) {
    start(readyDeadline);
  }
  ~HelperHarness() { stop(); }
  HelperHarness(const HelperHarness&) = delete;
  HelperHarness& operator=(const HelperHarness&) = delete;

  bool started() const { return started_; }
  // Why start failed, with the activator's output when there is any.
  std::string error() const {
    std::ifstream log(logPath());
    std::stringstream text;
    text << log.rdbuf();
    return error_ + (text.str().empty() ? "" : "\nactivator output:\n" + text.str());
  }
  // What the activator and the helper have written to standard output and error so far.
  std::string output() const {
    std::ifstream log(logPath());
    std::stringstream text;
    text << log.rdbuf();
    return text.str();
  }
  const std::string& socketPath() const { return socketPath_; }
  const std::string& directory() const { return dir_.path(); }
  pid_t pid() const { return pid_; }

  // True while the helper process has not exited (reaps it when it has).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      exitStatus_ = status;
      pid_ = -1;
      return false;
    }
    return true;
  }

  // The wait status of the helper once it has exited, else -1.
  int exitStatus() const { return exitStatus_; }

  // Ends the helper (SIGTERM, then SIGKILL after a grace period) and reaps it. Idempotent.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exitStatus_ = status;
        pid_ = -1;
      }
    }
    if (notifyFd_ >= 0) {
      ::close(notifyFd_);
      notifyFd_ = -1;
    }
  }

  // Stops the helper, removes its socket as a service manager does when it stops a socket unit,
  // and starts a new one on the same path, as an upgrade restarts it. started() tells.
  void restart(std::chrono::milliseconds readyDeadline = std::chrono::seconds(30)) {
    stop();
    ::unlink(socketPath_.c_str());
    started_ = false;
    error_.clear();
    start(readyDeadline);
  }

  // A connected, close-on-exec stream socket to the helper, or -1 (errno set).
  int connectClient() const { return connectTo(socketPath_); }

  static int connectTo(const std::string& path) { return connectUnixSocket(path); }

 private:
  std::string logPath() const { return dir_.file("activator.log"); }

  void fail(std::string message) { error_ = std::move(message); }

  void start(std::chrono::milliseconds readyDeadline) {
    if (dir_.path().empty()) return fail("mkdtemp failed");
    socketPath_ = dir_.file("socket");
    std::string notifyPath = dir_.file("notify");
    // Left by a helper started before, on a restart.
    ::unlink(notifyPath.c_str());

    // The helper reports readiness here; the activator passes only the variables it is told to.
    notifyFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, notifyPath.c_str(), notifyPath.size() + 1);
    if (notifyFd_ < 0 || ::bind(notifyFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
      return fail(std::string("notify socket: ") + std::strerror(errno));
    }

    std::string helper = helperPath();
    if (::access(helper.c_str(), X_OK) != 0) return fail("no helper executable at " + helper);
    std::vector<std::string> args = prefix_;
    for (std::string arg : {std::string("/usr/bin/systemd-socket-activate"), std::string("-l"), socketPath_,
                            std::string("-E"), "NOTIFY_SOCKET=" + notifyPath, helper}) {
      args.push_back(std::move(arg));
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(std::string("posix_spawn ") + argv[0] + ": " + std::strerror(rc));
    pid_ = pid;

    auto deadline = std::chrono::steady_clock::now() + readyDeadline;
    // The activator execs the helper on the first connection; this one is only the trigger.
    int trigger = -1;
    while (trigger < 0) {
      if (!running()) return fail("the activator exited before listening");
      if (std::chrono::steady_clock::now() > deadline) return fail("the socket never accepted a connection");
      trigger = connectClient();
      if (trigger < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    bool ready = false;
    while (!ready) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd waitFor{notifyFd_, POLLIN, 0};
      int n = ::poll(&waitFor, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
      if (n > 0) {
        char message[4096];
        ssize_t got = ::recv(notifyFd_, message, sizeof(message) - 1, 0);
        if (got > 0) {
          message[got] = '\0';
          ready = std::strstr(message, "READY=1") != nullptr;
        }
      } else if (!running()) {
        break;
      }
    }
    ::close(trigger);
    if (!ready) return fail(running() ? "the helper never reported READY=1" : "the helper exited before it was ready");
    started_ = true;
  }

  TempDir dir_;
  std::vector<std::string> prefix_;
  std::string socketPath_;
  std::string error_;
  int notifyFd_ = -1;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
  bool started_ = false;
};

}  // namespace pelio::testing
