// The live view's process table: fixed column widths, compact units, and the columns that fit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PelioShared/ProcessRow.h"

namespace pelio {

enum class TopColumn : std::uint8_t {
  pid, user, priority, nice, state, cpu, memory, resident, memoryShare, threads, read, write, power, wakeups, time,
  unit, name,
};

// What the view reads itself for a row on screen (none where it could not); the NAME column shows
// the command line in place of the name when commandLine is set and not empty.
struct TopRowExtras {
  std::optional<int> priority;
  std::optional<int> nice;
  std::optional<std::uint64_t> residentBytes;
  std::optional<double> memoryShare;  // resident memory as a percentage of the machine's
  std::string unit;                   // the systemd unit or container; empty for none
  std::optional<std::string> commandLine;
};

// The columns for a terminal width columns wide, in screen order, NAME always last. Columns drop
// from the middle (I/O, threads, wake-ups first; PID, %CPU and NAME last) until NAME has room for
// a short name; power is left out when the platform never reports it. MEM is the private memory
// the snapshot carries, RES the resident memory and MEM% its share of the machine's.
std::vector<TopColumn> topColumnsFor(std::size_t width, bool showPower);

// The column header line and one row's line for those columns, each at most width columns.
// namePrefix goes before the name (the tree's branches).
// nameHeader is "NAME" or "COMMAND".
std::string topColumnHeader(const std::vector<TopColumn>& columns, std::size_t width,
                            std::string_view nameHeader = "NAME");
std::string topRowLine(const ProcessRow& row, const std::vector<TopColumn>& columns, std::size_t width,
                       std::string_view namePrefix = {}, const TopRowExtras& extras = {});

// Bytes in at most five columns: "0B", "999B", "1.0K", "15K", "1.5M", "120G". Negative or
// non-finite values are "-".
std::string compactBytes(double bytes);
// CPU time as "M:SS.hh" under 100 minutes, "HhMM:SS" from there on; "-" when not finite, negative
// or longer than any process can have run (9e16 seconds and more).
std::string compactCpuTime(double seconds);

}  // namespace pelio
