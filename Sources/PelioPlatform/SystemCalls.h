// The system calls behind the signal and priority requests.
#pragma once

#include <cstdint>
#include <memory>

namespace pelio::platform {

class SystemCalls {
 public:
  virtual ~SystemCalls();
  // Sends signal, given in the client's (macOS) numbering, to pid after translating it to the local
  // signal. 0, or the errno value; EINVAL, with nothing sent, for a number that names no signal here.
  virtual int kill(std::int32_t pid, std::int32_t signal) = 0;
  // Sets the nice value of every thread of pid. 0, or the errno value of the first failure; a thread
  // that ends meanwhile is no failure, a pid with no process gives ESRCH. Safe from any thread.
  virtual int setpriority(std::int32_t pid, std::int32_t priority) = 0;
};

// The calls of this platform; stateless, so one instance serves every thread.
std::unique_ptr<SystemCalls> makeSystemCalls();

}  // namespace pelio::platform
