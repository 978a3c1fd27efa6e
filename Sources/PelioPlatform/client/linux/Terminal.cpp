// Terminal checks on Linux.
#include "PelioPlatform/client/Terminal.h"

#include <unistd.h>

namespace pelio::platform {

bool standardStreamsAreTerminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

}  // namespace pelio::platform
