// The system calls behind the signal and priority requests.
#pragma once

#include <cstdint>
#include <memory>

namespace pelio::platform {

class SystemCalls {
 public:
  virtual ~SystemCalls();
  // Sends signal, given in the client's (macOS) numbering, to pid. 0, or the errno value.
  virtual int kill(std::int32_t pid, std::int32_t signal) = 0;
  // Sets the nice value of every thread of pid. 0, or the errno value of the first failure.
  virtual int setpriority(std::int32_t pid, std::int32_t priority) = 0;
};

std::unique_ptr<SystemCalls> makeSystemCalls();

}  // namespace pelio::platform
