// A child of this process that spins on one processor without a system call (so the scheduler
// charges it only at its ticks and switches) until it is killed; killed and reaped when this goes.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace pelio::testing {

class BusyChild {
 public:
  BusyChild() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      volatile std::uint64_t spins = 0;
      for (;;) {
        spins = spins + 1;
      }
    }
  }
  ~BusyChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  BusyChild(const BusyChild&) = delete;
  BusyChild& operator=(const BusyChild&) = delete;

  // The child's pid; -1 when it could not be started.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace pelio::testing
