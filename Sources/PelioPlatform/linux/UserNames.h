// User names from the password database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelio::platform {

// The name of uid through getpwuid_r (never the non-reentrant getpwuid); none when it has no
// entry, an empty name, or the lookup fails.
std::optional<std::string> lookUpUserName(std::uint32_t uid);

}  // namespace pelio::platform
