// The machine the client runs on, as the live view's header shows it: load, memory, swap, uptime,
// processors and their time, tasks, and the nice value of a process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PelioPlatform/client/ProcessDetails.h"

namespace pelio::platform {

// Time a processor (or all of them) has spent since boot, in the kernel's clock ticks.
struct CpuTimes {
  int number = -1;  // the processor's number; -1 for all of them together
  std::uint64_t busy = 0;   // every state but idle and waiting for I/O
  std::uint64_t total = 0;  // every state
  friend bool operator==(const CpuTimes&, const CpuTimes&) = default;
};

struct HostStatus {
  // Missing when the system would not say.
  std::optional<double> load1, load5, load15;
  std::uint64_t memoryTotal = 0, memoryUsed = 0;  // bytes
  std::uint64_t swapTotal = 0, swapUsed = 0;
  std::optional<double> uptimeSeconds;
  int cpuCount = 1;
  // All processors together, then each online one in the kernel's order; missing or empty when
  // the system would not say.
  std::optional<CpuTimes> allCpus;
  std::vector<CpuTimes> eachCpu;
  // Every thread of every process and kernel thread, and those running or ready to run.
  std::optional<std::uint64_t> tasks;
  std::optional<std::uint64_t> runnableTasks;
};

class HostMonitor {
 public:
  virtual ~HostMonitor() = default;
  virtual HostStatus read() = 0;
  // The nice value of process pid, or none when it cannot be read (the process is gone).
  virtual std::optional<int> niceOf(std::int32_t pid) = 0;
  // False when the platform has no energy figures, so every row's power is always 0.
  virtual bool reportsPower() const = 0;
  // What the view reads itself for a process on screen: its command line (empty for a kernel
  // thread), its resident memory, nice value and priority, and the text of its cgroup file. None
  // when the process has ended or the platform cannot say.
  virtual std::optional<std::string> commandLineOf(std::int32_t) { return std::nullopt; }
  virtual std::optional<ProcessFigures> figuresOf(std::int32_t) { return std::nullopt; }
  virtual std::optional<std::string> cgroupOf(std::int32_t) { return std::nullopt; }
};

std::unique_ptr<HostMonitor> makeHostMonitor();

// The parsers behind the Linux monitor, over the text of /proc/loadavg, /proc/meminfo,
// /proc/uptime and /proc/stat; a field that does not read is left as it was. Loads and the uptime
// are finite, at least 0 and below 2^53; a text giving NaN, an infinity or more does not read.
void parseLoadAverage(std::string_view text, HostStatus& status);
void parseProcessorTimes(std::string_view text, HostStatus& status);
void parseMemoryInfo(std::string_view text, HostStatus& status);
void parseUptime(std::string_view text, HostStatus& status);

}  // namespace pelio::platform
