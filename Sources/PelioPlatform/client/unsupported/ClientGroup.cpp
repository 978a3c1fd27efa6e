// The client group check, on a platform without a group database to ask.
#include "PelioPlatform/client/ClientGroup.h"

namespace pelio::platform {

std::optional<std::string> clientGroupProblem(std::string_view group) {
  (void)group;
  return std::nullopt;
}

}  // namespace pelio::platform
