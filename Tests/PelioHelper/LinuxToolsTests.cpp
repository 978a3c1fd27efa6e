// The launch-daemon and DNS requests run the real Linux paths: in a private mount namespace,
// recording stand-ins are bind-mounted over /usr/bin/systemctl, /usr/sbin/nscd and
// /usr/bin/resolvectl (or the path is made to name nothing), and the helper runs with this
// platform's own tool table and runner.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Fakes/FakeProcessSource.h"
#include "PelioHelper/Helper.h"
#include "Support/Files.h"
#include "Support/TempDir.h"

namespace pelio {
namespace {

using testing::TempDir;

const std::string kReporter = std::string(PELIO_TEST_PROGRAMS_DIR) + "/helper-report";

// One stand-in: the path it takes over and the status it exits with; no status means the path
// names nothing inside the namespace.
struct StandIn {
  std::string path;
  std::optional<int> status;
};

// Makes the tools of `standIns` what the namespace sees; the namespace must be this process's
// own. Where a path does not exist on the host, a read-only overlay over its directory adds an
// empty file to mount on; a tool to be missing is hidden by a whiteout in the same layer.
// Empty, or what failed.
std::string mountStandIns(const std::string& scratch, const std::vector<StandIn>& standIns) {
  std::map<std::string, std::vector<const StandIn*>> byDirectory;
  for (const StandIn& standIn : standIns) {
    byDirectory[standIn.path.substr(0, standIn.path.rfind('/'))].push_back(&standIn);
  }
  int layerNumber = 0;
  for (const auto& [directory, tools] : byDirectory) {
    const std::string layer = scratch + "/layer" + std::to_string(layerNumber++);
    if (::mkdir(layer.c_str(), 0755) != 0) return "mkdir " + layer + ": " + std::strerror(errno);
    for (const StandIn* tool : tools) {
      const std::string entry = layer + tool->path.substr(tool->path.rfind('/'));
      if (tool->status) {
        const int fd = ::open(entry.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
        if (fd < 0) return "create " + entry + ": " + std::strerror(errno);
        ::close(fd);
      } else if (::mknod(entry.c_str(), S_IFCHR, ::makedev(0, 0)) != 0) {
        return "whiteout " + entry + ": " + std::strerror(errno);
      }
    }
    const std::string options = "lowerdir=" + layer + ":" + directory;
    if (::mount("pelio-test", directory.c_str(), "overlay", 0, options.c_str()) != 0) {
      return "overlay on " + directory + ": " + std::strerror(errno);
    }
  }
  for (const StandIn& standIn : standIns) {
    if (!standIn.status) continue;
    if (::mount(kReporter.c_str(), standIn.path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return "bind over " + standIn.path + ": " + std::strerror(errno);
    }
  }
  return "";
}

// In a forked child with a private mount namespace: mounts the stand-ins, then asks a helper made
// from the platform defaults to enable "org.example.agent", disable "-leading", enable
// "com.apple.x" and flush DNS. The reply codes, one per line, or "error ..." lines.
std::string runInNamespace(const std::string& scratch, const std::vector<StandIn>& standIns) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "error pipe";
  const pid_t child = ::fork();
  if (child < 0) return "error fork";
  if (child == 0) {
    ::close(pipeFds[0]);
    auto say = [&](const std::string& line) {
      const std::string text = line + "\n";
      (void)!::write(pipeFds[1], text.data(), text.size());
    };
    // The same as unshare -m --propagation private: nothing mounted here reaches the host.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      say(std::string("error namespace: ") + std::strerror(errno));
      ::_exit(1);
    }
    if (std::string error = mountStandIns(scratch, standIns); !error.empty()) {
      say("error " + error);
      ::_exit(1);
    }
    ::setenv("PELIO_TEST_REPORT", (scratch + "/report").c_str(), 1);
    for (const StandIn& standIn : standIns) {
      if (!standIn.status) continue;
      const std::string name = standIn.path.substr(standIn.path.rfind('/') + 1);
      ::setenv(("PELIO_TEST_STATUS_" + name).c_str(), std::to_string(*standIn.status).c_str(), 1);
    }
    {
      Helper helper(Helper::Dependencies::platformDefaults(std::make_unique<FakeProcessSource>()));
      auto sayCode = [&](ReplyCode code) { say(std::to_string(code)); };
      helper.setLaunchDaemon("org.example.agent", true, sayCode);
      helper.setLaunchDaemon("-leading", false, sayCode);
      helper.setLaunchDaemon("com.apple.x", true, sayCode);
      helper.flushDNS(sayCode);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string output;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return output;
}

// The argv of every stand-in run, in order, from the report: each run writes its "arg" lines
// together, followed by lines of other kinds.
std::vector<std::vector<std::string>> reportedRuns(const std::string& report) {
  std::vector<std::vector<std::string>> runs;
  std::istringstream lines(report);
  bool inRun = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("arg ", 0) != 0) {
      inRun = false;
      continue;
    }
    if (!inRun) runs.emplace_back();
    inRun = true;
    runs.back().push_back(line.substr(4));
  }
  return runs;
}

TEST(LinuxToolsTest, RequestsRunTheRealPathsWithExactArgumentsInOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  using Runs = std::vector<std::vector<std::string>>;
  const Runs daemonRuns = {
      {"/usr/bin/systemctl", "enable", "--", "org.example.agent"},
      {"/usr/bin/systemctl", "disable", "--", "-leading"},
  };
  const std::vector<std::string> nscdRun = {"/usr/sbin/nscd", "--invalidate=hosts"};
  const std::vector<std::string> resolvectlRun = {"/usr/bin/resolvectl", "flush-caches"};
  struct Case {
    std::optional<int> systemctl, nscd, resolvectl;
    std::string codes;  // enable, disable "-leading", the refused label, flush
    Runs runs;
    const char* why;
  };
  const Case cases[] = {
      {3, 5, 7, "3\n3\n22\n7\n", {daemonRuns[0], daemonRuns[1], nscdRun, resolvectlRun},
       "every tool there: each status passes through, nscd's is dropped"},
      {0, std::nullopt, 1, "0\n0\n22\n1\n", {daemonRuns[0], daemonRuns[1], resolvectlRun},
       "no name service cache, as on most machines: resolvectl still runs"},
      {0, 4, std::nullopt, "0\n0\n22\n4\n", {daemonRuns[0], daemonRuns[1], nscdRun},
       "resolvectl missing: the name service cache was the only one, so nscd's status"},
      {std::nullopt, std::nullopt, std::nullopt, "-1\n-1\n22\n-3\n", {},
       "no tool there: -1 for systemctl, and no DNS cache to flush"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir scratch("pelio-linux-tools");
    ASSERT_FALSE(scratch.path().empty());
    const std::vector<StandIn> standIns = {
        {"/usr/bin/systemctl", c.systemctl},
        {"/usr/sbin/nscd", c.nscd},
        {"/usr/bin/resolvectl", c.resolvectl},
    };
    EXPECT_EQ(runInNamespace(scratch.path(), standIns), c.codes);
    EXPECT_EQ(reportedRuns(testing::readWholeFile(scratch.file("report"))), c.runs);
  }
}

}  // namespace
}  // namespace pelio
