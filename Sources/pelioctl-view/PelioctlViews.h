// The commands of pelioctl that read snapshot documents: show, snapshot --pretty and top.
#pragma once

#include "pelioctl/Pelioctl.h"
#include "pelioctl/PelioctlCommands.h"

namespace pelio {

// Runs one of the commands isViewCommand names (connecting to the helper when it needs it) and
// gives pelioctl's exit status. A runner for runPelioctl.
int runPelioctlView(const PelioctlInvocation& invocation, PelioctlStreams& streams);

}  // namespace pelio
