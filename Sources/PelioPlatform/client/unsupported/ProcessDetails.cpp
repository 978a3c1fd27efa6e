// Process details, on a platform that gives none.
#include "PelioPlatform/client/ProcessDetails.h"

namespace pelio::platform {

std::optional<std::string> readCommandLine(std::int32_t) { return std::nullopt; }

std::optional<ProcessFigures> readProcessFigures(std::int32_t) { return std::nullopt; }

struct ProcessFiguresReader::Kept {};
ProcessFiguresReader::ProcessFiguresReader() = default;
ProcessFiguresReader::~ProcessFiguresReader() = default;
std::optional<ProcessFigures> ProcessFiguresReader::read(std::int32_t) { return std::nullopt; }
std::size_t ProcessFiguresReader::keptFiles() const { return 0; }

std::string localTimeText(double) { return "-"; }

}  // namespace pelio::platform
