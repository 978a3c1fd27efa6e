// Listening TCP sockets for a client that serves over the network: handed over or bound itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PelioPlatform/client/UniqueFd.h"
#include "PelioShared/Result.h"

namespace pelio::platform {

// The sockets the service manager passed (LISTEN_PID naming this process, LISTEN_FDS from
// descriptor 3), made close-on-exec and non-blocking; the variables are removed so that children
// do not take them for theirs. Empty when none were passed; an error when one passed is not a
// listening stream socket.
Result<std::vector<UniqueFd>> takeActivatedSockets();

// A close-on-exec, non-blocking TCP socket listening on the numeric address (IPv4, or IPv6
// without brackets; an IPv6 socket takes IPv6 only) and port. An error names the address.
Result<UniqueFd> listenTcp(const std::string& address, std::uint16_t port);

// Raises the soft limit on open descriptors to the hard limit, so that many connections at once
// do not run the process out of them; the limit in force afterwards.
std::uint64_t raiseDescriptorLimit();

}  // namespace pelio::platform
