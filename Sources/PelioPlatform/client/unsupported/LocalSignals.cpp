// Signal numbers and the nice range, on a platform that has neither.
#include "PelioPlatform/client/LocalSignals.h"

namespace pelio::platform {

std::optional<int> localSignalNumber(std::string_view) { return std::nullopt; }

int highestNiceValue() { return 0; }

}  // namespace pelio::platform
