// What the live view reads itself for the processes on its screen: the command line, the resident
// memory, the nice value and priority, and start times in local time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelio::platform {

struct ProcessFigures {
  std::optional<std::uint64_t> residentBytes;
  std::optional<int> nice;
  std::optional<int> priority;  // the kernel's: 20 + nice for normal processes, below 0 for real-time
  friend bool operator==(const ProcessFigures&, const ProcessFigures&) = default;
};

// The process's arguments with spaces between them, as /proc/PID/cmdline gives them (at most 8 KiB
// of it): empty for a kernel thread, none when the process has ended or cannot be read.
std::optional<std::string> readCommandLine(std::int32_t pid);

// Its resident memory, nice value and priority from /proc/PID/stat; none when it cannot be read.
std::optional<ProcessFigures> readProcessFigures(std::int32_t pid);

// The time as this machine's local time, "2027-01-03 01:02:03 CET"; "-" when it cannot be shown.
std::string localTimeText(double secondsSince1970);

// The parsers behind them, over the bytes of /proc/PID/cmdline and the text of /proc/PID/stat.
std::string parseCommandLine(std::string_view bytes);
std::optional<ProcessFigures> parseProcessFigures(std::string_view statText, std::uint64_t pageSize);

}  // namespace pelio::platform
