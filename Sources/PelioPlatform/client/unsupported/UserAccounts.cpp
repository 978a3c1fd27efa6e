// User accounts, on a platform that has none to look up.
#include "PelioPlatform/client/UserAccounts.h"

namespace pelio::platform {

std::optional<std::uint32_t> userIdNamed(const std::string&) { return std::nullopt; }

}  // namespace pelio::platform
