// The live view's pure parts (order, header, clipping, screen layout) and its loop over a fake terminal.
#include "pelioctl-view/TopView.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <sstream>

#include "Fakes/FakeTopTerminal.h"
#include "pelioctl-view/TableFormatter.h"

namespace pelio {
namespace {

ProcessRow row(std::int32_t pid, std::string name, double cpu, std::uint64_t memory, double read = 0,
               double write = 0, double watts = 0, double wakeups = 0, double cpuTime = 0) {
  ProcessRow r;
  r.pid = pid;
  r.ppid = 1;
  r.name = std::move(name);
  r.user = "root";
  r.cpu = cpu;
  r.memory = memory;
  r.threads = 1;
  r.diskReadPerSec = read;
  r.diskWritePerSec = write;
  r.watts = watts;
  r.wakeupsPerSec = wakeups;
  r.cpuTimeSeconds = cpuTime;
  return r;
}

std::vector<std::int32_t> pids(const std::vector<ProcessRow>& rows) {
  std::vector<std::int32_t> out;
  for (const ProcessRow& r : rows) out.push_back(r.pid);
  return out;
}

// Each key orders a different way; every one of them is the first column somewhere.
std::vector<ProcessRow> mixedRows() {
  return {
      row(10, "editor", 12.5, 300, 0, 0, 0.5, 3, 1),
      row(20, "Backup", 1.0, 900, 5000, 7000, 0.1, 1, 2),
      row(30, "zsh", 40.0, 100, 10, 0, 0.2, 80, 3),
      row(40, "audio", 3.0, 200, 0, 100, 2.0, 10, 4),
  };
}

TEST(TopViewTest, EachSortKeyOrdersLargestFirstAndNamesAlphabetically) {
  struct Case {
    TopSortKey key;
    std::vector<std::int32_t> expected;
  } cases[] = {
      {TopSortKey::cpu, {30, 10, 40, 20}},
      {TopSortKey::memory, {20, 10, 40, 30}},
      {TopSortKey::disk, {20, 40, 30, 10}},  // read plus write: 12000, 100, 10, 0
      {TopSortKey::power, {40, 10, 30, 20}},
      {TopSortKey::wakeups, {30, 40, 10, 20}},
      {TopSortKey::name, {40, 20, 10, 30}},  // audio, Backup, editor, zsh: letter case ignored
      {TopSortKey::time, {40, 30, 20, 10}},  // CPU time so far: 4, 3, 2, 1 seconds
      {TopSortKey::pid, {10, 20, 30, 40}},   // lowest first
  };
  for (const Case& c : cases) {
    std::vector<ProcessRow> rows = mixedRows();
    sortForTop(rows, c.key);
    EXPECT_EQ(pids(rows), c.expected) << topSortKeyName(c.key);
    sortForTop(rows, c.key, true);
    EXPECT_EQ(pids(rows), std::vector<std::int32_t>(c.expected.rbegin(), c.expected.rend()))
        << topSortKeyName(c.key) << " reversed";
  }
}

TEST(TopViewTest, TiesAndNaNsKeepAFixedOrder) {
  double nan = std::nan("");
  std::vector<ProcessRow> rows = {
      row(9, "b", nan, 0), row(7, "a", 5, 0), row(3, "c", 5, 0), row(5, "d", nan, 0), row(8, "e", 0, 0),
  };
  sortForTop(rows, TopSortKey::cpu);
  // Equal loads by PID; NaN after every number, not scattered by a comparison that is never true.
  EXPECT_EQ(pids(rows), (std::vector<std::int32_t>{3, 7, 8, 5, 9}));

  // Sizes above 2^53 that one double would merge still sort apart.
  std::uint64_t big = (1ull << 60);
  std::vector<ProcessRow> sizes = {row(1, "a", 0, big), row(2, "b", 0, big + 1)};
  sortForTop(sizes, TopSortKey::memory);
  EXPECT_EQ(pids(sizes), (std::vector<std::int32_t>{2, 1}));

  // Names equal but for letter case: fixed, and the same whatever order they came in.
  std::vector<ProcessRow> names = {row(1, "abc", 0, 0), row(2, "ABC", 0, 0), row(3, "Abc", 0, 0)};
  std::vector<ProcessRow> reversed(names.rbegin(), names.rend());
  sortForTop(names, TopSortKey::name);
  sortForTop(reversed, TopSortKey::name);
  EXPECT_EQ(pids(names), pids(reversed));
}

TEST(TopViewTest, RowsHeldElsewhereSortAsRowsDo) {
  // Values where an order kept as integers could go wrong: both zeros, NaN, the infinities, the
  // smallest numbers either side of 0, sizes at the top of their range, and ties broken by PID.
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  const double values[] = {0.0, -0.0, nan, inf, -inf, tiny, -tiny, 5, 5, -3, 1e300, -nan};
  const std::uint64_t sizes[] = {0, top, top - 1, 1, 0, 1ull << 63, (1ull << 63) - 1, 7, 7, 2, 3, 4};
  std::vector<ProcessRow> rows;
  for (std::size_t i = 0; i < std::size(values); ++i) {
    // PIDs in the opposite order to the values.
    const auto pid = static_cast<std::int32_t>(100 - 7 * i);
    const double value = values[i];
    rows.push_back(row(pid, i % 2 == 0 ? "b" : "B", value, sizes[i], value, -value, value, value, value));
  }
  for (TopSortKey key : {TopSortKey::cpu, TopSortKey::memory, TopSortKey::disk, TopSortKey::power,
                         TopSortKey::wakeups, TopSortKey::name, TopSortKey::time, TopSortKey::pid}) {
    for (bool reversed : {false, true}) {
      std::vector<ProcessRow> sorted = rows;
      sortForTop(sorted, key, reversed);
      std::vector<const ProcessRow*> held;
      for (const ProcessRow& r : rows) held.push_back(&r);
      sortForTop(held, key, reversed);
      std::vector<ProcessRow> fromHeld;
      for (const ProcessRow* r : held) fromHeld.push_back(*r);
      EXPECT_EQ(pids(fromHeld), pids(sorted)) << topSortKeyName(key) << (reversed ? " reversed" : "");
    }
  }
}

TEST(TopViewTest, KeysSelectSortOrders) {
  struct Case {
    int key;
    std::optional<TopSortKey> expected;
  } cases[] = {
      {'P', TopSortKey::cpu},     {'M', TopSortKey::memory}, {'T', TopSortKey::time},
      {'N', TopSortKey::pid},     {'D', TopSortKey::disk},   {'W', TopSortKey::wakeups},
      {'E', TopSortKey::power},   {'A', TopSortKey::name},   {'p', std::nullopt},
      {'t', std::nullopt},        {'I', std::nullopt},       {kTopKeyResize, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(topSortKeyForKey(c.key), c.expected) << c.key;
  for (std::string_view name : {"cpu", "memory", "disk", "power", "wakeups", "name", "time", "pid"}) {
    ASSERT_TRUE(topSortKeyNamed(name).has_value()) << name;
    EXPECT_EQ(topSortKeyName(*topSortKeyNamed(name)), name);
  }
  EXPECT_FALSE(topSortKeyNamed("CPU").has_value());
}

TEST(TopViewTest, HeaderCountsProcessesAndSumsFiniteCpu) {
  std::vector<ProcessRow> rows = mixedRows();
  EXPECT_EQ(topHeaderLine(rows, TopSortKey::cpu), "Processes: 4  CPU: 56.5%  Sort: cpu");
  rows.push_back(row(50, "odd", std::nan(""), 0));
  rows.push_back(row(60, "odd", std::numeric_limits<double>::infinity(), 0));
  EXPECT_EQ(topHeaderLine(rows, TopSortKey::memory), "Processes: 6  CPU: 56.5%  Sort: memory");
  EXPECT_EQ(topHeaderLine({}, TopSortKey::name), "Processes: 0  CPU: 0.0%  Sort: name");
}

TEST(TopViewTest, ClipsByTerminalColumnsNotBytes) {
  struct Case {
    std::string line;
    std::size_t width;
    std::string expected;
  } cases[] = {
      {"abcdef", 4, "abcd"},
      {"abc", 3, "abc"},                        // exactly fits
      {"abc", 10, "abc"},                       // narrower than the screen
      {"abc", 0, ""},
      {"\xc3\xa9t\xc3\xa9", 2, "\xc3\xa9t"},     // é is one column, two bytes
      {"a\xe6\x97\xa5z", 2, "a"},               // a wide 日 that would straddle the edge is left out
      {"a\xe6\x97\xa5z", 3, "a\xe6\x97\xa5"},
      {"e\xcc\x81x", 1, "e\xcc\x81"},           // a combining mark stays with its letter
  };
  for (const Case& c : cases) EXPECT_EQ(clipToWidth(c.line, c.width), c.expected) << c.line << " " << c.width;
}

// Hands out scripted snapshots in turn and counts the calls; past the script the helper is gone.
class ScriptedSnapshots {
 public:
  void add(const std::vector<ProcessRow>& rows) { answers_.push_back(std::optional(*JSONEncoder().encode(rows))); }
  void addText(std::string text) { answers_.push_back(std::optional(std::move(text))); }
  void addNoBuffer() { answers_.push_back(std::optional<std::string>()); }
  void addError(std::string message) { answers_.push_back(Error{ECONNRESET, std::move(message)}); }

  TopSnapshotSource source() {
    return [this]() -> Result<std::optional<std::string>> {
      ++calls_;
      if (answers_.empty()) return Error{ECONNRESET, "the helper closed the connection"};
      auto answer = answers_.front();
      answers_.pop_front();
      return answer;
    };
  }
  int calls() const { return calls_; }

 private:
  std::deque<Result<std::optional<std::string>>> answers_;
  int calls_ = 0;
};

// Long enough that no wait in these tests ever runs out by itself: only scripted timeouts refresh.
constexpr std::chrono::hours kNeverByItself{1};

// Records the view's requests and answers them with a scripted code.
class RecordingActions final : public TopActions {
 public:
  struct Call {
    std::string what;  // "signal", "priority", or "enable UNIT" / "disable UNIT" (value 1 / 0)
    std::int32_t value;
    std::int32_t pid;
    friend bool operator==(const Call&, const Call&) = default;
  };
  Result<ReplyCode> sendSignal(std::int32_t signal, std::int32_t pid) override {
    calls.push_back({"signal", signal, pid});
    return answer;
  }
  Result<ReplyCode> setPriority(std::int32_t priority, std::int32_t pid) override {
    calls.push_back({"priority", priority, pid});
    return answer;
  }
  Result<ReplyCode> setDaemon(const std::string& label, bool enabled) override {
    calls.push_back({(enabled ? "enable " : "disable ") + label, enabled ? 1 : 0, 0});
    return answer;
  }
  std::vector<Call> calls;
  Result<ReplyCode> answer = ReplyCode{0};
};

// A machine with fixed figures, and nice values the test sets.
class FixedHost final : public platform::HostMonitor {
 public:
  platform::HostStatus read() override {
    platform::HostStatus status;
    status.load1 = 0.5;
    status.load5 = 0.25;
    status.load15 = 1.0;
    status.memoryTotal = 16ull << 30;
    status.memoryUsed = 3ull << 29;
    status.swapTotal = 2ull << 30;
    status.uptimeSeconds = 3 * 86400 + 4 * 3600 + 5 * 60 + 6;
    status.cpuCount = 4;
    status.tasks = tasks;
    // Each read takes the next processor times: all of them first, then each one.
    if (!cpuReads.empty()) {
      std::vector<platform::CpuTimes> times = cpuReads.front();
      if (cpuReads.size() > 1) cpuReads.pop_front();
      for (const platform::CpuTimes& t : times) {
        if (t.number < 0) {
          status.allCpus = t;
        } else {
          status.eachCpu.push_back(t);
        }
      }
    }
    return status;
  }
  std::deque<std::vector<platform::CpuTimes>> cpuReads;
  std::optional<std::uint64_t> tasks;

  // Per-process reads the test scripts, each one counted.
  std::optional<std::string> commandLineOf(std::int32_t pid) override {
    ++reads[pid];
    auto found = commandLines.find(pid);
    if (found == commandLines.end()) return std::nullopt;
    return found->second;
  }
  std::optional<platform::ProcessFigures> figuresOf(std::int32_t pid) override {
    auto found = figures.find(pid);
    if (found == figures.end()) return std::nullopt;
    return found->second;
  }
  std::optional<std::string> cgroupOf(std::int32_t pid) override {
    auto found = cgroups.find(pid);
    if (found == cgroups.end()) return std::nullopt;
    return found->second;
  }
  std::map<std::int32_t, std::string> commandLines;
  std::map<std::int32_t, platform::ProcessFigures> figures;
  std::map<std::int32_t, std::string> cgroups;
  std::map<std::int32_t, int> reads;
  std::optional<int> niceOf(std::int32_t pid) override {
    auto found = nice.find(pid);
    if (found == nice.end()) return std::nullopt;
    return found->second;
  }
  bool reportsPower() const override { return power; }
  std::map<std::int32_t, int> nice;
  bool power = false;
};

// The screen's table: the PIDs of the lines under the column header, top to bottom, and which of
// them is drawn selected.
struct Table {
  std::vector<std::int32_t> pids;
  std::optional<std::int32_t> selected;
};

Table tableOf(const FakeTopTerminal::Frame& frame) {
  Table table;
  bool inTable = false;
  for (std::size_t i = 0; i < frame.lines.size(); ++i) {
    std::istringstream words(frame.lines[i]);
    std::string first;
    words >> first;
    if (frame.styles[i] == TopStyle::columns) {
      inTable = true;
      continue;
    }
    if (!inTable || frame.styles[i] == TopStyle::status || first.empty()) continue;
    table.pids.push_back(std::stoi(first));
    if (frame.styles[i] == TopStyle::selected) table.selected = table.pids.back();
  }
  return table;
}

std::string statusOf(const FakeTopTerminal::Frame& frame) { return frame.lines.empty() ? "" : frame.lines.back(); }

// Types text as key presses.
std::vector<FakeTopTerminal::Step> typed(std::string_view text) {
  std::vector<FakeTopTerminal::Step> steps;
  for (char c : text) steps.push_back({static_cast<unsigned char>(c)});
  return steps;
}

// One view over fakes: the script, the snapshots, the actions and the host.
struct ViewRun {
  FakeTopTerminal terminal{{120, 30}};
  ScriptedSnapshots snapshots;
  RecordingActions actions;
  FixedHost host;
  TopOptions options;

  std::optional<TopError> run(std::vector<FakeTopTerminal::Step> steps) {
    steps.push_back({'q'});
    terminal.script(std::move(steps));
    options.interval = kNeverByItself;
    return runTopView(terminal, snapshots.source(), actions, host, options);
  }
  const FakeTopTerminal::Frame& last() const { return terminal.frames().back(); }
};

TEST(TopViewLoopTest, SortKeysRedrawAtOnceAndQQuits) {
  ViewRun view;
  view.snapshots.add(mixedRows());
  EXPECT_FALSE(view.run({{'M'}, {'x'}, {'A'}, {'I'}}).has_value());
  EXPECT_EQ(view.snapshots.calls(), 1);  // no refresh came due
  EXPECT_TRUE(view.terminal.scriptDone());
  const auto& frames = view.terminal.frames();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(tableOf(frames[0]).pids, (std::vector<std::int32_t>{30, 10, 40, 20}));
  EXPECT_EQ(tableOf(frames[1]).pids, (std::vector<std::int32_t>{20, 10, 40, 30}));
  EXPECT_NE(frames[1].lines[2].find("Sort: memory"), std::string::npos) << frames[1].lines[2];
  EXPECT_EQ(tableOf(frames[2]).pids, tableOf(frames[1]).pids) << "an unknown key changes nothing";
  EXPECT_EQ(tableOf(frames[3]).pids, (std::vector<std::int32_t>{40, 20, 10, 30}));
  EXPECT_EQ(tableOf(frames[4]).pids, (std::vector<std::int32_t>{30, 10, 20, 40}));
  EXPECT_NE(frames[4].lines[2].find("Sort: name (reversed)"), std::string::npos) << frames[4].lines[2];
  for (auto wait : view.terminal.waits()) EXPECT_LE(wait, kNeverByItself);
}

TEST(TopViewLoopTest, KeysAreHandledWhenEachSnapshotTakesLongerThanTheInterval) {
  // With no interval, every snapshot is due before the last one is drawn, as when the helper of a
  // busy machine answers slower than the interval asks: the keys typed are handled all the same.
  ViewRun view;
  for (int i = 0; i < 3; ++i) view.snapshots.add(mixedRows());
  view.terminal.script({{'M'}, {std::nullopt}, {'q'}});
  view.options.interval = std::chrono::milliseconds::zero();
  EXPECT_FALSE(runTopView(view.terminal, view.snapshots.source(), view.actions, view.host, view.options).has_value())
      << "q was never read";
  EXPECT_TRUE(view.terminal.scriptDone());
  EXPECT_EQ(view.snapshots.calls(), 2) << "a refresh between the two keys, none while one was waiting";
  EXPECT_NE(view.last().lines[2].find("Sort: memory"), std::string::npos) << view.last().lines[2];
  for (auto wait : view.terminal.waits()) EXPECT_EQ(wait, std::chrono::milliseconds::zero()) << "only a look";
}

TEST(TopViewLoopTest, TheHeaderShowsTheMachineAndTasksByState) {
  ViewRun view;
  std::vector<ProcessRow> rows = mixedRows();
  rows[0].status = "Running";
  rows[1].status = "Stopped";
  rows[2].status = "Zombie";
  // Two kernel threads: kthreadd and a child of it.
  rows.push_back(row(2, "kthreadd", 0, 0));
  rows.push_back(row(77, "kworker/0:1", 0, 0));
  rows.back().ppid = 2;
  view.snapshots.add(rows);
  view.snapshots.add(rows);
  // The processors' time since boot, then 200 ticks later: 50 of them busy (25%), whatever the
  // rows' CPU says.
  view.host.cpuReads = {{{-1, 1000, 4000}}, {{-1, 1050, 4200}}};
  view.host.tasks = 30;  // 6 processes and kernel threads, so 24 more threads
  view.run({{std::nullopt}});
  const auto& frame = view.terminal.frames()[0];
  EXPECT_EQ(frame.lines[0], "Load: 0.50 0.25 1.00  Uptime: 3 days, 04:05:06  CPU: 25.0% of 4 CPUs")
      << "the first read: since boot";
  EXPECT_EQ(frame.lines[1],
            "Mem: 1.5G/16G (9%)  Swap: 0B/2.0G  Tasks: 4, 24 thr, 2 kthr  1 running  1 sleeping  1 stopped  1 zombie");
  EXPECT_EQ(frame.styles[0], TopStyle::header);
  EXPECT_EQ(view.last().lines[0], "Load: 0.50 0.25 1.00  Uptime: 3 days, 04:05:06  CPU: 25.0% of 4 CPUs");
  view.host.cpuReads = {{{-1, 1000, 4000}}, {{-1, 1100, 4200}}};
  view.snapshots.add(rows);
  view.snapshots.add(rows);
  view.run({{std::nullopt}});
  EXPECT_EQ(view.last().lines[0], "Load: 0.50 0.25 1.00  Uptime: 3 days, 04:05:06  CPU: 50.0% of 4 CPUs")
      << "later reads: the time between the last two";
}

// At 80 columns the header flows onto more lines without cutting a phrase, and the key bar is
// whole; per-processor meters come on a wide terminal only.
TEST(TopViewLoopTest, TheHeaderFitsEightyColumnsAndMetersComeWhenWide) {
  ViewRun view;
  view.terminal = FakeTopTerminal({80, 24});
  std::vector<ProcessRow> rows = mixedRows();
  rows[1].status = "Zombie";
  view.snapshots.add(rows);
  std::vector<platform::CpuTimes> times = {{-1, 20, 800}};
  for (int cpu = 0; cpu < 8; ++cpu) times.push_back({cpu, static_cast<std::uint64_t>(cpu) * 10, 100});
  view.host.cpuReads = {times};
  view.host.tasks = 1200;
  view.run({FakeTopTerminal::Step::resize({120, 40})});
  const auto& narrow = view.terminal.frames()[0];
  std::string header;
  for (std::size_t i = 0; i < narrow.lines.size() && narrow.styles[i] == TopStyle::header; ++i) {
    EXPECT_LE(displayWidth(narrow.lines[i]), 80u) << narrow.lines[i];
    EXPECT_EQ(narrow.lines[i].find('['), std::string::npos) << "no meters at 80 columns: " << narrow.lines[i];
    header += narrow.lines[i] + "\n";
  }
  for (const char* phrase : {"Load: 0.50 0.25 1.00", "Uptime: 3 days, 04:05:06", "CPU: 2.5% of 4 CPUs",
                             "Mem: 1.5G/16G (9%)", "Swap: 0B/2.0G", "Tasks: 4, 1196 thr, 0 kthr", "0 running",
                             "3 sleeping", "0 stopped", "1 zombie", "Sort: cpu", "Shown: 4"}) {
    EXPECT_NE(header.find(phrase), std::string::npos) << phrase << " not whole in:\n" << header;
  }
  EXPECT_TRUE(statusOf(narrow).starts_with("F1 help")) << "the key bar is whole: " << statusOf(narrow);
  EXPECT_TRUE(statusOf(narrow).ends_with("q quit")) << "the key bar is whole: " << statusOf(narrow);
  for (const char* key : {"F3 search", "F4 filter", "F6 sort", "F9 kill"}) {
    EXPECT_NE(statusOf(narrow).find(key), std::string::npos) << key << ": " << statusOf(narrow);
  }
  EXPECT_LE(displayWidth(statusOf(narrow)), 80u);

  const auto& wide = view.last();
  ASSERT_GE(wide.lines.size(), 2u);
  EXPECT_EQ(wide.lines[0], "0[                 0.0%]  1[||              10.0%]  2[|||             20.0%]  "
                           "3[|||||           30.0%]");
  EXPECT_EQ(wide.lines[1], "4[||||||          40.0%]  5[||||||||        50.0%]  6[|||||||||       60.0%]  "
                           "7[|||||||||||     70.0%]");
  EXPECT_TRUE(wide.lines[2].starts_with("Load:")) << wide.lines[2];
}

TEST(TopViewLoopTest, TheSelectionMovesAndFollowsItsProcessAcrossRefreshes) {
  ViewRun view;
  view.snapshots.add(mixedRows());  // by CPU: 30 10 40 20
  std::vector<ProcessRow> later = mixedRows();
  later[3].cpu = 90;                // 40 moves to the top
  view.snapshots.add(later);
  std::vector<ProcessRow> gone = later;
  gone.erase(gone.begin() + 3);     // and then exits
  view.snapshots.add(gone);
  view.run({{kTopKeyDown}, {'j'}, {kTopKeyUp}, {kTopKeyDown}, {std::nullopt}, {std::nullopt}, {kTopKeyEnd},
            {kTopKeyHome}, {kTopKeyPageDown}});
  const auto& frames = view.terminal.frames();
  ASSERT_EQ(frames.size(), 10u);
  std::vector<std::optional<std::int32_t>> selected;
  for (const auto& frame : frames) selected.push_back(tableOf(frame).selected);
  EXPECT_EQ(selected, (std::vector<std::optional<std::int32_t>>{30, 10, 40, 10, 40,
                                                               // 40 now first: still selected
                                                               40,
                                                               // gone: the selection stays in place
                                                               30, 20, 30, 20}));
  EXPECT_EQ(tableOf(frames[5]).pids.front(), 40);
}

TEST(TopViewLoopTest, KillAsksForASignalWithTermPreselectedAndSendsItOnEnter) {
  ViewRun view;
  view.snapshots.add(mixedRows());
  view.snapshots.add(mixedRows());
  view.snapshots.add(mixedRows());
  std::vector<FakeTopTerminal::Step> steps = {{kTopKeyDown}, {'k'}};
  steps.push_back({kTopKeyEnter});  // TERM to 10, the selected process
  steps.push_back({topFunctionKey(9)});
  for (auto step : typed("kill")) steps.push_back(step);  // typing replaces the preselected TERM
  steps.push_back({kTopKeyEnter});
  steps.push_back({'k'});
  steps.push_back({kTopKeyEscape});  // nothing sent
  ASSERT_FALSE(view.run(steps).has_value());
  EXPECT_EQ(view.actions.calls, (std::vector<RecordingActions::Call>{{"signal", 15, 10}, {"signal", 9, 10}}));
  const auto& frames = view.terminal.frames();
  EXPECT_NE(statusOf(frames[2]).find("Signal for 10 editor: TERM"), std::string::npos) << statusOf(frames[2]);
  EXPECT_EQ(view.snapshots.calls(), 3) << "each signal refreshes at once";
  bool reported = false;
  for (const auto& frame : frames) reported = reported || statusOf(frame) == "10 editor: signal TERM: done";
  EXPECT_TRUE(reported);
}

TEST(TopViewLoopTest, ASignalGoesToTheProcessItWasAskedForEvenAfterARefresh) {
  ViewRun view;
  view.snapshots.add(mixedRows());  // by CPU: 30 10 40 20; 30 selected
  std::vector<ProcessRow> later = mixedRows();
  later[2].cpu = 0;                 // 30 falls to the bottom: the selection follows it
  view.snapshots.add(later);
  view.snapshots.add(later);        // the refresh right after the signal
  std::vector<ProcessRow> gone = later;
  gone.erase(gone.begin() + 2);     // then 30 exits and the selection moves to another row
  view.snapshots.add(gone);
  // k on 30, a refresh, Enter: 30 gets TERM. k again, 30 exits meanwhile, Enter: nothing is sent.
  view.run({{'k'}, {std::nullopt}, {kTopKeyEnter}, {'k'}, {std::nullopt}, {kTopKeyEnter}});
  EXPECT_EQ(view.actions.calls, (std::vector<RecordingActions::Call>{{"signal", 15, 30}}));
  EXPECT_EQ(statusOf(view.last()), "30 zsh has exited; nothing sent");
}

TEST(TopViewLoopTest, RequestOutcomesShowInWordsAndAGoneHelperEndsTheView) {
  {
    ViewRun view;
    view.snapshots.add(mixedRows());
    view.snapshots.add(mixedRows());
    view.actions.answer = ReplyCode{3};
    view.run({{'k'}, {kTopKeyEnter}, {std::nullopt}});
    EXPECT_EQ(statusOf(view.last()), "30 zsh: signal TERM: 3: no such process");
  }
  {
    ViewRun view;
    view.snapshots.add(mixedRows());
    std::vector<FakeTopTerminal::Step> steps = {{'k'}};
    for (auto step : typed("QUIT")) steps.push_back(step);
    steps.push_back({kTopKeyEnter});
    view.run(steps);
    EXPECT_TRUE(view.actions.calls.empty());
    EXPECT_NE(statusOf(view.last()).find("unknown signal 'QUIT'"), std::string::npos) << statusOf(view.last());
  }
  {
    // A request whose connection the helper closed: said on the status line, and a snapshot at
    // once finds out whether the helper is back. The view stays.
    ViewRun view;
    view.snapshots.add(mixedRows());
    view.snapshots.add(mixedRows());
    view.actions.answer = Error{ECONNRESET, "the helper closed the connection; it may have been carried out"};
    EXPECT_FALSE(view.run({{'k'}, {kTopKeyEnter}}).has_value());
    EXPECT_EQ(view.snapshots.calls(), 2) << "the refresh came at once";
    bool reported = false;
    for (const auto& frame : view.terminal.frames()) {
      reported = reported ||
                 statusOf(frame) == "30 zsh: signal TERM: the helper closed the connection; it may have been carried out";
    }
    EXPECT_TRUE(reported);
  }
}

TEST(TopViewLoopTest, F7AndF8StepTheNiceValueAndRSetsIt) {
  ViewRun view;
  view.host.nice[30] = 5;
  for (int i = 0; i < 5; ++i) view.snapshots.add(mixedRows());
  std::vector<FakeTopTerminal::Step> steps = {{topFunctionKey(7)}, {topFunctionKey(8)}, {'r'}};
  for (auto step : typed("20")) steps.push_back(step);
  steps.push_back({kTopKeyEnter});
  steps.push_back({kTopKeyDown});
  steps.push_back({topFunctionKey(8)});  // 10's nice value cannot be read: nothing is sent
  view.run(steps);
  EXPECT_EQ(view.actions.calls, (std::vector<RecordingActions::Call>{
                                    {"priority", 4, 30}, {"priority", 6, 30}, {"priority", 20, 30}}));
  bool capped = false, unreadable = false;
  for (const auto& frame : view.terminal.frames()) {
    capped = capped || statusOf(frame) == "30 zsh: nice 20: done (this system caps the nice value at 19)";
    unreadable = unreadable || statusOf(frame) == "10 editor: cannot read its nice value";
  }
  EXPECT_TRUE(capped);
  EXPECT_TRUE(unreadable);
}

TEST(TopViewLoopTest, SearchSelectsFilterAndUserNarrowTheTable) {
  ViewRun view;
  std::vector<ProcessRow> rows = mixedRows();
  rows[1].user = "backup";
  view.snapshots.add(rows);
  std::vector<FakeTopTerminal::Step> steps = {{'/'}};
  for (auto step : typed("AUD")) steps.push_back(step);  // letter case ignored
  steps.push_back({kTopKeyEnter});
  steps.push_back({'\\'});
  for (auto step : typed("u")) steps.push_back(step);  // audio, Backup
  steps.push_back({kTopKeyEnter});
  steps.push_back({'u'});
  for (auto step : typed("backup")) steps.push_back(step);
  steps.push_back({kTopKeyEnter});
  steps.push_back({'\\'});
  steps.push_back({kTopKeyEscape});  // the name filter goes; the user filter stays
  view.run(steps);
  const auto& frames = view.terminal.frames();
  // After "/AUD": audio selected, every row still shown.
  EXPECT_EQ(tableOf(frames[4]).selected, 40);
  EXPECT_EQ(tableOf(frames[4]).pids.size(), 4u);
  EXPECT_EQ(tableOf(frames[7]).pids, (std::vector<std::int32_t>{40, 20}));
  EXPECT_EQ(tableOf(frames[16]).pids, (std::vector<std::int32_t>{20}));
  EXPECT_NE(frames[16].lines[2].find("Filter: u  User: backup"), std::string::npos) << frames[16].lines[2];
  EXPECT_EQ(tableOf(view.last()).pids, (std::vector<std::int32_t>{20}));
}

// The user prompt starts empty each time, so a second name replaces the first; Ctrl-U clears
// what was typed and Esc shows everyone.
TEST(TopViewLoopTest, TheUserPromptStartsEmptyAndClears) {
  ViewRun view;
  std::vector<ProcessRow> rows = mixedRows();
  rows[1].user = "backup";
  view.snapshots.add(rows);
  view.options.user = "backup";
  std::vector<FakeTopTerminal::Step> steps = {{'u'}};
  for (auto step : typed("nobody")) steps.push_back(step);
  steps.push_back({kTopKeyClearLine});
  for (auto step : typed("root")) steps.push_back(step);
  steps.push_back({kTopKeyEnter});
  steps.push_back({'u'});
  steps.push_back({kTopKeyEscape});
  view.run(steps);
  const auto& frames = view.terminal.frames();
  ASSERT_EQ(frames.size(), 16u);
  EXPECT_TRUE(statusOf(frames[1]).starts_with("User: ")) << statusOf(frames[1]);
  EXPECT_EQ(statusOf(frames[1]).find("backup"), std::string::npos) << "the prompt starts empty: " << statusOf(frames[1]);
  EXPECT_TRUE(statusOf(frames[7]).starts_with("User: nobody")) << statusOf(frames[7]);
  EXPECT_TRUE(statusOf(frames[8]).starts_with("User:  ")) << "Ctrl-U clears: " << statusOf(frames[8]);
  EXPECT_EQ(tableOf(frames[13]).pids, (std::vector<std::int32_t>{30, 10, 40})) << "root alone, not nobodyroot";
  EXPECT_NE(frames[13].lines[2].find("User: root"), std::string::npos) << frames[13].lines[2];
  EXPECT_EQ(tableOf(view.last()).pids.size(), 4u) << "Esc shows everyone";
  EXPECT_EQ(view.last().lines[2].find("User:"), std::string::npos) << view.last().lines[2];
}

// htop's keys beside the letters: F3 searches as / does, F4 filters as \\ does, K hides kernel
// threads and shows them again.
TEST(TopViewLoopTest, FunctionKeysSearchAndFilterAndKHidesKernelThreads) {
  ViewRun view;
  std::vector<ProcessRow> rows = mixedRows();
  rows.push_back(row(2, "kthreadd", 0, 0));
  rows.push_back(row(77, "kworker/0:1", 0, 0));
  rows.back().ppid = 2;
  view.snapshots.add(rows);
  std::vector<FakeTopTerminal::Step> steps = {{topFunctionKey(3)}};
  for (auto step : typed("aud")) steps.push_back(step);
  steps.push_back({kTopKeyEnter});
  steps.push_back({topFunctionKey(4)});
  for (auto step : typed("k")) steps.push_back(step);
  steps.push_back({kTopKeyEnter});
  steps.push_back({topFunctionKey(4)});
  steps.push_back({kTopKeyEscape});  // the filter goes
  steps.push_back({'K'});
  steps.push_back({'K'});
  view.run(steps);
  const auto& frames = view.terminal.frames();
  ASSERT_EQ(frames.size(), 13u);
  EXPECT_EQ(tableOf(frames[4]).selected, 40) << "F3 found audio";
  EXPECT_EQ(tableOf(frames[7]).pids, (std::vector<std::int32_t>{20, 2, 77})) << "F4 kept the names with a k";
  EXPECT_EQ(tableOf(frames[11]).pids, (std::vector<std::int32_t>{30, 10, 40, 20})) << "K hid kthreadd and its child";
  EXPECT_NE(frames[11].lines[2].find("Kernel threads hidden"), std::string::npos) << frames[11].lines[2];
  EXPECT_EQ(tableOf(frames[12]).pids.size(), 6u) << "K again shows them";
}

// The lines of an open list: those under its title, and the one drawn selected.
struct Menu {
  std::string title;
  std::vector<std::string> items;
  std::string selected;
};

Menu menuOf(const FakeTopTerminal::Frame& frame) {
  Menu menu;
  bool in = false;
  for (std::size_t i = 0; i < frame.lines.size(); ++i) {
    if (frame.styles[i] == TopStyle::columns) {
      menu.title = frame.lines[i];
      in = true;
      continue;
    }
    if (!in || frame.styles[i] == TopStyle::status || frame.lines[i].empty()) continue;
    std::istringstream words(frame.lines[i]);
    std::string last;
    for (std::string word; words >> word;) last = word;
    menu.items.push_back(last);
    if (frame.styles[i] == TopStyle::selected) menu.selected = last;
  }
  return menu;
}

// The signal, sort and user prompts are lists to move through with the arrows, as in htop: TERM,
// the current sort and the current user preselected; typing narrows the list.
TEST(TopViewLoopTest, SignalSortAndUserAreListsToMoveThrough) {
  ViewRun view;
  std::vector<ProcessRow> rows = mixedRows();
  rows[1].user = "backup";
  for (int i = 0; i < 4; ++i) view.snapshots.add(rows);
  view.run({{'k'}, {kTopKeyUp}, {kTopKeyEnter},                 // KILL to 30, the selected process
            {topFunctionKey(9)}, {kTopKeyDown}, {kTopKeyDown}, {kTopKeyEnter},  // CONT
            {topFunctionKey(6)}, {kTopKeyDown}, {kTopKeyEnter},  // cpu, then memory
            {'u'}, {kTopKeyDown}, {kTopKeyEnter},                // (everyone), then backup
            {'u'}, {'o'}, {'o'}, {'t'}, {kTopKeyEnter}});        // narrowed to root
  const auto& frames = view.terminal.frames();
  ASSERT_EQ(frames.size(), 21u) << "each signal refreshes at once";
  Menu signals = menuOf(frames[1]);
  EXPECT_EQ(signals.items, (std::vector<std::string>{"HUP", "INT", "KILL", "TERM", "STOP", "CONT", "USR1", "USR2"}));
  EXPECT_EQ(signals.selected, "TERM");
  bool table = false, numbered = false;
  for (std::size_t i = 0; i + 1 < frames[1].lines.size(); ++i) {
    table = table || frames[1].lines[i].find("zsh") != std::string::npos;
    numbered = numbered || frames[1].lines[i] == "  15 TERM";
  }
  EXPECT_FALSE(table) << "the list stands in the table's place";
  EXPECT_TRUE(numbered) << "each signal with this machine's number";
  EXPECT_EQ(menuOf(frames[2]).selected, "KILL");
  EXPECT_TRUE(statusOf(frames[2]).starts_with("Signal for 30 zsh: KILL")) << statusOf(frames[2]);
  EXPECT_EQ(view.actions.calls, (std::vector<RecordingActions::Call>{{"signal", 9, 30}, {"signal", 19, 30}}))
      << "KILL and CONT, in the wire numbering";
  EXPECT_TRUE(statusOf(frames[3]).starts_with("30 zsh: signal KILL: done")) << statusOf(frames[3]);
  EXPECT_EQ(menuOf(frames[10]).selected, "cpu") << "the current sort preselected";
  EXPECT_NE(frames[12].lines[2].find("Sort: memory"), std::string::npos) << frames[12].lines[2];
  Menu users = menuOf(frames[13]);
  EXPECT_EQ(users.items, (std::vector<std::string>{"(everyone)", "backup", "root"}));
  EXPECT_EQ(users.selected, "(everyone)");
  EXPECT_EQ(tableOf(frames[15]).pids, (std::vector<std::int32_t>{20}));
  EXPECT_EQ(menuOf(frames[16]).selected, "backup") << "the current user preselected";
  EXPECT_EQ(menuOf(frames[19]).items, (std::vector<std::string>{"root"})) << "typing narrows the list";
  EXPECT_EQ(tableOf(view.last()).pids, (std::vector<std::int32_t>{10, 40, 30})) << "root's, by memory";
}

// The command line, unit, RES, MEM%, NI and PRI are read by the view for the rows on screen alone,
// so their cost does not grow with the process count; c shows the name instead.
TEST(TopViewLoopTest, CommandLinesAndUnitsAreReadForTheRowsOnScreenAlone) {
  ViewRun view;
  view.terminal = FakeTopTerminal({160, 12});
  std::vector<ProcessRow> rows;
  for (int pid = 100; pid < 1100; ++pid) {
    rows.push_back(row(pid, "p" + std::to_string(pid), 1100 - pid, 0));
    view.host.commandLines[pid] = "/usr/bin/p" + std::to_string(pid) + " --serve";
  }
  view.host.cgroups[100] = "0::/system.slice/web.service\n";
  view.host.figures[100] = {3220 * 1024, 5, 25};
  view.snapshots.add(rows);
  view.snapshots.add(rows);
  view.run({{std::nullopt}, {'c'}});
  const auto& frames = view.terminal.frames();
  ASSERT_EQ(frames.size(), 3u);
  std::size_t shown = tableOf(frames[0]).pids.size();
  ASSERT_GT(shown, 0u);
  EXPECT_LT(view.host.reads.size(), 2 * shown) << "only the rows on screen are read, not the thousand";
  for (const auto& [pid, count] : view.host.reads) EXPECT_EQ(count, 1) << pid << ": read once while the process stays";

  std::string first;
  for (std::size_t i = 0; i < frames[0].lines.size(); ++i) {
    if (frames[0].styles[i] == TopStyle::selected) first = frames[0].lines[i];
  }
  EXPECT_NE(first.find("/usr/bin/p100 --serve"), std::string::npos) << first;
  EXPECT_NE(first.find("web.service"), std::string::npos) << first;
  EXPECT_NE(first.find("3.1M"), std::string::npos) << "RES: " << first;
  EXPECT_NE(first.find(" 25   5 "), std::string::npos) << "PRI and NI: " << first;
  // 3220 KiB of 16 GiB.
  EXPECT_NE(first.find(" 0.0 "), std::string::npos) << "MEM%: " << first;
  std::string afterC;
  for (std::size_t i = 0; i < view.last().lines.size(); ++i) {
    if (view.last().styles[i] == TopStyle::selected) afterC = view.last().lines[i];
    if (view.last().styles[i] == TopStyle::columns) {
      EXPECT_NE(view.last().lines[i].find("NAME"), std::string::npos);
    }
  }
  EXPECT_TRUE(afterC.ends_with(" p100")) << "c shows the name: " << afterC;
}

// The filter matches the command line and the unit as well as the name; the detail pane shows
// every field with the command line, cgroup and unit; U asks before enabling or disabling the unit.
TEST(TopViewLoopTest, FilterByCommandOrUnitThenDetailsAndTheUnitsRequest) {
  ViewRun view;
  std::vector<ProcessRow> rows = mixedRows();
  view.host.commandLines[10] = "/usr/bin/editor --config /etc/web.conf";
  view.host.commandLines[20] = "/usr/sbin/backupd";
  view.host.cgroups[20] = "0::/system.slice/nightly-backup.service\n";
  view.host.cgroups[30] = "0::/user.slice/user-1000.slice/session-4.scope\n";
  rows[0].path = "/usr/bin/editor";
  rows[0].started = Date::fromTimeIntervalSince1970(1700000000);
  view.snapshots.add(rows);
  view.snapshots.add(rows);
  std::vector<FakeTopTerminal::Step> steps = {{'\\'}};
  for (auto step : typed("web")) steps.push_back(step);   // editor by its command line
  steps.push_back({kTopKeyEnter});
  steps.push_back({'\\'});
  steps.push_back({kTopKeyClearLine});
  for (auto step : typed("nightly")) steps.push_back(step);  // backupd by its unit
  steps.push_back({kTopKeyEnter});
  steps.push_back({kTopKeyEnter});  // the details of backupd
  steps.push_back({'U'});           // its unit's question
  steps.push_back({kTopKeyDown});   // enable
  steps.push_back({kTopKeyEnter});
  steps.push_back({'x'});           // closes the pane
  steps.push_back({'\\'});
  steps.push_back({kTopKeyEscape});
  steps.push_back({kTopKeyHome});   // zsh, first by CPU
  steps.push_back({'U'});           // it is in a session scope: nothing to enable
  ASSERT_FALSE(view.run(steps).has_value());
  const auto& frames = view.terminal.frames();
  EXPECT_EQ(tableOf(frames[4]).pids, (std::vector<std::int32_t>{10}));
  EXPECT_EQ(tableOf(frames[15]).pids, (std::vector<std::int32_t>{20}));
  const auto& pane = frames[16];
  std::string text;
  for (const std::string& line : pane.lines) text += line + "\n";
  for (const char* part : {"Process 20 Backup", "Command line: /usr/sbin/backupd", "User: root (uid 0)",
                           "Parent: 1", "Cgroup: /system.slice/nightly-backup.service",
                           "Unit: nightly-backup.service", "Disk: read 4.9K/s, write 6.8K/s", "Started: -"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " not in:\n" << text;
  }
  Menu unit = menuOf(frames[17]);
  EXPECT_EQ(unit.items.size(), 2u);
  EXPECT_EQ(unit.selected, "nightly-backup.service") << "disable first";
  EXPECT_TRUE(statusOf(frames[18]).starts_with("Unit of 20 Backup: enable nightly-backup.service")) << statusOf(frames[18]);
  EXPECT_EQ(view.actions.calls, (std::vector<RecordingActions::Call>{{"enable nightly-backup.service", 1, 0}}))
      << "sent once, on Enter";
  EXPECT_EQ(statusOf(frames[19]), "20 Backup: enable nightly-backup.service: done");
  EXPECT_EQ(statusOf(view.last()), "30 zsh: session-4.scope is not a unit that can be enabled or disabled");
}

// A cgroup path is named by whoever owns its subtree: a unit name in it that no systemd unit could
// have never reaches the helper's request, and its text is escaped where it is shown.
TEST(TopViewLoopTest, AUnitNameThatNoUnitCouldHaveIsNeverSent) {
  const char* cases[] = {
      "0::/system.slice/a b.service\n",           // a space
      "0::/system.slice/x;reboot.service\n",      // a shell's separator
      "0::/system.slice/-f.service\n",            // read as an option
      "0::/system.slice/\x1b[2Jx.service\n",     // a terminal escape
  };
  for (const char* cgroup : cases) {
    ViewRun view;
    view.snapshots.add(mixedRows());
    view.host.cgroups[30] = cgroup;  // zsh, selected first
    view.run({{'U'}, {kTopKeyEnter}});  // Enter, with no question open, shows the details
    EXPECT_TRUE(view.actions.calls.empty()) << cgroup;
    const auto& asked = view.terminal.frames()[1];
    EXPECT_NE(statusOf(asked).find("is not a unit that can be enabled or disabled"), std::string::npos)
        << statusOf(asked);
    for (const std::string& line : view.last().lines) EXPECT_EQ(line.find('\x1b'), std::string::npos) << "escaped";
    for (const std::string& line : asked.lines) EXPECT_EQ(line.find('\x1b'), std::string::npos) << "escaped";
  }
}

TEST(TopViewLoopTest, TheTreeShowsChildrenUnderTheirParents) {
  ViewRun view;
  std::vector<ProcessRow> rows = {row(1, "init", 0, 0), row(2, "shell", 5, 0), row(3, "cc", 50, 0),
                                  row(4, "ld", 60, 0), row(5, "daemon", 1, 0)};
  rows[0].ppid = 0;
  rows[1].ppid = 1;
  rows[2].ppid = 2;
  rows[3].ppid = 2;
  rows[4].ppid = 1;
  view.snapshots.add(rows);
  view.run({{'t'}, {topFunctionKey(5)}});
  const auto& frames = view.terminal.frames();
  EXPECT_EQ(tableOf(frames[1]).pids, (std::vector<std::int32_t>{1, 2, 4, 3, 5}));
  std::vector<std::string> names;
  for (const std::string& line : frames[1].lines) {
    std::size_t at = line.find_first_of("├└");
    if (at != std::string::npos) names.push_back(line.substr(line.rfind(' ', at) + 1));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"├─ shell", "│  ├─ ld", "│  └─ cc", "└─ daemon"}));
  EXPECT_EQ(tableOf(frames[2]).pids, (std::vector<std::int32_t>{4, 3, 2, 5, 1})) << "t again: the flat list";
}

TEST(TopViewLoopTest, EveryListFitsANarrowTerminalEvenWhenNothingMatches) {
  // The signal, user and sort lists, narrowed by typing until nothing matches, on a terminal
  // narrower than the note that says so.
  for (int key : {int{'k'}, int{'u'}, topFunctionKey(6)}) {
    ViewRun view;
    view.terminal = FakeTopTerminal({8, 30});
    view.snapshots.add(mixedRows());
    view.run({{key}, {'z'}, {'z'}, {'z'}, {kTopKeyEscape}});
    bool sawNoneMatch = false;
    for (const auto& frame : view.terminal.frames()) {
      for (const std::string& line : frame.lines) {
        EXPECT_LE(displayWidth(line), 8u) << key << ": " << line;
        sawNoneMatch = sawNoneMatch || line == "  (none ";
      }
    }
    EXPECT_TRUE(sawNoneMatch) << key;
  }
}

TEST(TopViewLoopTest, AChainOfThousandsOfProcessesShowsInTheTreeWithItsDepth) {
  // Another user can fork a chain as deep as pid_max allows; the tree still fits the terminal and
  // shows how deep the selected row is.
  ViewRun view;
  view.terminal = FakeTopTerminal({200, 30});
  std::vector<ProcessRow> rows;
  for (std::int32_t pid = 1; pid <= 30000; ++pid) {
    rows.push_back(row(pid, "sleep", 0, 0));
    rows.back().ppid = pid - 1;
  }
  view.snapshots.add(rows);
  view.run({{'t'}, {kTopKeyEnd}});
  const auto& end = view.last();
  EXPECT_EQ(tableOf(end).selected, 30000);
  bool found = false;
  for (std::size_t i = 0; i < end.lines.size(); ++i) {
    EXPECT_LE(displayWidth(end.lines[i]), 200u) << end.lines[i];
    if (end.styles[i] == TopStyle::selected) found = end.lines[i].find("[29999] └─ ") != std::string::npos;
  }
  EXPECT_TRUE(found) << "the deepest row names its depth";
}

TEST(TopViewLoopTest, ANarrowTerminalKeepsTheNameAndPowerOnlyWhereReported) {
  ViewRun view;
  view.terminal = FakeTopTerminal({40, 12});
  std::vector<ProcessRow> rows = mixedRows();
  rows[2].name = "a-process-with-a-long-name";
  view.snapshots.add(rows);
  view.run({FakeTopTerminal::Step::resize({200, 12})});
  const auto& narrow = view.terminal.frames()[0];
  ASSERT_EQ(narrow.lines.size(), 12u);
  for (const std::string& line : narrow.lines) EXPECT_LE(displayWidth(line), 40u) << line;
  std::size_t columns = 0;
  while (columns < narrow.lines.size() && narrow.styles[columns] != TopStyle::columns) ++columns;
  ASSERT_LT(columns + 1, narrow.lines.size());
  EXPECT_NE(narrow.lines[columns].find("COMMAND"), std::string::npos) << narrow.lines[columns];
  EXPECT_NE(narrow.lines[columns + 1].find("a-process"), std::string::npos) << narrow.lines[columns + 1];
  const auto& wide = view.terminal.frames()[1];
  EXPECT_NE(wide.lines[3].find("WAKE/s"), std::string::npos) << wide.lines[3];
  EXPECT_EQ(wide.lines[3].find(" W "), std::string::npos) << "power is never reported here";

  ViewRun powered;
  powered.host.power = true;
  powered.snapshots.add(rows);
  powered.run({});
  EXPECT_NE(powered.last().lines[3].find(" W "), std::string::npos) << powered.last().lines[3];
}

TEST(TopViewLoopTest, HelpOpensOnQuestionMarkOrF1AndAnyKeyCloses) {
  ViewRun view;
  view.snapshots.add(mixedRows());
  view.run({{'?'}, {'x'}, {topFunctionKey(1)}, {'q'}});
  const auto& frames = view.terminal.frames();
  ASSERT_EQ(frames.size(), 5u) << "q closed the help, and only the next q the view";
  EXPECT_EQ(frames[1].lines, topHelpLines());
  EXPECT_EQ(tableOf(frames[2]).pids.size(), 4u);
  EXPECT_EQ(frames[3].lines, topHelpLines());
  EXPECT_EQ(tableOf(frames[4]).pids.size(), 4u);
}

TEST(TopViewLoopTest, RefreshesKeepTheChosenSortAndResizeRedrawsToTheNewSize) {
  ViewRun view;
  view.snapshots.add(mixedRows());
  std::vector<ProcessRow> later = mixedRows();
  later[3].memory = 5000;  // audio grows past everyone
  view.snapshots.add(later);
  EXPECT_FALSE(view.run({{'M'}, {std::nullopt}, FakeTopTerminal::Step::resize({30, 6}), {kTopKeyInterrupt}}));
  EXPECT_EQ(view.snapshots.calls(), 2);
  const auto& frames = view.terminal.frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(tableOf(frames[2]).pids, (std::vector<std::int32_t>{40, 20, 10, 30}));
  EXPECT_EQ(frames[3].lines.size(), 6u);
  for (const std::string& line : frames[3].lines) EXPECT_LE(displayWidth(line), 30u);
}

TEST(TopViewLoopTest, FailuresEndTheViewOrShowANote) {
  {
    // Unreachable from the start: nothing is drawn.
    ViewRun view;
    view.snapshots.addError("connect: No such file or directory");
    auto error = view.run({});
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->failure, TopFailure::helperGone);
    EXPECT_TRUE(view.terminal.frames().empty());
  }
  {
    ViewRun view;
    view.snapshots.add(mixedRows());
    view.snapshots.addText(R"([{"pid": 1}])");
    auto error = view.run({{std::nullopt}});
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->failure, TopFailure::badDocument);
    EXPECT_NE(error->message.find("does not read"), std::string::npos) << error->message;
  }
  {
    // No buffer is passing: the last rows stay with a note, and the next good snapshot clears it.
    ViewRun view;
    view.snapshots.add(mixedRows());
    view.snapshots.addNoBuffer();
    view.snapshots.add({row(99, "new\x1b[2J", 1, 1)});
    EXPECT_FALSE(view.run({{std::nullopt}, {std::nullopt}}).has_value());
    const auto& frames = view.terminal.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_NE(statusOf(frames[1]).find("could not write a snapshot"), std::string::npos);
    EXPECT_EQ(tableOf(frames[1]).pids, tableOf(frames[0]).pids);
    EXPECT_EQ(tableOf(frames[2]).pids, (std::vector<std::int32_t>{99}));
    for (const std::string& line : frames[2].lines) {
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << "a name never reaches the terminal raw";
    }
  }
}

// The helper restarted (as every upgrade does) while the view runs: the rows, the sort and the
// selection stay, a note says the view is reconnecting, the tries come after growing waits, and
// the first snapshot that comes clears the note.
TEST(TopViewLoopTest, AHelperThatGoesAwayIsWaitedForWithTheViewKept) {
  ViewRun view;
  view.options.reconnectFirst = std::chrono::milliseconds(250);
  view.options.reconnectLongest = std::chrono::milliseconds(1000);
  view.snapshots.add(mixedRows());  // by CPU: 30 10 40 20
  for (int i = 0; i < 4; ++i) view.snapshots.addError("cannot reconnect to the helper: connect: Connection refused");
  std::vector<ProcessRow> back = mixedRows();
  back[3].cpu = 90;  // 40 first once it is back
  view.snapshots.add(back);
  // M sorts by memory (20 10 40 30), Home and Down select 10 before the helper goes; then five
  // waits time out.
  auto error = view.run({{'M'}, {kTopKeyHome}, {kTopKeyDown}, {std::nullopt}, {std::nullopt}, {std::nullopt},
                         {std::nullopt}, {std::nullopt}});
  EXPECT_FALSE(error.has_value()) << error->message;
  EXPECT_EQ(view.snapshots.calls(), 6);
  const auto& frames = view.terminal.frames();
  ASSERT_EQ(frames.size(), 9u);
  for (std::size_t i = 4; i <= 7; ++i) {
    EXPECT_TRUE(statusOf(frames[i]).starts_with("Reconnecting to the helper: next try in ")) << statusOf(frames[i]);
    EXPECT_TRUE(statusOf(frames[i]).ends_with(", q quits (cannot reconnect to the helper: connect: Connection refused)"))
        << statusOf(frames[i]);
    EXPECT_EQ(tableOf(frames[i]).pids, tableOf(frames[3]).pids) << "the rows stay while it waits";
    EXPECT_EQ(tableOf(frames[i]).selected, 10) << "and the selection";
  }
  EXPECT_NE(statusOf(frames[4]).find("next try in 0.3 s, q quits"), std::string::npos) << statusOf(frames[4]);
  EXPECT_NE(statusOf(frames[7]).find("next try in 1.0 s, q quits"), std::string::npos) << statusOf(frames[7]);
  // The waits: the interval four times, then 250 ms doubling up to the longest, then the
  // interval again.
  const auto& waits = view.terminal.waits();
  ASSERT_GE(waits.size(), 9u);
  EXPECT_GT(waits[3], std::chrono::minutes(1));
  EXPECT_LE(waits[4], std::chrono::milliseconds(250));
  EXPECT_GT(waits[5], std::chrono::milliseconds(250));
  EXPECT_LE(waits[5], std::chrono::milliseconds(500));
  EXPECT_GT(waits[6], std::chrono::milliseconds(500));
  EXPECT_LE(waits[6], std::chrono::milliseconds(1000));
  EXPECT_GT(waits[7], std::chrono::milliseconds(500));
  EXPECT_LE(waits[7], std::chrono::milliseconds(1000)) << "no longer than the longest";
  EXPECT_GT(waits[8], std::chrono::minutes(1)) << "back to the interval once a snapshot came";
  const auto& backAgain = frames[8];
  EXPECT_FALSE(statusOf(backAgain).starts_with("Reconnecting")) << statusOf(backAgain);
  EXPECT_EQ(tableOf(backAgain).pids, (std::vector<std::int32_t>{20, 10, 40, 30})) << "still by memory";
  EXPECT_EQ(tableOf(backAgain).selected, 10);
}

TEST(TopViewLoopTest, AHelperThatStaysAwayEndsTheViewOnceTheWaitRunsOutOrWhenTheUserQuits) {
  {
    // Waits of 100, 200 and 400 ms fit in a second; a fourth of 400 would not.
    ViewRun view;
    view.options.reconnectFirst = std::chrono::milliseconds(100);
    view.options.reconnectLongest = std::chrono::milliseconds(400);
    view.options.reconnectLimit = std::chrono::seconds(1);
    view.snapshots.add(mixedRows());
    std::vector<FakeTopTerminal::Step> steps(10, FakeTopTerminal::Step(std::nullopt));
    auto error = view.run(steps);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->failure, TopFailure::helperGone);
    EXPECT_EQ(error->message, "the helper did not come back within 1.0 s: the helper closed the connection");
    EXPECT_EQ(view.snapshots.calls(), 5) << "the first, then four tries";
  }
  {
    // q while it waits ends the view as always.
    ViewRun view;
    view.snapshots.add(mixedRows());
    EXPECT_FALSE(view.run({{std::nullopt}, {std::nullopt}}).has_value());
    EXPECT_TRUE(statusOf(view.last()).starts_with("Reconnecting")) << statusOf(view.last());
  }
  {
    // Unreachable from the start: nothing is drawn and nothing waited for.
    ViewRun view;
    view.snapshots.addError("connect: No such file or directory");
    auto error = view.run({});
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->failure, TopFailure::helperGone);
    EXPECT_EQ(error->message, "connect: No such file or directory");
    EXPECT_TRUE(view.terminal.frames().empty());
    EXPECT_EQ(view.snapshots.calls(), 1);
  }
}

TEST(TopViewOnceTest, PrintsTheSecondSnapshotByCpuAfterThePause) {
  ScriptedSnapshots snapshots;
  snapshots.add({row(1, "stale", 99, 0)});  // the first only primes the counters
  snapshots.add(mixedRows());
  int pauses = 0;
  auto pause = [&] {
    EXPECT_EQ(snapshots.calls(), 1);  // between the two snapshots
    ++pauses;
  };
  std::ostringstream out;
  EXPECT_FALSE(printTopOnce(out, snapshots.source(), pause).has_value());
  EXPECT_EQ(pauses, 1);
  std::vector<ProcessRow> sorted = mixedRows();
  sortForTop(sorted, TopSortKey::cpu);
  EXPECT_EQ(out.str(), "Processes: 4  CPU: 56.5%  Sort: cpu\n" + formatProcessTable(sorted));

  // A platform without power figures gets no power column.
  for (ProcessRow& row : sorted) row.watts = 0;
  snapshots.add({row(1, "stale", 99, 0)});
  snapshots.add(sorted);
  std::ostringstream without;
  TopOptions options;
  options.reportsPower = false;
  EXPECT_FALSE(printTopOnce(without, snapshots.source(), [] {}, options).has_value());
  EXPECT_EQ(without.str(), "Processes: 4  CPU: 56.5%  Sort: cpu\n" + formatProcessTable(sorted, PowerColumn::leftOut));
}

TEST(TopViewOnceTest, FailuresAreReportedWithTheirKind) {
  struct Case {
    std::function<void(ScriptedSnapshots&)> script;
    TopFailure expected;
    const char* why;
  } cases[] = {
      {[](ScriptedSnapshots& s) { s.addError("gone"); }, TopFailure::helperGone, "first snapshot fails"},
      {[](ScriptedSnapshots& s) { s.add({}); }, TopFailure::helperGone, "helper gone before the second"},
      {[](ScriptedSnapshots& s) { s.add({}); s.addNoBuffer(); }, TopFailure::noSnapshot, "no buffer"},
      {[](ScriptedSnapshots& s) { s.add({}); s.addText("[1]"); }, TopFailure::badDocument, "not rows"},
  };
  for (const Case& c : cases) {
    ScriptedSnapshots snapshots;
    c.script(snapshots);
    std::ostringstream out;
    auto error = printTopOnce(out, snapshots.source(), [] {});
    ASSERT_TRUE(error.has_value()) << c.why;
    EXPECT_EQ(error->failure, c.expected) << c.why;
    EXPECT_TRUE(out.str().empty()) << c.why;
  }
}

}  // namespace
}  // namespace pelio
