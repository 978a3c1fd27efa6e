// A process's control-group membership as the kernel lists it, for a client that labels processes.
#pragma once

#include <cstdint>
#include <string>

#include "PelioShared/Result.h"

namespace pelio::platform {

// The text of the process's cgroup file (world-readable), at most 64 KiB of it. An error with
// errno (ENOENT or ESRCH for a process that has ended) when it cannot be read.
Result<std::string> readProcessCgroup(std::int32_t pid);

}  // namespace pelio::platform
