// The endpoint's listener: accepts connections, keeps them waiting until their user has a slot and
// starts each on a thread of its own, one kept from an earlier connection where one waits.
#pragma once

#include <memory>

#include "EndpointCore.h"
#include "PelioPlatform/Endpoint.h"
#include "PelioPlatform/client/UniqueFd.h"

namespace pelio::platform::endpoint {

// Serves the listening socket, already checked and configured, with the core's options.
std::unique_ptr<Listener> makeUnixListener(std::shared_ptr<EndpointCore> core, UniqueFd listening);

}  // namespace pelio::platform::endpoint
