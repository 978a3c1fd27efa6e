// The live view's terminal, drawn with curses.
#pragma once

#include <memory>

#include "pelioctl-view/TopView.h"
#include "PelioShared/Result.h"

namespace pelio {

// Takes over the terminal on standard input and output: full screen, keys unbuffered and unechoed
// (Ctrl-C arrives as a key), cursor hidden. Destroying it restores the terminal as it was. Fails
// when TERM names no known terminal. Only one may exist at a time.
Result<std::unique_ptr<TopTerminal>> openCursesTerminal();

}  // namespace pelio
