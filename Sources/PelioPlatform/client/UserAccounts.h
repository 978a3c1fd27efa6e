// The machine's user accounts, as a client names them on its command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelio::platform {

// The user ID of the account named name; none when this machine has no such account (or the
// account database cannot be read).
std::optional<std::uint32_t> userIdNamed(const std::string& name);

}  // namespace pelio::platform
