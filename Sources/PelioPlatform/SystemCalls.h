// The system calls behind the signal and priority requests and the decisions on them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PelioPlatform/client/UniqueFd.h"
#include "PelioShared/Result.h"

namespace pelio::platform {

// A process held by a descriptor of its own (a pidfd), so that the process decided on is the process
// acted on even if its pid is reused meanwhile. The descriptor is -1 in fakes.
struct ProcessHandle {
  std::int32_t pid = 0;
  UniqueFd pidfd;
};

// What the decision on a request needs to know about a process.
struct ProcessFacts {
  // The Uid: line of its status: real, effective and saved uid.
  std::uint32_t realUid = 0;
  std::uint32_t effectiveUid = 0;
  std::uint32_t savedUid = 0;
  // Its command name (up to 15 bytes, as the kernel keeps it; any bytes).
  std::string name;
  // Its start time in clock ticks since boot.
  std::uint64_t startTime = 0;
  // The real gid of its Gid: line and the supplementary groups of its Groups: line.
  std::uint32_t realGid = 0;
  std::vector<std::uint32_t> groups;
  // The highest (least favourable) nice value among its threads.
  std::int32_t highestNice = 0;
};

class SystemCalls {
 public:
  virtual ~SystemCalls();
  // This process's own pid.
  virtual std::int32_t processId() = 0;
  // Holds the process pid. Fails with the errno value (ESRCH for no such process).
  virtual Result<ProcessHandle> openProcess(std::int32_t pid) = 0;
  // The facts of the held process, read while the handle shows it alive. Fails with ESRCH once the
  // handle no longer names a live process with its pid, and with the errno of a failed read.
  virtual Result<ProcessFacts> describe(const ProcessHandle& process) = 0;
  // Sends signal, given in the client's (macOS) numbering, to the held process after translating it
  // to the local signal. Fails with the errno value (ESRCH once it has ended); with EINVAL, nothing
  // sent, for a number that names no signal here.
  virtual Status sendSignal(const ProcessHandle& process, std::int32_t signal) = 0;
  // Sets the nice value of every thread of the held process, once the handle shows it still alive.
  // Fails with the errno value of the first failure; a thread that ends meanwhile is no failure, a
  // process that has ended gives ESRCH. Safe from any thread.
  virtual Status setpriority(const ProcessHandle& process, std::int32_t priority) = 0;
  // The user name of uid, or the uid in decimal when it has no entry.
  virtual std::string userName(std::uint32_t uid) = 0;
};

// The calls of this platform; stateless, so one instance serves every thread.
std::unique_ptr<SystemCalls> makeSystemCalls();

}  // namespace pelio::platform
