// Lays out the live view's rows in columns that keep their width from one refresh to the next.
#include "pelioctl-view/TopTable.h"

#include <array>
#include <cmath>
#include <cstdio>

#include "pelioctl-view/TableFormatter.h"
#include "pelioctl-view/TopView.h"

namespace pelio {
namespace {

struct ColumnInfo {
  TopColumn id;
  std::string_view header;
  std::size_t width;
  bool right;
  // Higher stays longer when the terminal is narrow.
  int keep;
};

// In screen order. NAME takes what is left.
constexpr std::array<ColumnInfo, 16> kColumns = {{
    {TopColumn::pid, "PID", 7, true, 100},
    {TopColumn::user, "USER", 9, false, 60},
    {TopColumn::priority, "PRI", 3, true, 24},
    {TopColumn::nice, "NI", 3, true, 45},
    {TopColumn::state, "S", 1, false, 40},
    {TopColumn::cpu, "%CPU", 5, true, 90},
    {TopColumn::memory, "MEM", 5, true, 80},
    {TopColumn::resident, "RES", 5, true, 85},
    {TopColumn::memoryShare, "MEM%", 4, true, 50},
    {TopColumn::threads, "THR", 4, true, 20},
    {TopColumn::read, "READ/s", 6, true, 15},
    {TopColumn::write, "WRITE/s", 7, true, 14},
    {TopColumn::power, "W", 5, true, 26},
    {TopColumn::wakeups, "WAKE/s", 6, true, 12},
    {TopColumn::time, "TIME+", 9, true, 30},
    {TopColumn::unit, "UNIT", 22, false, 22},
}};
constexpr std::size_t kNameMinimum = 12;

const ColumnInfo& info(TopColumn id) {
  for (const ColumnInfo& column : kColumns) {
    if (column.id == id) return column;
  }
  return kColumns[0];
}

std::string formatted(const char* format, double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

std::string stateLetter(std::string_view status) {
  if (status == "Running") return "R";
  if (status == "Stopped") return "T";
  if (status == "Zombie") return "Z";
  if (status == "Sleeping") return "S";
  // Another state shows by its first letter; a first byte that is no printable ASCII character
  // (a control, or the start of a longer character) would reach the terminal raw.
  if (status.empty() || status[0] <= ' ' || status[0] > '~') return "?";
  return std::string(1, status[0]);
}

// Whether the figure a column shows was withheld from this reader by the helper.
bool withheld(const ProcessRow& row, TopColumn id) {
  switch (id) {
    case TopColumn::pid: return isWithheld(row, visibilityOf<&ProcessRow::pid>());
    case TopColumn::user: return isWithheld(row, visibilityOf<&ProcessRow::user>());
    case TopColumn::state: return isWithheld(row, visibilityOf<&ProcessRow::status>());
    case TopColumn::cpu: return isWithheld(row, visibilityOf<&ProcessRow::cpu>());
    case TopColumn::memory: return isWithheld(row, visibilityOf<&ProcessRow::memory>());
    case TopColumn::threads: return isWithheld(row, visibilityOf<&ProcessRow::threads>());
    case TopColumn::read: return isWithheld(row, visibilityOf<&ProcessRow::diskReadPerSec>());
    case TopColumn::write: return isWithheld(row, visibilityOf<&ProcessRow::diskWritePerSec>());
    case TopColumn::power: return isWithheld(row, visibilityOf<&ProcessRow::watts>());
    case TopColumn::wakeups: return isWithheld(row, visibilityOf<&ProcessRow::wakeupsPerSec>());
    case TopColumn::time: return isWithheld(row, visibilityOf<&ProcessRow::cpuTimeSeconds>());
    case TopColumn::name: return isWithheld(row, visibilityOf<&ProcessRow::name>());
    // What the view reads itself: the kernel decides what it may read.
    case TopColumn::priority:
    case TopColumn::nice:
    case TopColumn::resident:
    case TopColumn::memoryShare:
    case TopColumn::unit:
      return false;
  }
  return false;
}

std::string cell(const ProcessRow& row, TopColumn id, const TopRowExtras& extras) {
  if (withheld(row, id)) return "-";
  switch (id) {
    case TopColumn::priority: return extras.priority ? std::to_string(*extras.priority) : "-";
    case TopColumn::nice: return extras.nice ? std::to_string(*extras.nice) : "-";
    case TopColumn::resident:
      return extras.residentBytes ? compactBytes(static_cast<double>(*extras.residentBytes)) : "-";
    case TopColumn::memoryShare:
      if (!extras.memoryShare || !std::isfinite(*extras.memoryShare)) return "-";
      return formatted(*extras.memoryShare >= 99.95 ? "%.0f" : "%.1f", *extras.memoryShare);
    case TopColumn::unit: {
      if (extras.unit.empty()) return "-";
      std::string unit = escapeForTerminal(extras.unit);
      if (displayWidth(unit) > info(id).width) unit = clipToWidth(unit, info(id).width - 1) + "+";
      return unit;
    }
    case TopColumn::pid: return std::to_string(row.pid);
    case TopColumn::user: {
      std::string user = escapeForTerminal(row.user);
      // A longer name is cut and marked, as other viewers do.
      if (displayWidth(user) > info(id).width) user = clipToWidth(user, info(id).width - 1) + "+";
      return user;
    }
    case TopColumn::state: return stateLetter(row.status);
    case TopColumn::cpu:
      if (!std::isfinite(row.cpu)) return "-";
      return formatted(row.cpu >= 999.95 ? "%.0f" : "%.1f", row.cpu == 0 ? 0.0 : row.cpu);
    case TopColumn::memory: return compactBytes(static_cast<double>(row.memory));
    case TopColumn::threads: return std::to_string(row.threads);
    case TopColumn::read: return compactBytes(row.diskReadPerSec);
    case TopColumn::write: return compactBytes(row.diskWritePerSec);
    case TopColumn::power: return std::isfinite(row.watts) ? formatted("%.2f", row.watts == 0 ? 0.0 : row.watts) : "-";
    case TopColumn::wakeups:
      return std::isfinite(row.wakeupsPerSec) ? formatted("%.1f", row.wakeupsPerSec == 0 ? 0.0 : row.wakeupsPerSec) : "-";
    case TopColumn::time: return compactCpuTime(row.cpuTimeSeconds);
    case TopColumn::name: break;
  }
  return {};
}

// The cells in their columns, separated by one space, with the name in what is left of width.
std::string layOut(const std::vector<TopColumn>& columns, std::size_t width,
                   const std::function<std::string(TopColumn)>& text) {
  std::string line;
  for (TopColumn id : columns) {
    if (id == TopColumn::name) {
      std::size_t used = displayWidth(line);
      if (used < width) line += clipToWidth(text(id), width - used);
      break;
    }
    const ColumnInfo& column = info(id);
    std::string value = text(id);
    std::size_t shown = displayWidth(value);
    if (shown > column.width) {
      value = clipToWidth(value, column.width);
      shown = displayWidth(value);
    }
    std::size_t pad = column.width - shown;
    if (column.right) line.append(pad, ' ');
    line += value;
    if (!column.right) line.append(pad, ' ');
    line += ' ';
  }
  return clipToWidth(line, width);
}

}  // namespace

std::vector<TopColumn> topColumnsFor(std::size_t width, bool showPower) {
  std::vector<const ColumnInfo*> kept;
  for (const ColumnInfo& column : kColumns) {
    if (column.id == TopColumn::power && !showPower) continue;
    kept.push_back(&column);
  }
  auto used = [&] {
    std::size_t total = kNameMinimum;
    for (const ColumnInfo* column : kept) total += column->width + 1;
    return total;
  };
  while (!kept.empty() && used() > width) {
    auto weakest = kept.begin();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if ((*it)->keep < (*weakest)->keep) weakest = it;
    }
    kept.erase(weakest);
  }
  std::vector<TopColumn> columns;
  for (const ColumnInfo* column : kept) columns.push_back(column->id);
  columns.push_back(TopColumn::name);
  return columns;
}

std::string topColumnHeader(const std::vector<TopColumn>& columns, std::size_t width, std::string_view nameHeader) {
  return layOut(columns, width, [&](TopColumn id) {
    return id == TopColumn::name ? std::string(nameHeader) : std::string(info(id).header);
  });
}

std::string topRowLine(const ProcessRow& row, const std::vector<TopColumn>& columns, std::size_t width,
                       std::string_view namePrefix, const TopRowExtras& extras) {
  return layOut(columns, width, [&](TopColumn id) {
    if (id == TopColumn::name) {
      // A kernel thread has no command line: its name stands in, in brackets as ps shows it.
      if (extras.commandLine) {
        return std::string(namePrefix) +
               escapeForTerminal(extras.commandLine->empty() ? "[" + row.name + "]" : *extras.commandLine);
      }
      return std::string(namePrefix) + (withheld(row, id) ? "-" : escapeForTerminal(row.name));
    }
    return cell(row, id, extras);
  });
}

std::string compactBytes(double bytes) {
  if (!std::isfinite(bytes) || bytes < 0) return "-";
  static constexpr std::array<char, 7> kUnits = {'B', 'K', 'M', 'G', 'T', 'P', 'E'};
  std::size_t unit = 0;
  // Whole bytes up to 999; then each unit while the value would need four digits.
  while (unit + 1 < kUnits.size() && std::round(bytes * (unit == 0 ? 1 : 10)) / (unit == 0 ? 1 : 10) >= 1000) {
    bytes /= 1024;
    ++unit;
  }
  if (unit == 0) return formatted("%.0f", bytes) + "B";
  const char* format = bytes < 9.95 ? "%.1f" : "%.0f";
  return formatted(format, bytes) + kUnits[unit];
}

std::string compactCpuTime(double seconds) {
  // Past 9e16 seconds (some 2.8 billion years) the hundredths overflow a long long: no process has
  // run that long, so such a figure is shown as unknown.
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= 9e16) return "-";
  auto hundredths = static_cast<long long>(std::floor(seconds * 100));
  long long minutes = hundredths / 6000;
  char buffer[48];
  if (minutes < 100) {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld.%02lld", minutes, (hundredths / 100) % 60, hundredths % 100);
  } else {
    long long whole = hundredths / 100;
    std::snprintf(buffer, sizeof buffer, "%lldh%02lld:%02lld", whole / 3600, (whole / 60) % 60, whole % 60);
  }
  return buffer;
}

}  // namespace pelio
