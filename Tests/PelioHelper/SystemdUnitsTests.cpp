// Tests of the generated systemd socket and service units: names, key settings, and systemd's own check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "PelioShared/HelperProtocol.h"
#include "PelioShared/WireProtocol.h"
#include "Support/Files.h"

extern char** environ;

namespace pelio {
namespace {

namespace fs = std::filesystem;
using testing::readWholeFile;

const fs::path kUnitsDir = fs::path(PELIO_BUILD_DIR) / "packaging" / "systemd";

// The unit name's stem: the daemon's property-list name without its extension.
std::string unitStem() {
  std::string_view plist = HelperConstants::daemonPlist;
  const std::string_view extension = ".plist";
  EXPECT_TRUE(plist.ends_with(extension)) << plist;
  plist.remove_suffix(extension.size());
  return std::string(plist);
}

// One unit file as section -> key -> every value given for it, in order.
using UnitFile = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

UnitFile parseUnit(const std::string& text) {
  UnitFile unit;
  std::string section;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      ADD_FAILURE() << "line without '=': " << line;
      continue;
    }
    unit[section][line.substr(0, equals)].push_back(line.substr(equals + 1));
  }
  return unit;
}

// The single value of section.key, failing the test when it is missing or repeated.
std::string valueOf(const UnitFile& unit, const std::string& section, const std::string& key) {
  const auto found = unit.find(section);
  if (found == unit.end() || !found->second.contains(key)) {
    ADD_FAILURE() << "[" << section << "] has no " << key;
    return {};
  }
  const std::vector<std::string>& values = found->second.at(key);
  EXPECT_EQ(values.size(), 1u) << "[" << section << "] " << key << " given more than once";
  return values.front();
}

bool hasKey(const UnitFile& unit, const std::string& section, const std::string& key) {
  const auto found = unit.find(section);
  return found != unit.end() && found->second.contains(key);
}

std::set<std::string> words(const std::string& text) {
  std::set<std::string> result;
  std::istringstream in(text);
  for (std::string word; in >> word;) result.insert(word);
  return result;
}

class SystemdUnitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socketPath_ = kUnitsDir / (unitStem() + ".socket");
    servicePath_ = kUnitsDir / (unitStem() + ".service");
    ASSERT_TRUE(fs::exists(socketPath_)) << socketPath_ << " was not generated";
    ASSERT_TRUE(fs::exists(servicePath_)) << servicePath_ << " was not generated";
    socket_ = parseUnit(readWholeFile(socketPath_));
    service_ = parseUnit(readWholeFile(servicePath_));
  }

  fs::path socketPath_;
  fs::path servicePath_;
  UnitFile socket_;
  UnitFile service_;
};

TEST_F(SystemdUnitsTest, SocketListensWhereTheClientLooksAndPassesCredentials) {
  const std::string listen = valueOf(socket_, "Socket", "ListenStream");
  EXPECT_EQ(listen, "/run/" + std::string(HelperConstants::machService) + "/socket");
  EXPECT_EQ(listen, defaultSocketPath()) << "the client's default path";

  struct Setting {
    const char* key;
    const char* value;
    const char* why;
  };
  const Setting settings[] = {
      {"PassCredentials", "yes", "every message carries its sender"},
      {"Accept", "no", "one helper for every connection"},
      {"SocketUser", "root", "root-owned socket"},
      {"SocketGroup", "root", "root-owned socket"},
      {"SocketMode", "0666", "admission is by signature, not by file mode"},
      {"DirectoryMode", "0755", "nobody else can swap the socket"},
  };
  for (const Setting& s : settings) EXPECT_EQ(valueOf(socket_, "Socket", s.key), s.value) << s.why;
  EXPECT_EQ(valueOf(socket_, "Install", "WantedBy"), "sockets.target");
}

TEST_F(SystemdUnitsTest, ServiceStartsTheHelperSandboxedButAbleToReachEveryProcess) {
  const std::string execStart = valueOf(service_, "Service", "ExecStart");
  EXPECT_TRUE(fs::path(execStart).is_absolute()) << execStart;
  EXPECT_EQ(fs::path(execStart).filename(), "pelio-helper");
  EXPECT_EQ(fs::path(execStart).parent_path().filename(), "libexec") << execStart;

  const std::string socketUnit = unitStem() + ".socket";
  EXPECT_EQ(valueOf(service_, "Unit", "Requires"), socketUnit);
  EXPECT_EQ(valueOf(service_, "Unit", "After"), socketUnit);
  EXPECT_EQ(valueOf(service_, "Install", "Also"), socketUnit);

  struct Setting {
    const char* key;
    const char* value;
    const char* why;
  };
  const Setting settings[] = {
      {"Type", "notify", "the helper reports READY=1 once it serves"},
      {"NoNewPrivileges", "yes", "nothing it starts gains privileges"},
      {"ProtectSystem", "strict", "it writes nothing"},
      {"ProtectHome", "read-only", "home directories readable, never writable"},
      {"PrivateTmp", "yes", "no shared temporary files"},
      {"PrivateNetwork", "yes", "no network at all"},
      {"ProtectKernelTunables", "yes", "no sysctl writes"},
      {"ProtectControlGroups", "yes", "no cgroup writes"},
      {"RestrictNamespaces", "yes", "peers must share its user and pid namespaces"},
      {"LockPersonality", "yes", "no personality changes"},
      {"MemoryDenyWriteExecute", "yes", "no writable code"},
      {"RestrictRealtime", "yes", "no realtime scheduling"},
      {"LimitNOFILE", "1048576", "room to keep the files of every process of the largest machines"},
  };
  for (const Setting& s : settings) EXPECT_EQ(valueOf(service_, "Service", s.key), s.value) << s.why;

  // Exactly what the helper uses: a missing one breaks a request, an extra one widens it for nothing.
  EXPECT_EQ(words(valueOf(service_, "Service", "CapabilityBoundingSet")),
            (std::set<std::string>{"CAP_SYS_PTRACE", "CAP_DAC_READ_SEARCH", "CAP_NET_ADMIN", "CAP_KILL",
                                   "CAP_SYS_NICE", "CAP_BPF", "CAP_PERFMON"}));
  // Unix sockets for its clients and the service manager; netlink for taskstats.
  EXPECT_EQ(words(valueOf(service_, "Service", "RestrictAddressFamilies")),
            (std::set<std::string>{"AF_UNIX", "AF_NETLINK"}));
  const auto& filters = service_.at("Service").at("SystemCallFilter");
  EXPECT_NE(std::find(filters.begin(), filters.end(), "@system-service"), filters.end());
  // bpf() is a privileged call; the task walk needs it back after the privileged set is removed.
  const auto privileged = std::find(filters.begin(), filters.end(), "~@privileged");
  ASSERT_NE(privileged, filters.end());
  EXPECT_NE(std::find(privileged, filters.end(), "bpf"), filters.end());

  // Settings that would blind or break it: hidden processes, or a user namespace of its own
  // (peers in another user namespace are refused).
  const char* forbidden[] = {"ProtectProc", "ProcSubset", "PrivateUsers", "DynamicUser", "User", "PrivatePIDs"};
  for (const char* key : forbidden) EXPECT_FALSE(hasKey(service_, "Service", key)) << key;
}

TEST_F(SystemdUnitsTest, ServiceCanReachTheSystemBusForAuthorization) {
  // polkit is asked over the system bus's pathname socket: Unix sockets must stay allowed, and
  // nothing may hide or replace /run/dbus, or every request that needs authorization is refused.
  EXPECT_TRUE(words(valueOf(service_, "Service", "RestrictAddressFamilies")).contains("AF_UNIX"));
  const char* hiding[] = {"InaccessiblePaths", "TemporaryFileSystem", "RootDirectory", "RootImage", "BindPaths"};
  for (const char* key : hiding) EXPECT_FALSE(hasKey(service_, "Service", key)) << key;
  const auto& filters = service_.at("Service").at("SystemCallFilter");
  for (const std::string& filter : filters) {
    if (!filter.starts_with("~")) continue;
    for (const char* needed : {"@network-io", "@ipc"}) {
      EXPECT_EQ(filter.find(needed), std::string::npos) << "sd-bus needs the socket calls: " << filter;
    }
  }
}

// Runs program with args, its output and errors into outputPath; the exit status, or -1 when it
// could not be started or did not end within a generous guard.
int runTool(const std::string& program, const std::vector<std::string>& args, const fs::path& outputPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;

  // Only a guard against hanging: the tool normally ends within a fraction of a second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A private copy of the units in a temporary directory, with ExecStart pointed at a file that
// exists (systemd checks it is executable).
class VerifiedUnits : public SystemdUnitsTest {
 protected:
  void SetUp() override {
    SystemdUnitsTest::SetUp();
    for (const char* candidate : {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"}) {
      if (access(candidate, X_OK) == 0) {
        analyze_ = candidate;
        break;
      }
    }
    if (analyze_.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
    char pattern[] = "/tmp/pelio-units-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    stand_in_ = fs::read_symlink("/proc/self/exe");
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Copies a unit into the directory with its ExecStart (if any) replaced by execStart.
  fs::path copyUnit(const fs::path& source, const std::string& execStart) {
    std::istringstream lines(readWholeFile(source));
    std::ostringstream out;
    for (std::string line; std::getline(lines, line);) {
      out << (line.starts_with("ExecStart=") ? "ExecStart=" + execStart : line) << "\n";
    }
    const fs::path target = dir_ / source.filename();
    std::ofstream(target) << out.str();
    return target;
  }

  // Runs `systemd-analyze verify` on units; its exit status, and its output in output.
  int verify(const std::vector<fs::path>& units, std::string& output) {
    std::vector<std::string> args = {"verify", "--man=no"};
    for (const fs::path& unit : units) args.push_back(unit.string());
    const fs::path log = dir_ / "verify.log";
    const int status = runTool(analyze_, args, log);
    output = readWholeFile(log);
    return status;
  }

  std::string analyze_;
  fs::path dir_;
  fs::path stand_in_;
};

TEST_F(VerifiedUnits, SystemdAcceptsBothUnitsWithoutAWarning) {
  // A trivial unit first: when even that does not verify cleanly, this machine cannot run the check.
  const fs::path control = dir_ / "pelio-control-check.service";
  std::ofstream(control) << "[Unit]\nDescription=control\n\n[Service]\nType=oneshot\nExecStart=" << stand_in_.string()
                         << "\n";
  std::string output;
  const int controlStatus = verify({control}, output);
  if (controlStatus != 0 || !output.empty()) {
    GTEST_SKIP() << "systemd-analyze verify cannot run here (status " << controlStatus << "): " << output;
  }

  const fs::path socket = copyUnit(socketPath_, "");
  const fs::path service = copyUnit(servicePath_, stand_in_.string());
  EXPECT_EQ(verify({socket, service}, output), 0) << output;
  // Unknown keys and bad values are only warnings, with status 0: any output is a fault.
  EXPECT_EQ(output, "");

  // The check does read our service: one whose program is missing fails it.
  const fs::path broken = copyUnit(servicePath_, (dir_ / "missing-helper").string());
  EXPECT_NE(verify({socket, broken}, output), 0) << output;
}

// The sandbox as systemd itself rates it: every capability and call the helper needs is granted,
// and the whole still counts as well protected ("OK" or better on its exposure scale).
TEST_F(VerifiedUnits, SystemdRatesTheServiceSandboxAsOk) {
  const fs::path service = copyUnit(servicePath_, stand_in_.string());
  const fs::path log = dir_ / "security.log";
  const int status = runTool(analyze_, {"security", "--offline=true", "--no-pager", service.string()}, log);
  const std::string output = readWholeFile(log);
  const auto overall = output.find("Overall exposure level");
  if (status != 0 && overall == std::string::npos) {
    GTEST_SKIP() << "systemd-analyze security cannot run here (status " << status << "): " << output;
  }
  ASSERT_NE(overall, std::string::npos) << output;
  const std::string verdict = output.substr(overall, output.find('\n', overall) - overall);
  EXPECT_TRUE(verdict.find(" OK") != std::string::npos || verdict.find(" SAFE") != std::string::npos) << verdict;
}

}  // namespace
}  // namespace pelio
