// pelioctl top: sorting, the header line, the screen's lines and the refresh loop over a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelioctl/TableFormatter.h"
#include "PelioShared/ProcessRow.h"
#include "PelioShared/Result.h"

namespace pelio {

enum class TopSortKey : std::uint8_t {
  cpu = 0,
  memory = 1,
  disk = 2,     // read plus write rate
  power = 3,
  wakeups = 4,
  name = 5,
};

// The sort key that a key press selects (c m d p w n, either letter case), or none.
std::optional<TopSortKey> topSortKeyForKey(int key);
// "cpu", "memory", "disk", "power", "wakeups" or "name".
std::string_view topSortKeyName(TopSortKey key);

// Orders rows for the view: largest first for the numeric keys, A to Z (ignoring ASCII letter case)
// for the name. Ties, and values that are not numbers, fall back to the PID so the order is stable
// from one refresh to the next.
void sortForTop(std::vector<ProcessRow>& rows, TopSortKey key);

// "Processes: 312  CPU: 57.3%  Sort: cpu". The total is the sum of every row's CPU; values that are
// not finite are left out of it.
std::string topHeaderLine(std::span<const ProcessRow> rows, TopSortKey key);

// The start of line that fits in width terminal columns; a wide character that would straddle the
// edge is left out whole.
std::string clipToWidth(std::string_view line, std::size_t width);

// The whole screen for a terminal of width x height: the header line with the keys, an optional note (why the
// view is not current), then the process table (its column header first), rows already sorted.
// Every line is clipped to width; lines that do not fit in height are dropped. Column widths come
// from all rows, not only the visible ones, so columns stay put while rows change places; given
// keptWidths, also from the earlier screens it was passed to (and it is raised to this one's).
std::vector<std::string> topScreenLines(std::span<const ProcessRow> rows, TopSortKey key, std::string_view note,
                                        std::size_t width, std::size_t height,
                                        ProcessTableWidths* keptWidths = nullptr);

// One input event from the terminal: a key (its character code) or one of these.
inline constexpr int kTopKeyResize = -2;
inline constexpr int kTopKeyInterrupt = 3;  // Ctrl-C, read as a key rather than as a signal

// The screen the live view draws on. The implementation owns the terminal's modes and restores
// them when destroyed.
class TopTerminal {
 public:
  virtual ~TopTerminal() = default;
  struct Size {
    std::size_t width = 80;
    std::size_t height = 24;
  };
  virtual Size size() = 0;
  // Replaces what is shown with lines, changing only the cells that differ (no flicker).
  virtual void draw(const std::vector<std::string>& lines) = 0;
  // The next key or resize, waiting at most timeout; none when the time passed without one.
  virtual std::optional<int> waitForEvent(std::chrono::milliseconds timeout) = 0;
};

// A fresh snapshot document from the helper: its bytes, nullopt when the helper could not write
// it, or an error when the helper cannot be reached any more.
using TopSnapshotSource = std::function<Result<std::optional<std::string>>()>;

// How a view ended when it did not end at the user's wish.
enum class TopFailure : std::uint8_t {
  helperGone = 0,     // the connection failed: the caller exits 3
  badDocument = 1,    // the helper sent a document that does not read: the caller exits 1
  noSnapshot = 2,     // without a terminal only: the helper could not write a snapshot; exits 1
};
struct TopError {
  TopFailure failure = TopFailure::helperGone;
  std::string message;
};

// Shows the live view until q or Ctrl-C (nullopt) or a failure (the error, for the caller to print
// once the terminal is restored). A snapshot is taken every interval; a key that changes the sort
// redraws at once, as does a resize. A snapshot the helper could not write keeps the last rows on
// screen with a note. Columns only ever widen during one view, so refreshes do not shift them.
std::optional<TopError> runTopView(TopTerminal& terminal, const TopSnapshotSource& takeSnapshot,
                                   std::chrono::milliseconds interval = std::chrono::seconds(1));

// Without a terminal: takes a snapshot, pauses, takes a second (whose rates cover the pause), and
// writes the header line and the table sorted by CPU to out. Nullopt on success.
std::optional<TopError> printTopOnce(std::ostream& out, const TopSnapshotSource& takeSnapshot,
                                     const std::function<void()>& pause);

}  // namespace pelio
