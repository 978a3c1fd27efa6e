// Making a process with a chosen pid, for tests that reuse a pid on purpose.
#pragma once

#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace pelio::testing {

// A process made with the pid `pid`, which must be free (clone3 with set_tid, which needs
// CAP_SYS_ADMIN): 0 in the child, its pid in the parent, -1 on failure.
inline pid_t forkWithPid(pid_t pid) {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uint64_t>(&pid);
  args.set_tid_size = 1;
  return static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof(args)));
}

}  // namespace pelio::testing
