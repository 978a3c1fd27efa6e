// The live view's pure parts (order, header, clipping, screen layout) and its loop over a fake terminal.
#include "pelioctl/TopView.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <sstream>

#include "Fakes/FakeTopTerminal.h"
#include "pelioctl/TableFormatter.h"

namespace pelio {
namespace {

ProcessRow row(std::int32_t pid, std::string name, double cpu, std::uint64_t memory, double read = 0,
               double write = 0, double watts = 0, double wakeups = 0) {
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
  return r;
}

std::vector<std::int32_t> pids(const std::vector<ProcessRow>& rows) {
  std::vector<std::int32_t> out;
  for (const ProcessRow& r : rows) out.push_back(r.pid);
  return out;
}

// The PIDs of the table lines of a screen, top to bottom (the lines after the column header).
std::vector<std::int32_t> pidsShown(const std::vector<std::string>& lines) {
  std::vector<std::int32_t> out;
  bool inTable = false;
  for (const std::string& line : lines) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (inTable) out.push_back(std::stoi(first));
    if (first == "PID") inTable = true;
  }
  return out;
}

// Each key orders a different way; every one of them is the first column somewhere.
std::vector<ProcessRow> mixedRows() {
  return {
      row(10, "editor", 12.5, 300, 0, 0, 0.5, 3),
      row(20, "Backup", 1.0, 900, 5000, 7000, 0.1, 1),
      row(30, "zsh", 40.0, 100, 10, 0, 0.2, 80),
      row(40, "audio", 3.0, 200, 0, 100, 2.0, 10),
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
  };
  for (const Case& c : cases) {
    std::vector<ProcessRow> rows = mixedRows();
    sortForTop(rows, c.key);
    EXPECT_EQ(pids(rows), c.expected) << topSortKeyName(c.key);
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

TEST(TopViewTest, KeysSelectSortOrders) {
  struct Case {
    int key;
    std::optional<TopSortKey> expected;
  } cases[] = {
      {'c', TopSortKey::cpu},     {'m', TopSortKey::memory}, {'M', TopSortKey::memory},
      {'d', TopSortKey::disk},    {'p', TopSortKey::power},  {'w', TopSortKey::wakeups},
      {'n', TopSortKey::name},    {'N', TopSortKey::name},   {'x', std::nullopt},
      {'q', std::nullopt},        {kTopKeyResize, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(topSortKeyForKey(c.key), c.expected) << c.key;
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

TEST(TopViewTest, ScreenFitsTheTerminalAndKeepsColumnsFromAllRows) {
  std::vector<ProcessRow> rows = mixedRows();
  // A long user name on the last row, which does not fit on the screen, still sets the USER width.
  rows.push_back(row(50, "hidden", 0, 0));
  rows.back().user = "a-very-long-user-name";
  sortForTop(rows, TopSortKey::cpu);

  std::vector<std::string> table;
  std::istringstream full(formatProcessTable(rows));
  for (std::string line; std::getline(full, line);) table.push_back(line);

  std::vector<std::string> lines = topScreenLines(rows, TopSortKey::cpu, "", 40, 4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], clipToWidth("Processes: 5  CPU: 56.5%  Sort: cpu  (c m d p w n: sort, q: quit)", 40));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_LE(displayWidth(lines[i]), 40u);
    EXPECT_EQ(lines[i], clipToWidth(table[i - 1], 40)) << i;
  }
  EXPECT_EQ(pidsShown(lines), (std::vector<std::int32_t>{30, 10}));

  // A note goes under the header and pushes the table down; a tiny screen keeps the header only.
  std::vector<std::string> noted = topScreenLines(rows, TopSortKey::cpu, "helper busy\x1b[2J", 200, 3);
  ASSERT_EQ(noted.size(), 3u);
  EXPECT_EQ(noted[1], "helper busy\\x1b[2J");  // a note never reaches the terminal raw
  EXPECT_EQ(noted[2], table[0]);
  EXPECT_EQ(topScreenLines(rows, TopSortKey::cpu, "", 80, 1).size(), 1u);
  EXPECT_TRUE(topScreenLines(rows, TopSortKey::cpu, "", 80, 0).empty());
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

TEST(TopViewLoopTest, SortKeysRedrawAtOnceAndQQuits) {
  FakeTopTerminal terminal;
  terminal.script({{'m'}, {'x'}, {'n'}, {'q'}});
  ScriptedSnapshots snapshots;
  snapshots.add(mixedRows());

  EXPECT_FALSE(runTopView(terminal, snapshots.source(), kNeverByItself).has_value());
  EXPECT_EQ(snapshots.calls(), 1);  // no refresh came due
  EXPECT_TRUE(terminal.scriptDone());
  // The first frame by CPU, then memory; the unknown key drew nothing; then name.
  ASSERT_EQ(terminal.frames().size(), 3u);
  EXPECT_EQ(pidsShown(terminal.frames()[0].lines), (std::vector<std::int32_t>{30, 10, 40, 20}));
  EXPECT_EQ(pidsShown(terminal.frames()[1].lines), (std::vector<std::int32_t>{20, 10, 40, 30}));
  EXPECT_NE(terminal.frames()[1].lines[0].find("Sort: memory"), std::string::npos);
  EXPECT_EQ(pidsShown(terminal.frames()[2].lines), (std::vector<std::int32_t>{40, 20, 10, 30}));
  // Each wait is bounded by the time left to the next refresh.
  for (auto wait : terminal.waits()) EXPECT_LE(wait, kNeverByItself);
}

TEST(TopViewLoopTest, RefreshesKeepTheChosenSortAndResizeRedrawsToTheNewSize) {
  FakeTopTerminal terminal({100, 30});
  terminal.script({{'m'}, {std::nullopt}, FakeTopTerminal::Step::resize({30, 3}), {kTopKeyInterrupt}});
  ScriptedSnapshots snapshots;
  snapshots.add(mixedRows());
  std::vector<ProcessRow> later = mixedRows();
  later[3].memory = 5000;  // audio grows past everyone
  snapshots.add(later);

  EXPECT_FALSE(runTopView(terminal, snapshots.source(), kNeverByItself).has_value());  // Ctrl-C quits
  EXPECT_EQ(snapshots.calls(), 2);
  ASSERT_EQ(terminal.frames().size(), 4u);
  EXPECT_EQ(pidsShown(terminal.frames()[2].lines), (std::vector<std::int32_t>{40, 20, 10, 30}));
  const auto& resized = terminal.frames()[3];
  EXPECT_EQ(resized.lines.size(), 3u);
  for (const std::string& line : resized.lines) EXPECT_LE(displayWidth(line), 30u);
}

TEST(TopViewLoopTest, ColumnsDoNotNarrowWhenAWideValueGoes) {
  FakeTopTerminal terminal({200, 30});
  terminal.script({{std::nullopt}, {'q'}});
  ScriptedSnapshots snapshots;
  std::vector<ProcessRow> first = mixedRows();
  first[0].user = "a-very-long-user-name";
  first[1].memory = 5ull << 40;  // "5.0 TiB" is wider than the others
  snapshots.add(first);
  snapshots.add(mixedRows());

  EXPECT_FALSE(runTopView(terminal, snapshots.source(), kNeverByItself).has_value());
  ASSERT_EQ(terminal.frames().size(), 2u);
  // The column header sits at the same place in both frames, though the wide values are gone.
  EXPECT_EQ(terminal.frames()[1].lines[1], terminal.frames()[0].lines[1]);
  EXPECT_NE(terminal.frames()[1].lines[1], topScreenLines(mixedRows(), TopSortKey::cpu, "", 200, 30)[1])
      << "without the kept widths the columns would have moved";
}

TEST(TopViewLoopTest, FailuresEndTheViewOrShowANote) {
  {
    // The helper goes away after the first frame.
    FakeTopTerminal terminal;
    terminal.script({{std::nullopt}});
    ScriptedSnapshots snapshots;
    snapshots.add(mixedRows());
    snapshots.addError("helper connection closed");
    auto error = runTopView(terminal, snapshots.source(), kNeverByItself);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->failure, TopFailure::helperGone);
    EXPECT_EQ(error->message, "helper connection closed");
  }
  {
    // Unreachable from the start: nothing is drawn.
    FakeTopTerminal terminal;
    ScriptedSnapshots snapshots;
    snapshots.addError("connect: No such file or directory");
    auto error = runTopView(terminal, snapshots.source(), kNeverByItself);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->failure, TopFailure::helperGone);
    EXPECT_TRUE(terminal.frames().empty());
  }
  {
    FakeTopTerminal terminal;
    terminal.script({{std::nullopt}});
    ScriptedSnapshots snapshots;
    snapshots.add(mixedRows());
    snapshots.addText(R"([{"pid": 1}])");
    auto error = runTopView(terminal, snapshots.source(), kNeverByItself);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->failure, TopFailure::badDocument);
    EXPECT_NE(error->message.find("does not read"), std::string::npos) << error->message;
  }
  {
    // No buffer is passing: the last rows stay with a note, and the next good snapshot clears it.
    FakeTopTerminal terminal;
    terminal.script({{std::nullopt}, {std::nullopt}, {'q'}});
    ScriptedSnapshots snapshots;
    snapshots.add(mixedRows());
    snapshots.addNoBuffer();
    snapshots.add({row(99, "new", 1, 1)});
    EXPECT_FALSE(runTopView(terminal, snapshots.source(), kNeverByItself).has_value());
    ASSERT_EQ(terminal.frames().size(), 3u);
    EXPECT_NE(terminal.frames()[1].lines[1].find("could not write a snapshot"), std::string::npos);
    EXPECT_EQ(pidsShown(terminal.frames()[1].lines), pidsShown(terminal.frames()[0].lines));
    EXPECT_EQ(pidsShown(terminal.frames()[2].lines), (std::vector<std::int32_t>{99}));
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
