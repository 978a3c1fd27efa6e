// The live process view: pure layout and ordering, and the loop that refreshes it.
#include "pelioctl/TopView.h"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <ostream>

#include <fmt/format.h>

#include "pelioctl/TableFormatter.h"

namespace pelio {
namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// -1 when a sorts before b, 1 when after, 0 when the key does not tell them apart. Larger values
// come first; a NaN comes after every number.
int compareDescending(double a, double b) {
  bool aNaN = std::isnan(a);
  bool bNaN = std::isnan(b);
  if (aNaN || bNaN) return aNaN == bNaN ? 0 : (aNaN ? 1 : -1);
  if (a > b) return -1;
  if (a < b) return 1;
  return 0;
}

int compareNames(std::string_view a, std::string_view b) {
  std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    char x = lowerAscii(a[i]);
    char y = lowerAscii(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // Names that differ only in letter case still get a fixed order.
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compareBy(const ProcessRow& a, const ProcessRow& b, TopSortKey key) {
  switch (key) {
    case TopSortKey::cpu:
      return compareDescending(a.cpu, b.cpu);
    case TopSortKey::memory:
      // Compared as integers: a double would merge sizes above 2^53 that differ.
      return a.memory > b.memory ? -1 : (a.memory < b.memory ? 1 : 0);
    case TopSortKey::disk:
      return compareDescending(a.diskReadPerSec + a.diskWritePerSec, b.diskReadPerSec + b.diskWritePerSec);
    case TopSortKey::power:
      return compareDescending(a.watts, b.watts);
    case TopSortKey::wakeups:
      return compareDescending(a.wakeupsPerSec, b.wakeupsPerSec);
    case TopSortKey::name:
      return compareNames(a.name, b.name);
  }
  return 0;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

Result<std::vector<ProcessRow>> decodeForView(const std::string& document) {
  auto rows = JSONDecoder().decodeSnapshot(document);
  if (!rows) return Error{0, "the helper's snapshot does not read: " + rows.error().message};
  return rows;
}

}  // namespace

std::optional<TopSortKey> topSortKeyForKey(int key) {
  switch (key) {
    case 'c': case 'C': return TopSortKey::cpu;
    case 'm': case 'M': return TopSortKey::memory;
    case 'd': case 'D': return TopSortKey::disk;
    case 'p': case 'P': return TopSortKey::power;
    case 'w': case 'W': return TopSortKey::wakeups;
    case 'n': case 'N': return TopSortKey::name;
    default: return std::nullopt;
  }
}

std::string_view topSortKeyName(TopSortKey key) {
  switch (key) {
    case TopSortKey::cpu: return "cpu";
    case TopSortKey::memory: return "memory";
    case TopSortKey::disk: return "disk";
    case TopSortKey::power: return "power";
    case TopSortKey::wakeups: return "wakeups";
    case TopSortKey::name: return "name";
  }
  return "cpu";
}

void sortForTop(std::vector<ProcessRow>& rows, TopSortKey key) {
  std::sort(rows.begin(), rows.end(), [key](const ProcessRow& a, const ProcessRow& b) {
    int order = compareBy(a, b, key);
    if (order != 0) return order < 0;
    return a.pid < b.pid;
  });
}

std::string topHeaderLine(std::span<const ProcessRow> rows, TopSortKey key) {
  double total = 0;
  for (const ProcessRow& row : rows) {
    if (std::isfinite(row.cpu)) total += row.cpu;
  }
  if (total == 0) total = 0;  // no "-0.0%"
  return fmt::format("Processes: {}  CPU: {:.1f}%  Sort: {}", rows.size(), total, topSortKeyName(key));
}

std::string clipToWidth(std::string_view line, std::size_t width) {
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < line.size()) {
    utf8proc_int32_t codePoint = -1;
    utf8proc_ssize_t length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(line.data() + end),
                                               static_cast<utf8proc_ssize_t>(line.size() - end), &codePoint);
    // A byte that starts no character counts as one column, as displayWidth counts it.
    std::size_t bytes = length > 0 ? static_cast<std::size_t>(length) : 1;
    std::size_t columns = displayWidth(line.substr(end, bytes));
    if (used + columns > width) break;
    used += columns;
    end += bytes;
  }
  return std::string(line.substr(0, end));
}

std::vector<std::string> topScreenLines(std::span<const ProcessRow> rows, TopSortKey key, std::string_view note,
                                        std::size_t width, std::size_t height,
                                        ProcessTableWidths* keptWidths) {
  std::vector<std::string> lines;
  if (height == 0) return lines;
  lines.push_back(clipToWidth(topHeaderLine(rows, key) + "  (c m d p w n: sort, q: quit)", width));
  if (!note.empty() && lines.size() < height) lines.push_back(clipToWidth(escapeForTerminal(note), width));
  // Formatting every row costs little next to the snapshot and keeps the column widths steady.
  ProcessTableWidths widths{};
  if (keptWidths != nullptr) widths = *keptWidths;
  std::string table = formatProcessTable(rows, widths);
  if (keptWidths != nullptr) *keptWidths = widths;
  for (std::string& line : splitLines(table)) {
    if (lines.size() >= height) break;
    lines.push_back(clipToWidth(line, width));
  }
  return lines;
}

std::optional<TopError> runTopView(TopTerminal& terminal, const TopSnapshotSource& takeSnapshot,
                                   std::chrono::milliseconds interval) {
  using Clock = std::chrono::steady_clock;
  TopSortKey key = TopSortKey::cpu;
  std::vector<ProcessRow> rows;
  std::string note;
  ProcessTableWidths widths{};

  Clock::time_point refreshedAt;
  auto refresh = [&]() -> std::optional<TopError> {
    // The period runs from request to request, so a slow snapshot does not stretch it.
    refreshedAt = Clock::now();
    auto snapshot = takeSnapshot();
    if (!snapshot) return TopError{TopFailure::helperGone, snapshot.error().message};
    if (!snapshot->has_value()) {
      // Usually passing (the helper ran short of memory): keep the last rows and say why.
      note = "The helper could not write a snapshot; showing the previous one.";
      return std::nullopt;
    }
    auto decoded = decodeForView(**snapshot);
    if (!decoded) return TopError{TopFailure::badDocument, decoded.error().message};
    rows = std::move(*decoded);
    note.clear();
    sortForTop(rows, key);
    return std::nullopt;
  };
  auto redraw = [&] {
    TopTerminal::Size size = terminal.size();
    terminal.draw(topScreenLines(rows, key, note, size.width, size.height, &widths));
  };

  if (auto error = refresh()) return error;
  for (;;) {
    redraw();
    auto deadline = refreshedAt + interval;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      std::optional<int> event = terminal.waitForEvent(left);
      if (!event) break;
      if (*event == 'q' || *event == 'Q' || *event == kTopKeyInterrupt) return std::nullopt;
      if (auto newKey = topSortKeyForKey(*event)) {
        key = *newKey;
        sortForTop(rows, key);
        redraw();
      } else if (*event == kTopKeyResize) {
        redraw();
      }
      // Any other key is ignored; the refresh stays on its schedule.
    }
    if (auto error = refresh()) return error;
  }
}

std::optional<TopError> printTopOnce(std::ostream& out, const TopSnapshotSource& takeSnapshot,
                                     const std::function<void()>& pause) {
  auto first = takeSnapshot();
  if (!first) return TopError{TopFailure::helperGone, first.error().message};
  // The first snapshot only sets the counters that the second one's rates are measured from.
  pause();
  auto second = takeSnapshot();
  if (!second) return TopError{TopFailure::helperGone, second.error().message};
  if (!second->has_value()) {
    return TopError{TopFailure::noSnapshot, "the helper could not write the snapshot (no buffer)"};
  }
  auto rows = decodeForView(**second);
  if (!rows) return TopError{TopFailure::badDocument, rows.error().message};
  sortForTop(*rows, TopSortKey::cpu);
  out << topHeaderLine(*rows, TopSortKey::cpu) << "\n" << formatProcessTable(*rows);
  out.flush();
  return std::nullopt;
}

}  // namespace pelio
