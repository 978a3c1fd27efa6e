// pelioctl top against the real helper: in a tmux pane as a person sees it, and without a terminal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HelperHarness.h"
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

const std::regex kHeader(R"(^Processes: (\d+)  CPU: \d+\.\d%  Sort: (\w+)  \(c m d p w n: sort, q: quit\))");

bool hasHeaderSortedBy(const std::vector<std::string>& screen, const std::string& key) {
  std::smatch match;
  return !screen.empty() && std::regex_search(screen[0], match, kHeader) && match[2] == key;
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

class TopEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(pelioctlPath().c_str(), X_OK), 0) << "no pelioctl at " << pelioctlPath();
    ASSERT_TRUE(helper_.started()) << helper_.error();
    ASSERT_FALSE(dir_.path().empty());
  }

  std::vector<std::string> topCommand() { return {pelioctlPath(), "--socket", helper_.socketPath(), "top"}; }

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

TEST_F(TopEndToEndTest, InTmuxSortsByCpuThenMemoryRedrawsOnResizeAndQuitsOnQ) {
  if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
  Tmux tmux(dir_);
  ASSERT_EQ(tmux.start(topCommand(), 160, 40).status, 0);

  auto screen = tmux.awaitScreen([](const auto& s) { return hasHeaderSortedBy(s, "cpu") && tableRows(s).size() > 3; });
  ASSERT_TRUE(hasHeaderSortedBy(screen, "cpu")) << (screen.empty() ? "" : screen[0]);
  std::vector<ShownRow> rows = tableRows(screen);
  // 40 lines: the header, the column header, 38 rows (or fewer processes).
  EXPECT_LE(rows.size(), 38u);
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_GE(rows[i - 1].cpu, rows[i].cpu) << "row " << i;
  EXPECT_EQ(tmux.format("#{alternate_on}"), "1") << "the view runs on the alternate screen";

  tmux.keys("m");
  screen = tmux.awaitScreen([](const auto& s) { return hasHeaderSortedBy(s, "memory"); });
  ASSERT_TRUE(hasHeaderSortedBy(screen, "memory")) << (screen.empty() ? "" : screen[0]);
  rows = tableRows(screen);
  ASSERT_GT(rows.size(), 3u);
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_GE(rows[i - 1].memory, rows[i].memory) << "row " << i;

  ASSERT_EQ(tmux.command({"resize-window", "-t", "top", "-x", "60", "-y", "12"}).status, 0);
  screen = tmux.awaitScreen([](const auto& s) { return s.size() == 12 && tableRows(s).size() == 10; });
  ASSERT_EQ(screen.size(), 12u);
  EXPECT_TRUE(screen[0].starts_with("Processes: ")) << screen[0];
  EXPECT_EQ(tableRows(screen).size(), 10u);
  for (const std::string& line : screen) EXPECT_LE(line.size(), 60u) << line;

  tmux.keys("q");
  EXPECT_EQ(tmux.awaitExit(), "0");
  EXPECT_EQ(tmux.format("#{alternate_on}"), "0") << "the terminal is given back";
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

TEST_F(TopEndToEndTest, InTmuxTheHelperGoingAwayExits3WithAMessageAfterRestoring) {
  if (!haveTmux()) GTEST_SKIP() << "tmux is not installed";
  Tmux tmux(dir_);
  ASSERT_EQ(tmux.start(topCommand(), 120, 30).status, 0);
  auto screen = tmux.awaitScreen([](const auto& s) { return hasHeaderSortedBy(s, "cpu"); });
  ASSERT_TRUE(hasHeaderSortedBy(screen, "cpu"));

  helper_.stop();
  EXPECT_EQ(tmux.awaitExit(), "3");
  EXPECT_EQ(tmux.format("#{alternate_on}"), "0");
  // The message is written to the normal screen, after the view has left it.
  screen = tmux.capture(true);
  bool said = false;
  for (const std::string& line : screen) said = said || line.starts_with("pelioctl: top: ");
  EXPECT_TRUE(said) << "no message on the screen:\n" << [&] { std::string all; for (auto& l : screen) all += l + "\n"; return all; }();
}

}  // namespace
}  // namespace pelio
