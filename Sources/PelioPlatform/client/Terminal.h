// Whether the process talks to a person at a terminal.
#pragma once

namespace pelio::platform {

// True when both standard input and standard output are terminals: keys can be read and a full
// screen drawn. False for a pipe, a file or /dev/null on either side.
bool standardStreamsAreTerminal();

}  // namespace pelio::platform
