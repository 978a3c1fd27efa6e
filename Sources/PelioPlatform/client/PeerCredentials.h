// Who holds the other end of a Unix socket, as the kernel recorded it.
#pragma once

#include <cstdint>

namespace pelio::platform {

struct PeerCredentials {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  friend bool operator==(const PeerCredentials&, const PeerCredentials&) = default;
};

}  // namespace pelio::platform
