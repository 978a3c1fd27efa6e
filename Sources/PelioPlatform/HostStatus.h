// The machine the client runs on, as the live view's header shows it: load, memory, swap, uptime,
// processors, and the nice value of a process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace pelio::platform {

struct HostStatus {
  // Missing when the system would not say.
  std::optional<double> load1, load5, load15;
  std::uint64_t memoryTotal = 0, memoryUsed = 0;  // bytes
  std::uint64_t swapTotal = 0, swapUsed = 0;
  std::optional<double> uptimeSeconds;
  int cpuCount = 1;
};

class HostMonitor {
 public:
  virtual ~HostMonitor() = default;
  virtual HostStatus read() = 0;
  // The nice value of process pid, or none when it cannot be read (the process is gone).
  virtual std::optional<int> niceOf(std::int32_t pid) = 0;
  // False when the platform has no energy figures, so every row's power is always 0.
  virtual bool reportsPower() const = 0;
};

std::unique_ptr<HostMonitor> makeHostMonitor();

// The parsers behind the Linux monitor, over the text of /proc/loadavg, /proc/meminfo and
// /proc/uptime; a field that does not read is left as it was.
void parseLoadAverage(std::string_view text, HostStatus& status);
void parseMemoryInfo(std::string_view text, HostStatus& status);
void parseUptime(std::string_view text, HostStatus& status);

}  // namespace pelio::platform
