// The live process view: pure layout and ordering, and the loop that refreshes it.
#include "pelioctl-view/TopView.h"

#include <utf8proc.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "PelioPlatform/client/LocalSignals.h"
#include "PelioShared/CgroupPlacement.h"
#include "PelioShared/SnapshotStreamDecoder.h"
#include "pelioctl/PelioctlCommands.h"
#include "pelioctl-view/TableFormatter.h"
#include "pelioctl-view/TopTable.h"
#include "pelioctl-view/TopTree.h"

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
    case TopSortKey::time:
      return compareDescending(a.cpuTimeSeconds, b.cpuTimeSeconds);
    case TopSortKey::pid:
      return a.pid < b.pid ? -1 : (a.pid > b.pid ? 1 : 0);
  }
  return 0;
}

bool comesBefore(const ProcessRow& a, const ProcessRow& b, TopSortKey key, bool reversed) {
  int order = compareBy(a, b, key);
  if (order == 0) order = a.pid < b.pid ? -1 : (a.pid > b.pid ? 1 : 0);
  return reversed ? order > 0 : order < 0;
}

// What a numeric key sorts by as an unsigned integer, smallest first: larger values first, a NaN
// after every number, and the two zeros alike, as compareBy orders them.
std::uint64_t descendingKey(double value) {
  if (std::isnan(value)) return std::numeric_limits<std::uint64_t>::max();
  const auto bits = std::bit_cast<std::uint64_t>(value + 0.0);  // -0 + 0 is +0
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  // The bits of a double in ascending order of its value, then turned round.
  const std::uint64_t ascending = (bits & kSign) != 0 ? ~bits : bits | kSign;
  return ~ascending;
}

std::uint64_t orderKey(const ProcessRow& row, TopSortKey key) {
  switch (key) {
    case TopSortKey::cpu: return descendingKey(row.cpu);
    case TopSortKey::memory: return ~row.memory;
    case TopSortKey::disk: return descendingKey(row.diskReadPerSec + row.diskWritePerSec);
    case TopSortKey::power: return descendingKey(row.watts);
    case TopSortKey::wakeups: return descendingKey(row.wakeupsPerSec);
    case TopSortKey::time: return descendingKey(row.cpuTimeSeconds);
    case TopSortKey::name:
    case TopSortKey::pid:
      break;
  }
  return 0;
}

struct OrderedRow {
  std::uint64_t key;
  std::int32_t pid;
  const ProcessRow* row;
};

Result<std::vector<ProcessRow>> decodeForView(const std::string& document) {
  auto rows = JSONDecoder().decodeSnapshot(document);
  if (!rows) return Error{0, "the helper's snapshot does not read: " + rows.error().message};
  return rows;
}

}  // namespace

std::optional<TopSortKey> topSortKeyForKey(int key) {
  switch (key) {
    case 'P': return TopSortKey::cpu;
    case 'M': return TopSortKey::memory;
    case 'T': return TopSortKey::time;
    case 'N': return TopSortKey::pid;
    case 'D': return TopSortKey::disk;
    case 'W': return TopSortKey::wakeups;
    case 'E': return TopSortKey::power;
    case 'A': return TopSortKey::name;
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
    case TopSortKey::time: return "time";
    case TopSortKey::pid: return "pid";
  }
  return "cpu";
}

std::optional<TopSortKey> topSortKeyNamed(std::string_view name) {
  for (TopSortKey key : {TopSortKey::cpu, TopSortKey::memory, TopSortKey::disk, TopSortKey::power,
                         TopSortKey::wakeups, TopSortKey::name, TopSortKey::time, TopSortKey::pid}) {
    if (topSortKeyName(key) == name) return key;
  }
  return std::nullopt;
}

void sortForTop(std::vector<ProcessRow>& rows, TopSortKey key, bool reversed) {
  std::sort(rows.begin(), rows.end(), [key, reversed](const ProcessRow& a, const ProcessRow& b) {
    return comesBefore(a, b, key, reversed);
  });
}

void sortForTop(std::vector<const ProcessRow*>& rows, TopSortKey key, bool reversed) {
  if (key == TopSortKey::name) {
    std::sort(rows.begin(), rows.end(), [key, reversed](const ProcessRow* a, const ProcessRow* b) {
      return comesBefore(*a, *b, key, reversed);
    });
    return;
  }
  // The numeric keys as integers in one small array, so the sort compares in place rather than
  // through a pointer to each row: the same order as comesBefore gives.
  thread_local std::vector<OrderedRow> ordered;
  ordered.clear();
  ordered.reserve(rows.size());
  for (const ProcessRow* row : rows) ordered.push_back({orderKey(*row, key), row->pid, row});
  if (reversed) {
    std::sort(ordered.begin(), ordered.end(), [](const OrderedRow& a, const OrderedRow& b) {
      return a.key != b.key ? a.key > b.key : a.pid > b.pid;
    });
  } else {
    std::sort(ordered.begin(), ordered.end(), [](const OrderedRow& a, const OrderedRow& b) {
      return a.key != b.key ? a.key < b.key : a.pid < b.pid;
    });
  }
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = ordered[i].row;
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
    // Printable ASCII takes one column and one byte.
    const auto first = static_cast<unsigned char>(line[end]);
    if (first >= 0x20 && first < 0x7f) {
      if (used + 1 > width) break;
      ++used;
      ++end;
      continue;
    }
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

namespace {

bool containsIgnoringCase(std::string_view text, std::string_view part) {
  if (part.empty()) return true;
  if (part.size() > text.size()) return false;
  for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
    bool same = true;
    for (std::size_t i = 0; i < part.size() && same; ++i) same = lowerAscii(text[at + i]) == lowerAscii(part[i]);
    if (same) return true;
  }
  return false;
}

// Drops the last UTF-8 character of text.
void eraseLastCharacter(std::string& text) {
  while (!text.empty()) {
    unsigned char last = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((last & 0xc0) != 0x80) break;
  }
}

std::string uptimeText(double seconds) {
  auto whole = static_cast<long long>(seconds);
  long long days = whole / 86400;
  std::string clock = fmt::format("{:02}:{:02}:{:02}", (whole / 3600) % 24, (whole / 60) % 60, whole % 60);
  if (days == 0) return clock;
  return fmt::format("{} day{}, {}", days, days == 1 ? "" : "s", clock);
}

// Kernel threads are kthreadd (PID 2) and its children.
bool isKernelThread(const ProcessRow& row) { return row.pid == 2 || row.ppid == 2; }

// One displayed row: the process and, in the tree, its place (drawn only while on screen).
struct ShownRow {
  const ProcessRow* row;
  TopTreeLine place;
};

enum class Prompt : std::uint8_t { none, signal, renice, search, filter, user, sort, unit };

// The prompts that offer a list to move through; what is typed narrows the list.
bool isMenu(Prompt prompt) {
  return prompt == Prompt::signal || prompt == Prompt::user || prompt == Prompt::sort || prompt == Prompt::unit;
}

// What the view has read itself of one process, for as long as the process (its PID and start
// time) stays.
struct RowDetails {
  double started = 0;
  std::string name;
  std::uint64_t usedIn = 0;  // the last snapshot (by number) for which it was looked at
  bool namesRead = false;  // the command line and cgroup, read once while the process stays
  bool fresh = false;      // the figures read since the last snapshot
  std::optional<std::string> commandLine;
  std::optional<std::string> cgroupText;
  CgroupPlacement placement;
  std::optional<platform::ProcessFigures> figures;
};

// Units that can be enabled or disabled: a scope only groups processes that something else started.
// The name comes from a cgroup path, which a user with a delegated subtree names as they like: only
// the characters of a unit name pass, so nothing else reaches the helper's request.
bool isEnablableUnit(std::string_view unit) {
  for (char c : unit) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                   c == '_' || c == '.' || c == '@' || c == '-' || c == '\\';
    if (!allowed) return false;
  }
  if (unit.empty() || unit.front() == '-' || unit.size() > 255) return false;
  for (std::string_view suffix : {".service", ".socket", ".mount", ".swap"}) {
    if (unit.size() > suffix.size() && unit.substr(unit.size() - suffix.size()) == suffix) return true;
  }
  return false;
}

constexpr TopSortKey kSortKeys[] = {TopSortKey::cpu,  TopSortKey::memory, TopSortKey::time,    TopSortKey::pid,
                                    TopSortKey::name, TopSortKey::disk,   TopSortKey::wakeups, TopSortKey::power};
constexpr std::string_view kEveryone = "(everyone)";

class TopViewModel {
 public:
  TopViewModel(TopActions& actions, platform::HostMonitor& host, const TopOptions& options)
      : actions_(actions), host_(host), sort_(options.sort), user_(options.user) {}

  // Reads a new snapshot: the selection stays on its process when the process is still shown. On
  // an error (a document that does not read) the view's rows are those of the last snapshot.
  Status setDocument(std::string document) {
    Status read = snapshots_.decode(std::move(document));
    if (!read) return Error{0, "the helper's snapshot does not read: " + read.error().message};
    // What was read for processes not looked at since the last snapshot goes (they left the
    // screen, or have ended); the rest is read again when shown. This walks what was read, never
    // the whole listing, so a refresh costs the same at any process count.
    ++generation_;
    std::erase_if(details_, [this](const auto& entry) { return entry.second.usedIn + 1 < generation_; });
    for (auto& [pid, details] : details_) details.fresh = false;
    previous_host_status_ = std::move(host_status_);
    host_status_ = host_.read();
    note_.clear();
    rebuild();
    return success();
  }
  void setNote(std::string note) { note_ = std::move(note); }

  // Handles one key: false when the view should end. refreshNow is set when a request may have
  // changed what the next snapshot shows, or found the helper gone.
  bool handle(int key, bool& refreshNow) {
    if (key == kTopKeyInterrupt) return false;
    if (help_) {
      help_ = false;
      return true;
    }
    if (prompt_ != Prompt::none) {
      handlePrompt(key, refreshNow);
      return true;
    }
    if (pane_) {
      // The pane's own keys; any other closes it.
      if (key == 'U') {
        askAboutUnit(*pane_);
      } else if (key == 'q' || key == topFunctionKey(10)) {
        return false;
      } else {
        pane_.reset();
      }
      return true;
    }
    if (auto sort = topSortKeyForKey(key)) {
      sort_ = *sort;
      rebuild();
      return true;
    }
    const std::size_t page = std::max<std::size_t>(1, visibleRows_);
    switch (key) {
      case 'q': case 'Q': case topFunctionKey(10):
        return false;
      case kTopKeyUp: move(-1); break;
      case kTopKeyDown: case 'j': move(1); break;
      case kTopKeyPageUp: move(-static_cast<long>(page)); break;
      case kTopKeyPageDown: move(static_cast<long>(page)); break;
      case kTopKeyHome: move(-static_cast<long>(shown_.size())); break;
      case kTopKeyEnd: move(static_cast<long>(shown_.size())); break;
      case 'I': reversed_ = !reversed_; rebuild(); break;
      case 'K': hideKernelThreads_ = !hideKernelThreads_; rebuild(); break;
      case 'c': showCommand_ = !showCommand_; break;
      case kTopKeyEnter: case '\n': case '\r':
        if (const ProcessRow* row = selected()) {
          pane_ = *row;
          message_.clear();
        }
        break;
      case 'U':
        if (const ProcessRow* row = selected()) askAboutUnit(*row);
        break;
      case 't': case topFunctionKey(5): tree_ = !tree_; rebuild(); break;
      case '?': case 'h': case topFunctionKey(1): help_ = true; break;
      case 'k': case topFunctionKey(9):
        if (selected()) openMenu(Prompt::signal, "TERM");
        break;
      case topFunctionKey(6): case '>': case '<':
        openMenu(Prompt::sort, std::string(topSortKeyName(sort_)));
        break;
      case 'r':
        if (selected()) open(Prompt::renice, "", false);
        break;
      case topFunctionKey(7): case topFunctionKey(8):
        if (const ProcessRow* row = selected()) stepNice(*row, key == topFunctionKey(7) ? -1 : 1, refreshNow);
        break;
      case '/': case topFunctionKey(3): searchFrom_ = selectedIndex_; open(Prompt::search, "", false); break;
      case '\\': case topFunctionKey(4): open(Prompt::filter, filter_, false); break;
      // The prompt starts empty: what is typed is a whole name, never added to the last one.
      case 'u': openMenu(Prompt::user, user_.empty() ? std::string(kEveryone) : user_); break;
      default: break;
    }
    return true;
  }

  // What the view has read of row's process, read now if not since the last snapshot; fresh asks
  // for everything, else the command line and cgroup (read once) are enough.
  RowDetails& detailsOf(const ProcessRow& row, bool fresh) {
    RowDetails& details = details_[row.pid];
    const double started = row.started.timeIntervalSinceReferenceDate;
    // A PID taken by a new process starts afresh, and so does a process that ran a new program
    // (its name changed): its command line is another.
    if (details.started != started || details.name != row.name) details = RowDetails{started, row.name, 0, false, false, {}, {}, {}, {}};
    details.usedIn = generation_;
    if (!details.namesRead) {
      details.commandLine = host_.commandLineOf(row.pid);
      details.cgroupText = host_.cgroupOf(row.pid);
      details.placement = details.cgroupText ? parseCgroupPlacement(*details.cgroupText) : CgroupPlacement{};
      details.namesRead = true;
    }
    // The figures change all the time: read again for each snapshot the row is shown in.
    if (fresh && !details.fresh) {
      details.figures = host_.figuresOf(row.pid);
      details.fresh = true;
    }
    return details;
  }

  TopRowExtras extrasFor(const ProcessRow& row) {
    const RowDetails& details = detailsOf(row, true);
    TopRowExtras extras;
    if (details.figures) {
      extras.priority = details.figures->priority;
      extras.nice = details.figures->nice;
      extras.residentBytes = details.figures->residentBytes;
      if (extras.residentBytes && host_status_.memoryTotal > 0) {
        extras.memoryShare =
            100.0 * static_cast<double>(*extras.residentBytes) / static_cast<double>(host_status_.memoryTotal);
      }
    }
    extras.unit = details.placement.label();
    if (showCommand_) extras.commandLine = details.commandLine;
    return extras;
  }

  // The name, command line or unit holds text (ignoring ASCII letter case). The command line and
  // unit are read once for each process, and only while a filter or search asks for them.
  bool matchesText(const ProcessRow& row, std::string_view text) {
    if (text.empty() || containsIgnoringCase(row.name, text)) return true;
    const RowDetails& details = detailsOf(row, false);
    if (details.commandLine && containsIgnoringCase(*details.commandLine, text)) return true;
    return containsIgnoringCase(details.placement.label(), text);
  }

  void askAboutUnit(const ProcessRow& row) {
    const CgroupPlacement& placement = detailsOf(row, false).placement;
    const std::string target = std::to_string(row.pid) + " " + escapeForTerminal(row.name);
    if (placement.unit.empty()) {
      message_ = target + ": in no systemd unit";
      return;
    }
    if (!isEnablableUnit(placement.unit)) {
      message_ = target + ": " + escapeForTerminal(placement.unit) + " is not a unit that can be enabled or disabled";
      return;
    }
    unitTarget_ = placement.unit;
    openMenu(Prompt::unit, "");
  }

  // Every field of the pane's process, its command line, cgroup and start in local time.
  void addPane(std::vector<TopLine>& lines, TopTerminal::Size size) {
    const ProcessRow* live = nullptr;
    for (const ProcessRow& row : rows_) {
      if (row.pid == pane_->pid) live = &row;
    }
    const ProcessRow& row = live ? *live : *pane_;
    const RowDetails& details = detailsOf(row, true);
    auto push = [&](std::string text, TopStyle style = TopStyle::normal) {
      if (lines.size() + 1 < size.height) lines.push_back({clipToWidth(text, size.width), style});
    };
    push(fmt::format("Process {} {}{}", row.pid, escapeForTerminal(row.name), live ? "" : " (has exited)"),
         TopStyle::columns);
    // The command line wraps; everything else is one line each.
    std::string command = details.commandLine ? (details.commandLine->empty() ? "(none: a kernel thread)"
                                                                                : escapeForTerminal(*details.commandLine))
                                              : "-";
    std::string label = "  Command line: ";
    const std::size_t room = size.width > label.size() + 10 ? size.width - label.size() : 10;
    for (std::size_t at = 0, line = 0; at < command.size() && line < 4; ++line) {
      std::string part = clipToWidth(std::string_view(command).substr(at), room);
      if (part.empty()) break;
      push((line == 0 ? label : std::string(label.size(), ' ')) + part);
      at += part.size();
    }
    push("  Path: " + (row.path.empty() ? std::string("-") : escapeForTerminal(row.path)));
    push(fmt::format("  User: {} (uid {})   Parent: {}   State: {}{}", escapeForTerminal(row.user), row.uid, row.ppid,
                     escapeForTerminal(row.status), row.isStopped ? " (stopped)" : ""));
    const TopRowExtras extras = extrasFor(row);
    push("  CPU: " + (std::isfinite(row.cpu) ? fmt::format("{:.1f}%", row.cpu + 0.0) : std::string("-")) +
         "   CPU time: " + compactCpuTime(row.cpuTimeSeconds) + "   Threads: " + std::to_string(row.threads));
    push("  Memory: private " + compactBytes(static_cast<double>(row.memory)) + ", resident " +
         (extras.residentBytes ? compactBytes(static_cast<double>(*extras.residentBytes)) : std::string("-")) +
         (extras.memoryShare ? fmt::format(" ({:.1f}% of the machine's)", *extras.memoryShare) : std::string()));
    push("  Nice: " + (extras.nice ? std::to_string(*extras.nice) : std::string("-")) +
         "   Priority: " + (extras.priority ? std::to_string(*extras.priority) : std::string("-")));
    push("  Disk: read " + compactBytes(row.diskReadPerSec) + "/s, write " + compactBytes(row.diskWritePerSec) +
         "/s   Wake-ups: " + (std::isfinite(row.wakeupsPerSec) ? fmt::format("{:.1f}/s", row.wakeupsPerSec + 0.0) : "-") +
         (host_.reportsPower() ? "   Power: " + fmt::format("{:.2f} W", row.watts + 0.0) : std::string()));
    const double since1970 = row.started.timeIntervalSinceReferenceDate + Date::kReferenceFrom1970;
    push("  Started: " + (row.started == Date::distantPast() ? std::string("-") : platform::localTimeText(since1970)));
    push("  Cgroup: " + (details.cgroupText ? escapeForTerminal(details.placement.path.empty() ? "-" : details.placement.path)
                                            : std::string("-")));
    std::string unit = "  Unit: " + (details.placement.unit.empty() ? std::string("-") : escapeForTerminal(details.placement.unit));
    if (!details.placement.userUnit.empty()) unit += "   User unit: " + escapeForTerminal(details.placement.userUnit);
    if (!details.placement.container.empty()) unit += "   Container: " + escapeForTerminal(details.placement.container);
    push(unit);
    push(std::string("  Figures withheld: ") + (row.noAccess ? "yes" : "no") + "   Application: " + (row.isApp ? "yes" : "no"));
    push("");
    push("  U  enable or disable its unit;  any other key closes");
  }

  // The open list in place of the table: its title, then its items, the selected one marked.
  void addMenu(std::vector<TopLine>& lines, TopTerminal::Size size) {
    if (lines.size() + 1 >= size.height) return;
    lines.push_back({clipToWidth(menuTitle(), size.width), TopStyle::columns});
    std::vector<std::string> items = menuItems();
    std::size_t room = size.height > lines.size() + 1 ? size.height - lines.size() - 1 : 0;
    std::size_t index = items.empty() ? 0 : std::min(menuIndex_, items.size() - 1);
    if (index < menuScroll_) menuScroll_ = index;
    if (room > 0 && index >= menuScroll_ + room) menuScroll_ = index - room + 1;
    if (menuScroll_ + room > items.size()) menuScroll_ = items.size() > room ? items.size() - room : 0;
    if (items.empty() && room > 0) lines.push_back({clipToWidth("  (none match)", size.width), TopStyle::normal});
    for (std::size_t i = menuScroll_; i < items.size() && i < menuScroll_ + room; ++i) {
      lines.push_back({clipToWidth(menuLine(items[i]), size.width), i == index ? TopStyle::selected : TopStyle::normal});
    }
  }

  std::vector<TopLine> screen(TopTerminal::Size size) {
    std::vector<TopLine> lines;
    const std::size_t width = size.width;
    auto add = [&](std::string text, TopStyle style) {
      if (lines.size() < size.height) lines.push_back({clipToWidth(text, width), style});
    };
    if (help_) {
      for (const std::string& line : topHelpLines()) add(line, TopStyle::normal);
      return lines;
    }
    for (std::string& line : headerLines(size)) add(std::move(line), TopStyle::header);
    if (pane_ && !isMenu(prompt_)) {
      addPane(lines, size);
      while (lines.size() + 1 < size.height) lines.push_back({"", TopStyle::normal});
      add(statusLine(width), TopStyle::status);
      return lines;
    }
    if (isMenu(prompt_)) {
      addMenu(lines, size);
      while (lines.size() + 1 < size.height) lines.push_back({"", TopStyle::normal});
      add(statusLine(width), TopStyle::status);
      return lines;
    }
    std::vector<TopColumn> columns = topColumnsFor(width, host_.reportsPower());
    add(topColumnHeader(columns, width, showCommand_ ? "COMMAND" : "NAME"), TopStyle::columns);
    // One line stays for the status or prompt at the bottom.
    std::size_t room = size.height > lines.size() + 1 ? size.height - lines.size() - 1 : 0;
    visibleRows_ = room;
    if (selectedIndex_ < scroll_) scroll_ = selectedIndex_;
    if (room > 0 && selectedIndex_ >= scroll_ + room) scroll_ = selectedIndex_ - room + 1;
    if (scroll_ + room > shown_.size()) scroll_ = shown_.size() > room ? shown_.size() - room : 0;
    for (std::size_t i = scroll_; i < shown_.size() && i < scroll_ + room; ++i) {
      add(topRowLine(*shown_[i].row, columns, width, topTreePrefix(shown_[i].place), extrasFor(*shown_[i].row)),
          i == selectedIndex_ ? TopStyle::selected : TopStyle::normal);
    }
    while (lines.size() + 1 < size.height) lines.push_back({"", TopStyle::normal});
    add(statusLine(width), TopStyle::status);
    return lines;
  }

 private:
  const ProcessRow* selected() const { return shown_.empty() ? nullptr : shown_[selectedIndex_].row; }

  void move(long by) {
    if (shown_.empty()) return;
    long target = static_cast<long>(selectedIndex_) + by;
    target = std::clamp<long>(target, 0, static_cast<long>(shown_.size()) - 1);
    select(static_cast<std::size_t>(target));
  }

  void select(std::size_t index) {
    selectedIndex_ = index;
    selectedPid_ = shown_.empty() ? std::nullopt : std::optional<std::int32_t>(shown_[index].row->pid);
  }

  // Filters and orders the rows (or lays out the tree) and puts the selection back on its process,
  // or where it was when that process is gone.
  void rebuild() {
    filtered_.clear();
    for (const ProcessRow& row : rows_) {
      if (!user_.empty() && row.user != user_) continue;
      if (hideKernelThreads_ && isKernelThread(row)) continue;
      if (!matchesText(row, filter_)) continue;
      filtered_.push_back(&row);
    }
    sortForTop(filtered_, sort_, reversed_);
    shown_.clear();
    if (tree_) {
      layOutTree();
    } else {
      for (const ProcessRow* row : filtered_) shown_.push_back({row, {}});
    }
    std::size_t index = std::min(selectedIndex_, shown_.empty() ? 0 : shown_.size() - 1);
    if (selectedPid_) {
      for (std::size_t i = 0; i < shown_.size(); ++i) {
        if (shown_[i].row->pid == *selectedPid_) index = i;
      }
    }
    select(index);
  }

  // Each process under its parent, siblings in the sort order; a process whose parent is not shown
  // starts a tree of its own.
  void layOutTree() {
    for (const TopTreeLine& line : layOutTopTree(filtered_)) shown_.push_back({filtered_[line.row], line});
  }

  void open(Prompt prompt, std::string initial, bool preselected) {
    // A signal or a nice value goes to the process selected when the question was asked, even if
    // a refresh moves the selection before the answer.
    target_.reset();
    if (const ProcessRow* row = pane_ ? &*pane_ : selected();
        row && (prompt == Prompt::signal || prompt == Prompt::renice || prompt == Prompt::unit)) {
      target_ = *row;
    }
    prompt_ = prompt;
    input_ = std::move(initial);
    inputPreselected_ = preselected;
    message_.clear();
  }

  // Opens a list with the item named preselected (the first when it is not there).
  void openMenu(Prompt prompt, const std::string& preselected) {
    open(prompt, "", false);
    std::vector<std::string> items = menuItems();
    menuIndex_ = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i] == preselected) menuIndex_ = i;
    }
    menuScroll_ = 0;
  }

  // The open list's items, narrowed by what has been typed.
  std::vector<std::string> menuItems() const {
    std::vector<std::string> all;
    switch (prompt_) {
      case Prompt::signal:
        for (const char* name : {"HUP", "INT", "KILL", "TERM", "STOP", "CONT", "USR1", "USR2"}) all.push_back(name);
        break;
      case Prompt::sort:
        for (TopSortKey key : kSortKeys) all.push_back(std::string(topSortKeyName(key)));
        break;
      case Prompt::user: {
        all.push_back(std::string(kEveryone));
        std::set<std::string> users;
        for (const ProcessRow& row : rows_) users.insert(row.user);
        for (const std::string& user : users) {
          if (!user.empty()) all.push_back(user);
        }
        break;
      }
      case Prompt::unit:
        all.push_back("disable " + unitTarget_);
        all.push_back("enable " + unitTarget_);
        break;
      case Prompt::none: case Prompt::renice: case Prompt::search: case Prompt::filter:
        break;
    }
    if (input_.empty()) return all;
    std::vector<std::string> narrowed;
    for (std::string& item : all) {
      if (containsIgnoringCase(item, input_)) narrowed.push_back(std::move(item));
    }
    return narrowed;
  }

  // The item the list has selected, or none when typing left none.
  std::optional<std::string> menuChoice() const {
    std::vector<std::string> items = menuItems();
    if (items.empty()) return std::nullopt;
    return items[std::min(menuIndex_, items.size() - 1)];
  }

  // An item's line in the list: a signal with this machine's number for it.
  std::string menuLine(const std::string& item) const {
    if (prompt_ == Prompt::signal) {
      if (auto number = platform::localSignalNumber(item)) return fmt::format("{:>4} {}", *number, item);
    }
    return "  " + escapeForTerminal(item);
  }

  std::string menuTitle() const {
    switch (prompt_) {
      case Prompt::signal: return "Send which signal?  (Up/Down choose, or type a name or number)";
      case Prompt::sort: return "Sort by:";
      case Prompt::user: return "Show the processes of:  (type to narrow)";
      case Prompt::unit: return "Change the unit " + escapeForTerminal(unitTarget_) + " (its processes keep running):";
      case Prompt::none: case Prompt::renice: case Prompt::search: case Prompt::filter: break;
    }
    return "";
  }

  void handlePrompt(int key, bool& refreshNow) {
    const Prompt prompt = prompt_;
    if (isMenu(prompt)) {
      const std::size_t count = menuItems().size();
      const std::size_t last = count == 0 ? 0 : count - 1;
      switch (key) {
        case kTopKeyUp: menuIndex_ = menuIndex_ > 0 ? std::min(menuIndex_, last) - 1 : 0; return;
        case kTopKeyDown: menuIndex_ = std::min(menuIndex_ + 1, last); return;
        case kTopKeyHome: case kTopKeyPageUp: menuIndex_ = 0; return;
        case kTopKeyEnd: case kTopKeyPageDown: menuIndex_ = last; return;
        default: break;
      }
    }
    if (key == kTopKeyEscape) {
      prompt_ = Prompt::none;
      if (prompt == Prompt::filter) {
        filter_.clear();
        rebuild();
      }
      if (prompt == Prompt::user) {
        user_.clear();
        rebuild();
      }
      if (prompt == Prompt::search && searchFrom_ < shown_.size()) select(searchFrom_);
      return;
    }
    if (key == kTopKeyEnter || key == '\n' || key == '\r') {
      commit(prompt, refreshNow);
      prompt_ = Prompt::none;
      return;
    }
    if (key == kTopKeyClearLine) {
      input_.clear();
    } else if (key == kTopKeyBackspace || key == 127 || key == 8) {
      if (inputPreselected_) input_.clear();
      eraseLastCharacter(input_);
    } else if (key >= 32 && key <= 255 && key != 127) {
      if (inputPreselected_) input_.clear();
      input_ += static_cast<char>(key);
    } else {
      return;
    }
    inputPreselected_ = false;
    // A narrowed list starts again at its first item.
    if (isMenu(prompt)) menuIndex_ = 0;
    // Search and filter follow the typing.
    if (prompt == Prompt::filter) {
      filter_ = input_;
      rebuild();
    } else if (prompt == Prompt::search) {
      findMatch();
    }
  }

  void findMatch() {
    for (std::size_t i = 0; i < shown_.size(); ++i) {
      if (matchesText(*shown_[i].row, input_)) {
        select(i);
        searchFailed_ = false;
        return;
      }
    }
    searchFailed_ = !input_.empty();
  }

  // The process a signal or nice question was asked for, while the last snapshot still lists it.
  const ProcessRow* promptTarget() {
    if (!target_) return nullptr;
    for (const ProcessRow& row : rows_) {
      if (row.pid == target_->pid) return &row;
    }
    message_ = std::to_string(target_->pid) + " " + escapeForTerminal(target_->name) + " has exited; nothing sent";
    return nullptr;
  }

  void commit(Prompt prompt, bool& refreshNow) {
    const ProcessRow* row =
        prompt == Prompt::signal || prompt == Prompt::renice || prompt == Prompt::unit ? promptTarget() : nullptr;
    switch (prompt) {
      case Prompt::signal: {
        if (!row) return;
        // A name or number typed whole; else the item the list has selected.
        std::string name = input_;
        auto signal = input_.empty() ? std::nullopt : parseSignal(input_);
        if (!signal) {
          if (auto choice = menuChoice()) {
            name = *choice;
            signal = parseSignal(name);
          }
        }
        if (!signal) {
          message_ = "unknown signal '" + escapeForTerminal(input_) +
                     "': HUP INT KILL TERM STOP CONT USR1 USR2, or a number here";
          return;
        }
        report(*row, "signal " + escapeForTerminal(name), actions_.sendSignal(*signal, row->pid), PelioctlCommand::signal,
               refreshNow);
        refreshNow = true;
        return;
      }
      case Prompt::unit: {
        if (!row) return;
        auto choice = menuChoice();
        if (!choice) return;
        const bool enable = choice->starts_with("enable ");
        report(*row, escapeForTerminal(*choice), actions_.setDaemon(unitTarget_, enable), PelioctlCommand::daemon, refreshNow);
        return;
      }
      case Prompt::sort: {
        auto choice = menuChoice();
        auto key = choice ? topSortKeyNamed(*choice) : std::nullopt;
        if (!key) {
          message_ = "no sort key '" + escapeForTerminal(input_) + "'";
          return;
        }
        sort_ = *key;
        rebuild();
        return;
      }
      case Prompt::renice: {
        if (!row) return;
        auto value = parseStrictInt32(input_);
        if (!value) {
          message_ = "the nice value must be a whole number, not '" + input_ + "'";
          return;
        }
        renice(*row, *value, refreshNow);
        return;
      }
      case Prompt::user: {
        // The user the list has selected; a name typed that no process has still filters (to none).
        std::string user = menuChoice().value_or(input_);
        user_ = user == kEveryone ? "" : user;
        rebuild();
        return;
      }
      case Prompt::filter:
      case Prompt::search:
      case Prompt::none:
        return;
    }
  }

  void stepNice(const ProcessRow& row, int by, bool& refreshNow) {
    std::optional<int> nice = host_.niceOf(row.pid);
    if (!nice) {
      message_ = std::to_string(row.pid) + " " + escapeForTerminal(row.name) + ": cannot read its nice value";
      return;
    }
    renice(row, *nice + by, refreshNow);
  }

  void renice(const ProcessRow& row, std::int32_t value, bool& refreshNow) {
    if (report(row, "nice " + std::to_string(value), actions_.setPriority(value, row.pid), PelioctlCommand::renice,
               refreshNow) &&
        value > platform::highestNiceValue()) {
      message_ += " (this system caps the nice value at " + std::to_string(platform::highestNiceValue()) + ")";
    }
    refreshNow = true;
  }

  // Puts a request's outcome on the status line, in words; true when the reply was 0.
  bool report(const ProcessRow& row, const std::string& what, const Result<ReplyCode>& code,
              PelioctlCommand command, bool& refreshNow) {
    const std::string target = std::to_string(row.pid) + " " + escapeForTerminal(row.name);
    if (!code) {
      // The helper went away (a restart, as every upgrade makes): the view stays, and the next
      // snapshot, at once, finds out whether it is back.
      message_ = target + ": " + what + ": " + escapeForTerminal(code.error().message);
      refreshNow = true;
      return false;
    }
    if (*code == 0) {
      message_ = target + ": " + what + ": done";
      return true;
    }
    message_ = target + ": " + what + ": " + std::to_string(*code) + ": " + describeReplyCode(command, *code);
    return false;
  }

  // The header: per-processor meters when there is room, then the machine, the tasks and the
  // view's own state, each group flowed into as many lines as the width needs, never cutting a
  // phrase in two.
  std::vector<std::string> headerLines(TopTerminal::Size size) const {
    const platform::HostStatus& host = host_status_;
    std::vector<std::string> lines = cpuMeterLines(size);

    const int cpus = std::max(1, host.cpuCount);
    std::vector<std::string> machine;
    if (host.load1) {
      machine.push_back(fmt::format("Load: {:.2f} {:.2f} {:.2f}", *host.load1, *host.load5, *host.load15));
    } else {
      machine.push_back("Load: -");
    }
    machine.push_back("Uptime: " + (host.uptimeSeconds ? uptimeText(*host.uptimeSeconds) : std::string("-")));
    std::string cpu = "CPU: ";
    if (auto usage = usageOf(-1)) {
      cpu += fmt::format("{:.1f}%", *usage);
    } else {
      cpu += "-";
    }
    machine.push_back(cpu + fmt::format(" of {} CPU{}", cpus, cpus == 1 ? "" : "s"));
    flowInto(lines, machine, size.width);

    std::size_t kernelThreads = 0;
    std::map<std::string, std::size_t> states;
    for (const ProcessRow& row : rows_) {
      if (isKernelThread(row)) {
        ++kernelThreads;
      } else {
        ++states[row.status];
      }
    }
    const std::size_t processes = rows_.size() - kernelThreads;
    std::vector<std::string> tasks;
    std::string memory = "Mem: " + compactBytes(static_cast<double>(host.memoryUsed)) + "/" +
                         compactBytes(static_cast<double>(host.memoryTotal));
    if (host.memoryTotal > 0) {
      memory += fmt::format(" ({:.0f}%)", 100.0 * static_cast<double>(host.memoryUsed) /
                                              static_cast<double>(host.memoryTotal));
    }
    tasks.push_back(memory);
    tasks.push_back("Swap: " + compactBytes(static_cast<double>(host.swapUsed)) + "/" +
                    compactBytes(static_cast<double>(host.swapTotal)));
    // Threads beyond each process's first, from the kernel's count of tasks when it gives one, so
    // the figure holds whatever the rows carry.
    std::size_t threads = 0;
    if (host.tasks && *host.tasks >= rows_.size()) {
      threads = static_cast<std::size_t>(*host.tasks) - rows_.size();
    } else {
      for (const ProcessRow& row : rows_) {
        if (!isKernelThread(row) && row.threads > 1) threads += static_cast<std::size_t>(row.threads - 1);
      }
    }
    tasks.push_back(fmt::format("Tasks: {}, {} thr, {} kthr", processes, threads, kernelThreads));
    for (const char* state : {"Running", "Sleeping", "Stopped", "Zombie"}) {
      auto found = states.find(state);
      std::size_t count = found == states.end() ? 0 : found->second;
      std::string name = state;
      name[0] = lowerAscii(name[0]);
      tasks.push_back(std::to_string(count) + " " + name);
    }
    for (const auto& [state, count] : states) {
      if (state != "Running" && state != "Sleeping" && state != "Stopped" && state != "Zombie") {
        tasks.push_back(std::to_string(count) + " " + escapeForTerminal(state));
      }
    }
    flowInto(lines, tasks, size.width);

    std::vector<std::string> view;
    view.push_back("Sort: " + std::string(topSortKeyName(sort_)) + (reversed_ ? " (reversed)" : ""));
    if (tree_) view.push_back("Tree");
    if (!filter_.empty()) view.push_back("Filter: " + escapeForTerminal(filter_));
    if (!user_.empty()) view.push_back("User: " + escapeForTerminal(user_));
    if (hideKernelThreads_) view.push_back("Kernel threads hidden");
    view.push_back("Shown: " + std::to_string(shown_.size()));
    flowInto(lines, view, size.width);
    return lines;
  }

  // Phrases joined by two spaces into lines of at most width columns; a phrase wider than the
  // line alone is cut there.
  static void flowInto(std::vector<std::string>& lines, const std::vector<std::string>& phrases, std::size_t width) {
    std::string line;
    for (const std::string& phrase : phrases) {
      if (!line.empty() && displayWidth(line) + 2 + displayWidth(phrase) > width) {
        lines.push_back(std::move(line));
        line.clear();
      }
      line += (line.empty() ? "" : "  ") + phrase;
    }
    if (!line.empty()) lines.push_back(std::move(line));
  }

  // The share of processor time that processor number (-1: all of them) was busy between the last
  // two reads, or since boot after the first; none when the system would not say.
  std::optional<double> usageOf(int number) const {
    auto find = [number](const platform::HostStatus& status) -> std::optional<platform::CpuTimes> {
      if (number < 0) return status.allCpus;
      for (const platform::CpuTimes& times : status.eachCpu) {
        if (times.number == number) return times;
      }
      return std::nullopt;
    };
    auto now = find(host_status_);
    if (!now) return std::nullopt;
    std::uint64_t busy = now->busy;
    std::uint64_t total = now->total;
    if (auto before = find(previous_host_status_); before && before->total < now->total && before->busy <= now->busy) {
      busy -= before->busy;
      total -= before->total;
    }
    if (total == 0) return 0.0;
    return std::min(100.0, 100.0 * static_cast<double>(busy) / static_cast<double>(total));
  }

  // One meter per processor, "3[|||||     41.2%]", as many to a line as fit; none on a terminal
  // narrower than 100 columns or when they would take more than a quarter of its height.
  std::vector<std::string> cpuMeterLines(TopTerminal::Size size) const {
    const auto& cpus = host_status_.eachCpu;
    if (cpus.empty() || size.width < 100) return {};
    constexpr std::size_t kMeterWidth = 24;
    const std::size_t perLine = (size.width + 2) / (kMeterWidth + 2);
    const std::size_t lineCount = (cpus.size() + perLine - 1) / perLine;
    if (lineCount > size.height / 4) return {};
    std::size_t numberWidth = 1;
    for (const platform::CpuTimes& times : cpus) numberWidth = std::max(numberWidth, std::to_string(times.number).size());
    const std::size_t barWidth = kMeterWidth - numberWidth - 2 - 6;
    std::vector<std::string> lines(lineCount);
    for (std::size_t i = 0; i < cpus.size(); ++i) {
      double usage = usageOf(cpus[i].number).value_or(0);
      auto filled = static_cast<std::size_t>(std::lround(usage / 100.0 * static_cast<double>(barWidth)));
      std::string meter = fmt::format("{:>{}}[{}{}{:5.1f}%]", cpus[i].number, numberWidth,
                                      std::string(std::min(filled, barWidth), '|'),
                                      std::string(barWidth - std::min(filled, barWidth), ' '), usage);
      std::string& line = lines[i / perLine];
      line += (line.empty() ? "" : "  ") + meter;
    }
    return lines;
  }

  std::string statusLine(std::size_t width) const {
    const ProcessRow* row = target_ ? &*target_ : selected();
    std::string target = row ? std::to_string(row->pid) + " " + escapeForTerminal(row->name) : std::string();
    switch (prompt_) {
      case Prompt::signal:
        return "Signal for " + target + ": " + escapeForTerminal(input_.empty() ? menuChoice().value_or("") : input_) +
               "   (Enter sends, Esc cancels)";
      case Prompt::sort:
        return "Sort: " + escapeForTerminal(input_) + "   (Enter sorts, Esc cancels)";
      case Prompt::unit:
        return "Unit of " + target + ": " + escapeForTerminal(menuChoice().value_or("")) + "   (Enter sends, Esc cancels)";
      case Prompt::renice:
        return "Nice value for " + target + ": " + escapeForTerminal(input_) + "   (-20 to 19; Enter sets, Esc cancels)";
      case Prompt::search:
        return "Search: " + escapeForTerminal(input_) + (searchFailed_ ? "   (not found)" : "");
      case Prompt::filter:
        return "Filter: " + escapeForTerminal(input_) + "   (Enter keeps, Esc clears)";
      case Prompt::user:
        return "User: " + escapeForTerminal(input_) + "   (Enter shows the user chosen; Esc shows everyone)";
      case Prompt::none:
        break;
    }
    if (!message_.empty()) return message_;
    if (!note_.empty()) return escapeForTerminal(note_);
    return keyBar(width);
  }

  // The keys most looked for, in a fixed order; on a narrow terminal the least needed go first, so
  // what shows is always whole, help and quit always among it.
  static std::string keyBar(std::size_t width) {
    struct Entry {
      const char* text;
      int keep;  // higher stays longer
    };
    static constexpr Entry kEntries[] = {
        {"F1 help", 100}, {"F3 search", 60}, {"F4 filter", 70}, {"F5 tree", 40},  {"F6 sort", 80},
        {"F7/F8 nice", 45}, {"F9 kill", 90}, {"Enter details", 50}, {"c command", 30}, {"u user", 35},
        {"K kthreads", 20}, {"q quit", 100},
    };
    std::vector<const Entry*> kept;
    for (const Entry& entry : kEntries) kept.push_back(&entry);
    auto length = [&] {
      std::size_t total = 0;
      for (const Entry* entry : kept) total += std::string_view(entry->text).size() + (total == 0 ? 0 : 2);
      return total;
    };
    while (length() > width && kept.size() > 2) {
      auto weakest = std::min_element(kept.begin(), kept.end(),
                                      [](const Entry* a, const Entry* b) { return a->keep < b->keep; });
      kept.erase(weakest);
    }
    std::string bar;
    for (const Entry* entry : kept) bar += (bar.empty() ? "" : "  ") + std::string(entry->text);
    return bar;
  }

  TopActions& actions_;
  platform::HostMonitor& host_;
  platform::HostStatus host_status_;
  platform::HostStatus previous_host_status_;
  bool hideKernelThreads_ = false;
  // The snapshots as read, each row that did not change taken from the last one.
  SnapshotStreamDecoder snapshots_;
  const std::vector<ProcessRow>& rows_ = snapshots_.rows();
  // Those the filter, user and kernel-thread choice let through, in the sort order.
  std::vector<const ProcessRow*> filtered_;
  std::vector<ShownRow> shown_;
  TopSortKey sort_;
  bool reversed_ = false;
  bool tree_ = false;
  bool help_ = false;
  std::string filter_;
  std::string user_;
  std::optional<std::int32_t> selectedPid_;
  std::size_t selectedIndex_ = 0;
  std::size_t scroll_ = 0;
  std::size_t visibleRows_ = 1;
  std::size_t searchFrom_ = 0;
  bool searchFailed_ = false;
  Prompt prompt_ = Prompt::none;
  std::unordered_map<std::int32_t, RowDetails> details_;
  std::uint64_t generation_ = 0;
  bool showCommand_ = true;
  std::optional<ProcessRow> pane_;
  std::string unitTarget_;
  std::size_t menuIndex_ = 0;
  std::size_t menuScroll_ = 0;
  std::string input_;
  bool inputPreselected_ = false;
  std::string message_;
  std::string note_;
  std::optional<ProcessRow> target_;
};

}  // namespace

std::vector<std::string> topHelpLines() {
  return {
      "pelioctl top: keys",
      "",
      "  Up/Down j  PgUp/PgDn  Home/End   move the selection (it follows its process)",
      "  k F9       send a signal to the selected process: a list, TERM preselected; Enter sends",
      "  F7 F8      lower or raise its nice value by one;  r  set its nice value",
      "  / F3       search by name;  \\ F4  filter by name;  Ctrl-U clears a prompt",
      "  t F5       show the processes as a tree by parent;  K  hide or show kernel threads",
      "  c          the command line or the name;  Enter  the selected process's details",
      "  U          enable or disable the selected process's systemd unit (Enter sends)",
      "  F6 < >     choose the sort from a list;  u  choose a user from a list",
      "  P M T N    sort by CPU, memory, CPU time, PID;  I  reverse the order",
      "  D W E A    sort by disk, wake-ups, power, name",
      "  ? F1 h     this help;  q F10 Ctrl-C  quit",
      "",
      "Header: CPU busy time and per-processor meters (on a wide terminal) from /proc/stat;",
      "Tasks: processes, their further threads (thr) and kernel threads (kthr).",
      "Columns: MEM is private memory (the snapshot's); RES resident memory and MEM% its share",
      "of the machine's, PRI and NI, UNIT (systemd unit or container) and the command line are",
      "read by the view for the rows on screen. Filter and search match name, command and unit.",
      "",
      "Any key goes back.",
  };
}

namespace {

// Seconds for the note, with one decimal below ten.
std::string secondsText(std::chrono::milliseconds wait) {
  const auto tenths = (wait.count() + 50) / 100;
  if (tenths >= 100) return std::to_string(tenths / 10) + " s";
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

}  // namespace

std::optional<TopError> runTopView(TopTerminal& terminal, const TopSnapshotSource& takeSnapshot, TopActions& actions,
                                   platform::HostMonitor& host, const TopOptions& options) {
  using Clock = std::chrono::steady_clock;
  TopViewModel model(actions, host, options);

  // While the helper cannot be reached: how long the next wait is, and how long the waits so far
  // have been. The budget counts the waits the view chose, not the time the tries took.
  struct Reconnecting {
    std::chrono::milliseconds wait;
    std::chrono::milliseconds waited{0};
    std::string error;  // the last try's
  };
  std::optional<Reconnecting> reconnecting;

  Clock::time_point refreshedAt;
  auto refresh = [&]() -> std::optional<TopError> {
    // The period runs from request to request, so a slow snapshot does not stretch it.
    refreshedAt = Clock::now();
    auto snapshot = takeSnapshot();
    if (!snapshot) {
      // The helper is restarted on every upgrade: keep the rows and the view's state, and try
      // again with growing waits, until the user quits or the wait runs out.
      if (!reconnecting) {
        reconnecting = Reconnecting{options.reconnectFirst, {}, {}};
      } else {
        reconnecting->waited += reconnecting->wait;
        reconnecting->wait = std::min(reconnecting->wait * 2, options.reconnectLongest);
      }
      reconnecting->error = snapshot.error().message;
      if (reconnecting->waited + reconnecting->wait > options.reconnectLimit) {
        return TopError{TopFailure::helperGone, "the helper did not come back within " +
                                                    secondsText(options.reconnectLimit) + ": " +
                                                    snapshot.error().message};
      }
      // What matters first, so a narrow terminal cuts only the reason.
      model.setNote("Reconnecting to the helper: next try in " + secondsText(reconnecting->wait) + ", q quits (" +
                    snapshot.error().message + ")");
      return std::nullopt;
    }
    if (reconnecting) {
      reconnecting.reset();
      model.setNote("");
    }
    if (!snapshot->has_value()) {
      // Usually passing (the helper ran short of memory): keep the last rows and say why.
      model.setNote("The helper could not write a snapshot; showing the previous one.");
      return std::nullopt;
    }
    if (Status read = model.setDocument(std::move(**snapshot)); !read) {
      return TopError{TopFailure::badDocument, read.error().message};
    }
    return std::nullopt;
  };
  auto redraw = [&] { terminal.draw(model.screen(terminal.size())); };

  if (auto error = refresh()) return error;
  // Unreachable from the start, the view has nothing to show: pelioctl says why.
  if (reconnecting) return TopError{TopFailure::helperGone, reconnecting->error};
  for (;;) {
    redraw();
    auto deadline = refreshedAt + (reconnecting ? reconnecting->wait : options.interval);
    bool refreshNow = false;
    while (!refreshNow) {
      // Once the next snapshot is due, a wait of zero still takes the keys typed meanwhile: a
      // snapshot that takes longer than the interval would otherwise leave the view deaf to them.
      const auto left = std::max(std::chrono::milliseconds::zero(),
                                 std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
      std::optional<int> event = terminal.waitForEvent(left);
      if (!event) break;
      if (!model.handle(*event, refreshNow)) return std::nullopt;
      redraw();
    }
    if (auto error = refresh()) return error;
  }
}

std::optional<TopError> printTopOnce(std::ostream& out, const TopSnapshotSource& takeSnapshot,
                                     const std::function<void()>& pause, const TopOptions& options) {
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
  if (!options.user.empty()) {
    std::erase_if(*rows, [&](const ProcessRow& row) { return row.user != options.user; });
  }
  sortForTop(*rows, options.sort);
  out << topHeaderLine(*rows, options.sort) << "\n"
      << formatProcessTable(*rows, powerColumnFor(*rows, options.reportsPower));
  out.flush();
  return std::nullopt;
}

}  // namespace pelio
