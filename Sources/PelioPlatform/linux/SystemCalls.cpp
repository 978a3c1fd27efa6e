// Signals and nice values on Linux: processes held by pidfd, client signal numbers translated,
// priorities set thread by thread.
#include "PelioPlatform/SystemCalls.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "PeerIdentity.h"
#include "ProcessFacts.h"
#include "UserNames.h"

namespace pelio::platform {
namespace {

// The client numbers signals as macOS does. Index: the client's number; value: the local signal, or 0
// where Linux has no counterpart (7 SIGEMT, 29 SIGINFO). Sending some other signal in place of one
// that does not exist would be worse than refusing.
constexpr std::array<int, 32> kLocalSignal = {
    0,        // 0: no signal; never passed on
    SIGHUP,   // 1
    SIGINT,   // 2
    SIGQUIT,  // 3
    SIGILL,   // 4
    SIGTRAP,  // 5
    SIGABRT,  // 6
    0,        // 7: SIGEMT
    SIGFPE,   // 8
    SIGKILL,  // 9
    SIGBUS,   // 10
    SIGSEGV,  // 11
    SIGSYS,   // 12
    SIGPIPE,  // 13
    SIGALRM,  // 14
    SIGTERM,  // 15
    SIGURG,   // 16
    SIGSTOP,  // 17
    SIGTSTP,  // 18
    SIGCONT,  // 19
    SIGCHLD,  // 20
    SIGTTIN,  // 21
    SIGTTOU,  // 22
    SIGIO,    // 23
    SIGXCPU,  // 24
    SIGXFSZ,  // 25
    SIGVTALRM,  // 26
    SIGPROF,  // 27
    SIGWINCH,  // 28
    0,        // 29: SIGINFO
    SIGUSR1,  // 30
    SIGUSR2,  // 31
};

// Re-listing the threads ends when a pass finds no thread it has not yet set. A thread created by
// one already set inherits the new value, so only a process that keeps creating threads from
// threads not yet reached could need many passes; past this bound the walk stops.
constexpr int kMaxTaskPasses = 32;

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

// setpriority for one thread id: 0 or errno.
int setThreadPriority(std::int32_t tid, std::int32_t priority) {
  // On Linux PRIO_PROCESS with an id names a single thread, not the thread group.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), priority) == 0) return 0;
  return errno;
}

class LinuxSystemCalls final : public SystemCalls {
 public:
  std::int32_t processId() override { return static_cast<std::int32_t>(::getpid()); }

  Result<ProcessHandle> openProcess(std::int32_t pid) override {
    if (pid <= 0) return Error{ESRCH, "no process " + std::to_string(pid)};
    // A pidfd is close-on-exec from the start.
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
    if (fd < 0) return systemError("pidfd_open(pid " + std::to_string(pid) + ")");
    return ProcessHandle{pid, UniqueFd(static_cast<int>(fd))};
  }

  Result<ProcessFacts> describe(const ProcessHandle& process) override {
    return readProcessFacts(process.pidfd.get(), process.pid);
  }

  Status sendSignal(const ProcessHandle& process, std::int32_t signal) override {
    const std::string what = "signal " + std::to_string(signal) + " to pid " + std::to_string(process.pid);
    const bool known = signal > 0 && signal < static_cast<std::int32_t>(kLocalSignal.size());
    const int local = known ? kLocalSignal[static_cast<std::size_t>(signal)] : 0;
    if (local == 0) return Error{EINVAL, what + ": no such signal here"};
    // Through the pidfd: a process that ended gives ESRCH, never a stranger that took its pid.
    if (::syscall(SYS_pidfd_send_signal, process.pidfd.get(), local, nullptr, 0u) == 0) return success();
    return systemError("pidfd_send_signal(" + what + ")");
  }

  Status setpriority(const ProcessHandle& process, std::int32_t priority) override {
    const std::string what = "setpriority(pid " + std::to_string(process.pid) + ", " + std::to_string(priority) + ")";
    // There is no setpriority through a pidfd: confirm the pid still names the process held, so a
    // reused pid is refused, and set by pid right after.
    if (auto alive = confirmPid(process.pidfd.get(), process.pid); !alive) {
      return Error{alive.error().code != 0 ? alive.error().code : ESRCH, what + ": " + alive.error().message};
    }
    if (const int failure = setpriorityOfPid(process.pid, priority); failure != 0) return systemError(what, failure);
    return success();
  }

  std::string userName(std::uint32_t uid) override { return lookUpUserName(uid).value_or(std::to_string(uid)); }

 private:
  static int setpriorityOfPid(std::int32_t pid, std::int32_t priority) {
    // The thread whose id is the PID first: its result is the call's own, so a PID with no
    // process behind it gives ESRCH here.
    if (int failure = setThreadPriority(pid, priority); failure != 0) return failure;

    const std::string taskPath = "/proc/" + std::to_string(pid) + "/task";
    std::set<std::int32_t> done{pid};
    for (int pass = 0; pass < kMaxTaskPasses; ++pass) {
      // glibc opens directories with O_CLOEXEC.
      Directory directory(::opendir(taskPath.c_str()));
      if (!directory) {
        // The process ended after its first thread was set: nothing is left to change.
        if (errno == ENOENT || errno == ESRCH) return 0;
        return errno;
      }
      bool foundNew = false;
      for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) {
          // The task list vanishes under readdir when the process exits during the walk.
          if (errno != 0 && errno != ENOENT && errno != ESRCH) return errno;
          break;
        }
        std::int32_t tid = 0;
        const char* name = entry->d_name;
        const char* end = name + std::strlen(name);
        auto [last, error] = std::from_chars(name, end, tid);
        if (error != std::errc() || last != end || tid <= 0) continue;  // "." and ".."
        if (!done.insert(tid).second) continue;
        foundNew = true;
        const int failure = setThreadPriority(tid, priority);
        // A thread that ended since the listing is no failure.
        if (failure != 0 && failure != ESRCH) return failure;
      }
      if (!foundNew) return 0;
    }
    return 0;
  }
};

}  // namespace

std::unique_ptr<SystemCalls> makeSystemCalls() { return std::make_unique<LinuxSystemCalls>(); }

}  // namespace pelio::platform
