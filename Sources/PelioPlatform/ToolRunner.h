// Runs a system tool by absolute path, without a shell, and waits for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelio::platform {

class ToolRunner {
 public:
  virtual ~ToolRunner();
  // The tool's exit status (or the number of the signal that ended it); -1 when it did not start.
  virtual std::int32_t run(const std::string& path, const std::vector<std::string>& arguments) = 0;
};

std::unique_ptr<ToolRunner> makeToolRunner();

}  // namespace pelio::platform
