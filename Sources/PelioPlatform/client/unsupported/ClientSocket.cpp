// The client's socket to the helper, on a platform that has none.
#include "PelioPlatform/client/ClientSocket.h"

#include "Unsupported.h"

namespace pelio::platform {

Result<std::unique_ptr<ClientSocket>> connectClientSocket(std::string_view path) {
  return unsupported("connect to " + std::string(path));
}

}  // namespace pelio::platform
