// The terminal check, on a platform that cannot tell: never a terminal, so nothing draws a screen.
#include "PelioPlatform/client/Terminal.h"

namespace pelio::platform {

bool standardStreamsAreTerminal() { return false; }

}  // namespace pelio::platform
