// Runs a tool with posix_spawn, no shell, and waits for it with waitpid.
#include "PelioPlatform/ToolRunner.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

extern char** environ;

namespace pelio::platform {
namespace {

// Owns a spawn attribute object; valid is false when it could not be set up.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (::posix_spawnattr_init(&attributes_) != 0) return;
    initialised_ = true;
    // The tool starts with an empty signal mask and every disposition at its default, whatever
    // the calling thread blocks or the helper ignores.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    valid_ = ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
             ::posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
             ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnAttributes() {
    if (initialised_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  bool valid() const { return valid_; }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool initialised_ = false;
  bool valid_ = false;
};

// Owns a file-actions object that closes every descriptor above the standard three in the child.
class SpawnFileActions {
 public:
  SpawnFileActions() {
    if (::posix_spawn_file_actions_init(&actions_) != 0) return;
    initialised_ = true;
    // Our own descriptors are close-on-exec already; this also keeps out any a library opened
    // without the flag, so the tool sees only stdin, stdout and stderr.
    valid_ = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0;
  }
  ~SpawnFileActions() {
    if (initialised_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  bool valid() const { return valid_; }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool initialised_ = false;
  bool valid_ = false;
};

class PosixToolRunner final : public ToolRunner {
 public:
  Result<std::int32_t> run(const std::string& path, const std::vector<std::string>& arguments) override {
    // A relative path would resolve against the helper's working directory.
    if (path.empty() || path.front() != '/') return Error{EINVAL, "run '" + path + "': not an absolute path"};
    // A NUL inside a string would silently cut the argument short in the C argv.
    if (path.find('\0') != std::string::npos) return Error{EINVAL, "run: a NUL inside the path"};
    for (const std::string& argument : arguments) {
      if (argument.find('\0') != std::string::npos) return Error{EINVAL, "run " + path + ": a NUL inside an argument"};
    }

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    SpawnAttributes attributes;
    SpawnFileActions actions;
    if (!attributes.valid() || !actions.valid()) return Error{ENOMEM, "run " + path + ": spawn attributes"};

    pid_t child = 0;
    // posix_spawn, not posix_spawnp: the path is executed as given, never searched for. glibc
    // reports a failed exec (missing file, no execute permission) as its result.
    if (const int failed = ::posix_spawn(&child, path.c_str(), actions.get(), attributes.get(), argv.data(), environ);
        failed != 0) {
      return systemError("posix_spawn " + path, failed);
    }

    int status = 0;
    for (;;) {
      const pid_t waited = ::waitpid(child, &status, 0);
      if (waited == child) break;
      if (waited == -1 && errno == EINTR) continue;
      // The child cannot be waited for (SIGCHLD ignored, say); its status is lost.
      return systemError("waitpid " + path);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return Error{ECHILD, "run " + path + ": ended neither by exit nor by a signal"};
  }
};

}  // namespace

std::unique_ptr<ToolRunner> makeToolRunner() { return std::make_unique<PosixToolRunner>(); }

}  // namespace pelio::platform
