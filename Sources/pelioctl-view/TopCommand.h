// pelioctl top: the live view on a terminal, or one table when there is none.
#pragma once

#include <iosfwd>

#include "PelioClient/HelperClient.h"
#include "pelioctl/PelioctlCommands.h"

namespace pelio {

// On a terminal (standard input and output both), the live view until q or Ctrl-C; otherwise, or
// when the terminal type is unknown, one table to out from two snapshots a second apart. The
// invocation gives the refresh interval (-d), the sort (--sort) and the user (--user). Gives
// pelioctl's exit status: 0, 3 when the helper goes away or stops answering (the message goes to
// err once the terminal is restored), 1 for a snapshot that is missing or does not read.
int runTopCommand(HelperClient& client, const PelioctlInvocation& invocation, std::ostream& out, std::ostream& err);

}  // namespace pelio
