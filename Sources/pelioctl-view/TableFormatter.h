// Prints snapshot rows as a text table, with memory and rates in human units.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "PelioShared/ProcessRow.h"

namespace pelio {

// Bytes in binary units: "0 B", "1023 B", "1.0 KiB", "1.5 MiB" ... "16.0 EiB". A value is shown in
// the largest unit in which it still reads as at least 1.0 after rounding to one decimal.
std::string formatBytes(std::uint64_t bytes);
// A rate in bytes per second on the same scale: "0 B/s", "1.0 KiB/s". Negative rates keep their
// sign; a non-finite rate is "-".
std::string formatByteRate(double bytesPerSecond);
// The start time in UTC, "2023-11-14T22:13:20Z"; "-" for the distant past or a time outside the
// years 1 to 9999.
std::string formatStarted(Date started);
// The text with control characters, format characters (bidirectional overrides, zero-width
// spaces and joiners, the soft hyphen), line and paragraph separators, and bytes that are not
// UTF-8 written as \xHH, so that a process name cannot move the cursor, recolour the terminal or
// show as another name.
std::string escapeForTerminal(std::string_view text);
// Columns a terminal gives the text (wide characters count two, combining marks none).
std::size_t displayWidth(std::string_view text);

// Whether the table has the power column (W).
enum class PowerColumn : std::uint8_t { shown = 0, leftOut = 1 };

// One header line and one line per row, with the columns that kProcessRowFields gives (PID PPID USER
// %CPU MEM THR READ/s WRITE/s W WAKE/s STATUS STARTED NAME), each as wide as its widest cell; numbers
// right-aligned, texts and times left-aligned. With PowerColumn::leftOut there is no W column.
std::string formatProcessTable(std::span<const ProcessRow> rows, PowerColumn power = PowerColumn::shown);

// The power column for rows on this machine: left out when its platform reports no power and no
// row carries a figure (a document from a platform that does keeps it).
PowerColumn powerColumnFor(std::span<const ProcessRow> rows, bool platformReportsPower);

// The number of columns: the fields of kProcessRowFields that have one.
inline constexpr std::size_t kProcessTableColumns = [] {
  std::size_t count = 0;
  forEachField(kProcessRowFields, [&](const auto& field) {
    if (field.column.format != CellFormat::none) ++count;
  });
  return count;
}();

// The width of each column above, in terminal columns.
using ProcessTableWidths = std::array<std::size_t, kProcessTableColumns>;
// The same table with every column at least as wide as widths asks; widths is then raised to the
// widths used, so a caller that keeps it from one table to the next keeps columns from narrowing
// and moving about.
std::string formatProcessTable(std::span<const ProcessRow> rows, ProcessTableWidths& widths,
                               PowerColumn power = PowerColumn::shown);

}  // namespace pelio
