// Whether this process runs with the client group the helper admits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelio::platform {

// Why the helper would refuse this process for its group, in words: the group does not exist here,
// or this process's effective group is another (the program is not installed set-group-ID to it).
// None when the effective group is the client group.
std::optional<std::string> clientGroupProblem(std::string_view group);

}  // namespace pelio::platform
