// The own executable, on a platform with no way to name the running file.
#include "PelioPlatform/client/OwnExecutable.h"

#include <cerrno>

namespace pelio::platform {

Result<ExecutableTail> readOwnExecutableTail(std::uint64_t maxBytes) {
  (void)maxBytes;
  return Error{ENOSYS, "this platform cannot read a program's own file"};
}

}  // namespace pelio::platform
