// Control groups, on a platform that has none.
#include "PelioPlatform/client/ProcessCgroup.h"

#include "Unsupported.h"

namespace pelio::platform {

Result<std::string> readProcessCgroup(std::int32_t pid) {
  return unsupported("cgroup of pid " + std::to_string(pid));
}

}  // namespace pelio::platform
