// Measures the live view as a user pays for it, pelioctl top and the helper that serves it, against
// htop at the same refresh, side by side in the same run, over many extra idle processes.
//
// Usage: LiveViewBenchmark [--scale] [--seconds N] [--beside BUILD-DIR] [EXTRA-CHILDREN]
//   EXTRA-CHILDREN  idle children started beside the machine's own processes (2000 by default)
//   --scale         runs at 2,000 and at 20,000 extra children, raising kernel.pid_max and
//                   kernel.threads-max for the run when they are too low (and restoring them)
//   --seconds N     how long both views run at each count (20 by default)
//   --beside DIR    also runs the pelioctl top of another build (an older commit, say) with a
//                   helper of that build, at the same time, so the two compare in one run
//
// Both views refresh every second on a terminal of their own (a pseudo-terminal of 200 x 50 that
// this program reads and throws away) and run at the same time, so other work on the machine weighs
// on both alike. Each one's CPU time is its whole process's, its start included, from wait4 once it
// has quit on 'q'; the helper's is its own over the same time, from taskstats. The figure is CPU
// seconds a second of running.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SnapshotPeers.h"

namespace {

using namespace pelio::bench;

constexpr int kDefaultChildren = 2000;
constexpr int kDefaultSeconds = 20;
// How long a view is given to quit on 'q' before it is killed (and counted as failed).
constexpr std::chrono::seconds kQuitWait{10};

// A program running on a pseudo-terminal of its own, its output drained.
class OnTerminal {
 public:
  OnTerminal(std::vector<std::string> args, std::vector<std::string> environment) {
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 200;
    std::vector<char*> argv;
    for (auto& word : args) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ < 0) return;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    start_ = monotonicSeconds();
  }
  ~OnTerminal() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      reap(0);
    }
    if (master_ >= 0) ::close(master_);
  }
  OnTerminal(const OnTerminal&) = delete;
  OnTerminal& operator=(const OnTerminal&) = delete;

  bool started() const { return pid_ > 0; }
  int master() const { return master_; }

  // Reads what the program wrote, if anything; false once its terminal has closed.
  bool drain() {
    char bytes[65536];
    const ssize_t n = ::read(master_, bytes, sizeof bytes);
    return n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
  }

  void type(const char* keys) { (void)!::write(master_, keys, std::strlen(keys)); }

  // Waits for the program's end (options as waitpid's); true once it has been reaped.
  bool reap(int options) {
    if (reaped_) return true;
    rusage usage{};
    int status = 0;
    pid_t got;
    while ((got = ::wait4(pid_, &status, options, &usage)) < 0 && errno == EINTR) {
    }
    if (got != pid_) return false;
    reaped_ = true;
    cpuSeconds_ = pelio::bench::cpuSeconds(usage);
    wallSeconds_ = monotonicSeconds() - start_;
    quit_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return true;
  }

  bool quit() const { return quit_; }
  double cpuSeconds() const { return cpuSeconds_; }
  double wallSeconds() const { return wallSeconds_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  bool quit_ = false;
  double start_ = 0;
  double cpuSeconds_ = 0;
  double wallSeconds_ = 0;
};

// Drains every terminal until the deadline, or until every program has closed its terminal.
void drainUntil(std::vector<OnTerminal*> views, double deadline) {
  std::vector<bool> open(views.size(), true);
  while (monotonicSeconds() < deadline && std::find(open.begin(), open.end(), true) != open.end()) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < views.size(); ++i) {
      if (!open[i]) continue;
      fds.push_back({views[i]->master(), POLLIN, 0});
      which.push_back(i);
    }
    const int wait = std::max(1, static_cast<int>((deadline - monotonicSeconds()) * 1000));
    if (::poll(fds.data(), fds.size(), std::min(wait, 100)) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents != 0 && !views[which[k]]->drain()) open[which[k]] = false;
    }
  }
}

std::vector<std::string> environmentWith(const std::string& home) {
  std::vector<std::string> environment = {"TERM=xterm-256color", "LANG=C.UTF-8", "HOME=" + home,
                                          "XDG_CONFIG_HOME=" + home + "/.config", "PATH=/usr/bin:/bin"};
  return environment;
}

// One build's pelioctl top on a terminal of its own, served by that build's helper.
struct LiveView {
  std::string title;
  RealHelper* helper;
  std::unique_ptr<OnTerminal> terminal;
  double helperBefore = 0;
};

// The processes the views list, as /proc has them now.
std::size_t processCount() {
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) ++count;
  }
  return count;
}

void measureAt(int children, int seconds, const std::vector<std::pair<std::string, RealHelper*>>& helpers) {
  IdleChildren idle(children);
  // htop writes its settings when it quits: into this directory, never the user's own.
  pelio::testing::TempDir home("pelio-live-view-home");
  std::vector<LiveView> views;
  for (const auto& [title, helper] : helpers) {
    views.push_back({title, helper,
                     std::make_unique<OnTerminal>(
                         std::vector<std::string>{helper->pelioctl(), "--socket", helper->socket(), "top", "-d", "1"},
                         environmentWith(home.path())),
                     helper->cpuSeconds()});
  }
  OnTerminal htop({"/usr/bin/htop", "-d", "10"}, environmentWith(home.path()));
  std::vector<OnTerminal*> all{&htop};
  for (LiveView& view : views) all.push_back(view.terminal.get());
  if (std::any_of(all.begin(), all.end(), [](OnTerminal* terminal) { return !terminal->started(); })) {
    std::fprintf(stderr, "could not start the views on terminals: %s\n", std::strerror(errno));
    return;
  }
  drainUntil(all, monotonicSeconds() + seconds);
  const std::size_t processes = processCount();
  for (OnTerminal* terminal : all) terminal->type("q");
  const double quitDeadline = monotonicSeconds() + static_cast<double>(kQuitWait.count());
  auto allReaped = [&] {
    return std::all_of(all.begin(), all.end(), [](OnTerminal* terminal) { return terminal->reap(WNOHANG); });
  };
  while (monotonicSeconds() < quitDeadline && !allReaped()) drainUntil(all, monotonicSeconds() + 0.05);
  std::vector<double> helperCpu;
  for (LiveView& view : views) helperCpu.push_back(view.helper->cpuSeconds() - view.helperBefore);
  if (!allReaped() || std::any_of(all.begin(), all.end(), [](OnTerminal* terminal) { return !terminal->quit(); })) {
    std::printf("\n%zu extra idle children: a view did not quit on 'q' (htop %s)\n", idle.size(),
                htop.quit() ? "quit" : "did not");
    return;
  }
  const double htopRate = htop.cpuSeconds() / htop.wallSeconds();
  std::printf("\n%zu extra idle children, %zu processes in all; load average %s; %.1f s of each view at a 1 s "
              "refresh\n",
              idle.size(), processes, loadAverage().c_str(), htop.wallSeconds());
  std::printf("  %-40s %8s\n", "", "CPU s/s");
  for (std::size_t i = 0; i < views.size(); ++i) {
    const OnTerminal& view = *views[i].terminal;
    const double viewRate = view.cpuSeconds() / view.wallSeconds();
    const double helperRate = helperCpu[i] / view.wallSeconds();
    if (views.size() > 1) std::printf("  %s\n", views[i].title.c_str());
    std::printf("  %-40s %8.4f\n", "pelioctl top and the helper", viewRate + helperRate);
    std::printf("  %-40s %8.4f\n", "  pelioctl top (whole process)", viewRate);
    std::printf("  %-40s %8.4f\n", "  the helper, serving it", helperRate);
    if (viewRate + helperRate > 0) {
      std::printf("  %-40s 1/%.1f of htop's CPU\n", "", htopRate / (viewRate + helperRate));
    }
  }
  std::printf("  %-40s %8.4f\n", "htop (whole process)", htopRate);
}

}  // namespace

int main(int argc, char** argv) {
  bool scale = false;
  int seconds = kDefaultSeconds;
  int children = kDefaultChildren;
  std::string beside;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--scale") {
      scale = true;
    } else if (arg == "--beside" && i + 1 < argc) {
      beside = argv[++i];
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::max(2, std::atoi(argv[++i]));
    } else if (!arg.empty() && arg[0] != '-') {
      children = std::atoi(arg.c_str());
    } else {
      std::fprintf(stderr, "usage: %s [--scale] [--seconds N] [--beside BUILD-DIR] [EXTRA-CHILDREN]\n", argv[0]);
      return 2;
    }
  }
  if (::access("/usr/bin/htop", X_OK) != 0) {
    std::fprintf(stderr, "no /usr/bin/htop (Debian's htop): nothing to measure against\n");
    return 1;
  }
  raiseProcessLimit();
  const std::vector<int> counts = childCounts(scale, children);
  RoomForChildren room(*std::max_element(counts.begin(), counts.end()));
  RealHelper helper(buildDirectory());
  std::unique_ptr<RealHelper> besideHelper;
  std::vector<std::pair<std::string, RealHelper*>> helpers{{"this build:", &helper}};
  if (!beside.empty()) {
    besideHelper = std::make_unique<RealHelper>(beside);
    helpers.emplace_back("beside it, " + beside + ":", besideHelper.get());
  }
  for (const auto& [title, each] : helpers) {
    if (!each->ready()) {
      std::fprintf(stderr, "the helper (%s) could not be started or measured\n", title.c_str());
      return 1;
    }
  }
  for (const int count : counts) measureAt(count, seconds, helpers);
  return 0;
}
