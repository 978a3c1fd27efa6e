// The end of this process's own executable file, for what its signature block says of itself.
#pragma once

#include <cstdint>
#include <string>

#include "PelioShared/Result.h"

namespace pelio::platform {

struct ExecutableTail {
  std::uint64_t fileSize = 0;
  std::string bytes;  // the file's last bytes, at most the number asked for
};

// The last at most maxBytes bytes of the file this process runs, and its size.
Result<ExecutableTail> readOwnExecutableTail(std::uint64_t maxBytes);

}  // namespace pelio::platform
