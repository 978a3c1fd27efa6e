// The helper's listener, on a platform that has none: the helper cannot start.
#include "PelioPlatform/Endpoint.h"

#include "PelioPlatform/client/unsupported/Unsupported.h"

namespace pelio::platform {

Result<std::unique_ptr<Listener>> makeListener(const EndpointOptions& options) {
  return unsupported("listen on " + (options.socketPath.empty() ? std::string("a handed socket") : options.socketPath));
}

std::unique_ptr<Listener> makeListener(std::string_view) { return nullptr; }

void notifyServiceReady() {}

}  // namespace pelio::platform
