// pelioctl top against the real helper: in a tmux pane as a person sees it, and without a terminal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HelperHarness.h"
#include "Support/IdleChild.h"
#include "Support/ToolRun.h"

namespace pelio {
namespace {

using testing::HelperHarness;
using testing::TempDir;
using testing::ToolRun;
using testing::runTool;

std::string pelioctlPath() { return std::string(PELIO_BUILD_DIR) + "/Sources/pelioctl"; }

// Runs argv[0] with stdin from /dev/null and output into files of dir, and reaps it.
ToolRun runProgram(const TempDir& dir, std::vector<std::string> args) {
  return runTool(std::move(args), dir.file("run.out"), dir.file("run.err"));
}

bool haveTmux() { return ::access("/usr/bin/tmux", X_OK) == 0; }

// A tmux server of its own on a socket in dir, so the tests never touch a user's sessions; the
// server is ended with the object.
class Tmux {
 public:
  explicit Tmux(const TempDir& dir) : dir_(dir), socket_(dir.file("tmux.socket")) {}
  ~Tmux() { command({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  ToolRun command(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/tmux", "-S", socket_, "-f", "/dev/null"});
    return runProgram(dir_, std::move(args));
  }

  // Starts program in a detached pane of width x height. A shell runs it and then prints its exit
  // status on the pane ("pelioctl exited with 0"): tmux itself does not always reap a pane's
  // program promptly, so its own record of the status cannot be relied on.
  ToolRun start(std::vector<std::string> program, int width, int height) {
    std::vector<std::string> args = {"new-session", "-d", "-s", "top", "-x", std::to_string(width),
                                     "-y", std::to_string(height), "/bin/sh", "-c",
                                     "\"$0\" \"$@\"; echo \"pelioctl exited with $?\"; exec sleep 600"};
    args.insert(args.end(), program.begin(), program.end());
    return command(args);
  }

  // The visible screen; with history, also what has scrolled off the top of it.
  std::vector<std::string> capture(bool withHistory = false) {
    std::vector<std::string> lines;
    std::vector<std::string> args = {"capture-pane", "-p", "-t", "top"};
    if (withHistory) args.insert(args.end(), {"-S", "-"});
    std::istringstream text(command(args).out);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  std::string format(const std::string& what) {
    std::string out = command({"display-message", "-p", "-t", "top", what}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  void keys(const std::string& key) { command({"send-keys", "-t", "top", key}); }
  // Types text as it stands, key names and all.
  void type(const std::string& text) { command({"send-keys", "-l", "-t", "top", text}); }

  // Captures until done accepts the screen; the last capture either way. The deadline only guards
  // against a hang.
  std::vector<std::string> awaitScreen(const std::function<bool(const std::vector<std::string>&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::string> screen = capture();
    while (!done(screen) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      screen = capture();
    }
    return screen;
  }

  // The exit status the shell printed once the program ended, or "" if it never did (the
  // deadline only guards against a hang).
  std::string awaitExit() {
    const std::regex exited(R"(^pelioctl exited with (\d+))");
    std::string status;
    awaitScreen([&](const std::vector<std::string>&) {
      for (const std::string& line : capture(true)) {
        std::smatch match;
        if (std::regex_search(line, match, exited)) status = match[1];
      }
      return !status.empty();
    });
    return status;
  }

 private:
  const TempDir& dir_;
  std::string socket_;
};

// The first line of the screen that starts with prefix ("Load: ", "Sort: "), or "". The header's
// lines move down with the per-processor meters and flow onto more lines when narrow.
std::string lineStarting(const std::vector<std::string>& screen, const std::string& prefix) {
  for (const std::string& line : screen) {
    if (line.starts_with(prefix)) return line;
  }
  return "";
}

// The live view's header names the sort: "Sort: cpu  Shown: 312".
bool hasHeaderSortedBy(const std::vector<std::string>& screen, const std::string& key) {
  return lineStarting(screen, "Sort: " + key + " ") != "";
}

// The live view's rows: PID USER S %CPU MEM (a number and a unit letter), and the line itself.
struct LiveRow {
  long pid = 0;
  double cpu = 0;
  double memory = 0;
  std::string line;
};

std::vector<LiveRow> liveRows(const std::vector<std::string>& screen) {
  std::vector<LiveRow> rows;
  bool inTable = false;
  // Where %CPU and MEM stand among the cells after the PID, from the column header.
  std::size_t cpuAt = std::string::npos, memoryAt = std::string::npos;
  for (const std::string& line : screen) {
    std::istringstream fields(line);
    std::string pid;
    fields >> pid;
    if (!inTable) {
      inTable = pid == "PID";
      std::size_t at = 0;
      for (std::string header; inTable && fields >> header; ++at) {
        if (header == "%CPU") cpuAt = at;
        if (header == "MEM") memoryAt = at;
      }
      continue;
    }
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) break;
    std::vector<std::string> cells;
    for (std::string cell; fields >> cell;) cells.push_back(cell);
    LiveRow row{std::stol(pid), 0, 0, line};
    if (cpuAt < cells.size()) row.cpu = std::atof(cells[cpuAt].c_str());
    if (memoryAt < cells.size()) {
      std::string memory = cells[memoryAt];
      double scale = 1;
      const std::string units = "BKMGTPE";
      std::size_t unit = units.find(memory.empty() ? 'B' : memory.back());
      for (std::size_t i = 0; unit != std::string::npos && i < unit; ++i) scale *= 1024;
      row.memory = std::atof(memory.c_str()) * scale;
    }
    rows.push_back(row);
  }
  return rows;
}

// Filters the view to text with key ("\\" or F4, then Enter) and waits until the process pid is
// the one row shown; the screen then.
std::vector<std::string> filterTo(Tmux& tmux, const std::string& key, const std::string& text, long pid);

// The screen once its status line (the last) starts with prefix; the last one seen otherwise.
std::vector<std::string> awaitStatus(Tmux& tmux, const std::string& prefix) {
  return tmux.awaitScreen([&](const auto& s) { return !s.empty() && s.back().starts_with(prefix); });
}

std::vector<std::string> filterTo(Tmux& tmux, const std::string& key, const std::string& text, long pid) {
  if (key == "\\") {
    tmux.type(key + text);
  } else {
    tmux.keys(key);
    tmux.keys("C-u");
    tmux.type(text);
  }
  tmux.keys("Enter");
  return tmux.awaitScreen([&](const auto& s) {
    auto rows = liveRows(s);
    bool named = false;
    for (const std::string& line : s) named = named || line.find("Filter: " + text) != std::string::npos;
    return named && rows.size() == 1 && rows[0].pid == pid;
  });
}

// The line drawn selected: the one tmux shows with the selection's background colour (cyan, 46)
// or, without colours, in reverse video (7); escapes stripped.
std::optional<std::string> selectedLine(Tmux& tmux) {
  std::istringstream text(tmux.command({"capture-pane", "-e", "-p", "-t", "top"}).out);
  const std::regex escapes("\x1b\\[[0-9;]*m");
  const std::regex selection("\x1b\\[([0-9;]*;)?(46|7)(;[0-9;]*)?m");
  for (std::string line; std::getline(text, line);) {
    if (std::regex_search(line, selection)) return std::regex_replace(line, escapes, "");
  }
  return std::nullopt;
}

// The screen as tmux holds it, escapes made visible, for a failure's message.
std::string shownWithStyles(Tmux& tmux) {
  std::string shown = tmux.command({"capture-pane", "-e", "-p", "-t", "top"}).out;
  for (std::size_t at = shown.find('\x1b'); at != std::string::npos; at = shown.find('\x1b', at)) shown.replace(at, 1, "\\e");
  return shown;
}

// The cells of the table's rows under the column header: PID PPID USER %CPU MEM (number and unit).
struct ShownRow {
  long pid = 0;
  double cpu = 0;
  double memory = 0;
};

std::vector<ShownRow> tableRows(const std::vector<std::string>& screen) {
  std::vector<ShownRow> rows;
  bool inTable = false;
  for (const std::string& line : screen) {
    std::istringstream fields(line);
    std::string pid, ppid, user, cpu, amount, unit;
    fields >> pid >> ppid >> user >> cpu >> amount >> unit;
    if (!inTable) {
      inTable = pid == "PID";
      continue;
    }
    if (pid.empty()) break;  // below the last row
    static const std::vector<std::string> kUnits = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double scale = 1;
    for (const std::string& u : kUnits) {
      if (u == unit) break;
      scale *= 1024;
    }
    rows.push_back({std::stol(pid), std::stod(cpu), std::stod(amount) * scale});
  }
  return rows;
}

// A child of the test under a name of its own (a copy of proc-idle), so the view can find it by
// name.
class NamedChild {
 public:
  NamedChild(const TempDir& dir, const std::string& prefix)
      : name_(prefix + std::to_string(::getpid() % 10000)), child_(copyOfIdle(dir, name_)) {}

  pid_t pid() const { return child_.pid(); }
  const std::string& name() const { return name_; }
  // The wait status once the child has ended within timeout, else none (it is still running).
  std::optional<int> awaitEnd(std::chrono::milliseconds timeout) { return child_.awaitChange(0, timeout); }

 private:
  static std::string copyOfIdle(const TempDir& dir, const std::string& name) {
    const std::string program = dir.file(name);
    std::error_code failed;
    std::filesystem::copy_file(std::string(PELIO_TEST_PROGRAMS_DIR) + "/proc-idle", program, failed);
    if (!failed) ::chmod(program.c_str(), 0755);
    return program;
  }

  std::string name_;
  testing::IdleChild child_;
};

class TopEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(pelioctlPath().c_str(), X_OK), 0) << "no pelioctl at " << pelioctlPath();
    ASSERT_TRUE(helper_.started()) << helper_.error();
    ASSERT_FALSE(dir_.path().empty());
  }

  std::vector<std::string> topCommand(std::vector<std::string> options = {}) {
    std::vector<std::string> command = {pelioctlPath(), "--socket", helper_.socketPath(), "top"};
    command.insert(command.end(), options.begin(), options.end());
    return command;
  }

  HelperHarness helper_;
  TempDir dir_{"pelio-top"};
};

TEST_F(TopEndToEndTest, WithoutATerminalPrintsOneTableByCpuAndExits) {
  ToolRun top = runProgram(dir_, topCommand());
  ASSERT_EQ(top.status, 0) << top.err;
  std::vector<std::string> lines;
  std::istringstream text(top.out);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u) << top.out;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(lines[0], match, std::regex(R"(^Processes: (\d+)  CPU: \d+\.\d%  Sort: cpu$)")))
      << lines[0];
  std::vector<ShownRow> rows = tableRows(lines);
  EXPECT_EQ(std::to_string(rows.size()), match[1].str()) << "the count is the number of rows";
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_GE(rows[i - 1].cpu, rows[i].cpu) << "row " << i;
  // The helper serving the request is a process like any other.
  bool helperShown = false;
  for (const ShownRow& row : rows) helperShown = helperShown || row.pid == helper_.pid();
  EXPECT_TRUE(helperShown);
}

// Whether each row and the next are in order; a screen caught in the middle of a redraw is not.
bool ordered(const std::vector<LiveRow>& rows, const std::function<bool(const LiveRow&, const LiveRow&)>& inOrder) {
  if (rows.size() <= 3) return false;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (!inOrder(rows[i - 1], rows[i])) return false;
  }
  return true;
}

TEST_F(TopEndToEndTest, InTmuxSortKeysOrderTheRowsAndQQuits) {
  if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
  Tmux tmux(dir_);
  ASSERT_EQ(tmux.start(topCommand(), 160, 40).status, 0);

  struct Step {
    const char* key;
    const char* sortLine;
    std::function<bool(const LiveRow&, const LiveRow&)> inOrder;
  } steps[] = {
      {nullptr, "Sort: cpu ", [](const LiveRow& a, const LiveRow& b) { return a.cpu >= b.cpu; }},
      // Compact units round, so neighbours that look equal may come in either order.
      {"M", "Sort: memory ", [](const LiveRow& a, const LiveRow& b) { return a.memory * 1.06 >= b.memory; }},
      {"N", "Sort: pid ", [](const LiveRow& a, const LiveRow& b) { return a.pid < b.pid; }},
      {"I", "Sort: pid (reversed)", [](const LiveRow& a, const LiveRow& b) { return a.pid > b.pid; }},
  };
  for (const Step& step : steps) {
    if (step.key) tmux.keys(step.key);
    auto screen = tmux.awaitScreen([&](const auto& s) {
      return lineStarting(s, step.sortLine) != "" && ordered(liveRows(s), step.inOrder);
    });
    ASSERT_GT(screen.size(), 2u);
    EXPECT_NE(lineStarting(screen, step.sortLine), "") << step.sortLine;
    EXPECT_TRUE(ordered(liveRows(screen), step.inOrder)) << step.sortLine;
    // 40 lines: at least three of header, the column header, the status line and 35 rows or fewer.
    EXPECT_LE(liveRows(screen).size(), 35u);
    EXPECT_NE(lineStarting(screen, "Load: "), "");
    EXPECT_NE(lineStarting(screen, "Mem: "), "");
  }
  EXPECT_EQ(tmux.format("#{alternate_on}"), "1") << "the view runs on the alternate screen";
  tmux.keys("q");
  EXPECT_EQ(tmux.awaitExit(), "0");
  EXPECT_EQ(tmux.format("#{alternate_on}"), "0") << "the terminal is given back";
}

TEST_F(TopEndToEndTest, InTmuxANarrowTerminalKeepsTheNameColumn) {
  if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
  Tmux tmux(dir_);
  ASSERT_EQ(tmux.start(topCommand(), 160, 30).status, 0);
  auto screen = tmux.awaitScreen([](const auto& s) { return liveRows(s).size() > 3; });
  ASSERT_EQ(tmux.command({"resize-window", "-t", "top", "-x", "40", "-y", "12"}).status, 0);
  screen = tmux.awaitScreen([](const auto& s) {
    std::string columns = lineStarting(s, "    PID");
    return s.size() == 12 && !columns.empty() && columns.size() <= 40 && !liveRows(s).empty();
  });
  ASSERT_EQ(screen.size(), 12u);
  EXPECT_NE(lineStarting(screen, "    PID").find("COMMAND"), std::string::npos) << lineStarting(screen, "    PID");
  EXPECT_FALSE(liveRows(screen).empty());
  for (const std::string& line : screen) EXPECT_LE(line.size(), 40u * 3) << line;  // UTF-8 tree glyphs aside
  for (const LiveRow& row : liveRows(screen)) {
    std::istringstream words(row.line);
    std::vector<std::string> cells;
    for (std::string cell; words >> cell;) cells.push_back(cell);
    EXPECT_GE(cells.size(), 2u) << "a name after the numbers: " << row.line;
  }
  tmux.keys("q");
  EXPECT_EQ(tmux.awaitExit(), "0");
}

TEST_F(TopEndToEndTest, InTmuxFilterSelectsAChildAndKillAsksBeforeSendingTerm) {
  if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
  NamedChild child(dir_, "ptopkill");
  ASSERT_GT(child.pid(), 0);
  Tmux tmux(dir_);
  ASSERT_EQ(tmux.start(topCommand({"-d", "0.3"}), 160, 30).status, 0);
  tmux.awaitScreen([](const auto& s) { return liveRows(s).size() > 3; });

  auto screen = filterTo(tmux, "\\", child.name(), child.pid());
  ASSERT_EQ(liveRows(screen).size(), 1u) << "the filter shows the child alone";
  ASSERT_EQ(liveRows(screen)[0].pid, child.pid());
  auto selected = selectedLine(tmux);
  ASSERT_TRUE(selected.has_value());
  EXPECT_NE(selected->find(std::to_string(child.pid())), std::string::npos) << *selected;

  // Esc at the question sends nothing.
  tmux.keys("k");
  const std::string question = "Signal for " + std::to_string(child.pid()) + " " + child.name() + ": TERM";
  screen = awaitStatus(tmux, question);
  ASSERT_TRUE(!screen.empty() && screen.back().starts_with(question)) << (screen.empty() ? "" : screen.back());
  tmux.keys("Escape");
  screen = tmux.awaitScreen([&](const auto& s) { return !s.empty() && !s.back().starts_with("Signal for"); });
  EXPECT_FALSE(child.awaitEnd(std::chrono::milliseconds(300)).has_value()) << "nothing was sent";

  tmux.keys("F9");
  screen = awaitStatus(tmux, question);
  ASSERT_TRUE(!screen.empty() && screen.back().starts_with(question)) << (screen.empty() ? "" : screen.back());
  tmux.keys("Enter");
  auto ended = child.awaitEnd(std::chrono::seconds(30));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGTERM) << *ended;
  screen = tmux.awaitScreen([&](const auto& s) { return !s.empty() && s.back().find("signal TERM: done") != std::string::npos; });
  EXPECT_NE(screen.back().find("signal TERM: done"), std::string::npos) << screen.back();
  tmux.keys("q");
  EXPECT_EQ(tmux.awaitExit(), "0");
}

// htop's function keys: F4 filters to the child, F9 offers the signals as a list with TERM
// preselected, and the arrows move through it (up to KILL and back) before Enter sends TERM.
TEST_F(TopEndToEndTest, InTmuxTheSignalListSendsTermByTheArrows) {
  if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
  NamedChild child(dir_, "ptoplist");
  ASSERT_GT(child.pid(), 0);
  Tmux tmux(dir_);
  ASSERT_EQ(tmux.start(topCommand({"-d", "0.3"}), 120, 30).status, 0);
  tmux.awaitScreen([](const auto& s) { return liveRows(s).size() > 3; });

  auto screen = filterTo(tmux, "F4", child.name(), child.pid());
  ASSERT_EQ(liveRows(screen).size(), 1u) << "F4 filters to the child alone";

  tmux.keys("F9");
  auto chosen = [&](const std::string& name) {
    auto screen = tmux.awaitScreen([&](const auto&) {
      auto line = selectedLine(tmux);
      return line && line->find(" " + name) != std::string::npos;
    });
    auto line = selectedLine(tmux);
    return line && line->find(" " + name) != std::string::npos;
  };
  ASSERT_TRUE(chosen("TERM")) << "TERM preselected\n" << shownWithStyles(tmux);
  EXPECT_NE(lineStarting(tmux.capture(), "Send which signal?"), "");
  tmux.keys("Up");
  ASSERT_TRUE(chosen("KILL")) << shownWithStyles(tmux);
  tmux.keys("Down");
  ASSERT_TRUE(chosen("TERM")) << shownWithStyles(tmux);
  tmux.keys("Enter");
  auto ended = child.awaitEnd(std::chrono::seconds(30));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGTERM) << *ended;
  tmux.keys("q");
  EXPECT_EQ(tmux.awaitExit(), "0");
}

// F3 searches, F6 sorts from a list, K hides the kernel threads; at 80 x 24 the header and the
// key bar are whole.
TEST_F(TopEndToEndTest, InTmuxFunctionKeysAndTheHeaderAtEightyColumns) {
  if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
  NamedChild child(dir_, "ptopfkey");
  ASSERT_GT(child.pid(), 0);
  Tmux tmux(dir_);
  ASSERT_EQ(tmux.start(topCommand({"-d", "0.3"}), 80, 24).status, 0);
  // The terminal may show a frame before its last writes are in: the key bar, drawn last, ends it.
  auto screen = tmux.awaitScreen([](const auto& s) {
    return !liveRows(s).empty() && hasHeaderSortedBy(s, "cpu") && !s.empty() && s.back().starts_with("F1 help");
  });
  ASSERT_EQ(screen.size(), 24u);
  for (const char* phrase : {"Load: ", "Uptime: ", "CPU: ", "Mem: ", "Swap: ", "Tasks: ", " kthr", " zombie"}) {
    bool whole = false;
    for (const std::string& line : screen) whole = whole || line.find(phrase) != std::string::npos;
    EXPECT_TRUE(whole) << phrase;
  }
  for (const std::string& line : screen) EXPECT_LE(line.size(), 80u) << line;
  EXPECT_TRUE(screen.back().starts_with("F1 help") && screen.back().find("q quit") != std::string::npos)
      << "the whole key bar: " << screen.back();

  tmux.keys("F3");
  tmux.type(child.name());
  tmux.keys("Enter");
  // At 80 columns the child's long command line is cut before its name: the selection is told by PID.
  auto found = [&] {
    auto line = selectedLine(tmux);
    return line && line->starts_with(std::string(7 - std::to_string(child.pid()).size(), ' ') + std::to_string(child.pid()) + " ");
  };
  for (int i = 0; i < 400 && !found(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(found()) << "F3 selects the child\n" << shownWithStyles(tmux);

  tmux.keys("F6");
  screen = tmux.awaitScreen([](const auto& s) { return lineStarting(s, "Sort by:") != ""; });
  ASSERT_NE(lineStarting(screen, "Sort by:"), "") << "F6 opens the list of sorts";
  tmux.keys("Down");
  tmux.keys("Enter");
  screen = tmux.awaitScreen([](const auto& s) { return hasHeaderSortedBy(s, "memory") && !liveRows(s).empty(); });
  EXPECT_TRUE(hasHeaderSortedBy(screen, "memory"));

  tmux.keys("K");
  screen = tmux.awaitScreen([](const auto& s) {
    for (const std::string& line : s) {
      if (line.find("Kernel threads hidden") != std::string::npos) return true;
    }
    return false;
  });
  tmux.keys("N");  // by PID: kthreadd (2) and its children would come first
  screen = tmux.awaitScreen([](const auto& s) { return hasHeaderSortedBy(s, "pid") && liveRows(s).size() > 1; });
  auto rows = liveRows(screen);
  ASSERT_GT(rows.size(), 1u);
  for (const LiveRow& row : rows) EXPECT_NE(row.pid, 2) << "kthreadd is hidden: " << row.line;
  tmux.keys("q");
  EXPECT_EQ(tmux.awaitExit(), "0");
}

// A control group of the test's own at the top of the unified hierarchy, named as a systemd
// service, holding one process; removed (once the process has left or ended) with the object.
class ServiceGroup {
 public:
  ServiceGroup(const std::string& name, pid_t pid) : path_("/sys/fs/cgroup/unified/" + name) {
    if (::access("/sys/fs/cgroup/unified/cgroup.procs", W_OK) != 0 || ::mkdir(path_.c_str(), 0755) != 0) {
      path_.clear();
      return;
    }
    std::ofstream(path_ + "/cgroup.procs") << pid << std::flush;
    std::ifstream procs(path_ + "/cgroup.procs");
    pid_t member = 0;
    joined_ = static_cast<bool>(procs >> member) && member == pid;
  }
  ~ServiceGroup() {
    if (path_.empty()) return;
    // The process may still be ending: its group can go once it is empty.
    for (int i = 0; i < 200 && ::rmdir(path_.c_str()) != 0 && errno == EBUSY; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool joined() const { return joined_; }

 private:
  std::string path_;
  bool joined_ = false;
};

// The command-line and unit columns: a child whose command line alone holds the test's directory,
// filtered by it; its unit shown in its row; Enter shows its details with its cgroup.
TEST_F(TopEndToEndTest, InTmuxAChildsCommandLineAndUnitAreShownFilteredAndDetailed) {
  if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
  NamedChild child(dir_, "ptopcmd");
  ASSERT_GT(child.pid(), 0);
  // Short enough for the UNIT column whatever the PID.
  const std::string unit = "ptu-" + std::to_string(::getpid()) + ".service";
  ServiceGroup group(unit, child.pid());
  Tmux tmux(dir_);
  ASSERT_EQ(tmux.start(topCommand({"-d", "0.3"}), 200, 40).status, 0);
  tmux.awaitScreen([](const auto& s) { return liveRows(s).size() > 3; });

  // The directory's name is in the command line, not in the process's name (tmux's own command line
  // names the directory too, but not the child's program in it).
  const std::string directory = std::filesystem::path(dir_.path()).filename();
  auto screen = filterTo(tmux, "F4", directory + "/" + child.name(), child.pid());
  auto rows = liveRows(screen);
  ASSERT_EQ(rows.size(), 1u) << "the filter finds the child by its command line";
  EXPECT_NE(rows[0].line.find(dir_.file(child.name())), std::string::npos) << "the command line: " << rows[0].line;
  if (group.joined()) {
    EXPECT_NE(rows[0].line.find(unit), std::string::npos) << "the unit: " << rows[0].line;
  }

  if (group.joined()) {
    screen = filterTo(tmux, "F4", unit, child.pid());
    ASSERT_EQ(liveRows(screen).size(), 1u) << "the filter finds the child by its unit";
  }

  tmux.keys("Enter");
  screen = tmux.awaitScreen([](const auto& s) { return lineStarting(s, "Process ") != ""; });
  std::string pane;
  for (const std::string& line : screen) pane += line + "\n";
  EXPECT_NE(pane.find("Process " + std::to_string(child.pid()) + " " + child.name()), std::string::npos) << pane;
  EXPECT_NE(pane.find("Command line: " + dir_.file(child.name())), std::string::npos) << pane;
  EXPECT_NE(pane.find("Started: 20"), std::string::npos) << "a start in local time: " << pane;
  if (group.joined()) {
    EXPECT_NE(pane.find("Cgroup: /" + unit), std::string::npos) << pane;
    EXPECT_NE(pane.find("Unit: " + unit), std::string::npos) << pane;
  }
  tmux.keys("Escape");
  tmux.keys("q");
  EXPECT_EQ(tmux.awaitExit(), "0");
}

TEST_F(TopEndToEndTest, InTmuxSearchSelectsAChildThatTheKeysRenice) {
  if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
  NamedChild child(dir_, "ptopnice");
  ASSERT_GT(child.pid(), 0);
  Tmux tmux(dir_);
  ASSERT_EQ(tmux.start(topCommand({"-d", "0.3"}), 160, 30).status, 0);
  tmux.awaitScreen([](const auto& s) { return liveRows(s).size() > 3; });

  tmux.type("/" + child.name());
  tmux.keys("Enter");
  auto chosen = [&] {
    auto line = selectedLine(tmux);
    return line && line->find(child.name()) != std::string::npos;
  };
  for (int i = 0; i < 200 && !chosen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(chosen()) << "the search selects the child " << child.pid() << " " << child.name() << "\n"
                        << shownWithStyles(tmux);

  tmux.keys("r");
  const std::string question = "Nice value for " + std::to_string(child.pid()) + " " + child.name() + ":";
  auto screen = awaitStatus(tmux, question);
  ASSERT_TRUE(!screen.empty() && screen.back().starts_with(question)) << (screen.empty() ? "" : screen.back());
  tmux.keys("7");
  tmux.keys("Enter");
  auto niceIs = [&](int expected) {
    for (int i = 0; i < 400; ++i) {
      errno = 0;
      int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(child.pid()));
      if (errno == 0 && nice == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  };
  EXPECT_TRUE(niceIs(7));
  // The selection stayed on the child through the refreshes: F8 raises its nice value, F7 lowers it.
  ASSERT_TRUE(chosen());
  tmux.keys("F8");
  EXPECT_TRUE(niceIs(8));
  tmux.keys("F7");
  tmux.keys("F7");
  EXPECT_TRUE(niceIs(6));
  tmux.keys("q");
  EXPECT_EQ(tmux.awaitExit(), "0");
}

TEST_F(TopEndToEndTest, InTmuxTheTreeShowsAChildUnderItsParent) {
  if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
  NamedChild child(dir_, "ptoptree");
  ASSERT_GT(child.pid(), 0);
  Tmux tmux(dir_);
  ASSERT_EQ(tmux.start(topCommand({"--sort", "pid"}), 200, 30).status, 0);
  tmux.awaitScreen([](const auto& s) { return hasHeaderSortedBy(s, "pid"); });
  // In the tree the child hangs from its parent, this test; the search scrolls to it.
  tmux.keys("t");
  tmux.type("/" + child.name());
  tmux.keys("Enter");
  auto screen = tmux.awaitScreen([&](const auto& s) {
    for (const std::string& line : s) {
      if (line.find("─ " + dir_.file(child.name())) != std::string::npos) return lineStarting(s, "Sort: pid  Tree") != "";
    }
    return false;
  });
  bool branch = false;
  for (const std::string& line : screen) branch = branch || line.find("─ " + dir_.file(child.name())) != std::string::npos;
  EXPECT_TRUE(branch) << "the child hangs from a branch under its parent";
  tmux.keys("q");
  EXPECT_EQ(tmux.awaitExit(), "0");
}

TEST_F(TopEndToEndTest, InTmuxColoursUnlessNoColorIsSet) {
  if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
  // Any SGR colour: 30-38 and 40-48 (and their bright forms).
  // 39 and 49 are the terminal's own colours, which tmux sends to reset.
  const std::regex colour("\x1b\\[([0-9;]*;)?(3[0-8]|4[0-8]|9[0-7]|10[0-7])(;[0-9;]*)?m");
  for (bool noColor : {false, true}) {
    TempDir dir("pelio-top-colour");
    Tmux tmux(dir);
    std::vector<std::string> program = {"/usr/bin/env"};
    if (noColor) {
      program.push_back("NO_COLOR=1");
    } else {
      program.push_back("-u");
      program.push_back("NO_COLOR");
    }
    for (const std::string& word : topCommand()) program.push_back(word);
    ASSERT_EQ(tmux.start(program, 120, 20).status, 0);
    tmux.awaitScreen([](const auto& s) { return liveRows(s).size() > 3; });
    std::string shown = tmux.command({"capture-pane", "-e", "-p", "-t", "top"}).out;
    EXPECT_EQ(std::regex_search(shown, colour), !noColor) << (noColor ? "NO_COLOR set" : "colours wanted");
    // The selection stays visible either way.
    EXPECT_TRUE(selectedLine(tmux).has_value()) << noColor;
    tmux.keys("q");
    EXPECT_EQ(tmux.awaitExit(), "0");
  }
}

TEST_F(TopEndToEndTest, InTmuxCtrlCRestoresTheTerminal) {
  if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
  Tmux tmux(dir_);
  ASSERT_EQ(tmux.start(topCommand(), 120, 30).status, 0);
  auto screen = tmux.awaitScreen([](const auto& s) { return hasHeaderSortedBy(s, "cpu"); });
  ASSERT_TRUE(hasHeaderSortedBy(screen, "cpu"));
  tmux.keys("C-c");
  EXPECT_EQ(tmux.awaitExit(), "0");
  EXPECT_EQ(tmux.format("#{alternate_on}"), "0");
}

// The helper restarted under a running view, as every upgrade does: the view stays on its
// screen with its sort, says it is reconnecting, and drops the note once a snapshot has come from
// the new helper; q then quits as always.
TEST_F(TopEndToEndTest, InTmuxTheViewWaitsForARestartedHelperAndGoesOn) {
  if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
  Tmux tmux(dir_);
  ASSERT_EQ(tmux.start(topCommand(), 120, 30).status, 0);
  auto screen = tmux.awaitScreen([](const auto& s) { return hasHeaderSortedBy(s, "cpu"); });
  ASSERT_TRUE(hasHeaderSortedBy(screen, "cpu"));
  tmux.keys("N");
  screen = tmux.awaitScreen([](const auto& s) { return hasHeaderSortedBy(s, "pid"); });
  ASSERT_TRUE(hasHeaderSortedBy(screen, "pid"));
  const pid_t before = helper_.pid();

  helper_.stop();
  screen = awaitStatus(tmux, "Reconnecting to the helper");
  ASSERT_FALSE(screen.empty());
  EXPECT_TRUE(screen.back().starts_with("Reconnecting to the helper")) << screen.back();
  EXPECT_TRUE(hasHeaderSortedBy(screen, "pid")) << "the view and its sort stay";
  EXPECT_EQ(tmux.format("#{alternate_on}"), "1") << "still on the view's screen";

  helper_.restart();
  ASSERT_TRUE(helper_.started()) << helper_.error();
  ASSERT_NE(helper_.pid(), before);
  // Only a snapshot of the new helper takes the note away.
  screen = tmux.awaitScreen([](const auto& s) { return !s.empty() && s.back().starts_with("F1 help"); });
  ASSERT_FALSE(screen.empty());
  EXPECT_TRUE(screen.back().starts_with("F1 help")) << "the note goes once a snapshot came: " << screen.back();
  EXPECT_TRUE(hasHeaderSortedBy(screen, "pid"));
  EXPECT_GT(liveRows(screen).size(), 3u);

  tmux.keys("q");
  EXPECT_EQ(tmux.awaitExit(), "0");
  EXPECT_EQ(tmux.format("#{alternate_on}"), "0");
}

// The cell in column of the row for pid, under the header line that starts with PID; "" when the
// row or the column is not shown.
std::string cellOf(const std::vector<std::string>& screen, long pid, const std::string& column) {
  std::size_t at = std::string::npos;
  for (const std::string& line : screen) {
    std::istringstream fields(line);
    std::vector<std::string> cells;
    for (std::string cell; fields >> cell;) cells.push_back(cell);
    if (cells.empty()) continue;
    if (at == std::string::npos) {
      if (cells[0] != "PID") continue;
      for (std::size_t i = 0; i < cells.size(); ++i) {
        // htop joins its sort mark to the next header ("CPU%▽MEM%").
        if (cells[i] == column || cells[i].starts_with(column + "\xe2")) at = i;
      }
      if (at == std::string::npos) return "";
      continue;
    }
    if (cells[0] == std::to_string(pid)) return at < cells.size() ? cells[at] : "";
  }
  return "";
}

// The CPU time the process of pid has used, in seconds, by its own clock; -1 when it cannot be read.
double cpuSecondsOf(pid_t pid) {
  clockid_t clock{};
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) return -1;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// Whether pid leads the rows under a header starting with PID, sorted by column: every row above it
// shows at least its figure less 10 points, and there are no more of them than the machine's
// processors could keep that busy beside it. Others' busy work (a build, a test with many threads)
// may rightly stand above a busy child; a table that puts a quieter row above it, or more rows than
// could be as busy, has it in the wrong place.
bool onTop(const std::vector<std::string>& screen, long pid, const std::string& column) {
  const double cpu = std::atof(cellOf(screen, pid, column).c_str());
  if (cpu <= 20) return false;
  const double processors = static_cast<double>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  const int mostAbove = static_cast<int>(processors * 100 / (cpu - 10));
  bool header = false;
  int above = 0;
  for (const std::string& line : screen) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (!header) {
      header = first == "PID";
      continue;
    }
    if (first.empty() || first.find_first_not_of("0123456789") != std::string::npos) return false;
    const long shown = std::stol(first);
    if (shown == pid) return true;
    if (++above > mostAbove || std::atof(cellOf(screen, shown, column).c_str()) < cpu - 10) return false;
  }
  return false;
}

// The live view run by an unprivileged user beside htop run by the same user: root's busy child on
// top in both with the same CPU to within a few points, and what the helper withholds from that
// user (another user's disk rates) drawn as "-" where htop has no figure either.
TEST_F(TopEndToEndTest, InTmuxAsNobodyTheBusyChildLeadsAsInHtopAndWithheldFiguresAreDashes) {
  if (!haveTmux() || ::access("/usr/bin/htop", X_OK) != 0) GTEST_SKIP() << "tmux or htop is not installed";
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  // Other users must reach the socket; the helper admits by signature and group, not by mode.
  ASSERT_EQ(::chmod(helper_.directory().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(helper_.socketPath().c_str(), 0666), 0);
  testing::IdleChild busy(std::string(PELIO_TEST_PROGRAMS_DIR) + "/proc-busy");
  ASSERT_GT(busy.pid(), 0);
  // First in line for a processor, so that it leads however loaded the machine is (compilers and
  // other tests take every processor at times; a child of nice 0 then gets a fraction of one).
  ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(busy.pid()), -20), 0) << std::strerror(errno);
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

  TempDir viewDir("pelio-top-nobody"), htopDir("pelio-htop-nobody");
  ASSERT_EQ(::chmod(htopDir.path().c_str(), 0755), 0);
  Tmux view(viewDir), htop(htopDir);
  // The clients copied, with their group and mode, where nobody can reach them: the build tree may
  // sit in a folder only root may enter.
  TempDir clientsDir("pelio-top-clients");
  ASSERT_EQ(::chmod(clientsDir.path().c_str(), 0755), 0);
  for (const char* name : {"pelioctl", "pelioctl-view"}) {
    const std::string from = std::string(PELIO_BUILD_DIR) + "/Sources/" + name;
    const std::string to = clientsDir.path() + "/" + name;
    struct stat built {};
    ASSERT_EQ(::stat(from.c_str(), &built), 0) << from;
    ASSERT_TRUE(std::filesystem::copy_file(from, to)) << to;
    ASSERT_EQ(::chown(to.c_str(), built.st_uid, built.st_gid), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(to.c_str(), built.st_mode & 07777), 0) << std::strerror(errno);
  }
  std::vector<std::string> viewCommand = nobody;
  std::vector<std::string> top = topCommand({"--sort", "cpu"});
  top.front() = clientsDir.path() + "/pelioctl";
  for (const std::string& word : top) viewCommand.push_back(word);
  std::vector<std::string> htopCommand = {"/usr/bin/env", "HOME=" + htopDir.path()};
  htopCommand.insert(htopCommand.end(), nobody.begin(), nobody.end());
  htopCommand.insert(htopCommand.end(), {"/usr/bin/htop", "--delay=10", "--sort-key=PERCENT_CPU", "--no-mouse"});
  ASSERT_EQ(view.start(viewCommand, 220, 50).status, 0);
  ASSERT_EQ(htop.start(htopCommand, 220, 50).status, 0);

  // Both screens taken in the same moment, until both lead with the child and agree on its CPU;
  // the figures are compared with each other, not with a processor's whole, so a loaded machine
  // that gives the child less moves both alike. The wait is measured on the child's own CPU clock:
  // it ends once the child has run kSpun seconds since both programs started, long enough for
  // several refreshes of each to have seen it busy, however slowly a loaded machine lets it run.
  // The deadline only guards against a hang.
  constexpr double kSpun = 8;
  const double cpuAtStart = cpuSecondsOf(busy.pid());
  ASSERT_GE(cpuAtStart, 0) << std::strerror(errno);
  std::vector<std::string> viewScreen, htopScreen;
  double viewCpu = -1, htopCpu = -1, spun = 0;
  const auto hang = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    viewScreen = view.capture();
    htopScreen = htop.capture();
    spun = cpuSecondsOf(busy.pid()) - cpuAtStart;
    if (!onTop(viewScreen, busy.pid(), "%CPU") || !onTop(htopScreen, busy.pid(), "CPU%")) continue;
    viewCpu = std::atof(cellOf(viewScreen, busy.pid(), "%CPU").c_str());
    htopCpu = std::atof(cellOf(htopScreen, busy.pid(), "CPU%").c_str());
  } while ((viewCpu < 0 || htopCpu < 0 || std::abs(viewCpu - htopCpu) > 10) && spun < kSpun &&
           std::chrono::steady_clock::now() < hang);
  // A child that never ran proves nothing about either table.
  ASSERT_GT(spun, 0) << "the busy child used no CPU";

  auto shown = [](const std::vector<std::string>& screen) {
    std::string text;
    for (const std::string& line : screen) text += line + "\n";
    return text;
  };
  const std::string ran = "the busy child ran " + std::to_string(spun) + " s meanwhile\n";
  EXPECT_TRUE(onTop(viewScreen, busy.pid(), "%CPU")) << ran << shown(viewScreen);
  EXPECT_TRUE(onTop(htopScreen, busy.pid(), "CPU%")) << ran << shown(htopScreen);
  EXPECT_GT(viewCpu, 0) << shown(viewScreen);
  EXPECT_NEAR(viewCpu, htopCpu, 10) << shown(viewScreen) << shown(htopScreen);
  // Root's disk rates are the helper's to withhold from another user.
  EXPECT_EQ(cellOf(viewScreen, busy.pid(), "READ/s"), "-") << shown(viewScreen);
  EXPECT_EQ(cellOf(viewScreen, busy.pid(), "WRITE/s"), "-") << shown(viewScreen);
  view.keys("q");
  htop.keys("q");
  EXPECT_EQ(view.awaitExit(), "0");
}

}  // namespace
}  // namespace pelio
