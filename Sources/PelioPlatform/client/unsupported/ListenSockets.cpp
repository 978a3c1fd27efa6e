// Listening TCP sockets, on a platform that has none.
#include "PelioPlatform/client/ListenSockets.h"

#include "Unsupported.h"

namespace pelio::platform {

Result<std::vector<UniqueFd>> takeActivatedSockets() { return std::vector<UniqueFd>{}; }

Result<UniqueFd> listenTcp(const std::string& address, std::uint16_t port) {
  return unsupported("listen on " + address + ":" + std::to_string(port));
}

std::uint64_t raiseDescriptorLimit() { return 0; }

}  // namespace pelio::platform
