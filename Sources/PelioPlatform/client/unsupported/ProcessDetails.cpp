// Process details, on a platform that gives none.
#include "PelioPlatform/client/ProcessDetails.h"

namespace pelio::platform {

std::optional<std::string> readCommandLine(std::int32_t) { return std::nullopt; }

std::optional<ProcessFigures> readProcessFigures(std::int32_t) { return std::nullopt; }

std::string localTimeText(double) { return "-"; }

}  // namespace pelio::platform
