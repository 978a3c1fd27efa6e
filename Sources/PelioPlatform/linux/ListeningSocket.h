// The endpoint's listening socket: one handed over and checked, or one bound safely at a path.
#pragma once

#include <string>

#include "PelioPlatform/client/UniqueFd.h"
#include "PelioShared/Result.h"

namespace pelio::platform::endpoint {

// Succeeds for a listening Unix stream socket only.
Status checkListeningSocket(int fd);

// A Unix stream socket listening at the path. Its directory is created 0755 when missing, and
// refused when it is a symlink, owned by another user or writable by group or others; a stale
// socket there is replaced, a live one (something answers) is an error. The socket file gets mode
// 0666: admission is by signature, not by file mode.
Result<UniqueFd> bindSocket(const std::string& path);

}  // namespace pelio::platform::endpoint
