// The live view's process table: fixed column widths, compact units, and the columns that fit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "PelioShared/ProcessRow.h"

namespace pelio {

enum class TopColumn : std::uint8_t {
  pid, user, state, cpu, memory, threads, read, write, power, wakeups, time, name,
};

// The columns for a terminal width columns wide, in screen order, NAME always last. Columns drop
// from the middle (I/O, threads, wake-ups first; PID, %CPU and NAME last) until NAME has room for
// a short name; power is left out when the platform never reports it.
std::vector<TopColumn> topColumnsFor(std::size_t width, bool showPower);

// The column header line and one row's line for those columns, each at most width columns.
// namePrefix goes before the name (the tree's branches).
std::string topColumnHeader(const std::vector<TopColumn>& columns, std::size_t width);
std::string topRowLine(const ProcessRow& row, const std::vector<TopColumn>& columns, std::size_t width,
                       std::string_view namePrefix = {});

// Bytes in at most five columns: "0B", "999B", "1.0K", "15K", "1.5M", "120G". Negative or
// non-finite values are "-".
std::string compactBytes(double bytes);
// CPU time as "M:SS.hh" under 100 minutes, "HhMM:SS" from there on; "-" when not finite.
std::string compactCpuTime(double seconds);

}  // namespace pelio
