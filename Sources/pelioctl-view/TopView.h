// pelioctl top: sorting, the screen's lines, the keys and the refresh loop over a terminal.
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

#include "PelioPlatform/client/HostStatus.h"
#include "PelioShared/HelperProtocol.h"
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
  time = 6,     // CPU time used so far
  pid = 7,
};

// The sort key that a key press selects, or none: P CPU, M memory, T CPU time, N PID, and, on keys
// of their own, D disk, W wake-ups, E power (energy), A name (alphabetical).
std::optional<TopSortKey> topSortKeyForKey(int key);
// "cpu", "memory", "disk", "power", "wakeups", "name", "time" or "pid".
std::string_view topSortKeyName(TopSortKey key);
// The key of one of those names; none for any other text.
std::optional<TopSortKey> topSortKeyNamed(std::string_view name);

// Orders rows for the view: largest first for the numeric keys, A to Z (ignoring ASCII letter case)
// for the name, lowest first for the PID; reversed turns that round. Ties, and values that are not
// numbers, fall back to the PID so the order is stable from one refresh to the next.
void sortForTop(std::vector<ProcessRow>& rows, TopSortKey key, bool reversed = false);
// The same order, of rows held elsewhere.
void sortForTop(std::vector<const ProcessRow*>& rows, TopSortKey key, bool reversed = false);

// "Processes: 312  CPU: 57.3%  Sort: cpu". The total is the sum of every row's CPU; values that are
// not finite are left out of it.
std::string topHeaderLine(std::span<const ProcessRow> rows, TopSortKey key);

// The start of line that fits in width terminal columns; a wide character that would straddle the
// edge is left out whole.
std::string clipToWidth(std::string_view line, std::size_t width);

// Input events from the terminal: a key (its character code, a byte of UTF-8 for text) or one of
// these.
inline constexpr int kTopKeyResize = -2;
inline constexpr int kTopKeyInterrupt = 3;  // Ctrl-C, read as a key rather than as a signal
inline constexpr int kTopKeyEscape = 27;
inline constexpr int kTopKeyClearLine = 21;  // Ctrl-U: clears what a prompt holds
inline constexpr int kTopKeyUp = -10;
inline constexpr int kTopKeyDown = -11;
inline constexpr int kTopKeyPageUp = -12;
inline constexpr int kTopKeyPageDown = -13;
inline constexpr int kTopKeyHome = -14;
inline constexpr int kTopKeyEnd = -15;
inline constexpr int kTopKeyBackspace = -16;
inline constexpr int kTopKeyEnter = -17;
// F1 to F12.
constexpr int topFunctionKey(int number) { return -100 - number; }

// How a line is drawn: the terminal picks colours (or, without them, reverse video) for each.
enum class TopStyle : std::uint8_t { normal = 0, header = 1, columns = 2, selected = 3, status = 4 };
struct TopLine {
  std::string text;
  TopStyle style = TopStyle::normal;
  friend bool operator==(const TopLine&, const TopLine&) = default;
};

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
  virtual void draw(const std::vector<TopLine>& lines) = 0;
  // The next key or resize, waiting at most timeout; none when the time passed without one.
  virtual std::optional<int> waitForEvent(std::chrono::milliseconds timeout) = 0;
  // Gives the terminal back in the modes it had before the view, so that another program can ask
  // on it; resume takes it again and shows what was drawn last.
  virtual void suspend() = 0;
  virtual void resume() = 0;
};

// A fresh snapshot document from the helper: its bytes, nullopt when the helper could not write
// it, or an error when the helper cannot be reached any more.
using TopSnapshotSource = std::function<Result<std::optional<std::string>>()>;

// The requests the view makes for the selected process, through the helper: the reply code, or an
// error when the helper cannot be reached any more. The signal is in the wire numbering.
class TopActions {
 public:
  virtual ~TopActions() = default;
  virtual Result<ReplyCode> sendSignal(std::int32_t signal, std::int32_t pid) = 0;
  virtual Result<ReplyCode> setPriority(std::int32_t priority, std::int32_t pid) = 0;
  // Enables or disables the system unit named label (the daemon request).
  virtual Result<ReplyCode> setDaemon(const std::string& label, bool enabled) = 0;
};

// How a view ended when it did not end at the user's wish.
enum class TopFailure : std::uint8_t {
  helperGone = 0,     // the helper cannot be reached (the live view: not even after waiting): exits 3
  badDocument = 1,    // the helper sent a document that does not read: the caller exits 1
  noSnapshot = 2,     // without a terminal only: the helper could not write a snapshot; exits 1
};
struct TopError {
  TopFailure failure = TopFailure::helperGone;
  std::string message;
};

struct TopOptions {
  std::chrono::milliseconds interval = std::chrono::seconds(1);
  TopSortKey sort = TopSortKey::cpu;
  // Only this user's processes; empty for everyone's.
  std::string user;
  // Without a terminal: whether this machine's platform reports power, so the table has a power
  // column (the live view asks its HostMonitor).
  bool reportsPower = true;
  // The live view when the helper cannot be reached (it is restarted on every upgrade): the rows
  // stay with a note, and a snapshot is asked for again after reconnectFirst, each wait twice the
  // last up to reconnectLongest; once the waits would add up to more than reconnectLimit, the
  // view ends with the helper's error.
  std::chrono::milliseconds reconnectFirst{250};
  std::chrono::milliseconds reconnectLongest{4000};
  std::chrono::milliseconds reconnectLimit{60000};
};

// Shows the live view until q, F10 or Ctrl-C (nullopt) or a failure (the error, for the caller to
// print once the terminal is restored): the helper unreachable at the first snapshot, or still
// unreachable once options' reconnect wait has run out (keys work while it waits). A snapshot is taken every interval, and at once after a
// signal or a new nice value; keys redraw at once, as does a resize. A snapshot the helper could
// not write keeps the last rows on screen with a note. The keys are those of the help screen (?).
std::optional<TopError> runTopView(TopTerminal& terminal, const TopSnapshotSource& takeSnapshot, TopActions& actions,
                                   platform::HostMonitor& host, const TopOptions& options = {});

// The help screen's lines.
std::vector<std::string> topHelpLines();

// Without a terminal: takes a snapshot, pauses, takes a second (whose rates cover the pause), and
// writes the header line and the table to out, sorted by options.sort and limited to
// options.user; the power column as powerColumnFor gives it. Nullopt on success.
std::optional<TopError> printTopOnce(std::ostream& out, const TopSnapshotSource& takeSnapshot,
                                     const std::function<void()>& pause, const TopOptions& options = {});

}  // namespace pelio
