// Test peers as real processes: signed copies of the test programs, started and reaped by the test.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PelioPlatform/CodeSignature.h"
#include "pelio-codesign/Signing.h"
#include "PelioShared/HelperProtocol.h"
#include "Support/Files.h"
#include "Support/TempDir.h"

extern char** environ;

namespace pelio::testing {

// A child process this test started: stdin and stdout are pipes held by the test. Destroying it
// kills (SIGKILL, only this child) and reaps it if it is still running.
class ChildProcess {
 public:
  // None when the program cannot be started.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args) {
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(output, O_CLOEXEC) != 0) {
      ::close(input[0]);
      ::close(input[1]);
      return nullptr;
    }
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    if (rc != 0) {
      ::close(input[1]);
      ::close(output[0]);
      return nullptr;
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, input[1], output[0]));
  }

  ~ChildProcess() {
    closeStdin();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap(0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  pid_t pid() const { return pid_ > 0 ? pid_ : reapedPid_; }

  void closeStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Writes line and a newline to its stdin; false when that fails.
  bool writeLine(const std::string& line) {
    if (stdin_ < 0) return false;
    const std::string bytes = line + "\n";
    std::size_t written = 0;
    while (written < bytes.size()) {
      ssize_t n = ::write(stdin_, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      written += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next line of its output (without the newline); none at end of output or past the wait.
  std::optional<std::string> readLine(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // Waits for it to end, keeping the rest of its output; the exit status, 128 + signal for a
  // signalled child, or -1 when it was still running at the deadline (then it is killed).
  int wait(std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (fill(deadline)) {
    }
    if (pid_ > 0 && std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      reap(0);
      return -1;
    }
    reap(0);
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
    return -1;
  }

  // Output not yet returned by readLine (after wait: the whole rest).
  const std::string& remainingOutput() const { return pending_; }

 private:
  ChildProcess(pid_t pid, int in, int out) : pid_(pid), stdin_(in), stdout_(out) {}

  // Reads more output; false at end of output or past the deadline.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (stdout_ < 0) return false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{stdout_, POLLIN, 0};
      int n = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      char buffer[4096];
      ssize_t got = ::read(stdout_, buffer, sizeof(buffer));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(stdout_);
        stdout_ = -1;
        return false;
      }
      pending_.append(buffer, static_cast<std::size_t>(got));
      return true;
    }
  }

  void reap(int flags) {
    if (pid_ <= 0) return;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status_, flags);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
      reapedPid_ = pid_;
      pid_ = -1;
    }
  }

  pid_t pid_;
  pid_t reapedPid_ = -1;
  int stdin_;
  int stdout_;
  int status_ = 0;
  std::string pending_;
};

// Runs a program to its end: its exit status (as ChildProcess::wait) and all its output.
struct ProgramRun {
  int exitCode = -1;
  std::string output;
};

inline ProgramRun runProgram(const std::vector<std::string>& args,
                             std::chrono::milliseconds wait = std::chrono::seconds(60)) {
  auto child = ChildProcess::start(args);
  if (!child) return {};
  child->closeStdin();
  ProgramRun run;
  run.exitCode = child->wait(wait);
  run.output = child->remainingOutput();
  return run;
}

inline std::string testProgram(const std::string& name) { return std::string(PELIO_TEST_PROGRAMS_DIR) + "/" + name; }

// The identities the build makes: "dev" (the one the compiled-in anchor trusts) and the test ones
// under "tests/" (other-ou, other-anchor, no-codesigning, expired, ...).
inline std::string identityDirectory(const std::string& name) {
  return std::string(PELIO_BUILD_DIR) + "/identity/" + name;
}

inline platform::SigningIdentity loadIdentity(const std::string& name) {
  std::string dir = identityDirectory(name);
  return platform::SigningIdentity{readWholeFile(dir + "/signing-key.pem"), readWholeFile(dir + "/signing-cert.pem"),
                                   readWholeFile(dir + "/chain.pem")};
}

// The client's identifier, which clientRequirement names.
inline std::string clientIdentifier() { return std::string(HelperConstants::bundleIdentifier); }

// The gid of the client group the build gives its signed programs, or -1 when it does not exist.
inline gid_t clientGroupId() {
  group entry{};
  group* found = nullptr;
  char buffer[4096];
  if (::getgrnam_r(PELIO_CLIENT_GROUP, &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr) {
    return static_cast<gid_t>(-1);
  }
  return found->gr_gid;
}

// Why a set-group-ID copy at path would run without its group, or empty when it would not.
inline std::string setIdRefusedAt(const std::string& path) {
  const std::string directory = std::filesystem::path(path).parent_path().string();
  if (setIdWorksUnder(directory.empty() ? "." : directory)) return "";
  return directory + " is on a file system mounted nosuid, where a set-group-ID copy of a client runs without "
         "its group: set TMPDIR to a directory where set-ID programs work";
}

// Gives path the client group and mode 2755, as the build gives the client, so that an exec of it
// holds the group the helper admits. Needs root. Returns the failure's message, or empty.
inline std::string giveClientGroup(const std::string& path) {
  gid_t group = clientGroupId();
  if (group == static_cast<gid_t>(-1)) return "there is no group " PELIO_CLIENT_GROUP " (scripts/setup makes it)";
  if (std::string refused = setIdRefusedAt(path); !refused.empty()) return refused;
  if (::chown(path.c_str(), static_cast<uid_t>(-1), group) != 0) return std::string("chown: ") + std::strerror(errno);
  // After the chown, which clears the set-group-ID bit. Only its owner (and members of the client
  // group, which has none) may run it: a signed copy that others could run would give any local
  // user raw wire access to a helper that trusts the build's development anchor. Group execute
  // stays: without it the kernel takes the set-group-ID bit for mandatory locking.
  if (::chmod(path.c_str(), 02710) != 0) return std::string("chmod: ") + std::strerror(errno);
  return "";
}

// Copies program to destination (mode 0755 unsigned, 0700 before signing) and, unless identity is empty, signs the copy with
// that identity under identifier and gives it the client group, as the build does
// with the client, runnable by its owner (root) alone (mode 2710). The copy is meant for a directory of the
// test's own (TempDir, mode 0700), which goes with it. Returns the failure's message, or empty on
// success.
inline std::string makePeerCopy(const std::string& program, const std::string& destination,
                                const std::string& identity, const std::string& identifier) {
  std::error_code error;
  std::filesystem::copy_file(program, destination, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return "copy " + program + ": " + error.message();
  // Unsigned, it is no key to the helper: other users may run it.
  if (::chmod(destination.c_str(), identity.empty() ? 0755 : 0700) != 0) return std::string("chmod: ") + std::strerror(errno);
  if (identity.empty()) return "";
  Status signedFile = platform::signFile(destination, loadIdentity(identity), identifier);
  if (!signedFile) return "sign " + destination + ": " + signedFile.error().message;
  return giveClientGroup(destination);
}

// A copy of a signed peer copy that only uid may run (owned by it, mode 2710, the client group),
// for tests that run peers as other users. Returns the failure's message, or empty on success.
// With destination the copy itself, the copy is given to uid in place.
inline std::string peerCopyFor(const std::string& signedCopy, const std::string& destination, unsigned uid) {
  std::error_code error;
  if (destination != signedCopy) {
    std::filesystem::copy_file(signedCopy, destination, std::filesystem::copy_options::overwrite_existing, error);
  }
  if (error) return "copy " + signedCopy + ": " + error.message();
  gid_t group = clientGroupId();
  if (group == static_cast<gid_t>(-1)) return "there is no group " PELIO_CLIENT_GROUP " (scripts/setup makes it)";
  if (std::string refused = setIdRefusedAt(destination); !refused.empty()) return refused;
  if (::chown(destination.c_str(), uid, group) != 0) return std::string("chown: ") + std::strerror(errno);
  if (::chmod(destination.c_str(), 02710) != 0) return std::string("chmod: ") + std::strerror(errno);
  return "";
}

// The overlay copy-up split, as shell lines run in the overlay's directory: "$peer" (a path into
// the merged view, upper/peer its upper copy) is started from the lower layer, then copied up and
// its upper copy replaced by the bytes of $2 before it connects to socket $3 asking for $4. Prints
// the peer's output and exits with its status.
inline constexpr const char* kOverlaySplitSteps = R"(
    mkfifo go
    "$peer" after-line requests "$3" "$4" < go > out &
    exec 3> go
    until grep -q waiting out; do sleep 0.01; done
    # Copy-up (a change of its times), then the signed bytes in place of the upper copy.
    touch "$peer"
    cat "$2" > upper/peer
    echo go >&3
    status=0
    wait $! || status=$?
    cat out
    exit $status
)";

// Flips one bit of the byte at offset in place. Returns false on failure.
inline bool flipByte(const std::string& path, std::size_t offset) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) return false;
  file.seekg(static_cast<std::streamoff>(offset));
  char byte = 0;
  if (!file.get(byte)) return false;
  file.seekp(static_cast<std::streamoff>(offset));
  file.put(static_cast<char>(byte ^ 0x01));
  return static_cast<bool>(file);
}

inline bool appendBytes(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::app);
  file << bytes;
  return static_cast<bool>(file);
}

// The nice value of a process this test started, from /proc/PID/stat (field 19), or none.
inline std::optional<int> niceOf(pid_t pid) {
  std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Fields after the name start at 3 (state); nice is field 19.
  for (int index = 3; index <= 19; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  return std::stoi(field);
}

// The state letter of a process this test started (R, S, T...), or '?'.
inline char stateOf(pid_t pid) {
  std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return '?';
  return stat[close + 2];
}

}  // namespace pelio::testing
