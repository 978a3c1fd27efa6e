// Runs a system tool by absolute path, without a shell, and waits for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PelioShared/Result.h"

namespace pelio::platform {

class ToolRunner {
 public:
  virtual ~ToolRunner();
  // Starts the executable at the absolute path with argv = path then arguments, inheriting the
  // environment, working directory and standard streams but no other descriptor, and blocks until
  // it ends. The tool's exit status (or the number of the signal that ended it). Fails, naming why,
  // when it did not start (missing, not executable, a relative path, or a NUL inside a string) or
  // its status was lost. Safe from any thread.
  virtual Result<std::int32_t> run(const std::string& path, const std::vector<std::string>& arguments) = 0;
};

// The runner of this platform; stateless, so one instance serves every thread.
std::unique_ptr<ToolRunner> makeToolRunner();

}  // namespace pelio::platform
