// The tools the helper runs on Linux.
#include "PelioPlatform/ToolTable.h"

namespace pelio::platform {

ToolTable makeToolTable() { return linuxToolTable(); }

}  // namespace pelio::platform
