// Fuzzes the live view (pelioctl top) as a user drives it: snapshots built from the input, or taken
// whole from it, and scripted keys, resizes and refreshes on a terminal of any size (0 to 300
// columns, 0 to 80 lines). The helper's replies and what the view reads itself of each process
// (command line, cgroup, figures) come from the input too.
//
// Besides crashes, leaks and undefined behaviour: no frame has more lines than the terminal or a
// line wider than it, no line holds a control character, and the view ends when asked (Ctrl-C past
// the script) or with the failure its snapshots call for.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "PelioPlatform/client/HostStatus.h"
#include "PelioShared/ProcessRow.h"
#include "pelioctl-view/TableFormatter.h"
#include "pelioctl-view/TopView.h"

namespace {

using pelio::ProcessRow;
using pelio::TopTerminal;
using pelio::fuzz::check;

// Plays the script's events and checks every frame against the size it was drawn for.
class CheckingTerminal final : public TopTerminal {
 public:
  struct Event {
    std::optional<int> key;   // none: the wait timed out
    std::optional<Size> resize;
  };
  explicit CheckingTerminal(Size size, std::deque<Event> events) : size_(size), events_(std::move(events)) {}

  Size size() override { return size_; }
  void draw(const std::vector<pelio::TopLine>& lines) override {
    ++frames_;
    check(lines.size() <= size_.height, "a frame has no more lines than the terminal");
    for (const pelio::TopLine& line : lines) {
      check(pelio::displayWidth(line.text) <= size_.width, "a line fits the terminal's width");
      for (char c : line.text) {
        auto byte = static_cast<unsigned char>(c);
        check(byte >= 0x20 && byte != 0x7f, "a line holds no control character");
      }
    }
  }
  std::optional<int> waitForEvent(std::chrono::milliseconds) override {
    // Past the script the user presses Ctrl-C, which ends the view whatever is open.
    if (events_.empty()) return pelio::kTopKeyInterrupt;
    Event event = events_.front();
    events_.pop_front();
    if (event.resize) {
      size_ = *event.resize;
      return pelio::kTopKeyResize;
    }
    return event.key;
  }
  void suspend() override {
    check(!suspended_, "suspended once at a time");
    suspended_ = true;
  }
  void resume() override {
    check(suspended_, "resumed only when suspended");
    suspended_ = false;
  }

  int frames() const { return frames_; }

 private:
  Size size_;
  std::deque<Event> events_;
  int frames_ = 0;
  bool suspended_ = false;
};

class ScriptedActions final : public pelio::TopActions {
 public:
  explicit ScriptedActions(std::vector<pelio::ReplyCode> codes) : codes_(std::move(codes)) {}
  pelio::Result<pelio::ReplyCode> sendSignal(std::int32_t, std::int32_t) override { return next(); }
  pelio::Result<pelio::ReplyCode> setPriority(std::int32_t, std::int32_t) override { return next(); }
  pelio::Result<pelio::ReplyCode> setDaemon(const std::string&, bool) override { return next(); }

 private:
  pelio::Result<pelio::ReplyCode> next() {
    if (codes_.empty()) return pelio::ReplyCode{0};
    pelio::ReplyCode code = codes_.back();
    codes_.pop_back();
    // One code stands for a helper that has gone away.
    if (code == 1000) return pelio::Error{32, "the helper closed the connection"};
    return code;
  }
  std::vector<pelio::ReplyCode> codes_;
};

// What the view reads of a process: a text per PID from the input, or none.
class ScriptedHost final : public pelio::platform::HostMonitor {
 public:
  pelio::platform::HostStatus read() override { return status; }
  std::optional<int> niceOf(std::int32_t pid) override {
    auto found = nice.find(pid);
    return found == nice.end() ? std::nullopt : std::optional<int>(found->second);
  }
  bool reportsPower() const override { return power; }
  std::optional<std::string> commandLineOf(std::int32_t pid) override { return textOf(commandLines, pid); }
  std::optional<std::string> cgroupOf(std::int32_t pid) override { return textOf(cgroups, pid); }
  std::optional<pelio::platform::ProcessFigures> figuresOf(std::int32_t pid) override {
    auto found = figures.find(pid);
    return found == figures.end() ? std::nullopt : std::optional(found->second);
  }

  pelio::platform::HostStatus status;
  bool power = false;
  std::map<std::int32_t, int> nice;
  std::map<std::int32_t, std::string> commandLines;
  std::map<std::int32_t, std::string> cgroups;
  std::map<std::int32_t, pelio::platform::ProcessFigures> figures;

 private:
  static std::optional<std::string> textOf(const std::map<std::int32_t, std::string>& texts, std::int32_t pid) {
    auto found = texts.find(pid);
    return found == texts.end() ? std::nullopt : std::optional(found->second);
  }
};

// A finite double: small numbers, large ones and negative ones all matter to the columns.
double anyFinite(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0: return 0;
    case 1: return input.ConsumeFloatingPointInRange(-1e3, 1e3);
    case 2: return input.ConsumeFloatingPointInRange(0.0, 1e18);
    default: return static_cast<double>(input.ConsumeIntegral<std::int64_t>());
  }
}

const char* const kUsers[] = {"root", "alice", "bob", "systemd-network"};
const char* const kStates[] = {"Running", "Sleeping", "Stopped", "Zombie", "Idle"};

ProcessRow makeRow(FuzzedDataProvider& input) {
  ProcessRow row;
  // PIDs from a small range so that parents, children, repeats and cycles are common.
  row.pid = input.ConsumeIntegralInRange<std::int32_t>(-1, 40);
  row.ppid = input.ConsumeIntegralInRange<std::int32_t>(-1, 40);
  row.name = input.ConsumeRandomLengthString(24);
  row.user = input.ConsumeBool() ? kUsers[input.ConsumeIntegralInRange<std::size_t>(0, 3)]
                                 : input.ConsumeRandomLengthString(16);
  row.uid = input.ConsumeIntegral<std::uint32_t>();
  row.path = input.ConsumeRandomLengthString(32);
  row.cpu = anyFinite(input);
  row.memory = input.ConsumeIntegral<std::uint64_t>();
  row.threads = input.ConsumeIntegral<std::int32_t>();
  row.diskReadPerSec = anyFinite(input);
  row.diskWritePerSec = anyFinite(input);
  row.watts = anyFinite(input);
  row.wakeupsPerSec = anyFinite(input);
  row.isStopped = input.ConsumeBool();
  row.started = pelio::Date{anyFinite(input)};
  row.cpuTimeSeconds = anyFinite(input);
  row.status = input.ConsumeBool() ? kStates[input.ConsumeIntegralInRange<std::size_t>(0, 4)]
                                   : input.ConsumeRandomLengthString(12);
  row.noAccess = input.ConsumeBool();
  row.isApp = input.ConsumeBool();
  return row;
}

// One reply to a snapshot request.
struct Snapshot {
  enum class Kind : std::uint8_t { document, noBuffer, gone } kind = Kind::document;
  std::string document;
};

Snapshot makeSnapshot(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 9)) {
    case 0: return {Snapshot::Kind::noBuffer, {}};
    case 1: return {Snapshot::Kind::gone, {}};
    case 2: return {Snapshot::Kind::document, input.ConsumeRandomLengthString(256)};
    default: {
      std::vector<ProcessRow> rows(input.ConsumeIntegralInRange<std::size_t>(0, 24));
      for (ProcessRow& row : rows) row = makeRow(input);
      return {Snapshot::Kind::document, pelio::JSONEncoder().encode(rows).value_or("[]")};
    }
  }
}

// Keys that do something somewhere, so that a byte often picks one of them.
constexpr int kKeys[] = {
    'q', 'P', 'M', 'T', 'N', 'D', 'W', 'E', 'A', 'I', 't', 'K', 'c', 'k', 'r', 'u', 'U', '/', '\\', '?', 'j', 'F',
    'H', ' ', '<', '>', '-', '1', '9', 'x', pelio::kTopKeyEscape, pelio::kTopKeyClearLine, pelio::kTopKeyUp,
    pelio::kTopKeyDown, pelio::kTopKeyPageUp, pelio::kTopKeyPageDown, pelio::kTopKeyHome, pelio::kTopKeyEnd,
    pelio::kTopKeyBackspace, pelio::kTopKeyEnter, pelio::topFunctionKey(1), pelio::topFunctionKey(3),
    pelio::topFunctionKey(4), pelio::topFunctionKey(5), pelio::topFunctionKey(6), pelio::topFunctionKey(7),
    pelio::topFunctionKey(8), pelio::topFunctionKey(9), pelio::topFunctionKey(10), pelio::topFunctionKey(12),
};

TopTerminal::Size makeSize(FuzzedDataProvider& input) {
  return {input.ConsumeIntegralInRange<std::size_t>(0, 300), input.ConsumeIntegralInRange<std::size_t>(0, 80)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const TopTerminal::Size start = makeSize(input);

  ScriptedHost host;
  host.power = input.ConsumeBool();
  host.status.cpuCount = input.ConsumeIntegralInRange(0, 64);
  host.status.memoryTotal = input.ConsumeIntegral<std::uint64_t>();
  host.status.memoryUsed = input.ConsumeIntegral<std::uint64_t>();
  // Loads and the uptime as the monitor gives them: finite, at least 0, below 2^53.
  constexpr double kBelow2To53 = 9007199254740991.0;
  if (input.ConsumeBool()) host.status.load1 = input.ConsumeFloatingPointInRange(0.0, kBelow2To53);
  if (input.ConsumeBool()) host.status.uptimeSeconds = input.ConsumeFloatingPointInRange(0.0, kBelow2To53);
  if (input.ConsumeBool()) {
    host.status.allCpus = pelio::platform::CpuTimes{-1, input.ConsumeIntegral<std::uint32_t>(),
                                                    input.ConsumeIntegral<std::uint32_t>()};
    for (int cpu = 0, count = input.ConsumeIntegralInRange(0, 8); cpu < count; ++cpu) {
      host.status.eachCpu.push_back({cpu, input.ConsumeIntegral<std::uint16_t>(), input.ConsumeIntegral<std::uint16_t>()});
    }
  }
  for (int i = 0, count = input.ConsumeIntegralInRange(0, 6); i < count; ++i) {
    const std::int32_t pid = input.ConsumeIntegralInRange<std::int32_t>(-1, 40);
    switch (input.ConsumeIntegralInRange(0, 3)) {
      case 0: host.commandLines[pid] = input.ConsumeRandomLengthString(64); break;
      case 1: host.cgroups[pid] = input.ConsumeRandomLengthString(96); break;
      case 2: host.nice[pid] = input.ConsumeIntegralInRange(-40, 40); break;
      default:
        host.figures[pid] = {input.ConsumeIntegral<std::uint64_t>(), input.ConsumeIntegralInRange(-40, 40),
                             input.ConsumeIntegralInRange(-200, 200)};
    }
  }

  std::vector<pelio::ReplyCode> codes;
  for (int i = 0, count = input.ConsumeIntegralInRange(0, 4); i < count; ++i) {
    codes.push_back(input.ConsumeBool() ? 1000 : input.ConsumeIntegralInRange(-3, 3));
  }
  ScriptedActions actions(std::move(codes));

  std::vector<Snapshot> snapshots(input.ConsumeIntegralInRange<std::size_t>(1, 4));
  for (Snapshot& snapshot : snapshots) snapshot = makeSnapshot(input);

  std::deque<CheckingTerminal::Event> events;
  while (input.remaining_bytes() > 0 && events.size() < 128) {
    const std::uint8_t choice = input.ConsumeIntegral<std::uint8_t>();
    if (choice < 160) {
      events.push_back({kKeys[choice % std::size(kKeys)], std::nullopt});
    } else if (choice < 176) {
      events.push_back({std::nullopt, std::nullopt});  // the interval passed: a refresh
    } else if (choice < 184) {
      events.push_back({std::nullopt, makeSize(input)});
    } else {
      events.push_back({input.ConsumeIntegral<std::uint8_t>(), std::nullopt});  // any byte, typed
    }
  }

  CheckingTerminal terminal(start, std::move(events));
  std::size_t taken = 0;
  bool gone = false;
  pelio::TopSnapshotSource source = [&]() -> pelio::Result<std::optional<std::string>> {
    // Past the script the last reply repeats.
    const Snapshot& snapshot = snapshots[std::min(taken, snapshots.size() - 1)];
    ++taken;
    if (snapshot.kind == Snapshot::Kind::gone) {
      gone = true;
      return pelio::Error{32, "the helper closed the connection"};
    }
    if (snapshot.kind == Snapshot::Kind::noBuffer) return std::optional<std::string>();
    return std::optional<std::string>(snapshot.document);
  };
  pelio::TopOptions options;
  options.interval = std::chrono::hours(24);  // refreshes only when the script says the time passed
  if (input.ConsumeBool()) options.user = kUsers[0];
  std::optional<pelio::TopError> error = pelio::runTopView(terminal, source, actions, host, options);
  if (error && error->failure == pelio::TopFailure::helperGone) {
    check(gone || !error->message.empty(), "the view ends for a gone helper only with a reason");
  }
  if (error) check(!error->message.empty(), "a failure says why");
  return 0;
}
