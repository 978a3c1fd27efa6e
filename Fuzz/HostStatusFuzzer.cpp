// Fuzzes the readers of the client's own kernel files: /proc/loadavg, /proc/meminfo, /proc/uptime
// and /proc/stat, as the live view's header reads them. The first byte picks what is exercised.
//
// Modes 0-3 hand the rest of the input to one parser as raw text, on a status that already holds
// figures, and check what every reading must keep: loads and the uptime are finite, at least 0 and
// below 2^53 (the view prints and converts them), used memory and swap never exceed their totals,
// no more tasks run than exist, a processor's busy time never exceeds its total, and a text that
// does not read leaves the figures as they were. Modes 4-7 print fuzzed figures the way the kernel
// does and require them back exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "PelioPlatform/client/HostStatus.h"

namespace {

using pelio::fuzz::check;
namespace platform = pelio::platform;

constexpr double kFigureBound = 9007199254740992.0;  // 2^53

bool isFigure(const std::optional<double>& value) {
  return !value || (std::isfinite(*value) && *value >= 0 && *value < kFigureBound);
}

// A status as an earlier reading left it, so that a text that does not read shows by changing it.
platform::HostStatus earlierStatus() {
  platform::HostStatus status;
  status.load1 = 1.5;
  status.load5 = 2.5;
  status.load15 = 3.5;
  status.tasks = 400;
  status.runnableTasks = 3;
  status.memoryTotal = 8u << 20;
  status.memoryUsed = 4u << 20;
  status.swapTotal = 2u << 20;
  status.swapUsed = 1u << 20;
  status.uptimeSeconds = 100.25;
  return status;
}

void checkInvariants(const platform::HostStatus& status) {
  check(isFigure(status.load1) && isFigure(status.load5) && isFigure(status.load15), "loads are finite figures");
  check(status.load1.has_value() == status.load15.has_value(), "the three loads are read together");
  check(isFigure(status.uptimeSeconds), "the uptime is a finite figure");
  check(status.memoryUsed <= status.memoryTotal, "no more memory used than there is");
  check(status.swapUsed <= status.swapTotal, "no more swap used than there is");
  if (status.allCpus) {
    check(status.allCpus->number == -1, "the sum of all processors has no number");
    check(status.allCpus->busy <= status.allCpus->total, "busy within the total, all processors");
  }
  for (const platform::CpuTimes& cpu : status.eachCpu) {
    check(cpu.number >= 0, "each processor has a number");
    check(cpu.busy <= cpu.total, "busy within the total");
  }
}

void rawText(std::uint8_t mode, std::string_view text) {
  platform::HostStatus status = earlierStatus();
  const platform::HostStatus before = status;
  switch (mode) {
    case 0:
      platform::parseLoadAverage(text, status);
      check(status.tasks && status.runnableTasks && *status.runnableTasks <= *status.tasks,
            "no more tasks runnable than exist");
      check(status.memoryTotal == before.memoryTotal && status.uptimeSeconds == before.uptimeSeconds,
            "the load file sets only the loads and tasks");
      break;
    case 1:
      platform::parseMemoryInfo(text, status);
      check(status.load1 == before.load1 && status.uptimeSeconds == before.uptimeSeconds,
            "the memory file sets only memory and swap");
      if (text.find("MemAvailable") == std::string_view::npos) {
        check(status.memoryTotal == before.memoryTotal && status.memoryUsed == before.memoryUsed,
              "memory without MemAvailable is left as it was");
      }
      break;
    case 2:
      platform::parseUptime(text, status);
      check(status.load1 == before.load1 && status.memoryTotal == before.memoryTotal,
            "the uptime file sets only the uptime");
      break;
    case 3:
      platform::parseProcessorTimes(text, status);
      check(status.load1 == before.load1 && status.tasks == before.tasks, "the stat file sets only processors");
      if (text.find("cpu") == std::string_view::npos) {
        check(!status.allCpus && status.eachCpu.empty(), "no cpu line, no processor times");
      }
      break;
  }
  checkInvariants(status);
}

// A double as the shortest text that reads back as it.
std::string printed(double value) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  check(error == std::errc(), "a double prints");
  return std::string(buffer, end);
}

double figure(FuzzedDataProvider& input) {
  // Integers and hundredths as the kernel prints loads, and any double below the bound.
  if (input.ConsumeBool()) return static_cast<double>(input.ConsumeIntegralInRange<std::uint32_t>(0, 100000000)) / 100;
  return input.ConsumeFloatingPointInRange<double>(0, kFigureBound / 2);
}

void generatedLoad(FuzzedDataProvider& input) {
  const double one = figure(input), five = figure(input), fifteen = figure(input);
  const auto tasks = input.ConsumeIntegral<std::uint32_t>();
  const auto runnable = input.ConsumeIntegralInRange<std::uint32_t>(0, tasks);
  const std::string text = printed(one) + " " + printed(five) + " " + printed(fifteen) + " " +
                           std::to_string(runnable) + "/" + std::to_string(tasks) + " 12345\n";
  platform::HostStatus status;
  platform::parseLoadAverage(text, status);
  check(status.load1 == one && status.load5 == five && status.load15 == fifteen, "the loads read back");
  check(status.tasks == tasks && status.runnableTasks == runnable, "the task counts read back");
}

void generatedMemory(FuzzedDataProvider& input) {
  // Kibibytes that fit 64 bits as bytes.
  const auto total = input.ConsumeIntegralInRange<std::uint64_t>(0, UINT64_MAX >> 10);
  const auto available = input.ConsumeIntegralInRange<std::uint64_t>(0, UINT64_MAX >> 10);
  const auto swapTotal = input.ConsumeIntegralInRange<std::uint64_t>(0, UINT64_MAX >> 10);
  const auto swapFree = input.ConsumeIntegralInRange<std::uint64_t>(0, UINT64_MAX >> 10);
  const std::string text = "MemTotal:       " + std::to_string(total) + " kB\nMemFree:          123456 kB\n" +
                           "MemAvailable:   " + std::to_string(available) + " kB\nBuffers:           97700 kB\n" +
                           "Cached:          4529012 kB\nSwapCached:            0 kB\nSwapTotal:      " +
                           std::to_string(swapTotal) + " kB\nSwapFree:       " + std::to_string(swapFree) +
                           " kB\nHugePages_Total:       0\nHugepagesize:       2048 kB\n";
  platform::HostStatus status;
  platform::parseMemoryInfo(text, status);
  check(status.memoryTotal == total << 10, "MemTotal in bytes");
  check(status.memoryUsed == (available < total ? (total - available) << 10 : 0), "used is total less available");
  check(status.swapTotal == swapTotal << 10, "SwapTotal in bytes");
  check(status.swapUsed == (swapFree < swapTotal ? (swapTotal - swapFree) << 10 : 0), "swap used is total less free");
}

void generatedUptime(FuzzedDataProvider& input) {
  const double up = figure(input);
  const double idle = figure(input);
  platform::HostStatus status;
  platform::parseUptime(printed(up) + " " + printed(idle) + "\n", status);
  check(status.uptimeSeconds == up, "the uptime reads back");
}

void generatedProcessors(FuzzedDataProvider& input) {
  // Counts small enough that their sum does not saturate.
  const auto count = input.ConsumeIntegralInRange<int>(0, 8);
  std::uint64_t fields[9][8] = {};
  std::string text;
  for (int cpu = -1; cpu < count; ++cpu) {
    auto& row = fields[cpu + 1];
    text += cpu < 0 ? "cpu " : "cpu" + std::to_string(cpu);
    for (std::uint64_t& field : row) {
      field = input.ConsumeIntegral<std::uint32_t>();
      text += " " + std::to_string(field);
    }
    text += " 0 0\n";
  }
  const auto running = input.ConsumeIntegral<std::uint32_t>();
  text += "intr 123 0 0\nctxt 999\nprocs_running " + std::to_string(running) + "\nprocs_blocked 0\n";
  platform::HostStatus status;
  platform::parseProcessorTimes(text, status);
  check(status.allCpus.has_value() && status.eachCpu.size() == static_cast<std::size_t>(count),
        "every processor line reads");
  check(status.runnableTasks == running, "procs_running");
  for (int cpu = -1; cpu < count; ++cpu) {
    const auto& row = fields[cpu + 1];
    std::uint64_t total = 0;
    for (std::uint64_t field : row) total += field;
    const platform::CpuTimes& read = cpu < 0 ? *status.allCpus : status.eachCpu[static_cast<std::size_t>(cpu)];
    check(read.number == cpu && read.total == total && read.busy == total - row[3] - row[4],
          "a processor's total and busy time");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0] % 8;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  FuzzedDataProvider input(data + 1, size - 1);
  switch (mode) {
    case 0:
    case 1:
    case 2:
    case 3:
      rawText(mode, rest);
      break;
    case 4:
      generatedLoad(input);
      break;
    case 5:
      generatedMemory(input);
      break;
    case 6:
      generatedUptime(input);
      break;
    case 7:
      generatedProcessors(input);
      break;
  }
  return 0;
}
